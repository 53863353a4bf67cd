#pragma once
// The local stand-in service (tools/lab_service) run as a child process over a temporary state
// folder, for the end-to-end tests.
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <functional>
#include <optional>

#include "core/json_io.h"

namespace testsupport {

class LabService {
public:
    // Starts the service and waits for its address; ok() tells whether that worked.
    LabService();
    // The same, once prepare has filled the new state folder (given as its path); in_child runs in
    // the service's process before it starts (limits, signal dispositions).
    explicit LabService(const std::function<void(const QString &state)> &prepare,
                        const std::function<void()> &in_child = {});
    // Stops it with SIGTERM and waits for it to end.
    ~LabService();
    // Ends it at once with SIGKILL, as a crash or a power cut would, and waits for that.
    void kill();
    // Stops it (SIGTERM) unless it has ended, runs between on the state folder while it is down,
    // and starts it again on the same state, in_child (when given) taking the place of the first;
    // ok() tells whether it came up.
    bool restart(const std::function<void(const QString &state)> &between = {},
                 const std::function<void()> &in_child = {});
    LabService(const LabService &) = delete;
    LabService &operator=(const LabService &) = delete;

    bool ok() const { return !_base.isEmpty(); }
    QString base_url() const { return _base; } // http://127.0.0.1:PORT
    QString state() const { return _state.path(); }
    qint64 pid() const { return _process.processId(); }
    QString log() const; // what it printed so far
    // The exit code once it has ended on its own; -1 while it runs or after a crash.
    int exit_code() const;

    // A JSON file of the state folder (relative path); none when missing or unreadable.
    std::optional<core::Json> json(const QString &rel) const;
    // Runs another command of the tool on the same state; its exit code, output in *out.
    int run(const QStringList &args, QString *out = nullptr) const;

    static QString binary();

private:
    void _start();

    QTemporaryDir _state;
    mutable QProcess _process;
    mutable QByteArray _output;
    QString _base;
};

// A connected TCP socket to 127.0.0.1:port; -1 when that fails.
int connect_loopback(int port);
// The peak resident memory of a process in KiB (its VmHWM); -1 when it cannot be read.
long vm_hwm_kib(qint64 pid);
// Starts a process's peak anew, so each phase gets its own figure; false when the kernel refuses.
bool reset_hwm(qint64 pid);

} // namespace testsupport
