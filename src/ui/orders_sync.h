#pragma once
// The my-orders tab's sync with the service, off the interface thread. One sync runs at a time;
// one asked for meanwhile runs after it, so the history last asked for is the one shown last.
#include <QObject>
#include <QString>
#include <QThread>
#include <optional>

#include "core/json_io.h"
#include "ui/worker.h"

namespace ui {

// Fetches the client's history and writes its cache (the cache itself when the fetch fails).
class OrdersSyncWorker : public QThread {
    Q_OBJECT
public:
    explicit OrdersSyncWorker(const QString &client_id);

Q_SIGNALS:
    // The history record; an empty one when not even the cache could be read.
    void synced(const core::Json &history);

protected:
    void run() override;

private:
    const QString _client_id;
};

class OrdersSync : public QObject {
    Q_OBJECT
public:
    explicit OrdersSync(QObject *parent = nullptr);

    // Syncs the client's history; with a sync under way, once more after it.
    void request(const QString &client_id);
    bool running() const { return bool(_worker); }

Q_SIGNALS:
    void synced(const core::Json &history);

private:
    void _start(const QString &client_id);

    WorkerSlot<OrdersSyncWorker> _worker;
    std::optional<QString> _next; // the client of the sync asked for while one ran
};

} // namespace ui
