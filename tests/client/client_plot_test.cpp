// The picture of a run (--plot), rendered as a person sees it: the SVG the
// real client writes against the scripted server, drawn by a headless
// Chromium into a PNG. The picture is not blank, its axis labels cover the
// figures of the JSON of the same run, and losses show as red marks only
// when packets were lost.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "tests/client/client_output.h"
#include "tests/client/scripted_server.h"
#include "tests/harness/program_run.h"
#include "tests/harness/test_network.h"

namespace {

using namespace std::chrono_literals;
using scripted::Fate;

// decode_png fills all three fields after its last check has passed, so a width of 0 is how a
// caller sees that decoding failed. The test's demand for a width of 960 relies on this.
struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgb;  // 3 octets per pixel, row by row
};

// PNG stores its numbers with the high octet first. Each octet passes through uint8_t because char
// may be signed: 0x89 would otherwise widen to 0xFFFFFF89 and its ones would spoil the higher
// octets. Example: 00 00 03 C0 gives 3 * 256 + 192 = 960. The caller makes sure that four octets
// exist from `at` on.
uint32_t be32(const std::string &octets, std::size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(octets[at])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(octets[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(octets[at + 2])) << 8 | static_cast<uint8_t>(octets[at + 3]);
}

// An 8-bit RGB or RGBA PNG without interlace (what the browser writes),
// decoded; an empty image for anything else.
Image decode_png(const std::string &png) {
    Image image;
    if (png.size() < 8 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) {
        return image;
    }
    std::string idat;
    uint32_t width = 0, height = 0;
    int channels = 0;
    // A chunk is a 4-octet length, a 4-octet type, the data and a 4-octet checksum, so 12 octets
    // surround the data. The loop condition guarantees that length and type can be read. The
    // checksum is stepped over, not compared.
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const uint32_t length = be32(png, at);
        const std::string type = png.substr(at + 4, 4);
        // A chunk that claims more data than the file holds means a cut file. Without this check
        // substr would quietly shorten the data.
        if (at + 12 + length > png.size()) {
            return image;
        }
        if (type == "IHDR") {
            width = be32(png, at + 8);
            height = be32(png, at + 12);
            const auto depth = static_cast<uint8_t>(png[at + 16]);
            const auto color = static_cast<uint8_t>(png[at + 17]);
            const auto interlace = static_cast<uint8_t>(png[at + 20]);
            // The filter arithmetic below assumes one octet per channel and rows stored in order,
            // so other depths, palettes, grey pictures and interlaced ones are turned away here.
            if (depth != 8 || interlace != 0 || (color != 2 && color != 6)) {
                return image;
            }
            channels = color == 2 ? 3 : 4;
        } else if (type == "IDAT") {
            // One zlib stream may be divided over several IDAT chunks at any octet, so the pieces
            // are joined before anything is inflated.
            idat += png.substr(at + 8, length);
        }
        at += 12 + length;
    }
    const std::size_t stride = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
    // Each row carries one filter octet before its pixels: an RGB row of 960 pixels takes 1 + 2880
    // octets.
    std::vector<uint8_t> raw((stride + 1) * height);
    uLongf raw_length = raw.size();
    // The channel count is still 0 when no IHDR was seen. A stream that inflates to fewer octets
    // than the header promises is refused too, since the loop below reads every row in full.
    if (channels == 0 || uncompress(raw.data(), &raw_length, reinterpret_cast<const Bytef *>(idat.data()),
                                    idat.size()) != Z_OK || raw_length != raw.size()) {
        return image;
    }
    std::vector<uint8_t> pixels(stride * height);
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t filter = raw[y * (stride + 1)];
        const uint8_t *in = &raw[y * (stride + 1) + 1];
        uint8_t *out = &pixels[y * stride];
        // Predictions build on octets already restored, so rows must go from top to bottom and
        // octets from left to right. Neighbours outside the picture count as 0.
        const uint8_t *up = y > 0 ? &pixels[(y - 1) * stride] : nullptr;
        for (std::size_t x = 0; x < stride; ++x) {
            // The left neighbour is `channels` octets back, the same colour of the previous pixel;
            // b is the octet above and c the one above the left neighbour.
            const int a = x >= static_cast<std::size_t>(channels) ? out[x - channels] : 0;
            const int b = up != nullptr ? up[x] : 0;
            const int c = up != nullptr && x >= static_cast<std::size_t>(channels) ? up[x - channels] : 0;
            int predicted = 0;
            switch (filter) {
            case 1: predicted = a; break;
            case 2: predicted = b; break;
            case 3: predicted = (a + b) / 2; break;
            case 4: {  // Paeth
                const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                // Ties must fall to a, then b, then c, as in the encoder. Example: a = 100, b =
                // 110, c = 105 gives p = 105 and distances 5, 5 and 0, so c is taken.
                predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                break;
            }
            default: break;
            }
            // The sum wraps at 256, as the format requires: 200 + 100 is stored as 44.
            out[x] = static_cast<uint8_t>(in[x] + predicted);
        }
    }
    image.width = width;
    image.height = height;
    // The alpha octet of an RGBA pixel is dropped without blending, so the colour counts as
    // stored.
    for (std::size_t i = 0; i < pixels.size(); i += static_cast<std::size_t>(channels)) {
        image.rgb.insert(image.rgb.end(), {pixels[i], pixels[i + 1], pixels[i + 2]});
    }
    return image;
}

