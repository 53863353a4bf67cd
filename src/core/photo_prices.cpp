#include "core/photo_prices.h"

#include <cmath>

#include "core/api.h"
#include "core/http.h"
#include "core/json_io.h"

namespace core {
namespace {

std::optional<PhotoPricesData> _photo_prices_cache;
// Whether the last completed load read both lists whole. A filled cache would otherwise last for
// the process, so a list cut short by a passing fault is asked for again on the next call.
bool _loaded_whole = false;

const QByteArray USER_AGENT = "Vellumo/1.1.0";

// A price is whole roubles; a fraction or a non-number makes the entry malformed.
std::optional<qint64> _price(const Json &v)
{
    if (v.is_number_integer())
        return json_int64(v);
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > 9.0e15)
            return std::nullopt;
        return qint64(d);
    }
    return std::nullopt;
}

// The reply's `prices` array; none when the call or the reply's shape failed.
std::optional<Json> _fetch_entries(const QString &url, int timeout)
{
    http::Request req;
    req.url = url;
    req.headers = {{"User-Agent", USER_AGENT}};
    const int ms = qMax(1, timeout) * 1000;
    req.timeout_ms = ms;
    req.connect_timeout_ms = ms;
    req.stall_timeout_ms = ms;
    req.follow_redirects = true;
    const http::Response r = http::get(req);
    if (!r.ok())
        return std::nullopt;
    const auto doc = json_parse(r.body);
    if (!doc || !doc->is_object())
        return std::nullopt;
    if (!doc->contains("prices"))
        return Json::array();
    const Json &prices = (*doc)["prices"];
    if (!prices.is_array())
        return std::nullopt;
    return prices;
}

// Reads the photo list whole; any malformed entry fails it.
std::optional<QMap<QPair<QString, QString>, qint64>> _load_photo(int timeout)
{
    const auto entries = _fetch_entries(PHOTO_PRICES_URL, timeout);
    if (!entries)
        return std::nullopt;
    QMap<QPair<QString, QString>, qint64> out;
    for (const Json &e : *entries) {
        if (!e.is_object() || !e.contains("format") || !e.contains("material") || !e.contains("price_per_unit"))
            return std::nullopt;
        const Json &format = e["format"], &material = e["material"];
        const auto price = _price(e["price_per_unit"]);
        if (!format.is_string() || !material.is_string() || !price)
            return std::nullopt;
        out.insert({jstr(format), jstr(material)}, *price);
    }
    return out;
}

// Reads the canvas list up to its first malformed entry; false when it did not load whole.
bool _load_canvas(int timeout, QMap<QString, qint64> &out)
{
    const auto entries = _fetch_entries(CANVAS_PRICES_URL, timeout);
    if (!entries)
        return false;
    for (const Json &e : *entries) {
        if (!e.is_object() || !e.contains("format") || !e.contains("price_per_unit"))
            return false;
        const Json &format = e["format"];
        const auto price = _price(e["price_per_unit"]);
        if (!format.is_string() || !price)
            return false;
        out.insert(jstr(format), *price);
    }
    return true;
}

} // namespace

QString photo_prices_url() { return API_BASE + QStringLiteral("/api/photo-prices"); }
QString canvas_prices_url() { return API_BASE + QStringLiteral("/api/canvas-prices"); }

std::optional<PhotoPricesData> load_photo_prices(int timeout, bool force)
{
    if (!force && _loaded_whole && _photo_prices_cache && !_photo_prices_cache->is_empty())
        return _photo_prices_cache;

    // The photo list comes first; without it the call keeps the cache and asks for no canvas list.
    auto photo = _load_photo(timeout);
    if (!photo) {
        _loaded_whole = false;
        return _photo_prices_cache;
    }
    // A canvas list that breaks part-way leaves the prices read before the fault, and only those.
    QMap<QString, qint64> canvas;
    _loaded_whole = _load_canvas(timeout, canvas);
    _photo_prices_cache = PhotoPricesData{std::move(*photo), std::move(canvas)};
    return _photo_prices_cache;
}

qint64 get_photo_unit_price(const QString &format, const QString &material)
{
    if (!_photo_prices_cache)
        return 0;
    return _photo_prices_cache->photo.value({format, material}, 0);
}

qint64 get_canvas_unit_price(const QString &format)
{
    if (!_photo_prices_cache)
        return 0;
    return _photo_prices_cache->canvas.value(format, 0);
}

} // namespace core
