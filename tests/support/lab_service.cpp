/*
 * Runs the service binary as a child process on a temporary state folder and waits until it can be
 * reached. The address arrives through the file service.url in that folder: _start polls for it
 * and fills _base, and an empty _base is what ok() reports as failure. Construction and restart
 * both go through _start, while log gathers the output of successive runs in _output. The free
 * functions at the end open a loopback socket and handle a process's peak memory through /proc.
 */
#include "lab_service.h"
#include "tied_process.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

QString LabService::binary() { return QStringLiteral(LAB_SERVICE_BINARY); }

LabService::LabService() : LabService(std::function<void(const QString &)>()) {}

LabService::LabService(const std::function<void(const QString &)> &prepare, const std::function<void()> &in_child)
{
    // An empty state path would put the service's files, and a test's own, at the current folder.
    if (!_state.isValid())
        qFatal("LabService: no temporary state folder: %s", qPrintable(_state.errorString()));
    if (prepare)
        prepare(_state.path());
    end_with_test(_process, in_child);
    _process.setProcessChannelMode(QProcess::MergedChannels);
    _start();
}

void LabService::_start()
{
    _base.clear();
    _process.start(binary(), {QStringLiteral("serve"), QStringLiteral("--state"), _state.path()});
    if (!_process.waitForStarted(30000))
        return;
    const QString url_file = _state.path() + QStringLiteral("/service.url");
    QDeadlineTimer deadline(60000); // a loaded machine starts it slowly
    // The process state is checked too, so a service that exits early ends the wait at once, with
    // _base still empty.
    while (!deadline.hasExpired() && _process.state() == QProcess::Running) {
        QFile f(url_file);
        if (f.open(QIODevice::ReadOnly)) {
            const QString url = QString::fromUtf8(f.readAll()).trimmed();
            // A file that is still empty lacks this prefix and is read again on the next round.
            if (url.startsWith(QLatin1String("http://127.0.0.1:"))) {
                _base = url;
                return;
            }
        }
        // This is also the pause between two looks at the file: 50 ms at most, less when output
        // arrives.
        _process.waitForReadyRead(50);
    }
}

LabService::~LabService()
{
    if (_process.state() != QProcess::NotRunning) {
        ::kill(pid_t(_process.processId()), SIGTERM);
        if (!_process.waitForFinished(10000)) {
            _process.kill();
            _process.waitForFinished(5000);
        }
    }
}

void LabService::kill()
{
    if (_process.state() != QProcess::NotRunning) {
        _process.kill();
        _process.waitForFinished(10000);
    }
    log();
    _base.clear();
}

bool LabService::restart(const std::function<void(const QString &)> &between, const std::function<void()> &in_child)
{
    if (_process.state() != QProcess::NotRunning) {
        ::kill(pid_t(_process.processId()), SIGTERM);
        // Unqualified kill() is the member, which sends SIGKILL and waits; ::kill above is the
        // system call.
        if (!_process.waitForFinished(10000))
            kill();
    }
    log();
    // _start accepts the first address it finds, so an old file would pass for the new run's.
    QFile::remove(_state.path() + QStringLiteral("/service.url")); // a killed one leaves its address
    if (between)
        between(_state.path());
    if (in_child)
        end_with_test(_process, in_child);
    _start();
    return ok();
}

int LabService::exit_code() const
{
    // Death by an unhandled signal is a CrashExit, so a SIGTERM leaves a code only when the
    // service catches it and exits.
    if (_process.state() != QProcess::NotRunning || _process.exitStatus() != QProcess::NormalExit)
        return -1;
    return _process.exitCode();
}

QString LabService::log() const
{
    // Lets QProcess fetch what is waiting in the pipe without blocking, as no event loop may be
    // running.
    _process.waitForReadyRead(0);
    _output += _process.readAll();
    return QString::fromUtf8(_output);
}

std::optional<core::Json> LabService::json(const QString &rel) const
{
    return core::read_json_file(_state.path() + QLatin1Char('/') + rel);
}

int LabService::run(const QStringList &args, QString *out) const
{
    QProcess p;
    end_with_test(p);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(binary(), args + QStringList{QStringLiteral("--state"), _state.path()});
    // Also false when the binary cannot start; out is then left untouched.
    if (!p.waitForFinished(120000))
        return -1;
    if (out)
        *out = QString::fromUtf8(p.readAll());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

int connect_loopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(quint16(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The caller owns the returned descriptor and must close it.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

long vm_hwm_kib(qint64 pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // For "VmHWM:   5120 kB", substr(6) drops the label, and stol skips the blanks and stops at
    // the unit, giving 5120.
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

bool reset_hwm(qint64 pid)
{
    std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
    clear << "5";
    // The write reaches the kernel only here, so a refusal shows in the stream state tested next.
    clear.flush();
    return bool(clear);
}

} // namespace testsupport
