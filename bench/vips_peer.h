#pragma once
// vipsthumbnail over the benchmark's files, as the peer of the thumbnail benchmarks: one process,
// or spread over several processes at once by xargs -P.
#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>
#include <QThread>
#include <algorithm>

namespace bench {

// The cores the machine offers, as the benchmarks print them.
inline int cores() { return QThread::idealThreadCount(); }

// Seconds that vipsthumbnail with options takes over files in `processes` processes at once,
// each given a share of the files and vips_threads threads of its own (0: vips decides); -1 when
// it cannot run or fails.
inline double vipsthumbnail_seconds(const QStringList &files, const QStringList &options, int processes,
                                    int vips_threads)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (vips_threads > 0)
        env.insert(QStringLiteral("VIPS_CONCURRENCY"), QString::number(vips_threads));
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    QElapsedTimer t;
    t.start();
    if (processes <= 1) {
        p.start(QStringLiteral("vipsthumbnail"), options + files);
    } else {
        // Two shares per process keep the processes busy to the end without a start per file.
        const qsizetype share = std::max<qsizetype>(1, (files.size() + 2 * processes - 1) / (2 * processes));
        p.start(QStringLiteral("xargs"), QStringList{QStringLiteral("-0"), QStringLiteral("-P"), QString::number(processes),
                                                     QStringLiteral("-n"), QString::number(share),
                                                     QStringLiteral("vipsthumbnail")} + options);
        if (p.waitForStarted()) {
            for (const QString &f : files) {
                p.write(f.toLocal8Bit());
                p.write("", 1);
            }
            p.closeWriteChannel();
        }
    }
    if (!p.waitForStarted())
        return -1;
    p.waitForFinished(-1);
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return -1;
    return t.elapsed() / 1000.0;
}

} // namespace bench
