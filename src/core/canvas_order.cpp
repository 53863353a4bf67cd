#include "core/canvas_order.h"

#include <QFileInfo>

#include "core/checked_math.h"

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

bool CanvasOrder::exceeds_limit(qint64 new_count) const
{
    // Counts come from the draft on disk, so their sum may not fit: such an order is over the limit.
    qint64 total = 0;
    for (const CanvasPosition &pos : positions) {
        const auto sum = checked_add(total, pos.photo_count);
        if (!sum)
            return true;
        total = *sum;
    }
    const auto after = checked_add(total, new_count);
    return !after || *after > MAX_CANVASES;
}

void CanvasOrder::clear() { positions.clear(); }

bool CanvasOrder::is_empty() const { return positions.isEmpty(); }

qint64 CanvasOrder::total_canvases() const
{
    qint64 total = 0;
    for (const CanvasPosition &pos : positions) {
        const auto sum = checked_add(total, pos.photo_count);
        if (!sum)
            throw OverflowError(QStringLiteral("Слишком много холстов в заказе для расчёта."));
        total = *sum;
    }
    return total;
}

qint64 CanvasOrder::total_price() const
{
    qint64 total = 0;
    for (const CanvasPosition &pos : positions) {
        const auto line = checked_mul(pos.photo_count, get_canvas_unit_price(pos.format));
        const auto sum = line ? checked_add(total, *line) : std::nullopt;
        if (!sum)
            throw OverflowError(QStringLiteral("Стоимость заказа слишком велика для расчёта: проверьте цены и количество."));
        total = *sum;
    }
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
        const auto line = checked_mul(pos.photo_count, unit);
        if (!line)
            throw OverflowError(QStringLiteral("Стоимость заказа слишком велика для расчёта: проверьте цены и количество."));
        item["total_price"] = *line;
        items.push_back(std::move(item));
    }
    Json out = Json::object();
    out["items"] = std::move(items);
    out["price_total"] = total_price();
    return out;
}

} // namespace core
