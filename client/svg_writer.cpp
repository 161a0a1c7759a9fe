/*
 * Builds an SVG document as a string. Each drawing call appends an element to body_, and
 * document() puts the header and a background before it and the closing tag after it. The order of
 * calls is the painting order, so a later shape covers an earlier one. Strings from the caller are
 * escaped as they are added, and numbers go through one formatter.
 */
#include "client/svg_writer.h"

#include <cstdio>

#include "common/markup_text.h"

namespace {

// Two decimals, so 1.0 / 3 becomes "0.33". SVG needs a decimal point, so the process must keep a
// numeric locale that uses one.
std::string number(double value) {
    char text[32];
    snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// The leading space belongs to the result: callers put it straight after the tag name, and an
// empty class leaves no trace there.
std::string class_attribute(const std::string &css_class) {
    return css_class.empty() ? "" : " class=\"" + markup_escaped(css_class) + "\"";
}

}  // namespace


SvgWriter::SvgWriter(double width, double height) : width_(width), height_(height) {}

void SvgWriter::rect(double x, double y, double width, double height, const std::string &fill,
                     const std::string &stroke) {
    body_ += "<rect x=\"" + number(x) + "\" y=\"" + number(y) + "\" width=\"" + number(width) + "\" height=\"" +
             number(height) + "\" fill=\"" + markup_escaped(fill) + "\" stroke=\"" + markup_escaped(stroke) + "\"/>\n";
}

void SvgWriter::line(double x1, double y1, double x2, double y2, const std::string &stroke, double width,
                     const std::string &css_class) {
    body_ += "<line" + class_attribute(css_class) + " x1=\"" + number(x1) + "\" y1=\"" + number(y1) + "\" x2=\"" +
             number(x2) + "\" y2=\"" + number(y2) + "\" stroke=\"" + markup_escaped(stroke) + "\" stroke-width=\"" +
             number(width) + "\"/>\n";
}

void SvgWriter::polyline(const std::vector<std::pair<double, double>> &points, const std::string &stroke, double width,
                         const std::string &css_class) {
    if (points.size() < 2) {
        return;
    }
    body_ += "<polyline" + class_attribute(css_class) + " fill=\"none\" stroke=\"" + markup_escaped(stroke) +
             "\" stroke-width=\"" + number(width) + "\" stroke-linejoin=\"round\" points=\"";
    // The points (0, 0) and (10, 5) become "0.00,0.00 10.00,5.00 "; the trailing space is harmless
    // in an SVG point list.
    for (const auto &[x, y] : points) {
        body_ += number(x) + "," + number(y) + " ";
    }
    body_ += "\"/>\n";
}

void SvgWriter::circle(double x, double y, double radius, const std::string &fill, const std::string &css_class) {
    body_ += "<circle" + class_attribute(css_class) + " cx=\"" + number(x) + "\" cy=\"" + number(y) + "\" r=\"" +
             number(radius) + "\" fill=\"" + markup_escaped(fill) + "\"/>\n";
}

void SvgWriter::text(double x, double y, const std::string &content, double size, const std::string &anchor,
                     const std::string &css_class, double rotate) {
    body_ += "<text" + class_attribute(css_class) + " x=\"" + number(x) + "\" y=\"" + number(y) + "\" font-size=\"" +
             number(size) + "\" text-anchor=\"" + markup_escaped(anchor) + "\"";
    // The centre is given explicitly because SVG otherwise rotates about the origin, which would
    // move the text away. An angle of -90 at (15, 100) gives "rotate(-90.00 15.00 100.00)".
    if (rotate != 0.0) {
        body_ += " transform=\"rotate(" + number(rotate) + " " + number(x) + " " + number(y) + ")\"";
    }
    body_ += ">" + markup_escaped(content) + "</text>\n";
}

// The white rectangle comes before body_ so that it lies beneath every shape. The viewBox repeats
// the width and height, which makes one user unit one pixel at the natural size. body_ is left as
// it is, so drawing may go on after a call and a later call returns the longer document.
std::string SvgWriter::document() const {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" +
           number(width_) + "\" height=\"" + number(height_) + "\" viewBox=\"0 0 " + number(width_) + " " +
           number(height_) + "\" font-family=\"DejaVu Sans, Liberation Sans, Arial, sans-serif\">\n" +
           "<rect x=\"0\" y=\"0\" width=\"" + number(width_) + "\" height=\"" + number(height_) +
           "\" fill=\"white\"/>\n" + body_ + "</svg>\n";
}
