// Gallery thumbnails of camera-size JPEGs (the local run of a publication) against vipsthumbnail
// (one process, and one process per core at once) and ImageMagick making 700-pixel, quality-85
// thumbnails of the same files; then the same run over a hostile folder, the same photos with
// corrupt, truncated, empty, giant-declaring and wrong-kind files and progressive photos mixed in.
//
//   bench_gallery_thumbs [count [magick_count]]  generates count (default 200) 6000x4000 JPEGs,
//                                                measures; ImageMagick gets the first magick_count
//   bench_gallery_thumbs --measure DIR           one local run over DIR (used by the first form)
//   bench_gallery_thumbs --write-costly DIR      writes the costly kinds into DIR/1, DIR/2, ... and
//                                                ends, for measuring a run by other means
#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <cstdio>
#include <optional>

#include "camera_jpeg.h"
#include "peak_memory.h"
#include "peers.h"
#include "core/gallery_client.h"

namespace {

// Prints "ms made failed peak_kib too_large" to standard error.
int measure(const QString &dir)
{
    int failed = 0;
    core::gallery_client::ThumbsReport report;
    QElapsedTimer t;
    t.start();
    const QString out = core::gallery_client::save_thumbs_locally(QStringLiteral("bench"), dir, {}, &failed, {}, &report);
    const qint64 ms = t.elapsed();
    const int made = int(QDir(out).entryList({QStringLiteral("*.jpg")}, QDir::Files).size());
    std::fprintf(stderr, "%lld %d %d %lld %d\n", (long long)ms, made, failed, (long long)bench::peak_rss_kib(),
                 report.too_large);
    return 0;
}

struct Figures {
    double seconds = 0;
    int made = 0;
    int failed = 0;
    double peak_mib = 0;
    int too_large = 0;
};

// One local run in a fresh process with its own HOME, so its peak memory and thumbnails are its own.
std::optional<Figures> run_measure(const QString &dir)
{
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    QProcess run;
    run.setProcessEnvironment(env);
    run.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--measure"), dir});
    run.waitForFinished(-1);
    const QStringList fig =
        QString::fromUtf8(run.readAllStandardError()).trimmed().split(QLatin1Char('\n')).last().split(QLatin1Char(' '));
    if (run.exitCode() != 0 || fig.size() < 5) {
        std::printf("gallery run failed: %s\n", qPrintable(fig.join(QLatin1Char(' '))));
        return std::nullopt;
    }
    return Figures{fig[0].toDouble() / 1000.0, fig[1].toInt(), fig[2].toInt(), fig[3].toDouble() / 1024.0, fig[4].toInt()};
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 3 && args[1] == QLatin1String("--measure")) {
        // The log lines of the run are not part of the figures.
        std::freopen("/dev/null", "w", stdout);
        return measure(args[2]);
    }
    if (args.size() == 3 && args[1] == QLatin1String("--write-costly")) {
        const QList<bench::HostileKind> kinds = bench::costly_kinds();
        for (int k = 0; k < int(kinds.size()); ++k) {
            const QString d = args[2] + QLatin1Char('/') + QString::number(k + 1);
            if (!QDir().mkpath(d) || !bench::write_files(d, kinds[k].files))
                return 2;
            std::printf("%s: %s\n", qPrintable(d), qPrintable(kinds[k].label));
        }
        return 0;
    }

