/*
 * Encodes each line as UTF-8 and writes it with its newline to standard output or error; the
 * writers share _write, where one mutex covers both streams.
 */
#include "core/log.h"

#include <cstdio>
#include <mutex>

namespace core {
namespace {
std::mutex _log_mutex;

void _write(FILE *stream, const QString &line)
{
    const QByteArray bytes = line.toUtf8();
    {
        std::lock_guard<std::mutex> lock(_log_mutex);
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
        std::fputc('\n', stream);
        std::fflush(stream);
    }
    // Called after the lock is released, so a slow observer does not hold up other writers.
    if (_log_observer)
        _log_observer(line);
}
} // namespace

QString tagged(const QString &tag, const QString &message) { return QStringLiteral("[%1] %2").arg(tag, message); }

void log_line(const QString &tag, const QString &message) { _write(stdout, tagged(tag, message)); }

void log_raw(const QString &line) { _write(stdout, line); }

void log_err(const QString &line) { _write(stderr, line); }

} // namespace core
