#pragma once
// Pixel checks over an area of a painted image.
#include <QColor>
#include <QImage>
#include <QRect>

namespace testsupport {

// True when some pixel of area is exactly c.
bool has_colour(const QImage &img, const QRect &area, const QColor &c);
// True when every pixel of area is fully transparent.
bool all_clear(const QImage &img, const QRect &area);

} // namespace testsupport
