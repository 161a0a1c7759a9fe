/*
 * Checks gzip_compress by unpacking its output with zlib itself, and accepts_gzip against a table
 * of Accept-Encoding values. The unpacking helper is strict about the format, so a round trip
 * proves a complete gzip stream and not just recoverable data. The header cases cover weights,
 * letter case, spacing and the wildcard.
 */
#include "prober/gzip_body.h"

#include <zlib.h>

#include <gtest/gtest.h>

namespace {

// What a gzip reader makes of `packed`; nullopt where it is not gzip.
std::optional<std::string> gunzip(const std::string &packed) {
    z_stream stream = {};
    // 15 is zlib's largest window, and adding 16 makes it accept the gzip wrapper alone, so zlib
    // or raw deflate data fails.
    if (inflateInit2(&stream, 15 + 16) != Z_OK) {
        return std::nullopt;
    }
    std::string out;
    char chunk[16384];
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(packed.data()));
    stream.avail_in = static_cast<uInt>(packed.size());
    int result = Z_OK;
    // inflate returns Z_OK while there is more to do. Truncated input ends the loop with
    // Z_BUF_ERROR instead of spinning.
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef *>(chunk);
        stream.avail_out = sizeof chunk;
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - stream.avail_out);
    }
    inflateEnd(&stream);
    // Octets left after the stream's end count as failure too.
    return result == Z_STREAM_END && stream.avail_in == 0 ? std::optional(out) : std::nullopt;
}

TEST(GzipBody, RoundTripsEmptyAndLargeText) {
    std::string large;
    for (int i = 0; i < 50000; ++i) {
        large += "pathecho_packets_sent_total{target=\"t" + std::to_string(i) + "\"} " + std::to_string(i * 7) + "\n";
    }
    for (const std::string &text : {std::string(), std::string("x"), large}) {
        SCOPED_TRACE(text.size());
        const auto packed = gzip_compress(text);
        ASSERT_TRUE(packed);
        EXPECT_EQ(packed->substr(0, 2), "\x1f\x8b");  // RFC 1952 section 2.3.1
        EXPECT_EQ(gunzip(*packed), text);
    }
    // Repetitive metric text should shrink to under a quarter, which stored, uncompressed blocks
    // would not.
    EXPECT_LT(gzip_compress(large)->size(), large.size() / 4);
}

// The weight decides, not its spelling: q=0 and q=0.000 both refuse, while q=0.001 still accepts.
TEST(GzipBody, AcceptEncodingIsReadByCodingAndWeight) {
    const struct {
        const char *header;
        bool gzip;
    } cases[] = {
        {"", false},
        {"gzip", true},
        {"GZIP", true},
        {"x-gzip", true},
        {"deflate, gzip;q=0.5", true},
        {"br , gzip ; q=1", true},
        {"gzip;q=0", false},
        {"gzip; q=0.000", false},
        {"gzip;q=0.001", true},
        {"deflate, br", false},
        {"*", true},
        {"*;q=0", false},
        {"gzip;q=0, *", false},  // named outright: refused whatever "*" says
        {"identity", false},
        {"gzipped", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(accepts_gzip(c.header), c.gzip);
    }
}

}  // namespace
