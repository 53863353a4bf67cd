/*
 * Runs history syncs one after another in worker threads: request starts one or parks the client
 * id, and a finished worker's signal passes the history on and starts the parked sync.
 */
#include "ui/orders_sync.h"

#include "core/log.h"
#include "core/orders_history.h"

namespace ui {

OrdersSyncWorker::OrdersSyncWorker(const QString &client_id) : QThread(nullptr), _client_id(client_id) {}

void OrdersSyncWorker::run()
{
    core::Json history;
    try {
        history = core::sync_orders(_client_id);
    } catch (const std::exception &e) {
        core::log_line(QStringLiteral("orders_history"), QString::fromUtf8(e.what()));
        history = core::Json();
    }
    Q_EMIT synced(history);
}

OrdersSync::OrdersSync(QObject *parent) : QObject(parent) { qRegisterMetaType<core::Json>(); }

void OrdersSync::request(const QString &client_id)
{
    // Two syncs at once would write the one cache file together; the later waits its turn.
    if (_worker) {
        // A newer request replaces the waiting one: with 1 running, requests for 2 and then 3 run
        // only 3 next.
        _next = client_id;
        return;
    }
    _start(client_id);
}

void OrdersSync::_start(const QString &client_id)
{
    _worker.set(new OrdersSyncWorker(client_id));
    _worker.deliver(&OrdersSyncWorker::synced, this, [this](const core::Json &history) {
        _worker.retire();
        Q_EMIT synced(history);
        // Emptied before the start, so a parked request runs once.
        if (const std::optional<QString> next = std::exchange(_next, std::nullopt))
            _start(*next);
    });
    _worker.start();
}

} // namespace ui
