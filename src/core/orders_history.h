#pragma once
// The signed-in client's sent orders: the service's history and its per-account cache file
// galleries/<client id>/orders_history.json. No state in memory; every call reads the file or
// asks the service. The client's own id comes from _current_client_id (core/galleries_store).
#include <QString>
#include <optional>

#include "core/json_io.h"

namespace core {

inline const QString HISTORY_FILENAME = QStringLiteral("orders_history.json");

// The cached history of the account, without a service call.
Json load_cached_orders(const QString &client_id = {});
// Fetches the history, caches it and returns it; the cache when the fetch fails.
Json sync_orders(const QString &client_id);
// GET /api/my-orders?client_id=<id, percent-encoded>; no value on any failure or a null body.
std::optional<Json> fetch_from_server(const QString &client_id, int timeout = 5);

// The account's cache file; creates the per-account folder (throws UserDirError when it cannot).
QString _history_path(const QString &client_id = {});
// {"orders": [], "last_sync": null, "total_orders": 0, "total_sum": 0}
Json _empty();
// The file's object with "orders" added when missing; the empty record for anything else.
Json _read_history(const QString &client_id = {});
// Writes the record through a temporary file renamed into place; false on any failure.
bool _write_history(const Json &data, const QString &client_id = {});
// Now in UTC as 2026-01-02T03:04:05.678000+00:00 (no fraction when it is zero).
QString _utc_now_iso();

} // namespace core
