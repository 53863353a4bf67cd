// Bulk order figures: scanning an establishment tree and copying it into a batch, against
// find and cp -rp over the same tree in the same run.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>

#include "core/photo_package.h"
#include "peak_memory.h"

namespace {

// Builds a throwaway tree, then times four jobs on it, three rounds each, and prints the fastest
// round of each with two ratios. The packages left by the last scan round are the input of the
// copy rounds, so the scan has to run first. A negative time marks a job that failed or could not
// run, and only the scan and the copy decide the exit code.
constexpr int GROUPS = 40, PUPILS = 30, PHOTOS = 5;
const QStringList FORMAT_DIRS = {"10x15", QStringLiteral("15Х20"), "20x30", "30x45"};

// Adds to files once per photo fully written: 40 x 30 x 4 x 5 = 24000 for a whole tree. The copy
// rounds are checked against this count.
bool _make_tree(const QString &root, qint64 &files)
{
    const QByteArray payload(4096, 'j');
    for (int g = 1; g <= GROUPS; ++g)
        for (int p = 1; p <= PUPILS; ++p)
            for (const QString &f : FORMAT_DIRS) {
                const QString dir = QStringLiteral("%1/Группа %2/Ученик %3/%4").arg(root).arg(g).arg(p).arg(f);
                if (!QDir().mkpath(dir))
                    return false;
                for (int i = 1; i <= PHOTOS; ++i) {
                    QFile out(QStringLiteral("%1/IMG_%2.jpg").arg(dir).arg(i));
                    if (!out.open(QIODevice::WriteOnly) || out.write(payload) != payload.size())
                        return false;
                    ++files;
                }
            }
    return true;
}

// Wall time of a command in milliseconds, its output discarded; -1 when it cannot run.
double _run_ms(const QString &program, const QStringList &args)
{
    if (QStandardPaths::findExecutable(program).isEmpty())
        return -1;
    QProcess proc;
    proc.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer t;
    t.start();
    proc.start(program, args);
    // Waits at most five minutes; a timeout, a failed start or a nonzero exit code all give -1.
    if (!proc.waitForFinished(300000) || proc.exitCode() != 0)
        return -1;
    return t.nsecsElapsed() / 1e6;
}

// Keeps the shortest round. One failed round gives -1 for the whole job and drops the times
// already taken.
template <typename Fn> double _best_ms(int rounds, Fn &&fn)
{
    double best = -1;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer t;
        t.start();
        if (!fn())
            return -1;
        const double ms = t.nsecsElapsed() / 1e6;
        best = best < 0 ? ms : std::min(best, ms);
    }
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir tmp;
    if (!tmp.isValid())
        return 1;
    const QString root = tmp.filePath("tree");
    qint64 files = 0;
    if (!_make_tree(root, files)) {
        std::fprintf(stderr, "could not build the tree\n");
        return 1;
    }
#ifdef NDEBUG
    std::printf("build: optimised\n");
#else
    std::printf("build: debug (the program's own figures come out slower than in a release build)\n");
#endif
    std::printf("tree: %d groups x %d pupils x %lld formats x %d photos = %lld files\n", GROUPS, PUPILS,
                qint64(FORMAT_DIRS.size()), PHOTOS, files);

    _run_ms("find", {root}); // warm the caches for both sides
    QList<core::PhotoPackage> packages;
    const double scan_ms = _best_ms(3, [&] {
        packages = core::scan_big_order(root);
        // A round counts only if it finds one package per pupil, 40 x 30 = 1200.
        return packages.size() == GROUPS * PUPILS;
    });
    // The figure comes from the outer timer, so it includes starting the process; the inner result
    // only tells success from failure.
    const double find_ms = _best_ms(3, [&] { return _run_ms("find", {root}) >= 0; });

    // Shared by both copy jobs, so each round writes to a new folder: batch_1 to batch_3, then
    // cp_4 to cp_6.
    int round = 0;
    qint64 copied = 0;
    const double copy_ms = _best_ms(3, [&] {
        const QString target = tmp.filePath(QStringLiteral("batch_%1").arg(++round));
        // Restarted each round, since the total is compared with a single tree.
        copied = 0;
        for (core::PhotoPackage &p : packages) {
            const core::CopyResult r = core::copy_with_index(p, target);
            if (!r.errors.isEmpty())
                return false;
            copied += r.count;
        }
        return copied == files;
    });
    const double cp_ms = _best_ms(3, [&] {
        return _run_ms("cp", {"-rp", root, tmp.filePath(QStringLiteral("cp_%1").arg(++round))}) >= 0;
    });

    // For example, 48 ms over 24000 files is 2 us per file.
    std::printf("scan:  %8.1f ms  (%.2f us per file)\n", scan_ms, scan_ms * 1000 / files);
    if (find_ms > 0)
        std::printf("find:  %8.1f ms  scan/find = %.2f (target <= 2)\n", find_ms, scan_ms / find_ms);
    std::printf("copy:  %8.1f ms  (%.0f files/s)\n", copy_ms, copied / (copy_ms / 1000));
    // Here a higher ratio is better, unlike scan/find: cp at 1800 ms against a copy of 2000 ms
    // gives 0.90.
    if (cp_ms > 0)
        std::printf("cp -rp:%8.1f ms  cp time / copy time = %.2f (target >= 0.9)\n", cp_ms, cp_ms / copy_ms);
    std::printf("peak memory: %ld KiB\n", bench::peak_rss_kib());
    return scan_ms < 0 || copy_ms < 0 ? 1 : 0;
}
