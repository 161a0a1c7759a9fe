/*
 * Gathers the settled packets of each session into a trace and draws the traces as one SVG page.
 * The reporter's events fill the traces: a session start opens a new one, and later packets go to
 * the newest. Writing the file hands them to the drawing code, which stacks one fixed-height block
 * per session, delays against time above their distributions. Each plot picks round axis limits
 * first, then maps data to page units through them, so ticks, curves and loss marks share one
 * scale.
 */
#include "client/plot_report.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "client/json_report.h"
#include "client/session_summary.h"
#include "client/svg_writer.h"

namespace {

constexpr double kWidth = 960;
constexpr double kLeft = 80;    // room for the y tick labels and axis name
constexpr double kRight = 170;  // room for the legend
constexpr double kTitleHeight = 40;
constexpr double kSeriesHeight = 250;
constexpr double kGap = 60;
constexpr double kCdfHeight = 180;
// Comes to 590 units. Each gap also holds the tick labels and axis name of the plot above it,
// which reach 34 units below the plot.
constexpr double kBlockHeight = kTitleHeight + kSeriesHeight + kGap + kCdfHeight + kGap;

const char *const kRttColor = "#1f77b4";
const char *const kForwardColor = "#ff7f0e";
const char *const kBackwardColor = "#2ca02c";
const char *const kLossColor = "#d62728";
const char *const kAxisColor = "#444444";
const char *const kGridColor = "#dddddd";

struct Axis {
    double low;
    double high;
    double step;
    int decimals;
    double span() const { return high - low; }
};

// Ticks at 1, 2 or 5 times a power of ten, about five of them, covering
// [low, high].
Axis nice_axis(double low, double high) {
    // An empty range, such as all delays zero, is widened to 1, because the logarithm below and
    // the divisions by span() need a positive width.
    if (!(high > low)) {
        high = low + 1.0;
    }
    // For 0 to 37, rough is 7.4 and power 1; 1, 2 and 5 are too small, so the step is 10 and the
    // axis runs 0 to 40. For 0 to 1.3 the step is 0.5, with one decimal, and the axis ends at 1.5.
    const double rough = (high - low) / 5.0;
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    double step = power;
    for (const double factor : {1.0, 2.0, 5.0, 10.0}) {
        step = factor * power;
        if (step >= rough) {
            break;
        }
    }
    const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
    // The limits move outward to whole steps; the 1e-9 slack keeps a limit already on a tick from
    // being pushed a step further by rounding.
    return {std::floor(low / step + 1e-9) * step, std::ceil(high / step - 1e-9) * step, step, decimals};
}

std::string tick_text(double value, int decimals) {
    char text[32];
    // Adding up steps can leave a tiny remainder where zero is meant, which might otherwise print
    // as "-0.0".
    snprintf(text, sizeof text, "%.*f", decimals, std::fabs(value) < 1e-12 ? 0.0 : value);
    return text;
}

// A plot area: data coordinates to page coordinates.
struct Area {
    double x, y, width, height;
    Axis ax, ay;
    double px(double v) const { return x + (v - ax.low) / ax.span() * width; }
    // Page y grows downward, so the value is subtracted from the bottom edge to put larger delays
    // higher.
    double py(double v) const { return y + height - (v - ay.low) / ay.span() * height; }
};

void draw_axes(SvgWriter &svg, const Area &a, const std::string &x_name, const std::string &y_name,
               const std::string &y_class) {
    svg.rect(a.x, a.y, a.width, a.height, "none", kAxisColor);
    // The half step of slack keeps the last tick when the repeated additions overshoot the upper
    // limit slightly.
    for (double v = a.ay.low; v <= a.ay.high + a.ay.step / 2; v += a.ay.step) {
        svg.line(a.x, a.py(v), a.x + a.width, a.py(v), kGridColor, 0.5);
        svg.text(a.x - 6, a.py(v) + 4, tick_text(v, a.ay.decimals), 11, "end", y_class);
    }
    for (double v = a.ax.low; v <= a.ax.high + a.ax.step / 2; v += a.ax.step) {
        svg.line(a.px(v), a.y + a.height, a.px(v), a.y + a.height + 4, kAxisColor);
        svg.text(a.px(v), a.y + a.height + 16, tick_text(v, a.ax.decimals), 11, "middle", "x-tick");
    }
    svg.text(a.x + a.width / 2, a.y + a.height + 34, x_name, 12, "middle", "axis-name");
    svg.text(a.x - 56, a.y + a.height / 2, y_name, 12, "middle", "axis-name", -90);
}

void legend_entry(SvgWriter &svg, double x, double y, const char *color, const std::string &name) {
    svg.line(x, y - 4, x + 22, y - 4, color, 2.5);
    svg.text(x + 28, y, name, 12, "start", "legend");
}

void draw_session(SvgWriter &svg, const PlotTrace &trace, double top) {
    svg.text(kLeft, top + 24, trace.label + ", from " + trace.start_time, 15, "start", "title");
    std::vector<double> rtt, fwd, swd;
    double t_max = 0.0;
    // Starting both limits at zero keeps zero on the delay axis. One-way delays can be negative
    // when the clocks disagree: -3 and 12.4 give an axis from -5 to 15.
    double low = 0.0;
    double high = 0.0;
    for (const PlotTrace::Point &p : trace.reflected) {
        rtt.push_back(p.rtt_msec);
        if (p.one_way) {
            fwd.push_back(p.fwd_msec);
            swd.push_back(p.swd_msec);
        }
        t_max = std::max(t_max, p.t_sec);
    }
    // Losses stretch the time axis too, so that a packet lost after the last reply still gets its
    // mark inside the plot.
    for (const double t : trace.lost_t_sec) {
        t_max = std::max(t_max, t);
    }
    for (const std::vector<double> *series : {&rtt, &fwd, &swd}) {
        for (const double v : *series) {
            low = std::min(low, v);
            high = std::max(high, v);
        }
    }
    const double plot_width = kWidth - kLeft - kRight;

    // Delays against time, and the losses where they happened.
    const Area series{kLeft, top + kTitleHeight, plot_width, kSeriesHeight, nice_axis(0.0, std::max(t_max, 1e-3)),
                      nice_axis(low, high)};
    draw_axes(svg, series, "time since the session's first packet [s]", "delay [ms]", "y-tick");
    std::vector<std::pair<double, double>> rtt_line, fwd_line, swd_line;
    for (const PlotTrace::Point &p : trace.reflected) {
        rtt_line.emplace_back(series.px(p.t_sec), series.py(p.rtt_msec));
        if (p.one_way) {
            fwd_line.emplace_back(series.px(p.t_sec), series.py(p.fwd_msec));
            swd_line.emplace_back(series.px(p.t_sec), series.py(p.swd_msec));
        }
    }
    // SVG paints later shapes over earlier ones, so the round trip, drawn last, stays visible
    // where the lines cross.
    svg.polyline(fwd_line, kForwardColor, 1.5, "forward");
    svg.polyline(swd_line, kBackwardColor, 1.5, "backward");
    svg.polyline(rtt_line, kRttColor, 1.5, "round-trip");
    // A line through a single point shows nothing, so a lone reflection gets a dot.
    if (trace.reflected.size() == 1) {
        svg.circle(rtt_line.front().first, rtt_line.front().second, 3, kRttColor, "round-trip");
    }
    // A lost packet has no delay to place it by, so its mark hangs from the top edge at its send
    // time.
    for (const double t : trace.lost_t_sec) {
        svg.line(series.px(t), series.y, series.px(t), series.y + 14, kLossColor, 2.5, "loss");
    }
    if (trace.reflected.empty()) {
        svg.text(series.x + series.width / 2, series.y + series.height / 2, "no reflection came back", 14, "middle",
                 "note");
    }
    const double lx = kLeft + plot_width + 16;
    legend_entry(svg, lx, series.y + 14, kRttColor, "round trip");
    // Both one-way series are filled together, so testing one covers both.
    if (!fwd.empty()) {
        legend_entry(svg, lx, series.y + 34, kForwardColor, "forward");
        legend_entry(svg, lx, series.y + 54, kBackwardColor, "backward");
    }
    if (!trace.lost_t_sec.empty()) {
        legend_entry(svg, lx, series.y + 74, kLossColor, "lost (" + std::to_string(trace.lost_t_sec.size()) + ")");
    }

    // Each delay's distribution.
    const Area cdf{kLeft, series.y + kSeriesHeight + kGap, plot_width, kCdfHeight, nice_axis(low, high),
                   Axis{0.0, 1.0, 0.25, 2}};
    draw_axes(svg, cdf, "delay [ms]", "fraction of packets", "cdf-y-tick");
    // Draws a staircase that rises by 1/n at each sorted value: 10 and 20 give (10, 0), (10, 0.5),
    // (20, 0.5), (20, 1). Equal values stack into one taller riser. The by-value parameter lets it
    // sort without touching the caller's series, and an empty series never reaches the division.
    const auto curve = [&](std::vector<double> values, const char *color, const char *css_class) {
        std::sort(values.begin(), values.end());
        std::vector<std::pair<double, double>> steps;
        for (std::size_t i = 0; i < values.size(); ++i) {
            const double before = static_cast<double>(i) / static_cast<double>(values.size());
            const double after = static_cast<double>(i + 1) / static_cast<double>(values.size());
            steps.emplace_back(cdf.px(values[i]), cdf.py(before));
            steps.emplace_back(cdf.px(values[i]), cdf.py(after));
        }
        svg.polyline(steps, color, 1.5, css_class);
    };
    curve(fwd, kForwardColor, "forward-cdf");
    curve(swd, kBackwardColor, "backward-cdf");
    curve(rtt, kRttColor, "round-trip-cdf");
}

}  // namespace

