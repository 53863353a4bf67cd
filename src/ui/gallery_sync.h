#pragma once
// The published galleries' orders, fetched and copied off the interface thread. One gallery's
// pass runs at a time, in the order they were asked for, and hands its results back as they come,
// so they are applied in the GUI thread in the same order as a pass run there would apply them.
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThread>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/json_io.h"
#include "ui/worker.h"

namespace ui {

// What one gallery's pass needs, taken from the tab when the pass begins.
struct GalleryPass {
    QString name;
    QString token;
    QString folder;          // the gallery's source folder; empty when it has none
    QSet<QString> processed; // keys of the orders already copied in this run
};

// One gallery's pass: fetches its orders, writes their cache, and copies the photos of every
// order not copied yet into the orders tree of the source folder. Reports each step by a signal;
// pass_done comes last, also after a failure.
class GallerySyncWorker : public QThread {
    Q_OBJECT
public:
    // write_lock is held around each write of the cache, so that a stop is never half-way through one.
    GallerySyncWorker(const GalleryPass &pass, std::shared_ptr<std::mutex> write_lock);
    // Nothing more is written or copied once it returns; an order's copy under way is finished.
    void stop();

Q_SIGNALS:
    // The orders just fetched, the cache file already written.
    void fetched(const QString &name, const QString &token, const core::Json &orders);
    void copied(const QString &key);
    // Not copied (its copy failed, or the source folder is not there): tried again next pass.
    void pending(const QString &key, const core::Json &order);
    // The fetch, or the grouping or copy of an order, failed; the pass ended there.
    void failed(const QString &name, const QString &token, const QString &error);
    void pass_done();

protected:
    void run() override;

private:
    void _copy_orders(const core::Json &orders);

    const GalleryPass _pass;
    const std::shared_ptr<std::mutex> _write_lock;
    std::atomic_bool _stopped{false};
};

// The line of gallery passes of one tab.
class GallerySync : public QObject {
    Q_OBJECT
public:
    // The pass for a gallery as the tab sees it now; nothing when it is no longer published.
    using PassSource = std::function<std::optional<GalleryPass>(const QString &name)>;

    explicit GallerySync(PassSource source, QObject *parent = nullptr);
    // The pass under way writes nothing more; its results are dropped.
    ~GallerySync() override;

    // Asks for one gallery's pass; first puts it before those waiting. A gallery already waiting
    // is not asked for twice; one whose pass is under way is passed again after it, since what
    // the service holds may have changed since that pass fetched.
    void request(const QString &name, bool first = false);
    // Asks for a pass of each of names, unless an earlier poll has galleries still to go: false
    // then, and nothing is asked. A gallery whose pass is under way counts as passed.
    bool poll(const QStringList &names);
    bool polling() const;
    bool busy() const { return bool(_worker) || !_queue.isEmpty(); }
    // A gallery gone from the tab: its waiting passes are dropped, and a pass of it under way
    // writes nothing more and reports nothing.
    void forget(const QString &name);
    // Everything waiting is dropped and the pass under way stops, as for forget.
    void stop_all();

Q_SIGNALS:
    void fetched(const QString &name, const QString &token, const core::Json &orders);
    void copied(const QString &key);
    void pending(const QString &key, const core::Json &order);
    void failed(const QString &name, const QString &token, const QString &error);
    // Nothing is under way or waiting any more.
    void idle();

private:
    struct Entry {
        QString name;
        bool poll = false;
    };
    void _start_next();
    void _drop_current();

    PassSource _source;
    std::shared_ptr<std::mutex> _write_lock = std::make_shared<std::mutex>();
    QList<Entry> _queue;
    std::optional<Entry> _current;
    WorkerSlot<GallerySyncWorker> _worker;
};

} // namespace ui

namespace ui {

// Sends a published gallery's changed details to the service (PUT). Emits done once.
class GalleryUpdateWorker : public QThread {
    Q_OBJECT
public:
    GalleryUpdateWorker(const QString &token, const core::Json &data);

Q_SIGNALS:
    // ok, or the error's text for the photographer.
    void done(bool ok, const QString &error);

protected:
    void run() override;

private:
    const QString _token;
    const core::Json _data;
};

// A gallery order's id as a key (its JSON text), or nothing when it has none (missing, null,
// empty, zero).
std::optional<QString> gallery_order_key(const core::Json &order);
} // namespace ui
