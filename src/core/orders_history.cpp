/*
 * Keeps a client's order history at hand when the service does not answer. A sync fetches the
 * history, reduces the reply to the known members, stamps the time and overwrites the account's
 * file; without a usable reply it returns what that file holds. Reads turn a missing or malformed
 * file into an empty record, so callers need no separate error path for it.
 */
#include "core/orders_history.h"

#include <QDateTime>
#include <QFileInfo>
#include <QUrl>

#include "core/api.h"
#include "core/fs_util.h"
#include "core/galleries_store.h"
#include "core/http.h"

namespace core {

Json _empty() { return Json{{"orders", Json::array()}, {"last_sync", nullptr}, {"total_orders", 0}, {"total_sum", 0}}; }

QString _history_path(const QString &client_id)
{
    QString id = client_id.trimmed();
    if (id.isEmpty())
        id = _current_client_id();
    return user_dir(id) + QLatin1Char('/') + HISTORY_FILENAME;
}

Json _read_history(const QString &client_id)
{
    const QString path = _history_path(client_id);
    if (!QFileInfo::exists(path))
        return _empty();
    std::optional<Json> data = read_json_file(path);
    if (!data || !data->is_object())
        return _empty();
    // Only orders is filled in; an object without last_sync or the totals is returned without
    // them.
    if (!data->contains("orders"))
        (*data)["orders"] = Json::array();
    return *data;
}

bool _write_history(const Json &data, const QString &client_id)
{
    // Resolving the path creates the account folder and may throw, so it sits inside the try with
    // the write.
    try {
        const QString path = _history_path(client_id);
        if (!make_dirs(QFileInfo(path).absolutePath()))
            return false;
        // A cut-off file would show as an empty history until the next sync; the rename keeps the
        // last good copy in place until the new one is whole.
        return write_json_file_atomic(path, data);
    } catch (const std::exception &) {
        return false;
    }
}

Json load_cached_orders(const QString &client_id) { return _read_history(client_id); }

std::optional<Json> fetch_from_server(const QString &client_id, int timeout)
{
    http::Request req;
    req.url = api_url(QStringLiteral("/api/my-orders?client_id=")) + url_segment(client_id);
    req.headers = {{"User-Agent", "Vellumo/1.0.9"}};
    req.timeout_ms = timeout * 1000;
    req.follow_redirects = true;
    const http::Response r = http::get(req);
    if (!r.ok())
        return std::nullopt;
    std::optional<Json> reply = json_parse(r.body);
    // Other JSON values pass, a list or a number included; sync_orders does the check for an
    // object.
    if (!reply || reply->is_null())
        return std::nullopt;
    return reply;
}

QString _utc_now_iso()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const int ms = now.time().msec();
    QString text = now.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    // Milliseconds are widened to six digits with leading zeros: 5 ms becomes .005000 and 678 ms
    // becomes .678000.
    if (ms != 0)
        text += QStringLiteral(".%1").arg(ms * 1000, 6, 10, QLatin1Char('0'));
    return text + QStringLiteral("+00:00");
}

Json sync_orders(const QString &client_id)
{
    // One trimmed id for the request and for the cache, so both name the same account.
    const QString id = client_id.trimmed();
    const std::optional<Json> reply = fetch_from_server(id);
    if (!reply || !reply->is_object())
        return _read_history(id);
    Json record = Json::object();
    record["orders"] = reply->contains("orders") ? (*reply)["orders"] : Json::array();
    record["last_sync"] = s8(_utc_now_iso());
    record["total_orders"] = reply->contains("total_orders") ? (*reply)["total_orders"] : Json(0);
    record["total_sum"] = reply->contains("total_sum") ? (*reply)["total_sum"] : Json(0);
    // The result is not needed here: when the write fails, the caller still gets the fresh record
    // and the cache stays at the last good one.
    _write_history(record, id);
    return record;
}

} // namespace core
