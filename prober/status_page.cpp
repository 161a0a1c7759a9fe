/*
 * Renders the status page as one HTML string from a list of target views, with no state kept
 * between calls. status_page_html() writes the head, the legend and one table row per target, and
 * picture() adds the row's inline SVG chart. The small helpers return text ready for the markup,
 * while names, hosts and failure texts pass through markup_escaped() first.
 */
#include "prober/status_page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/markup_text.h"
#include "common/version.h"

namespace {

constexpr int kWidth = 360;   // 6 pixels a minute
constexpr int kHeight = 64;
// Whole pixels: the integer division is exact only while kHistoryMinutes divides 360; at 60 it
// gives 6.
constexpr int kMinuteWidth = kWidth / kHistoryMinutes;

// Takes seconds: 0.0123 gives 12.30 ms. An unset value gives a dash as an HTML entity, so the
// result must not be escaped again.
std::string milliseconds(const std::optional<double> &seconds) {
    if (!seconds) {
        return "&ndash;";
    }
    char text[32];
    snprintf(text, sizeof text, "%.2f ms", *seconds * 1e3);
    return text;
}

const char *state_colour(TargetState state) {
    switch (state) {
    case TargetState::kUp:
        return "#2e7d32";
    case TargetState::kLossy:
        return "#ef8f00";
    case TargetState::kDown:
        return "#c62828";
    case TargetState::kStarting:
        break;
    }
    return "#757575";
}

std::string number(double value) {
    char text[32];
    snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// The last hour: the round trip's band and median, the one-way medians.
std::string picture(const TargetView &t, int64_t now_minute) {
    // One scale spans the delays of every kind in the history, so that the band and the lines can
    // be compared by height.
    double top = 0;
    for (const auto &bands : t.history) {
        for (const MinuteBand &b : bands) {
            top = std::max(top, static_cast<double>(b.max));
        }
    }
    std::string svg = "<svg width=\"" + std::to_string(kWidth) + "\" height=\"" + std::to_string(kHeight) +
                      "\" viewBox=\"0 0 " + std::to_string(kWidth) + " " + std::to_string(kHeight) +
                      "\" role=\"img\"><rect width=\"100%\" height=\"100%\" fill=\"#fafafa\" stroke=\"#ddd\"/>";
    // Nothing to scale by: going on with zero would make y_of divide by zero.
    if (top <= 0) {
        return svg + "<text x=\"8\" y=\"36\" font-size=\"12\" fill=\"#999\">no reflections in the last hour</text></svg>";
    }
    // Room above the highest value: a maximum of 10 ms makes the top 11 ms, which is also the
    // figure printed in the corner, and the 10 ms land at y 7.5.
    top *= 1.1;
    const auto x_of = [&](int64_t minute) {
        // With 60 minutes, the oldest starts at x 0 and the current one at 354, its six pixels
        // ending at the right edge.
        return static_cast<double>((minute - (now_minute - kHistoryMinutes + 1)) * kMinuteWidth);
    };
    // SVG counts y downwards, so zero delay sits at 62 and the top at 2, two pixels inside the
    // frame.
    const auto y_of = [&](double seconds) { return kHeight - 2 - seconds / top * (kHeight - 4); };
    for (const MinuteBand &b : t.history[static_cast<std::size_t>(DelayKind::kRoundTrip)]) {
        const double y_max = y_of(b.max);
        // The maximum has the smaller y, so the rectangle starts there. Its height is at least one
        // pixel, or a minute whose minimum equals its maximum would vanish.
        svg += "<rect x=\"" + number(x_of(b.minute)) + "\" y=\"" + number(y_max) + "\" width=\"" +
               std::to_string(kMinuteWidth) + "\" height=\"" + number(std::max(1.0, y_of(b.min) - y_max)) +
               "\" fill=\"#90a4ae\"/>";
    }
    // Indexed by delay kind, so the order must follow DelayKind, and the legend in
    // status_page_html() repeats the same colours. A further kind needs a further entry here.
    const std::array<const char *, 3> colours = {"#263238", "#1565c0", "#6a1b9a"};
    for (std::size_t kind = 0; kind < t.history.size(); ++kind) {
        std::string points;
        for (const MinuteBand &b : t.history[kind]) {
            points += number(x_of(b.minute) + kMinuteWidth / 2.0) + "," + number(y_of(b.median)) + " ";
        }
        if (!points.empty()) {
            svg += "<polyline fill=\"none\" stroke-width=\"1.5\" stroke=\"" + std::string(colours[kind]) +
                   "\" points=\"" + points + "\"/>";
        }
    }
    svg += "<text x=\"4\" y=\"12\" font-size=\"10\" fill=\"#555\">" + milliseconds(top) + "</text></svg>";
    return svg;
}

}  // namespace


std::string status_page_html(const std::vector<TargetView> &targets, const PageLinks &links, int64_t now_minute) {
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>pathecho-prober</title>"
        "<meta http-equiv=\"refresh\" content=\"30\"><style>"
        "body{font-family:sans-serif;margin:1.5em;color:#212121}table{border-collapse:collapse}"
        "th,td{padding:4px 10px;border-bottom:1px solid #e0e0e0;text-align:left;vertical-align:middle}"
        "th{background:#eceff1}.state{color:#fff;border-radius:4px;padding:2px 8px;font-weight:bold}"
        ".num{text-align:right;font-variant-numeric:tabular-nums}.key span{margin-right:1.2em}"
        "</style></head><body>\n<h1>pathecho-prober</h1>\n<p>Version " +
        markup_escaped(kPathechoVersion) + "; " + std::to_string(targets.size()) + " continuous targets. <a href=\"" +
        markup_escaped(links.telemetry_path) + "\">Metrics</a>";
    page += "</p>\n<p class=\"key\"><span style=\"color:#90a4ae\">&#9608; round trip, each minute's min to max</span>"
            "<span style=\"color:#263238\">&#9472; its median</span>"
            "<span style=\"color:#1565c0\">&#9472; forward median</span>"
            "<span style=\"color:#6a1b9a\">&#9472; backward median</span> (the last hour)</p>\n"
            "<table><tr><th>target</th><th>state</th><th>host</th><th>round trip</th><th>forward</th>"
            "<th>backward</th><th>lost (last 100)</th><th>last failure</th><th>the last hour</th></tr>\n";
    for (const TargetView &t : targets) {
        // Host a at address b on port 862 shows as a (b) port 862; an address that is empty or
        // repeats the host is left out. Put together raw and escaped once, below.
        const std::string host = t.host + (t.address.empty() || t.address == t.host ? "" : " (" + t.address + ")") +
                                 " port " + std::to_string(t.port) + ", " + t.protocol;
        std::string name = markup_escaped(t.name);
        if (!links.probe_module.empty()) {
            name += "<br><small><a href=\"/probe?debug=true&amp;module=" + markup_escaped(links.probe_module) +
                    "&amp;target=" + markup_escaped(t.host) + "\">probe</a></small>";
        }
        page += "<tr><td>" + name + "</td><td><span class=\"state\" style=\"background:" +
                state_colour(t.state) + "\">" + target_state_name(t.state) + "</span></td><td>" + markup_escaped(host) +
                "</td><td class=\"num\">" + milliseconds(t.round_trip) + "</td><td class=\"num\">" +
                milliseconds(t.forward) + "</td><td class=\"num\">" + milliseconds(t.backward) +
                "</td><td class=\"num\">" + std::to_string(t.recent_lost) + " / " + std::to_string(t.recent) +
                "</td><td>" + markup_escaped(t.last_failure.empty() ? "none" : t.last_failure) + "</td><td>" +
                picture(t, now_minute) + "</td></tr>\n";
    }
    page += "</table>\n</body></html>\n";
    return page;
}