    const int count = args.size() > 1 ? args[1].toInt() : 200;
    const int magick_count = args.size() > 2 ? std::min(args[2].toInt(), count) : count;
    // Everything below lives in temporary folders that go when the run ends.
    QTemporaryDir dir;
    QTemporaryDir vips_out;
    QTemporaryDir magick_out;
    std::printf("generating %d JPEGs of 6000x4000 (orientations 1, 6, 8)...\n", count);
    std::fflush(stdout);
    const QByteArray variants[3] = {bench::camera_jpeg(1), bench::camera_jpeg(6), bench::camera_jpeg(8)};
    QStringList files;
    for (int i = 0; i < count; ++i) {
        const QString path = dir.filePath(QStringLiteral("IMG_%1.jpg").arg(i, 4, 10, QLatin1Char('0')));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(variants[i % 3]) != variants[i % 3].size())
            return 2;
        files << path;
    }
    std::printf("file size: %.1f MiB each\n", variants[0].size() / 1048576.0);
    std::fflush(stdout);

    // Each tool runs twice, alternating, and its faster run counts: the machine is shared, and a
    // burst of other work should not decide the ratio.
    const QStringList vopts = {QStringLiteral("--size"), QStringLiteral("700"), QStringLiteral("-o"),
                               vips_out.path() + QStringLiteral("/%s.jpg[Q=85]")};
    const int cores = bench::cores();
    double ours_s = 0, vips_s = 0, par_s = 0, peak_mib = 0;
    int made = 0;
    const auto faster = [](double best, double s, int round) {
        return round == 0 || best <= 0 ? s : (s > 0 ? std::min(best, s) : best);
    };
    for (int round = 0; round < 2; ++round) {
        const std::optional<Figures> f = run_measure(dir.path());
        if (!f)
            return 1;
        ours_s = round == 0 ? f->seconds : std::min(ours_s, f->seconds);
        made = f->made;
        peak_mib = std::max(peak_mib, f->peak_mib);
        vips_s = faster(vips_s, bench::vipsthumbnail_seconds(files, vopts, 1, 0), round);
        // One single-threaded process per core: the peer's best use of the machine.
        par_s = faster(par_s, bench::vipsthumbnail_seconds(files, vopts, cores, 1), round);
    }
    const double ours_rate = made / ours_s;
    std::printf("cores: %d\n", cores);
    std::printf("gallery thumbnails: %d in %.2f s = %.1f per s; peak RSS %.1f MiB\n", made, ours_s, ours_rate, peak_mib);
    if (vips_s > 0) {
        const double rate = count / vips_s;
        std::printf(
            "vipsthumbnail, one process: %d in %.2f s = %.1f per s; gallery / vipsthumbnail speed: %.2f (target >= 3)\n", count,
            vips_s, rate, ours_rate / rate);
    } else {
        std::printf("vipsthumbnail not available; no figure\n");
    }
    if (par_s > 0) {
        const double rate = count / par_s;
        std::printf("vipsthumbnail, %d processes (xargs -P %d): %d in %.2f s = %.1f per s; "
                    "gallery / parallel vipsthumbnail speed: %.2f (target >= 0.9)\n",
                    cores, cores, count, par_s, rate, ours_rate / rate);
    } else {
        std::printf("xargs or vipsthumbnail not available; no parallel figure\n");
    }
    std::fflush(stdout);

    double magick_s = 0;
    for (int i = 0; i < magick_count && magick_s >= 0; ++i) {
        const double s = bench::run_seconds(QStringLiteral("/usr/bin/convert"),
                                            {files[i], QStringLiteral("-resize"), QStringLiteral("700x700"),
                                             QStringLiteral("-quality"), QStringLiteral("85"),
                                             magick_out.filePath(QStringLiteral("%1.jpg").arg(i))});
        magick_s = s < 0 ? -1 : magick_s + s;
    }
    if (magick_s > 0) {
        const double rate = magick_count / magick_s;
        std::printf("ImageMagick convert: %d in %.2f s = %.2f per s; gallery / ImageMagick speed: %.2f (target >= 3)\n",
                    magick_count, magick_s, rate, ours_rate / rate);
    } else {
        std::printf("/usr/bin/convert not available; no figure\n");
    }
    std::printf("peak RSS target, ordinary folder: < 300 MiB -> %s\n", peak_mib < 300 ? "met" : "missed");
    std::fflush(stdout);

    // The hostile folder: the same photos with the bad ones among them.
    QTemporaryDir hostile;
    const QList<bench::BenchFile> bad = bench::hostile_files(variants[0]);
    for (const QString &f : files)
        QFile::link(f, hostile.filePath(QFileInfo(f).fileName()));
    for (const bench::BenchFile &b : bad) {
        QFile f(hostile.filePath(b.name));
        if (!f.open(QIODevice::WriteOnly) || f.write(b.bytes) != b.bytes.size())
            return 2;
    }
    const std::optional<Figures> h = run_measure(hostile.path());
    if (!h)
        return 1;
    std::printf("hostile folder: %d camera photos + %d others (corrupt, truncated, empty, giant-declaring, wrong-kind, "
                "15 progressive 24 MP): %d thumbnails, %d refused or unreadable (%d too large to decode) in %.2f s; "
                "peak RSS %.1f MiB\n",
                count, int(bad.size()), h->made, h->failed, h->too_large, h->seconds, h->peak_mib);
    std::printf("peak RSS target, hostile folder: < 300 MiB -> %s\n", h->peak_mib < 300 ? "met" : "missed");
    std::fflush(stdout);

    // Files that cost the decoders more than their image's size says, each kind in a folder of
    // its own, then all of them among the camera photos.
    return bench::measure_costly_kinds(hostile.path(), count, run_measure, [](const Figures &f) {
        return QStringLiteral("%1 thumbnails, %2 refused or unreadable").arg(f.made).arg(f.failed);
    });
}
