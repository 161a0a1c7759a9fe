// The pixels of a PNG file (RFC 2083) as 8-bit RGB, for tests that look at
// a screenshot: non-interlaced 8-bit RGB and RGBA only, which is what a
// browser writes.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace png_pixels {

// Rows run from the top and pixels from the left without padding, so pixel (x, y) starts at byte
// (y * width + x) * 3.
struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgb;  // width * height * 3
};

// Each byte is made unsigned before it is widened: where char is signed, a byte such as 0x89 would
// otherwise fill the upper bits with ones. The caller makes sure that four bytes are there.
inline uint32_t big_endian(const std::string &s, std::size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 8 | static_cast<uint8_t>(s[at + 3]);
}

// Picks whichever of left, above and upper left is nearest to a + b - c. With 10, 20 and 15 the
// estimate is 15, so c is taken. Ties go to a, then b; the encoder used the same order, and
// another would spoil the pixels that follow.
inline int paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

inline std::optional<Image> decode(const std::string &file) {
    if (file.size() < 8 || file.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) {
        return std::nullopt;
    }
    Image image;
    int channels = 0;
    std::string idat;
    // A chunk is a length, a type, the data and a checksum, so it takes 12 bytes besides its data.
    for (std::size_t at = 8; at + 12 <= file.size();) {
        const uint32_t length = big_endian(file, at);
        const std::string type = file.substr(at + 4, 4);
        if (at + 12 + length > file.size()) {
            return std::nullopt;
        }
        if (type == "IHDR") {
            image.width = big_endian(file, at + 8);
            image.height = big_endian(file, at + 12);
            const int depth = static_cast<uint8_t>(file[at + 16]);
            const int colour = static_cast<uint8_t>(file[at + 17]);
            const int interlace = static_cast<uint8_t>(file[at + 20]);
            // Colour type 2 is RGB and 6 is RGBA. Zero channels also stands for a file in which no
            // header was met, which is refused before inflating.
            channels = colour == 2 ? 3 : colour == 6 ? 4 : 0;
            if (depth != 8 || channels == 0 || interlace != 0) {
                return std::nullopt;
            }
        } else if (type == "IDAT") {
            // The image data is one zlib stream that may be cut between chunks at any byte, so the
            // pieces are joined before inflating.
            idat += file.substr(at + 8, length);
        }
        at += 12 + length;
    }
    const std::size_t stride = static_cast<std::size_t>(image.width) * channels;
    // One filter byte precedes each row: an RGB image 2 wide and 3 high inflates to (6 + 1) * 3 =
    // 21 bytes.
    std::vector<uint8_t> raw((stride + 1) * image.height);
    uLongf raw_length = raw.size();
    // The length goes in as the room available and comes back as the bytes written, so both too
    // much and too little data are refused.
    if (channels == 0 || uncompress(raw.data(), &raw_length, reinterpret_cast<const Bytef *>(idat.data()),
                                    idat.size()) != Z_OK ||
        raw_length != raw.size()) {
        return std::nullopt;
    }
    // The row above the first counts as all zeros.
    std::vector<uint8_t> previous(stride, 0), line(stride);
    image.rgb.reserve(static_cast<std::size_t>(image.width) * image.height * 3);
    for (uint32_t y = 0; y < image.height; ++y) {
        const uint8_t *row = raw.data() + y * (stride + 1);
        const int filter = row[0];
        for (std::size_t i = 0; i < stride; ++i) {
            // The neighbours are bytes already restored, one whole pixel to the left and one row
            // up, not the filtered bytes of the file.
            const int a = i >= static_cast<std::size_t>(channels) ? line[i - channels] : 0;
            const int b = previous[i];
            const int c = i >= static_cast<std::size_t>(channels) ? previous[i - channels] : 0;
            const int predictor = filter == 1 ? a : filter == 2 ? b : filter == 3 ? (a + b) / 2 : filter == 4 ? paeth(a, b, c) : 0;
            // The sum wraps at 256: 200 plus a predictor of 100 gives 44.
            line[i] = static_cast<uint8_t>(row[1 + i] + predictor);
        }
        // Alpha is dropped, not blended.
        for (uint32_t x = 0; x < image.width; ++x) {
            for (int k = 0; k < 3; ++k) {
                image.rgb.push_back(line[x * channels + k]);
            }
        }
        previous = line;
    }
    return image;
}

// Pixels within `tolerance` of the colour 0xRRGGBB in every channel.
inline std::size_t count_colour(const Image &image, uint32_t colour, int tolerance = 12) {
    std::size_t n = 0;
    for (std::size_t i = 0; i + 2 < image.rgb.size(); i += 3) {
        // All three channels must be near: for 0xFF8000 and a tolerance of 12, a red of 243 still
        // counts and 242 does not.
        n += std::abs(image.rgb[i] - static_cast<int>(colour >> 16 & 0xff)) <= tolerance &&
                     std::abs(image.rgb[i + 1] - static_cast<int>(colour >> 8 & 0xff)) <= tolerance &&
                     std::abs(image.rgb[i + 2] - static_cast<int>(colour & 0xff)) <= tolerance
                 ? 1
                 : 0;
    }
    return n;
}

}  // namespace png_pixels