std::string plot_document(const std::string &title, const std::vector<PlotTrace> &traces) {
    // At least one block is reserved, so the page has room for the note when there are no traces.
    const std::size_t blocks = std::max<std::size_t>(traces.size(), 1);
    SvgWriter svg(kWidth, 40 + kBlockHeight * static_cast<double>(blocks));
    svg.text(kLeft, 26, title, 17, "start", "title");
    double top = 40;
    for (const PlotTrace &trace : traces) {
        draw_session(svg, trace, top);
        top += kBlockHeight;
    }
    if (traces.empty()) {
        svg.text(kWidth / 2, 120, "no test session was measured", 14, "middle", "note");
    }
    return svg.document();
}

void PlotReporter::session_started(const SessionIdentity &session) {
    PlotTrace trace;
    trace.label = session_label(session);
    trace.start_time = rfc3339_now();
    traces_.push_back(std::move(trace));
    // Makes the next settled packet set a new time origin; until then first_sent_ still holds the
    // previous session's.
    any_sent_ = false;
}

void PlotReporter::packet_settled(const SessionIdentity &, const SettledPacket &packet, const SessionRecord &) {
    const PacketOutcome &outcome = packet.outcome;
    if (traces_.empty()) {
        return;
    }
    // Packets settle in sender order, so the first one seen is the earliest sent and becomes time
    // zero.
    if (!any_sent_) {
        first_sent_ = outcome.sent_at;
        any_sent_ = true;
    }
    const double t = std::max(0.0, std::chrono::duration<double>(outcome.sent_at - first_sent_).count());
    PlotTrace &trace = traces_.back();
    // Every fate other than a reflection is drawn as a loss, failed sends included.
    if (outcome.fate != PacketFate::kReflected) {
        trace.lost_t_sec.push_back(t);
        return;
    }
    const PacketDelays &d = outcome.reflection.delays;
    PlotTrace::Point point;
    point.t_sec = t;
    point.rtt_msec = static_cast<double>(d.rtt_usec) / 1000.0;
    // The one-way figures are copied even when unknown; the drawing code checks this flag before
    // using them.
    point.one_way = d.one_way_known;
    point.fwd_msec = static_cast<double>(d.fwd_usec) / 1000.0;
    point.swd_msec = static_cast<double>(d.swd_usec) / 1000.0;
    trace.reflected.push_back(point);
}

bool PlotReporter::write(const std::string &path, std::string *error) const {
    const std::string document = plot_document(title_, traces_);
    FILE *file = fopen(path.c_str(), "w");
    if (file == nullptr) {
        *error = strerror(errno);
        return false;
    }
    const bool written = fwrite(document.data(), 1, document.size(), file) == document.size();
    // Saved now because fclose may change errno.
    const int write_error = errno;
    // fclose comes first in the test so that the file is closed even after a short write. It can
    // also fail itself, as buffered octets may reach the disk only then.
    if (fclose(file) != 0 || !written) {
        *error = strerror(written ? errno : write_error);
        return false;
    }
    return true;
}
