#include "core/balance.h"

#include <QUrl>

#include <cmath>
#include <limits>

#include "core/api.h"
#include "core/client_config.h"
#include "core/http.h"
#include "core/uploader.h"

namespace core {
namespace {

// Callers compare the balance with sums of money, so only a whole number is taken.
std::optional<qint64> _whole_number(const Json &v)
{
    // Unsigned values count as integers too: json_int64 refuses those beyond qint64.
    if (v.is_number_integer())
        return json_int64(v);
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e18)
            return qint64(d);
    }
    return std::nullopt;
}

// A text member, its default when absent or null; nothing for any other kind of value.
std::optional<QString> _text(const Json &reply, const char *key, const QString &fallback)
{
    const auto it = reply.find(key);
    if (it == reply.end() || it->is_null())
        return fallback;
    if (!it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

} // namespace

std::optional<BalanceRecord> load_balance()
{
    const std::optional<Json> client = load_client_data();
    if (!client || !client->is_object() || client->empty())
        return std::nullopt;
    const auto id = client->find("client_id");
    if (id == client->end() || !id->is_string())
        return std::nullopt;
    const QString client_id = QString::fromStdString(id->get<std::string>());
    // The id becomes a path segment; anything but a UUID could reach another endpoint.
    if (!is_uuid_client_id(client_id))
        return std::nullopt;

    http::Request req;
    req.url = api_url(QStringLiteral("/api/client/") + url_segment(client_id));
    req.connect_timeout_ms = 5000;
    req.timeout_ms = 5000;
    const http::Response r = http::get(req);
    // A redirect is not followed, and its own body is no answer.
    if (!r.transport_ok() || (r.status >= 300 && r.status <= 599))
        return std::nullopt;
    const std::optional<Json> reply = r.json();
    if (!reply || !reply->is_object())
        return std::nullopt;

    BalanceRecord record;
    if (const auto b = reply->find("balance"); b != reply->end()) {
        const std::optional<qint64> value = _whole_number(*b);
        if (!value)
            return std::nullopt;
        record.balance = *value;
    }
    const std::optional<QString> status = _text(*reply, "status", QStringLiteral("new"));
    const std::optional<QString> fio = _text(*reply, "fio", QString());
    if (!status || !fio)
        return std::nullopt;
    record.status = *status;
    record.fio = *fio;
    return record;
}

} // namespace core
