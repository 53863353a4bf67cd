#pragma once
// The canvas batch of the canvas tab: canvases counted by format, priced, and its manifest part.
#include <QList>
#include <QString>
#include <QStringList>

#include "core/json_io.h"
#include "core/photo_order.h"

namespace core {

inline const QStringList CANVAS_FORMATS = {QStringLiteral("A5"), QStringLiteral("A4"), QStringLiteral("A3"),
                                           QStringLiteral("A2")};
inline constexpr qint64 MAX_CANVASES = 100;

struct CanvasPosition {
    QString format;
    QString folder;         // folder of the first file of the addition that made the position
    qint64 photo_count = 0; // one canvas per accepted file
    bool operator==(const CanvasPosition &) const = default;
};

struct CanvasOrder {
    QList<CanvasPosition> positions; // at most one per format through add_position

    // Counts the acceptable files into the format's position (made when new) and returns it.
    // InvalidValueError or OverflowError leave the order as it was.
    CanvasPosition &add_position(const QString &format, const QStringList &files);
    bool exceeds_limit(qint64 new_count = 0) const;
    void clear();
    bool is_empty() const;
    qint64 length() const { return positions.size(); }
    qint64 total_canvases() const; // raises OverflowError when the sum does not fit
    // Whole roubles at the unit prices cached now; unknown prices count as 0.
    qint64 total_price() const; // raises OverflowError when the sum does not fit
    // {"items": one "canvas" item per position, "price_total": total_price()}.
    Json to_manifest() const;
    bool operator==(const CanvasOrder &) const = default;
};

} // namespace core
