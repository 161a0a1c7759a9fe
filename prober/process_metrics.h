// The usual process_* series of a Prometheus exporter, read from /proc/self
// at each scrape: CPU seconds, memory, descriptors, start time.
#pragma once

#include <string_view>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

struct ProcessFigures {
    double cpu_seconds = 0;     // user + system
    double resident_bytes = 0;
    double virtual_bytes = 0;
    double start_time_seconds = 0;  // since the Unix epoch
};

// The figures of a /proc/PID/stat line, given the clock ticks per second,
// the page size and the boot time (seconds since the Unix epoch); false when the line
// is malformed. The command name in parentheses may hold spaces and ')'.
bool parse_proc_stat(std::string_view stat_line, long ticks_per_second, long page_size, double boot_time,
                     ProcessFigures *figures);

class ProcessMetrics : public prometheus::Collectable {
public:
    // Series that cannot be read (no /proc) are left out.
    std::vector<prometheus::MetricFamily> Collect() const override;
};
