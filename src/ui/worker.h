#pragma once
// The one way background work runs: a QThread subclass (the worker) held by its owner through a
// WorkerSlot. The slot keeps the rules in one place:
//  - the worker is parentless; once started it deletes itself (deleteLater on finished), so it is
//    never destroyed while its thread runs and the owner never waits for it to end;
//  - results reach the owner's thread through connections made with deliver(): queued when the
//    worker emits from its own thread, direct when it emits from the owner's;
//  - a result is dropped once its worker is no longer the current one (a newer worker was set,
//    or the slot retired it), even when it was already queued.
// The worker touches no widget and reports only through its signals.
#include <QObject>
#include <QPointer>
#include <QThread>
#include <functional>
#include <type_traits>
#include <utility>

namespace ui {

template <typename Worker> class WorkerSlot {
public:
    WorkerSlot() = default;
    WorkerSlot(const WorkerSlot &) = delete;
    WorkerSlot &operator=(const WorkerSlot &) = delete;
    ~WorkerSlot() { retire(); }

    // The current worker; none before the first set(), after retire(), or once it deleted itself.
    Worker *get() const { return _current.data(); }
    Worker *operator->() const { return get(); }
    explicit operator bool() const { return !_current.isNull(); }

    // Makes worker (new, parentless, not started) the current one, retiring the one before.
    void set(Worker *worker)
    {
        retire();
        _current = worker;
        QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    }

    // Hands the current worker's signal to owner's slot (a member function or a callable taking
    // the signal's arguments), on owner's thread, while that worker is still the current one.
    // The owner must outlive the slot (it is normally the slot's owner).
    template <typename Signal, typename Owner, typename Slot> void deliver(Signal signal, Owner *owner, Slot slot)
    {
        _owner = owner;
        const quint64 generation = _generation;
        QObject::connect(_current.data(), signal, owner, [this, generation, owner, slot](auto &&...args) {
            if (generation != _generation || _current.isNull())
                return; // late: its worker was replaced or retired
            if constexpr (std::is_member_function_pointer_v<Slot>)
                std::invoke(slot, owner, std::forward<decltype(args)>(args)...);
            else
                std::invoke(slot, std::forward<decltype(args)>(args)...);
        });
    }

    // Starts the current worker.
    void start()
    {
        if (_current)
            _current->start();
    }

    // The current worker stops counting: what it still sends is dropped and it deletes itself
    // when its thread ends (at once when it is not running).
    void retire()
    {
        ++_generation;
        Worker *old = _current.data();
        _current = nullptr;
        if (!old)
            return;
        if (_owner)
            QObject::disconnect(old, nullptr, _owner, nullptr);
        if (!old->isRunning())
            old->deleteLater();
    }

    // Waits up to ms for the current worker's thread to end; true when it is not running.
    bool wait(int ms) const { return !_current || _current->wait(ms); }

private:
    QPointer<Worker> _current;
    QPointer<QObject> _owner;
    quint64 _generation = 0;
};

} // namespace ui
