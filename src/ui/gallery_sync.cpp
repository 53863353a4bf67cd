/*
 * Fetches the orders of published galleries and copies their photos in worker threads, one gallery
 * at a time. GallerySync keeps the queue and the entry under way; _start_next takes the next name,
 * asks the pass source for its token and folder, and starts a GallerySyncWorker whose signals are
 * passed on. The worker's pass_done frees the slot and starts the following pass, until the queue
 * is empty and idle is sent. A lock shared by the queue and its workers makes a stop wait for a
 * cache write under way.
 */
#include "ui/gallery_sync.h"

#include <QFileInfo>

#include "core/gallery_client.h"

namespace gc = core::gallery_client;
using core::Json;

namespace ui {

std::optional<QString> gallery_order_key(const Json &order)
{
    if (!order.is_object())
        return std::nullopt;
    const auto it = order.find("order_id");
    if (it == order.end() || !core::json_truthy(*it))
        return std::nullopt;
    // The JSON text keeps the type apart: the number 17 gives 17, the string "17" gives the same
    // digits in quotes, so the two are different keys.
    return QString::fromStdString(it->dump());
}

// ---- details ----

GalleryUpdateWorker::GalleryUpdateWorker(const QString &token, const Json &data) : QThread(nullptr), _token(token), _data(data)
{
    qRegisterMetaType<core::Json>();
}

void GalleryUpdateWorker::run()
{
    try {
        gc::update_gallery(_token, _data);
    } catch (const std::exception &e) {
        Q_EMIT done(false, QString::fromUtf8(e.what()));
        return;
    }
    Q_EMIT done(true, QString());
}

// ---- one pass ----

GallerySyncWorker::GallerySyncWorker(const GalleryPass &pass, std::shared_ptr<std::mutex> write_lock)
    : QThread(nullptr), _pass(pass), _write_lock(std::move(write_lock))
{
}

void GallerySyncWorker::stop()
{
    // Taken here, the lock lets a cache write under way end before the stop counts.
    const std::lock_guard lock(*_write_lock);
    _stopped = true;
}

void GallerySyncWorker::run()
{
    try {
        const Json reply = gc::get_orders(_pass.token);
        Json orders = Json::array();
        if (const auto it = reply.find("orders"); it != reply.end() && it->is_array())
            orders = *it;
        Json record = Json::object();
        record["orders"] = orders;
        try {
            const std::lock_guard lock(*_write_lock);
            // Checked under the lock that stop takes, so no write can begin after stop has
            // returned. This way out sends no pass_done; _drop_current does not wait for one, it
            // empties the slot itself.
            if (_stopped)
                return;
            gc::save_orders_cache(_pass.token, record);
        } catch (const std::exception &) {
            // Kept in memory and shown all the same; the failure ends the pass as it would anywhere.
            Q_EMIT fetched(_pass.name, _pass.token, orders);
            throw;
        }
        Q_EMIT fetched(_pass.name, _pass.token, orders);
        if (!_pass.folder.isEmpty())
            _copy_orders(orders);
    } catch (const std::exception &e) {
        Q_EMIT failed(_pass.name, _pass.token, QString::fromUtf8(e.what()));
    }
    Q_EMIT pass_done();
}

void GallerySyncWorker::_copy_orders(const Json &orders)
{
    // A copy of the set taken when the pass began. It grows as orders are copied, so an order
    // listed twice in one reply is copied once.
    QSet<QString> processed = _pass.processed;
    if (!QFileInfo(_pass.folder).isDir()) {
        for (const Json &o : orders) {
            const auto key = gallery_order_key(o);
            if (key && !processed.contains(*key))
                Q_EMIT pending(*key, o);
        }
        return;
    }
    QList<Json> list;
    for (const Json &o : orders)
        list.append(o);
    for (const gc::SessionGroup &g : gc::group_orders_by_session(list)) {
        bool all_done = true;
        for (const Json &o : g.orders) {
            const auto key = gallery_order_key(o);
            if (!key || !processed.contains(*key)) {
                all_done = false;
                break;
            }
        }
        // A session is passed over only when each of its orders has a key and is copied already.
        // Otherwise the loop below still leaves out its copied orders one by one.
        if (all_done)
            continue;
        for (const Json &o : g.orders) {
            const auto key = gallery_order_key(o);
            if (!key || processed.contains(*key))
                continue;
            if (_stopped)
                return;
            if (gc::sync_order_photos(o, _pass.folder)) {
                processed.insert(*key);
                Q_EMIT copied(*key);
            } else {
                Q_EMIT pending(*key, o);
            }
        }
    }
}

// ---- the line ----

GallerySync::GallerySync(PassSource source, QObject *parent) : QObject(parent), _source(std::move(source))
{
    // The workers' signals carry Json from their thread to this one, and Qt can queue only
    // argument types it knows.
    qRegisterMetaType<core::Json>();
}

GallerySync::~GallerySync() { stop_all(); }

void GallerySync::request(const QString &name, bool first)
{
    const auto it = std::find_if(_queue.begin(), _queue.end(), [&](const Entry &e) { return e.name == name; });
    if (it != _queue.end()) {
        if (first && it != _queue.begin()) {
            const Entry e = *it;
            _queue.erase(it);
            _queue.prepend(e);
        }
    } else if (first) {
        _queue.prepend(Entry{name, false});
    } else {
        _queue.append(Entry{name, false});
    }
    _start_next();
}

bool GallerySync::polling() const
{
    if (_current && _current->poll)
        return true;
    return std::any_of(_queue.begin(), _queue.end(), [](const Entry &e) { return e.poll; });
}

bool GallerySync::poll(const QStringList &names)
{
    if (polling())
        return false;
    for (const QString &name : names) {
        // A pass under way has only just fetched: it counts for this poll.
        if (_current && _current->name == name) {
            // Marking the running pass keeps polling() true until it ends, so a further poll is
            // refused until then.
            _current->poll = true;
            continue;
        }
        const auto it = std::find_if(_queue.begin(), _queue.end(), [&](const Entry &e) { return e.name == name; });
        if (it != _queue.end())
            it->poll = true;
        else
            _queue.append(Entry{name, true});
    }
    _start_next();
    return true;
}

void GallerySync::forget(const QString &name)
{
    _queue.erase(std::remove_if(_queue.begin(), _queue.end(), [&](const Entry &e) { return e.name == name; }), _queue.end());
    if (_current && _current->name == name) {
        _drop_current();
        _start_next();
    }
}

void GallerySync::stop_all()
{
    _queue.clear();
    _drop_current();
}

void GallerySync::_drop_current()
{
    if (_worker)
        _worker->stop();
    _worker.retire();
    _current.reset();
}

void GallerySync::_start_next()
{
    if (_worker)
        return;
    // A gallery the source no longer knows is dropped and the next one tried. The worker in the
    // slot is what makes a second call return at once, so one pass runs at a time.
    while (!_queue.isEmpty()) {
        const Entry entry = _queue.takeFirst();
        const std::optional<GalleryPass> pass = _source(entry.name);
        if (!pass)
            continue;
        _current = entry;
        _worker.set(new GallerySyncWorker(*pass, _write_lock));
        _worker.deliver(&GallerySyncWorker::fetched, this, &GallerySync::fetched);
        _worker.deliver(&GallerySyncWorker::copied, this, &GallerySync::copied);
        _worker.deliver(&GallerySyncWorker::pending, this, &GallerySync::pending);
        _worker.deliver(&GallerySyncWorker::failed, this, &GallerySync::failed);
        // The slot is emptied first; _start_next would return at once while it still held the
        // finished worker.
        _worker.deliver(&GallerySyncWorker::pass_done, this, [this] {
            _worker.retire();
            _current.reset();
            _start_next();
        });
        _worker.start();
        return;
    }
    Q_EMIT idle();
}

} // namespace ui
