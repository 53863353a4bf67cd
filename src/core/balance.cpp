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

constexpr int _MAX_REDIRECTS = 5;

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

// The reply, following redirects only to https addresses of the service's own host and port:
// the request names the client, so it must not travel in clear or to anyone else.
http::Response _get_following_same_service(http::Request req)
{
    const QUrl service(API_BASE);
    http::Response r = http::get(req);
    for (int hop = 0; hop < _MAX_REDIRECTS; ++hop) {
        if (!r.transport_ok() || r.status < 300 || r.status > 399)
            break;
        const QByteArray location = r.header("Location");
        if (location.isEmpty())
            break;
        const QUrl next = QUrl(req.url).resolved(QUrl::fromEncoded(location));
        if (next.scheme() != QLatin1String("https") || next.host() != service.host()
            || next.port(443) != service.port(service.scheme() == QLatin1String("https") ? 443 : 80))
            break;
        req.url = QString::fromLatin1(next.toEncoded());
        r = http::get(req);
    }
    return r;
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
    const http::Response r = _get_following_same_service(req);
    // A redirect that was not followed, and its own body, is no answer.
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
