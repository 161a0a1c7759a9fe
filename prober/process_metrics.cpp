/*
 * Builds the process series afresh at each Collect, keeping nothing between scrapes. The text of
 * /proc/self/stat goes through parse_proc_stat together with the tick rate, page size and boot
 * time, and yields four of the families. The descriptor count and its limit are read separately,
 * so a failure of one source leaves the others in place.
 */
#include "prober/process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <ctime>
#include <string>

namespace {

// Makes a family of one metric without labels. A type other than Counter is stored in the gauge
// field, so pass only Counter or Gauge.
prometheus::MetricFamily family(const char *name, const char *help, prometheus::MetricType type, double value) {
    prometheus::ClientMetric metric;
    if (type == prometheus::MetricType::Counter) {
        metric.counter.value = value;
    } else {
        metric.gauge.value = value;
    }
    return prometheus::MetricFamily{name, help, type, {metric}};
}

// A file that cannot be opened gives an empty string, which parse_proc_stat then refuses because
// it holds no ')'.
std::string read_file(const char *path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The wall-clock time of the boot that /proc's start times count from:
// now less the time since boot (CLOCK_BOOTTIME, which counts suspend as
// the start times do). Read this way, /proc/stat is not needed (systemd's
// ProcSubset=pid hides it).
double boot_time() {
    timespec wall{};
    timespec since_boot{};
    clock_gettime(CLOCK_REALTIME, &wall);
    clock_gettime(CLOCK_BOOTTIME, &since_boot);
    // The nanosecond difference may be negative and the sum still holds: 100.2 s of wall time less
    // 40.7 s since boot is 60 - 0.5 = 59.5.
    return static_cast<double>(wall.tv_sec - since_boot.tv_sec) +
           static_cast<double>(wall.tv_nsec - since_boot.tv_nsec) * 1e-9;
}

// Entries of /proc/self/fd, less the one the listing itself opens.
long open_descriptors() {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    long count = 0;
    while (const dirent *entry = readdir(dir)) {
        // Skips "." and ".."; the other entries are named by descriptor number.
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(dir);
    return count - 1;
}

}  // namespace

bool parse_proc_stat(std::string_view line, long ticks_per_second, long page_size, double boot_time,
                     ProcessFigures *figures) {
    // Fields after the command name, counted from 3 (state) as proc(5) does.
    const std::size_t close = line.rfind(')');
    if (close == std::string_view::npos || ticks_per_second <= 0) {
        return false;
    }
    // The text after the last ')' begins with the state, so the first field read is number 3
    // whatever the command name holds.
    std::istringstream in{std::string(line.substr(close + 1))};
    std::string field;
    double utime = 0, stime = 0, start_ticks = 0, vsize = 0, rss = 0;
    for (int index = 3; index <= 24 && in >> field; ++index) {
        double value = 0;
        // The state is a letter, so the early fields are stepped over unparsed. From 14 on each
        // field must be a whole number to its last character, even those not used.
        if (index >= 14) {
            const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
            if (ec != std::errc{} || end != field.data() + field.size()) {
                return false;
            }
        }
        switch (index) {
        case 14: utime = value; break;
        case 15: stime = value; break;
        case 22: start_ticks = value; break;
        case 23: vsize = value; break;
        case 24:
            rss = value;
            // The figures are written only once field 24 has been read, so a false return leaves
            // them untouched. With 100 ticks per second, utime 250 and stime 50 give 3 seconds.
            figures->cpu_seconds = (utime + stime) / static_cast<double>(ticks_per_second);
            figures->start_time_seconds = boot_time + start_ticks / static_cast<double>(ticks_per_second);
            figures->virtual_bytes = vsize;
            // The resident size is counted in pages: 500 pages of 4096 bytes are 2048000 bytes.
            figures->resident_bytes = rss * static_cast<double>(page_size);
            return true;
        default: break;
        }
    }
    // Reached when the line ends before field 24.
    return false;
}

std::vector<prometheus::MetricFamily> ProcessMetrics::Collect() const {
    using prometheus::MetricType;
    std::vector<prometheus::MetricFamily> families;
    ProcessFigures figures;
    if (parse_proc_stat(read_file("/proc/self/stat"), sysconf(_SC_CLK_TCK), sysconf(_SC_PAGESIZE), boot_time(),
                        &figures)) {
        families.push_back(family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                                  MetricType::Counter, figures.cpu_seconds));
        families.push_back(family("process_resident_memory_bytes", "Resident memory size in bytes.",
                                  MetricType::Gauge, figures.resident_bytes));
        families.push_back(family("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
                                  figures.virtual_bytes));
        families.push_back(family("process_start_time_seconds",
                                  "Start time of the process since unix epoch in seconds.", MetricType::Gauge,
                                  figures.start_time_seconds));
    }
    if (const long fds = open_descriptors(); fds >= 0) {
        families.push_back(
            family("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, static_cast<double>(fds)));
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        families.push_back(family("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
                                  static_cast<double>(limit.rlim_cur)));
    }
    return families;
}
