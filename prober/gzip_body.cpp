/*
 * Compresses a text in one deflate call, and decides from an Accept-Encoding value whether the
 * client takes gzip. accepts_gzip() walks the comma-separated items and hands what follows an
 * item's first semicolon to weight_is_zero(), which walks the parameters in turn. No state
 * outlives a call, so threads can use both at once.
 */
#include "prober/gzip_body.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <climits>

namespace {

// zlib's window bits plus 16: a gzip header and trailer instead of zlib's.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemoryLevel = 8;

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

bool same_word(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters of `b` as `a` has.
    // tolower is undefined for a negative char, hence the casts.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// "q=0", "q=0.0", "q=0.000": the coding is refused.
bool weight_is_zero(std::string_view parameters) {
    for (std::size_t start = 0; start <= parameters.size();) {
        const std::size_t end = std::min(parameters.find(';', start), parameters.size());
        const std::string_view parameter = trimmed(parameters.substr(start, end - start));
        if (parameter.size() >= 2 && (parameter[0] == 'q' || parameter[0] == 'Q') && parameter[1] == '=') {
            const std::string_view value = parameter.substr(2);
            // The first q parameter decides: "0.000" holds nothing but zeros and dots and is zero,
            // "0.5" stops at the 5 and is not. An empty value does not refuse the coding.
            return !value.empty() && value.find_first_not_of("0.") == std::string_view::npos;
        }
        start = end + 1;
    }
    return false;
}

}  // namespace

std::optional<std::string> gzip_compress(std::string_view text) {
    z_stream stream = {};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        return std::nullopt;
    }
    std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    // The cast would cut a size above UINT_MAX; such a text is not deflated at all but gets
    // Z_BUF_ERROR below, and so nullopt.
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    // deflateBound is enough for one Z_FINISH call.
    const int result = text.size() <= UINT_MAX ? deflate(&stream, Z_FINISH) : Z_BUF_ERROR;
    const std::size_t written = stream.total_out;
    deflateEnd(&stream);
    if (result != Z_STREAM_END) {
        return std::nullopt;
    }
    out.resize(written);
    return out;
}

bool accepts_gzip(std::string_view accept_encoding) {
    // A coding named outright decides; "*" stands for the ones not named.
    bool any = false;
    for (std::size_t start = 0; start <= accept_encoding.size();) {
        const std::size_t end = std::min(accept_encoding.find(',', start), accept_encoding.size());
        const std::string_view item = accept_encoding.substr(start, end - start);
        const std::size_t semicolon = std::min(item.find(';'), item.size());
        const std::string_view coding = trimmed(item.substr(0, semicolon));
        // Without a semicolon `semicolon` is the item's size, and substr would throw for a start
        // beyond it; the min gives empty parameters instead.
        const bool weighted_zero = weight_is_zero(item.substr(std::min(semicolon + 1, item.size())));
        if (same_word(coding, "gzip") || same_word(coding, "x-gzip")) {
            // Returns before a later "*" is looked at: "gzip;q=0, *" is a no, "br, *" a yes.
            return !weighted_zero;
        }
        any = any || (coding == "*" && !weighted_zero);
        start = end + 1;
    }
    return any;
}
