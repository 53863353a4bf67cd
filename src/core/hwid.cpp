/*
 * Identifies the machine by hashing the output of a shell command, and reads the host name
 * separately. _run reports a failed start, a timeout or undecodable output as an empty string,
 * which makes _hwid_from_source hash the fallback text instead.
 */
#include "core/hwid.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QStringDecoder>

#include <csignal>
#include <unistd.h>

#include "platform/hwid_source.h"

namespace core {

QString _run(const QString &command, int timeout_ms)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.setStandardInputFile(QProcess::nullDevice());
    // Its own process group, so a hanging pipeline can be stopped whole, not just the shell.
    p.setChildProcessModifier([] { ::setpgid(0, 0); });
    p.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
    if (!p.waitForStarted(timeout_ms))
        return {};
    if (!p.waitForFinished(timeout_ms)) {
        // A negative id signals the whole group, which the shell leads after setpgid. The check
        // matters: an id of 0 would signal this process's own group.
        if (p.processId() > 0)
            ::kill(-pid_t(p.processId()), SIGKILL);
        p.kill();
        p.waitForFinished(1000);
        return {};
    }
    const QByteArray out = p.readAllStandardOutput();
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(out);
    if (decoder.hasError())
        return {};
    return text.trimmed();
}

QString _get_macos_hwid() { return _run(HWID_COMMAND); }

QString _hwid_from_source(const QString &source)
{
    QString core_part = source;
    while (core_part.startsWith(QLatin1Char('|')))
        core_part.remove(0, 1);
    while (core_part.endsWith(QLatin1Char('|')))
        core_part.chop(1);
    // Stripping only decides whether anything is there: "||" takes the fallback, while "|ab|" is
    // hashed with its bars.
    const QString text = core_part.isEmpty() ? platform::fallback_text() : source;
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString get_hwid() { return _hwid_from_source(_get_macos_hwid()); }

QString get_hostname()
{
    char buf[256] = {};
    // The last byte stays zero, so a cut-off name is still terminated.
    if (::gethostname(buf, sizeof buf - 1) == 0) {
        const QString name = QString::fromUtf8(buf).trimmed();
        if (!name.isEmpty())
            return name;
    }
    return QStringLiteral("Компьютер");
}

} // namespace core
