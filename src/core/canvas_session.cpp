/*
 * Stores the canvas order as a JSON draft and rebuilds it leniently. Saving writes every position,
 * so each save replaces the whole draft. Loading checks entries one by one: a malformed entry is
 * dropped and the rest are kept.
 */
#include "core/canvas_session.h"

#include <cmath>
#include <limits>

#include "core/formatters.h"
#include "core/json_io.h"
#include "core/paths.h"

namespace core {

namespace {

const QString _SESSION_FILENAME = QStringLiteral("canvas_order.json");
QString _session_path() { return get_app_data_dir() + QLatin1Char('/') + _SESSION_FILENAME; }

// A count as stored: a number cut toward zero, or a text of a whole decimal number with an
// optional sign and blanks around it; anything else is none.
std::optional<qint64> _count(const Json &v)
{
    if (v.is_number_integer())
        return json_int64(v);
    if (v.is_number_float()) {
        // 2.9 gives 2 and -2.9 gives -2. The 9.0e18 bound stays below the qint64 maximum of about
        // 9.22e18, so the cast is always defined; NaN and infinity are turned away first.
        const double d = std::trunc(v.get<double>());
        if (!std::isfinite(d) || std::fabs(d) > 9.0e18)
            return std::nullopt;
        return qint64(d);
    }
    if (!v.is_string())
        return std::nullopt;
    return decimal_value(jstr(v).trimmed());
}

} // namespace

bool save_canvas_order(const CanvasOrder *order)
{
    if (!order)
        return false;
    Json positions = Json::array();
    for (const CanvasPosition &pos : order->positions) {
        Json item = Json::object();
        item["format"] = s8(pos.format);
        item["folder"] = s8(pos.folder);
        item["photo_count"] = pos.photo_count;
        positions.push_back(std::move(item));
    }
    Json doc = Json::object();
    doc["positions"] = std::move(positions);
    return write_json_file(_session_path(), doc);
}

CanvasOrder load_canvas_order()
{
    CanvasOrder order;
    const auto doc = read_draft(_session_path());
    if (!doc || !doc->contains("positions") || !(*doc)["positions"].is_array())
        return order;
    for (const Json &el : (*doc)["positions"]) {
        if (!el.is_object() || !el.contains("format") || !el["format"].is_string())
            continue;
        if (!el.contains("folder") || !el["folder"].is_string())
            continue;
        // A missing photo_count reads as 0 and keeps the position, while one that is present but
        // unreadable, null included, drops it.
        const auto count = el.contains("photo_count") ? _count(el["photo_count"]) : std::optional<qint64>(0);
        if (!count)
            continue;
        // Appended directly, not through add_position(), so neither the canvas limit nor the
        // one-position-per-format rule is applied to a stored draft.
        order.positions.append(CanvasPosition{jstr(el["format"]), jstr(el["folder"]), *count});
    }
    return order;
}

bool clear_canvas_order() { return remove_draft(_session_path()); }

} // namespace core
