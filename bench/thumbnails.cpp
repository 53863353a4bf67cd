// Thumbnail loading of a folder of camera-size JPEGs through the tab frame, against
// single-threaded vipsthumbnail making same-size thumbnails of the same files, in one process and
// in one process per core at once; then the same loading over a hostile folder, the same photos
// with corrupt, truncated, empty, giant-declaring and wrong-kind files and progressive photos
// mixed in.
//
//   bench_thumbnails [count]        generates count (default 300) 6000x4000 JPEGs and measures
//   bench_thumbnails --measure DIR  measures one run over DIR (used by the first form)
#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>
#include <cstdio>
#include <optional>

#include "camera_jpeg.h"
#include "peak_memory.h"
#include "peers.h"
#include "ui/tab_base.h"

namespace {

class BenchTab : public ui::BaseTab {
public:
    // What the measurement drives and watches of the frame.
    using BaseTab::_rebuild_view;
    using BaseTab::model;
    using BaseTab::progress;

    ui::TileItems items;
    ui::TileItems _build_items() override { return items; }
};

// Prints "FIGURES first_ms total_ms landed peak_kib empty" as its last line.
int measure(const QString &dir)
{
    const QStringList files = bench::jpegs_in(dir);
    BenchTab tab;
    tab.build();
    for (const QString &f : files)
        tab.items << ui::TileItem::file(f, QFileInfo(f).fileName(), false);

    qint64 first_ms = -1;
    int landed = 0;
    QElapsedTimer t;
    QObject::connect(tab.model, &QAbstractItemModel::dataChanged, [&] {
        if (landed++ == 0)
            first_ms = t.elapsed();
    });
    t.start();
    tab._rebuild_view();
    while (tab.progress || landed < files.size()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        if (t.elapsed() > 600000)
            break;
    }
    const qint64 total_ms = t.elapsed();
    int empty = 0;
    for (int r = 0; r < tab.model->rowCount(); ++r)
        if (tab.model->index(r, 0).data(ui::ROLE_ICON).value<QIcon>().isNull())
            ++empty;
    std::printf("FIGURES %lld %lld %d %lld %d\n", (long long)first_ms, (long long)total_ms, landed,
                (long long)bench::peak_rss_kib(), empty);
    return landed == files.size() ? 0 : 1;
}

struct Figures {
    qint64 first_ms = 0;
    double seconds = 0;
    int landed = 0;
    double peak_mib = 0;
    int empty = 0;
};

// The loader in a fresh process, so its peak memory is its own.
std::optional<Figures> run_measure(const QString &dir)
{
    QProcess run;
    run.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--measure"), dir});
    run.waitForFinished(-1);
    QStringList fig;
    for (const QString &line : QString::fromUtf8(run.readAllStandardOutput()).split(QLatin1Char('\n')))
        if (line.startsWith(QLatin1String("FIGURES ")))
            fig = line.mid(8).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (run.exitCode() != 0 || fig.size() < 5) {
        std::printf("loader run failed: %s\n", run.readAllStandardError().constData());
        return std::nullopt;
    }
    return Figures{fig[0].toLongLong(), fig[1].toDouble() / 1000.0, fig[2].toInt(), fig[3].toDouble() / 1024.0, fig[4].toInt()};
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 3 && args[1] == QLatin1String("--measure"))
        return measure(args[2]);

    const int count = args.size() > 1 ? args[1].toInt() : 300;
    QTemporaryDir dir;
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

    const std::optional<Figures> f = run_measure(dir.path());
    if (!f)
        return 1;
    std::printf("loader:  %d thumbnails in %.2f s = %.1f per s; first tile after %lld ms; peak RSS %.1f MiB\n", f->landed,
                f->seconds, f->landed / f->seconds, (long long)f->first_ms, f->peak_mib);
    std::fflush(stdout);

    QTemporaryDir out;
    const QStringList vopts = {QStringLiteral("--size"), QStringLiteral("160x160"), QStringLiteral("-o"),
                               out.path() + QStringLiteral("/%s.jpg")};
    const int cores = bench::cores();
    std::printf("cores: %d\n", cores);
    std::printf("first tile target: < 100 ms -> %s\n", f->first_ms < 100 ? "met" : "missed");
    std::printf("peak RSS target, ordinary folder: < 300 MiB -> %s\n", f->peak_mib < 300 ? "met" : "missed");
    const double vips_s = bench::vipsthumbnail_seconds(files, vopts, 1, 1);
    if (vips_s <= 0) {
        std::printf("vipsthumbnail not found; no peer figure\n");
        return 0;
    }
    std::printf("vipsthumbnail (1 thread): %d in %.2f s = %.1f per s\n", count, vips_s, count / vips_s);
    std::printf("loader / vipsthumbnail speed: %.2f (target >= 3)\n", vips_s / f->seconds);
    const double par_s = bench::vipsthumbnail_seconds(files, vopts, cores, 1);
    if (par_s > 0) {
        std::printf("vipsthumbnail, %d processes (xargs -P %d): %d in %.2f s = %.1f per s\n", cores, cores, count, par_s,
                    count / par_s);
        std::printf("loader / parallel vipsthumbnail speed: %.2f\n", par_s / f->seconds);
    } else {
        std::printf("xargs not available; no parallel figure\n");
    }
    std::fflush(stdout);

    // The hostile folder: the same photos with the bad ones among them.
    QTemporaryDir hostile;
    const QList<bench::BenchFile> bad = bench::hostile_files(variants[0]);
    for (const QString &file : files)
        QFile::link(file, hostile.filePath(QFileInfo(file).fileName()));
    for (const bench::BenchFile &b : bad) {
        QFile file(hostile.filePath(b.name));
        if (!file.open(QIODevice::WriteOnly) || file.write(b.bytes) != b.bytes.size())
            return 2;
    }
    const std::optional<Figures> h = run_measure(hostile.path());
    if (!h)
        return 1;
    std::printf("hostile folder: %d camera photos + %d others (corrupt, truncated, empty, giant-declaring, wrong-kind, "
                "15 progressive 24 MP): %d tiles, %d without a thumbnail, in %.2f s; peak RSS %.1f MiB\n",
                count, int(bad.size()), h->landed, h->empty, h->seconds, h->peak_mib);
    std::printf("peak RSS target, hostile folder: < 300 MiB -> %s\n", h->peak_mib < 300 ? "met" : "missed");
    std::fflush(stdout);

    // Files that cost the decoders more than their image's size says, each kind in a folder of
    // its own, then all of them among the camera photos.
    return bench::measure_costly_kinds(hostile.path(), count, run_measure, [](const Figures &f) {
        return QStringLiteral("%1 tiles, %2 without a thumbnail").arg(f.landed).arg(f.empty);
    });
}