// The browser's rendering of `svg` into a PNG beside it; empty when it failed.
std::string render(const std::string &dir, const std::string &svg) {
    const std::string png = dir + "/picture.png";
    std::vector<std::string> args = {"--headless=new", "--disable-gpu", "--user-data-dir=" + dir + "/profile",
                                     "--screenshot=" + png, "--window-size=960,700", "file://" + svg};
    if (geteuid() == 0) {
        args.insert(args.begin(), "--no-sandbox");  // its sandbox refuses to start as root
    }
    harness::RunOptions as_self;
    as_self.uid = geteuid();
    as_self.gid = getegid();
    as_self.stage = false;
    // A helper that returns a value cannot use ASSERT, so a browser that did not exit is only
    // recorded here. The caller's check of the picture width then ends the test.
    const harness::Finished done = harness::run_to_exit("/usr/bin/chromium", args, as_self, 60000ms);
    EXPECT_TRUE(done.exited) << done.err;
    return harness::read_file(png);
}

// The values of the <text> elements of class `css_class`.
std::vector<double> labels(const std::string &svg, const std::string &css_class) {
    std::vector<double> values;
    // The class must be the first attribute of the element; others may follow it. Texts that are
    // not plain numbers do not match, and a leading minus is accepted.
    const std::regex text("<text class=\"" + css_class + "\"[^>]*>(-?[0-9.]+)</text>");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), text); it != std::sregex_iterator(); ++it) {
        values.push_back(std::stod((*it)[1]));
    }
    return values;
}

TEST(ClientPlot, RenderedPictureCoversTheFiguresAndMarksTheLosses) {
    ASSERT_EQ(access("/usr/bin/chromium", X_OK), 0) << "chromium is missing: tools/install-deps tests";
    std::string error;
    ASSERT_TRUE(harness::enter_private_network(&error)) << error;
    const struct {
        const char *name;
        std::vector<Fate> fates;
        bool losses;
    } rows[] = {
        {"two lost", {Fate::kReflect, Fate::kReflect, Fate::kLoseForward, Fate::kReflect, Fate::kReflect,
                      Fate::kReflect, Fate::kReflect, Fate::kLoseBackward}, true},
        {"none lost", {}, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string dir = harness::make_temp_dir("plot");
        ASSERT_FALSE(dir.empty());
        chmod(dir.c_str(), 0777);  // the client runs as another user
        const std::string svg_path = dir + "/run.svg";
        scripted::ScriptedServer server;
        ASSERT_TRUE(server.start({.fates = row.fates}, &error)) << error;
        const harness::Finished run = harness::run_to_exit(
            harness::staged_binary(CLIENT_BINARY),
            {"-s", "127.0.0.1", "-m", "12", "-i", "20", "--timeout", "200", "--json", "--plot", svg_path}, {},
            30000ms);
        server.finish();
        ASSERT_TRUE(run.exited);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string svg = harness::read_file(svg_path);
        // The closing tag shows that the picture was written to its end.
        ASSERT_NE(svg.find("</svg>"), std::string::npos) << svg;
        EXPECT_NE(svg.find("session 0, reflector 127.0.0.1:"), std::string::npos);

        // The delay axis spans every figure of the session object.
        const auto sessions = client_output::of_type(client_output::json_lines(run.out), "session");
        ASSERT_EQ(sessions.size(), 1u);
        const std::vector<double> ticks = labels(svg, "y-tick");
        ASSERT_GE(ticks.size(), 2u) << svg;
        const double low = *std::min_element(ticks.begin(), ticks.end());
        const double high = *std::max_element(ticks.begin(), ticks.end());
        for (const char *figure : {"rtt_ms", "forward_delay_ms", "backward_delay_ms"}) {
            SCOPED_TRACE(figure);
            ASSERT_TRUE(sessions[0][figure].is_object()) << sessions[0];
            EXPECT_LE(low, sessions[0][figure]["min"].get<double>());
            EXPECT_GE(high, sessions[0][figure]["max"].get<double>());
        }
        // This looks at the markup, the red pixel count below at what is really drawn: a mark
        // could be in the SVG and still not be visible.
        EXPECT_EQ(std::regex_search(svg, std::regex("class=\"loss\"")), row.losses);

        const Image image = decode_png(render(dir, svg_path));
        ASSERT_EQ(image.width, 960u);
        std::size_t inked = 0, red = 0;
        for (std::size_t i = 0; i + 2 < image.rgb.size(); i += 3) {
            const int r = image.rgb[i], g = image.rgb[i + 1], b = image.rgb[i + 2];
            inked += (r < 200 || g < 200 || b < 200) ? 1 : 0;
            // Close to the colour (214, 39, 40), at most 23 off per channel: (200, 50, 50) counts,
            // a pale pink edge pixel does not.
            red += (std::abs(r - 0xd6) < 24 && std::abs(g - 0x27) < 24 && std::abs(b - 0x28) < 24) ? 1 : 0;
        }
        // Dividing by 3 gives the pixels, by 100 one percent of them: a picture of 960 by 700
        // needs more than 6720 dark or coloured pixels.
        EXPECT_GT(inked, image.rgb.size() / 3 / 100) << "blank picture";
        EXPECT_EQ(red > 0, row.losses) << red << " red pixels";
    }

    // A picture that cannot be written fails the run after its report.
    scripted::ScriptedServer server;
    ASSERT_TRUE(server.start({}, &error)) << error;
    const harness::Finished run = harness::run_to_exit(harness::staged_binary(CLIENT_BINARY),
                                                       {"-s", "127.0.0.1", "--plot", "/nonexistent/run.svg"}, {},
                                                       30000ms);
    server.finish();
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("RT Lost packets: 0/1"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "Cannot write the picture /nonexistent/run.svg: No such file or directory\n");
}

}  // namespace
