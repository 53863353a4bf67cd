/*
 * Fetches the photobook price list over HTTP, checks its shape and works out what a batch of books
 * costs. load_prices sends the request and hands the decoded reply to _parse, whose result
 * replaces the process-wide cache; get_prices reads that cache. A broken shape throws before the
 * cache is assigned, so the previous list survives a bad reply. The cost functions take the prices
 * as an argument and never look at the cache, and their sums go through checked arithmetic.
 */
#include "core/prices.h"

#include "core/checked_math.h"

#include <cmath>

#include "core/api.h"
#include "core/http.h"
#include "core/json_io.h"

namespace core {
namespace {

// No value until the first reply has been parsed; load_prices is its only writer.
std::optional<PricesData> _prices_cache;

[[noreturn]] void _bad_shape() { throw PricesError(QStringLiteral("Прайс-лист фотокниг получен в неверном формате")); }

// A price must be a whole number of roubles; 1500.0 is one, 1500.5 and "1500" are not.
qint64 _price(const Json &entry, const char *key)
{
    if (!entry.contains(key))
        _bad_shape();
    const Json &v = entry.at(key);
    if (v.is_number_integer()) {
        const std::optional<qint64> n = json_int64(v);
        if (!n)
            _bad_shape();
        return *n;
    }
    if (v.is_number_float()) {
        const double f = v.get<double>();
        // 2^63 itself does not fit; every double below it that is integral does.
        if (!std::isfinite(f) || f != std::trunc(f) || f < -9223372036854775808.0 || f >= 9223372036854775808.0)
            _bad_shape();
        return qint64(f);
    }
    _bad_shape();
}

// The key must be present, but a null value is accepted and gives an empty text; a number is a
// broken shape.
QString _text(const Json &entry, const char *key)
{
    if (!entry.contains(key))
        _bad_shape();
    const Json &v = entry.at(key);
    if (v.is_null())
        return {};
    if (!v.is_string())
        _bad_shape();
    return jstr(v);
}

// A missing key gives the shared static empty array, so the returned reference outlives the call;
// a key that is present with null or an object is a broken shape.
const Json &_array(const Json &reply, const char *key)
{
    static const Json empty = Json::array();
    if (!reply.contains(key))
        return empty;
    const Json &v = reply.at(key);
    if (!v.is_array())
        _bad_shape();
    return v;
}

PricesData _parse(const Json &reply)
{
    if (!reply.is_object())
        _bad_shape();
    PricesData data;
    for (const Json &e : _array(reply, "formats")) {
        if (!e.is_object() || !e.contains("format") || !e.at("format").is_string())
            _bad_shape();
        data.formats.insert(jstr(e.at("format")), FormatPrice{_price(e, "cover_price"), _price(e, "spread_price")});
    }
    for (const Json &e : _array(reply, "options")) {
        if (!e.is_object() || !e.contains("option_id"))
            _bad_shape();
        PriceOption option{e.at("option_id"), _text(e, "name"), _price(e, "price")};
        bool replaced = false;
        // A repeated id keeps its first place but takes the last data: ids 1, 2, 1 end as 1, 2
        // with the name and price of the third entry.
        for (PriceOption &o : data.options) {
            if (o.id == option.id) {
                o = option;
                replaced = true;
                break;
            }
        }
        if (!replaced)
            data.options.append(option);
    }
    if (reply.contains("packages"))
        data.packages = reply.at("packages");
    return data;
}

// JSON truth as the service means it; an empty text is false too.
bool _flag(const Json &v)
{
    // Text counts by emptiness alone, so "0" and "false" both enable an option.
    if (v.is_string())
        return !v.get_ref<const std::string &>().empty();
    return json_truthy(v);
}

} // namespace

bool PricesData::is_empty() const { return formats.isEmpty() || options.isEmpty(); }

const PriceOption *PricesData::find_option(const Json &id) const
{
    for (const PriceOption &o : options) {
        if (o.id == id)
            return &o;
    }
    return nullptr;
}

QString prices_url() { return api_url(QStringLiteral("/api/prices")); }

std::optional<PricesData> load_prices(int timeout, bool force)
{
    if (_prices_cache && !force && !_prices_cache->is_empty())
        return _prices_cache;

    http::Request req;
    req.url = PRICES_URL;
    req.headers = {{"User-Agent", "Vellumo/1.0.9"}};
    // The caller's timeout is in seconds and the request wants milliseconds: 5 becomes 5000.
    req.timeout_ms = timeout * 1000;
    const http::Response resp = http::get(req);
    if (!resp.ok())
        return _prices_cache;
    const std::optional<Json> reply = resp.json();
    if (!reply)
        return _prices_cache;

    _prices_cache = _parse(*reply);
    return _prices_cache;
}

std::optional<PricesData> get_prices() { return _prices_cache; }

qint64 calc_package_price(const QString &package_id, const PricesData &prices)
{
    if (!prices.packages.is_object())
        return 0;
    const auto it = prices.packages.find(s8(package_id));
    if (it == prices.packages.end() || !it->is_object())
        return 0;
    qint64 total = 0;
    for (const auto &[option_id, flag] : it->items()) {
        if (!_flag(flag))
            continue;
        // Object keys are text, so the lookup uses a text id; an enabled option that is not in the
        // list adds nothing.
        if (const PriceOption *o = prices.find_option(Json(option_id))) {
            const auto sum = checked_add(total, o->price);
            if (!sum)
                throw PricesError(QStringLiteral("Стоимость заказа слишком велика для расчёта: проверьте цены и количество."));
            total = *sum;
        }
    }
    return total;
}

OrderPrice calc_order_price(const QString &format_key, qint64 books_count, qint64 spreads_count, const QString &package_id,
                            const PricesData &prices)
{
    const FormatPrice format = prices.formats.value(format_key);
    OrderPrice r;
    r.cover_price = format.cover;
    r.spread_price = format.spread;
    r.package_price = calc_package_price(package_id, prices);
    const auto covers = checked_mul(r.cover_price, books_count);
    const auto spreads = checked_mul(r.spread_price, spreads_count);
    const auto package = checked_mul(r.package_price, books_count);
    // With cover 1500, spread 100, package 200, 10 books and 50 spreads the products are 15000,
    // 5000 and 2000 and the total is 22000. spreads_count covers the whole batch and is not
    // multiplied by the books. An overflow empties the later optionals and ends in the throw.
    const auto sum = covers && spreads && package ? checked_add(*covers, *spreads) : std::nullopt;
    const auto total = sum ? checked_add(*sum, *package) : std::nullopt;
    if (!total)
        throw PricesError(QStringLiteral("Стоимость заказа слишком велика для расчёта: проверьте цены и количество."));
    r.covers_total = *covers;
    r.spreads_total = *spreads;
    r.package_total = *package;
    r.total = *total;
    return r;
}

} // namespace core
