#include "core/photo_prices.h"

#include <cmath>

#include "core/api.h"
#include "core/http.h"
#include "core/json_io.h"

namespace core {
namespace {

std::optional<PhotoPricesData> _photo_prices_cache;
// Whether the last attempt at each list succeeded; a failed one is fetched again next time.
bool _photo_list_ok = false;
bool _canvas_list_ok = false;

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
    const bool held = _photo_prices_cache && !_photo_prices_cache->is_empty();
    if (!force && held && _photo_list_ok && _canvas_list_ok)
        return _photo_prices_cache;

    // With prices held, only a list that failed before is asked for again.
    const bool want_photo = force || !held || !_photo_list_ok;
    const bool want_canvas = force || !held || !_canvas_list_ok;
    const PhotoPricesData before = _photo_prices_cache.value_or(PhotoPricesData{});
    PhotoPricesData next = before;
    bool loaded_any = _photo_prices_cache.has_value();

    if (want_photo) {
        if (auto photo = _load_photo(timeout)) {
            next.photo = *photo;
            _photo_list_ok = true;
            loaded_any = true;
        } else {
            _photo_list_ok = false;
        }
    }
    if (want_canvas) {
        QMap<QString, qint64> canvas;
        if (_load_canvas(timeout, canvas)) {
            next.canvas = canvas;
            _canvas_list_ok = true;
            loaded_any = true;
        } else {
            // Prices read before the fault are still the service's; earlier ones stay for the rest.
            for (auto it = canvas.cbegin(); it != canvas.cend(); ++it)
                next.canvas.insert(it.key(), it.value());
            _canvas_list_ok = false;
            loaded_any = loaded_any || !canvas.isEmpty();
        }
    }
    if (loaded_any)
        _photo_prices_cache = next;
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
