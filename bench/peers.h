#pragma once
// The peer tools of the benchmarks, timed: any program, and vipsthumbnail over the benchmark's
// files in one process or spread over several processes at once by xargs -P.
#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>
#include <QThread>
#include <algorithm>

namespace bench {

// The cores the machine offers, as the benchmarks print them.
inline int cores() { return QThread::idealThreadCount(); }

// Seconds that program takes to end well, fed input on its standard input; -1 when it cannot
// start or fails.
inline double run_seconds(const QString &program, const QStringList &args, const QByteArray &input = {},
                          const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer t;
    t.start();
    p.start(program, args);
    if (!p.waitForStarted())
        return -1;
    p.write(input);
    p.closeWriteChannel();
    p.waitForFinished(-1);
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return -1;
    return t.elapsed() / 1000.0;
}

// Seconds that vipsthumbnail with options takes over files in `processes` processes at once,
// each given a share of the files and vips_threads threads of its own (0: vips decides); -1 when
// it cannot run or fails.
inline double vipsthumbnail_seconds(const QStringList &files, const QStringList &options, int processes, int vips_threads)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (vips_threads > 0)
        env.insert(QStringLiteral("VIPS_CONCURRENCY"), QString::number(vips_threads));
    if (processes <= 1)
        return run_seconds(QStringLiteral("vipsthumbnail"), options + files, {}, env);
    // Two shares per process keep the processes busy to the end without a start per file.
    const qsizetype share = std::max<qsizetype>(1, (files.size() + 2 * processes - 1) / (2 * processes));
    QByteArray names;
    for (const QString &f : files)
        names += f.toLocal8Bit() + '\0';
    return run_seconds(QStringLiteral("xargs"),
                       QStringList{QStringLiteral("-0"), QStringLiteral("-P"), QString::number(processes), QStringLiteral("-n"),
                                   QString::number(share), QStringLiteral("vipsthumbnail")}
                           + options,
                       names, env);
}

} // namespace bench
