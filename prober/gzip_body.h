// gzip for the bodies the prober sends itself (a scrape's exposition), and
// the reading of a request's Accept-Encoding (RFC 9110 section 12.5.3).
#pragma once

#include <optional>
#include <string>
#include <string_view>

// `text` in the gzip format (RFC 1952) at zlib's default level; nullopt when
// zlib fails (out of memory).
std::optional<std::string> gzip_compress(std::string_view text);

// Whether an Accept-Encoding value accepts gzip: the coding (or "*") listed
// without q=0.
bool accepts_gzip(std::string_view accept_encoding);
