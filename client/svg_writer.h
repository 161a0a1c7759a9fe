// A small writer of self-contained SVG 1.1 documents: lines, polylines,
// rectangles, circles and text, with text kept as SVG text so that a reader
// can search it and copy figures from it. Coordinates in user units (px).
#pragma once

#include <string>
#include <utility>
#include <vector>

class SvgWriter {
public:
    SvgWriter(double width, double height);

    void rect(double x, double y, double width, double height, const std::string &fill,
              const std::string &stroke = "none");
    void line(double x1, double y1, double x2, double y2, const std::string &stroke, double width = 1.0,
              const std::string &css_class = "");
    // Points joined in order; nothing for fewer than two.
    void polyline(const std::vector<std::pair<double, double>> &points, const std::string &stroke,
                  double width = 1.5, const std::string &css_class = "");
    void circle(double x, double y, double radius, const std::string &fill, const std::string &css_class = "");
    // `anchor`: "start", "middle" or "end"; `rotate` in degrees about (x, y).
    void text(double x, double y, const std::string &content, double size = 12.0, const std::string &anchor = "start",
              const std::string &css_class = "", double rotate = 0.0);

    // The whole document.
    std::string document() const;

private:
    double width_;
    double height_;
    std::string body_;
};

