#pragma once
// Order data and peer runs shared by the upload benchmarks.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <vector>

namespace bench {

// Incompressible bytes, like JPEG data, written through one small buffer.
inline bool write_random(const QString &path, qint64 size, quint64 &state)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    std::vector<quint64> buf(1 << 17);
    while (size > 0) {
        for (quint64 &w : buf) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            w = state;
        }
        const qint64 n = std::min<qint64>(size, qint64(buf.size() * sizeof(quint64)));
        if (f.write(reinterpret_cast<const char *>(buf.data()), n) != n)
            return false;
        size -= n;
    }
    return true;
}

inline double mib(qint64 bytes) { return double(bytes) / 1048576.0; }

// Seconds the program took; -1 when it could not run or failed.
inline double run_timed(const QString &program, const QStringList &args, const QString &cwd = {})
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.setStandardOutputFile(QProcess::nullDevice());
    if (!cwd.isEmpty())
        p.setWorkingDirectory(cwd);
    QElapsedTimer t;
    t.start();
    p.start(program, args);
    if (!p.waitForFinished(-1) || p.exitCode() != 0)
        return -1;
    return t.elapsed() / 1000.0;
}

// The same chunk call as the program's, made by curl: seconds, or -1 when it failed.
inline double curl_post_chunk(const QString &url, const QString &upload_id, qsizetype index, const QString &part)
{
    return run_timed(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-f"), QStringLiteral("-o"),
                                              QStringLiteral("/dev/null"), QStringLiteral("-H"), QStringLiteral("Expect:"),
                                              QStringLiteral("-F"), QStringLiteral("upload_id=") + upload_id,
                                              QStringLiteral("-F"), QStringLiteral("chunk_index=%1").arg(index),
                                              QStringLiteral("-F"), QStringLiteral("chunk=@") + part, url});
}

} // namespace bench
