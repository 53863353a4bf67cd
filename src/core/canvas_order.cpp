#include "core/canvas_order.h"

#include <QFileInfo>

namespace core {

CanvasPosition &CanvasOrder::add_position(const QString &format, const QStringList &files)
{
    if (!CANVAS_FORMATS.contains(format))
        throw InvalidValueError(QStringLiteral("Неизвестный формат: ") + format);
    const QStringList kept = accepted_photo_files(files);
    if (kept.isEmpty())
        throw InvalidValueError(QStringLiteral("Нет JPG/JPEG в выбранных файлах"));
    const qint64 n = kept.size();
    if (exceeds_limit(n))
        throw OverflowError(QStringLiteral("Превышен лимит %1. Сейчас: %2, добавляется: %3.")
                                .arg(MAX_CANVASES).arg(total_canvases()).arg(n));
    for (CanvasPosition &pos : positions) {
        if (pos.format == format) {
            pos.photo_count += n;
            return pos;
        }
    }
    positions.append(CanvasPosition{format, QFileInfo(kept.first()).path(), n});
    return positions.last();
}

bool CanvasOrder::exceeds_limit(qint64 new_count) const { return total_canvases() + new_count > MAX_CANVASES; }

void CanvasOrder::clear() { positions.clear(); }

bool CanvasOrder::is_empty() const { return positions.isEmpty(); }

qint64 CanvasOrder::total_canvases() const
{
    qint64 total = 0;
    for (const CanvasPosition &pos : positions)
        total += pos.photo_count;
    return total;
}

qint64 CanvasOrder::total_price() const
{
    qint64 total = 0;
    for (const CanvasPosition &pos : positions)
        total += pos.photo_count * get_canvas_unit_price(pos.format);
    return total;
}

Json CanvasOrder::to_manifest() const
{
    Json items = Json::array();
    int number = 0;
    for (const CanvasPosition &pos : positions) {
        const qint64 unit = get_canvas_unit_price(pos.format);
        Json item = Json::object();
        item["type"] = "canvas";
        item["folder_name"] = s8(QStringLiteral("canvas_%1").arg(++number, 3, 10, QLatin1Char('0')));
        item["format"] = s8(pos.format);
        item["quantity"] = pos.photo_count;
        item["unit_price"] = unit;
        item["total_price"] = pos.photo_count * unit;
        items.push_back(std::move(item));
    }
    Json out = Json::object();
    out["items"] = std::move(items);
    out["price_total"] = total_price();
    return out;
}

} // namespace core
