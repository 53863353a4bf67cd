/*
 * Scans images pixel by pixel to answer what was painted in an area. Two checks stop at the first
 * pixel that decides them; text_colours instead counts every colour in the area, takes the most
 * frequent as background and ranks the rest by luminance distance, using the same luminance
 * function as the contrast ratio.
 */
#include "pixels.h"

#include <QHash>
#include <algorithm>
#include <cmath>
#include <vector>

namespace testsupport {

bool has_colour(const QImage &img, const QRect &area, const QColor &c)
{
    // Alpha takes part in the comparison, so a translucent pixel does not match an opaque c.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (img.pixelColor(x, y) == c)
                return true;
    return false;
}

bool all_clear(const QImage &img, const QRect &area)
{
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (qAlpha(img.pixel(x, y)) != 0)
                return false;
    // An area without pixels ends up here as well and counts as clear.
    return true;
}

namespace {

double _channel(int v)
{
    const double c = v / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

} // namespace

double relative_luminance(const QColor &c)
{
    return 0.2126 * _channel(c.red()) + 0.7152 * _channel(c.green()) + 0.0722 * _channel(c.blue());
}

double contrast_ratio(const QColor &a, const QColor &b)
{
    const double la = relative_luminance(a);
    const double lb = relative_luminance(b);
    // Black and white give 1.05 / 0.05 = 21; equal colours give 1.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

std::optional<TextColours> text_colours(const QImage &img, const QRect &area)
{
    const QRect r = area.intersected(img.rect());
    if (r.isEmpty())
        return std::nullopt;
    QHash<QRgb, int> counts;
    // Alpha is forced to opaque so that pixels differing only in alpha share one count.
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            ++counts[img.pixel(x, y) | 0xff000000u];
    QRgb background = 0;
    int most = -1;
    // QHash has no fixed order, so a tie goes to the lower value to keep the result repeatable.
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most || (it.value() == most && it.key() < background)) {
            most = it.value();
            background = it.key();
        }
    const double lb = relative_luminance(QColor(background));
    // The colours by their distance in luminance from the background, farthest first.
    std::vector<std::pair<double, QRgb>> far;
    far.reserve(size_t(counts.size()));
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        far.emplace_back(std::fabs(relative_luminance(QColor(it.key())) - lb), it.key());
    std::sort(far.begin(), far.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    int passed = 0;
    QRgb text = far.back().second;
    for (const auto &[d, c] : far) {
        passed += counts.value(c);
        // With counts 1, 1 and 40 from the farthest on, passed runs 1, 2, 42 and the third colour
        // is taken. Reaching the background first means at most two pixels stood out, and the
        // ratio is then 1.
        if (passed > 2 || c == background) {
            text = c;
            break;
        }
    }
    return TextColours{QColor(text), QColor(background), contrast_ratio(QColor(text), QColor(background))};
}

} // namespace testsupport
