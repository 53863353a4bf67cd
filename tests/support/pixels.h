#pragma once
// Pixel checks over an area of a painted image.
#include <QColor>
#include <QImage>
#include <QRect>
#include <optional>

namespace testsupport {

// True when some pixel of area is exactly c.
bool has_colour(const QImage &img, const QRect &area, const QColor &c);
// True when every pixel of area is fully transparent.
bool all_clear(const QImage &img, const QRect &area);

// The relative luminance of an opaque colour (sRGB, as contrast ratios are defined on it).
double relative_luminance(const QColor &c);
// The contrast ratio of two opaque colours, 1 to 21.
double contrast_ratio(const QColor &a, const QColor &b);

// What a text drawn in an area of a picture shows.
struct TextColours {
    QColor text;
    QColor background;
    double ratio = 1.0;
};
// The colours of the text painted in area of img: the background is the area's most frequent
// colour, the text the colour farthest from it in luminance, leaving out the two farthest pixels so
// that a stray pixel does not speak for the text. Antialiased edges lie between the two and do not
// count. Nothing for an area without pixels.
std::optional<TextColours> text_colours(const QImage &img, const QRect &area);

} // namespace testsupport
