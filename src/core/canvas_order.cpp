/*
 * Keeps a canvas order as one running count per format and derives totals, price and manifest from
 * those counts on demand. The limit and overflow checks are shared print-order functions, fed with
 * the canvas rules and the bare list of counts. Nothing derived is stored, so a changed unit price
 * shows at the next call.
 */
#include "core/canvas_order.h"

#include <QFileInfo>

#include "core/checked_math.h"
#include "core/order_batch.h"

namespace core {

namespace {

const PrintOrderRules &_canvas_rules()
{
    // In the limit message %1 is the limit, %2 the present count and %3 the number being added.
    static const PrintOrderRules rules{CANVAS_FORMATS, MAX_CANVASES,
                                       QStringLiteral("Превышен лимит %1. Сейчас: %2, добавляется: %3."),
                                       QStringLiteral("Слишком много холстов в заказе для расчёта.")};
    return rules;
}

QList<qint64> _counts(const QList<CanvasPosition> &positions)
{
    QList<qint64> out;
    out.reserve(positions.size());
    for (const CanvasPosition &pos : positions)
        out.append(pos.photo_count);
    return out;
}

} // namespace

CanvasPosition &CanvasOrder::add_position(const QString &format, const QStringList &files)
{
    // Runs before any change to positions, so an exception from it leaves the order untouched.
    const QStringList kept = print_addition(_canvas_rules(), _counts(positions), format, files);
    const qint64 n = kept.size();
    for (CanvasPosition &pos : positions) {
        if (pos.format == format) {
            // The position keeps the folder of its first addition. The returned reference points
            // into the list and holds only until positions next changes.
            pos.photo_count += n;
            return pos;
        }
    }
    positions.append(CanvasPosition{format, QFileInfo(kept.first()).path(), n});
    return positions.last();
}

bool CanvasOrder::exceeds_limit(qint64 new_count) const
{
    return print_exceeds_limit(_canvas_rules(), _counts(positions), new_count);
}

void CanvasOrder::clear() { positions.clear(); }

bool CanvasOrder::is_empty() const { return positions.isEmpty(); }

qint64 CanvasOrder::total_canvases() const { return print_count_total(_canvas_rules(), _counts(positions)); }

qint64 CanvasOrder::total_price() const
{
    QList<PrintLine> lines;
    lines.reserve(positions.size());
    for (const CanvasPosition &pos : positions)
        lines.append({pos.photo_count, get_canvas_unit_price(pos.format)});
    return print_price_total(lines);
}

Json CanvasOrder::to_manifest() const
{
    Json items = Json::array();
    int number = 0;
    for (const CanvasPosition &pos : positions) {
        const qint64 unit = get_canvas_unit_price(pos.format);
        // Each line is checked by itself before its item is built; total_price() then checks the
        // sum over all lines.
        const auto line = checked_mul(pos.photo_count, unit);
        if (!line)
            throw OverflowError(PRICE_OVERFLOW_MESSAGE);
        // Numbers follow list order from 1, padded to three digits: canvas_001, canvas_002.
        items.push_back(canvas_item(QStringLiteral("canvas_%1").arg(++number, 3, 10, QLatin1Char('0')), pos.format,
                                    pos.photo_count, unit, *line));
    }
    Json out = Json::object();
    out["items"] = std::move(items);
    out["price_total"] = total_price();
    return out;
}

} // namespace core
