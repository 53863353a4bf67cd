// How fast thumbnail work lets go while a folder of big progressive photos loads: each of their
// decodes holds most of the decode budget, so the rest of a run waits for memory. Measures the
// stop of a tab's loader and of a gallery run (several stops, at different moments of a decode),
// a folder switch in a tab (the new folder's first tile, and the interface thread's longest gap
// meanwhile), the first tile of a tab started while a gallery run goes on, against the time of
// one big decode, and the end of a process whose window closes during such a load.
//
//   bench_thumbnail_stop [count]          generates count (default 40) progressive 9600x6400 JPEGs
//                                         and 20 camera photos, measures
//   bench_thumbnail_stop --exit DIR       a process with a window loading DIR, closed after 1.5 s
//                                         (used by the first form)
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <stop_token>
#include <thread>
#include <unistd.h>

#include "camera_jpeg.h"
#include "peak_memory.h"
#include "core/decode_budget.h"
#include "core/gallery_client.h"
#include "ui/app_gate.h"
#include "ui/tab_base.h"
#include "ui/thumbnail_reader.h"

namespace {

constexpr int LOAD_BEFORE_MS = 1500; // how long the big folder loads before the switch or close
// When the stops come: early and late in the first photo's decode and in later ones.
constexpr int STOP_AFTER_MS[] = {200, 700, 1300, 2100, 3200};

class BenchTab : public ui::BaseTab {
public:
    using BaseTab::_rebuild_view;
    using BaseTab::_stop_thumbnail_loader;
    using BaseTab::loader;
    using BaseTab::model;

    ui::TileItems items;
    ui::TileItems _build_items() override { return items; }
};

ui::TileItems tiles(const QStringList &files)
{
    ui::TileItems items;
    for (const QString &f : files)
        items << ui::TileItem::file(f, QFileInfo(f).fileName(), false);
    return items;
}

void spin(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Until no decode holds or waits for memory: the runs measured one after the other start even.
void settle()
{
    QElapsedTimer t;
    t.start();
    while ((core::decode_budget().held() > 0 || core::decode_budget().waiting() > 0) && t.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// From the stop of a tab's loading big photos, load_ms after it began, to the end of its
// loader's thread.
qint64 tab_stop_ms(const QStringList &big, int load_ms)
{
    BenchTab tab;
    tab.build();
    tab.items = tiles(big);
    tab._rebuild_view();
    spin(load_ms);
    QElapsedTimer t;
    t.start();
    tab._stop_thumbnail_loader();
    while (tab.loader && !tab.loader->isFinished())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return t.elapsed();
}

// From the stop of a gallery run over the big photos, load_ms after it began, to its return.
qint64 gallery_stop_ms(const QString &big_dir, int load_ms)
{
    std::stop_source stop;
    std::atomic<qint64> returned_at{-1};
    QElapsedTimer t;
    t.start();
    std::thread run([&] {
        core::gallery_client::save_thumbs_locally(QStringLiteral("stop"), big_dir, {}, nullptr, stop.get_token());
        returned_at = t.elapsed();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(load_ms));
    const qint64 asked = t.elapsed();
    stop.request_stop();
    run.join();
    return returned_at - asked;
}

struct Switch {
    qint64 call_ms = 0;       // the switch itself, on the interface thread
    qint64 first_tile_ms = 0; // the new folder's first tile after the switch
    qint64 longest_gap_ms = 0; // between two 10 ms ticks of the interface thread, switch to first tile
};

// A tab loading the big photos switched to an ordinary folder.
Switch folder_switch(const QStringList &big, const QStringList &ordinary)
{
    BenchTab tab;
    tab.build();
    tab.items = tiles(big);
    tab._rebuild_view();
    spin(LOAD_BEFORE_MS);

    Switch s;
    QElapsedTimer t, since_tick;
    bool switched = false, first = false;
    QTimer ticks;
    ticks.setInterval(10);
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        if (switched && !first)
            s.longest_gap_ms = std::max(s.longest_gap_ms, since_tick.elapsed());
        since_tick.restart();
    });
    ticks.start();
    spin(50);
    QObject::connect(tab.model, &QAbstractItemModel::dataChanged, [&] {
        if (switched && !first) {
            first = true;
            s.first_tile_ms = t.elapsed();
            s.longest_gap_ms = std::max(s.longest_gap_ms, since_tick.elapsed());
        }
    });
    since_tick.restart();
    t.start();
    tab.items = tiles(ordinary);
    switched = true;
    tab._rebuild_view();
    s.call_ms = t.elapsed();
    while (!first && t.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return s;
}

// A gallery run over the big photos, and 1.5 s into it a tab opening the ordinary folder: the
// time to that tab's first tile. The runs take turns at the memory, so the tab waits for the
// decode under way, not for the photos the run has asked for before it.
qint64 tab_during_gallery_ms(const QString &big_dir, const QStringList &ordinary)
{
    std::stop_source stop;
    std::thread run([&] {
        core::gallery_client::save_thumbs_locally(QStringLiteral("beside"), big_dir, {}, nullptr, stop.get_token());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(LOAD_BEFORE_MS));
    BenchTab tab;
    tab.build();
    tab.items = tiles(ordinary);
    qint64 first_ms = -1;
    QElapsedTimer t;
    QObject::connect(tab.model, &QAbstractItemModel::dataChanged, [&] {
        if (first_ms < 0)
            first_ms = t.elapsed();
    });
    t.start();
    tab._rebuild_view();
    while (first_ms < 0 && t.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    stop.request_stop();
    run.join();
    return first_ms;
}

// One big photo's gallery thumbnail alone, from its start to its bytes.
qint64 one_decode_ms(const QString &photo)
{
    QElapsedTimer t;
    t.start();
    core::gallery_client::generate_thumbnail(photo);
    return t.elapsed();
}

// Several stops of the same kind: each figure, and the worst.
struct Stops {
    QList<qint64> ms;
    qint64 worst() const { return ms.isEmpty() ? -1 : *std::max_element(ms.begin(), ms.end()); }
};

template <class F> Stops stops(F &&stop_after)
{
    Stops out;
    for (const int load_ms : STOP_AFTER_MS) {
        out.ms << stop_after(load_ms);
        settle();
    }
    return out;
}

const char *verdict(bool met) { return met ? "met" : "MISSED"; }

void print_stops(const char *what, const Stops &s)
{
    std::printf("  %-20s", what);
    for (int i = 0; i < int(s.ms.size()); ++i)
        std::printf(" %5lld ms at %4d ms,", (long long)s.ms[i], STOP_AFTER_MS[i]);
    std::printf(" worst %lld ms (goal < 1000: %s)\n", (long long)s.worst(), verdict(s.worst() >= 0 && s.worst() < 1000));
}

// The harness: a top-level window holding a tab that loads dir, closed after a while; then what
// the program does after its event loop.
int exit_harness(const QString &dir)
{
    int argc = 1;
    char name[] = "bench_thumbnail_stop";
    char *argv[] = {name, nullptr};
    QApplication app(argc, argv);
    auto *window = new QWidget;
    window->setAttribute(Qt::WA_DeleteOnClose);
    auto *tab = new BenchTab;
    (new QVBoxLayout(window))->addWidget(tab);
    tab->build();
    tab->items = tiles(bench::jpegs_in(dir));
    window->resize(1366, 768);
    window->show();
    tab->_rebuild_view();
    QTimer::singleShot(LOAD_BEFORE_MS, [window] {
        std::printf("closing\n");
        std::fflush(stdout);
        window->close();
    });
    const int code = app.exec();
    QElapsedTimer t;
    t.start();
    ui::end_session();
    // What the end itself waited, and whether a reader was still decoding after it.
    std::printf("ended %lld %d\n", (long long)t.elapsed(), ui::ThumbnailReader::stop_all_and_wait(0) ? 1 : 0);
    std::fflush(stdout);
    return code;
}

// From the window's close to the end of the harness process; *end_ms is what the end itself
// waited for readers, *all_done whether none was still decoding after it.
qint64 exit_ms(const QString &big_dir, int *code, qint64 *end_ms, bool *all_done)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--exit"), big_dir});
    if (!child.waitForStarted(10000))
        return -1;
    QElapsedTimer t;
    QByteArray out;
    while (!out.contains("closing\n") && child.state() == QProcess::Running) {
        child.waitForReadyRead(100);
        out += child.readAllStandardOutput();
    }
    t.start();
    if (!child.waitForFinished(120000)) {
        child.kill();
        child.waitForFinished(10000);
        *code = -1;
        return t.elapsed();
    }
    const qint64 ms = t.elapsed();
    *code = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
    out += child.readAllStandardOutput();
    const QList<QByteArray> ended = out.mid(out.indexOf("ended ")).trimmed().split(' ');
    if (ended.size() >= 3) {
        *end_ms = ended[1].toLongLong();
        *all_done = ended[2] == "1";
    }
    return ms;
}

// Links, not copies: the same bytes cost the same to decode, and the disk holds one.
bool fill(const QString &dir, const QString &prefix, const QByteArray &bytes, int count)
{
    const QString first = QDir(dir).filePath(prefix + QStringLiteral("_000.jpg"));
    QFile f(first);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        return false;
    f.close();
    for (int i = 1; i < count; ++i) {
        const QString path = QDir(dir).filePath(QStringLiteral("%1_%2.jpg").arg(prefix).arg(i, 3, 10, QLatin1Char('0')));
        if (::link(QFile::encodeName(first).constData(), QFile::encodeName(path).constData()) != 0)
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc == 3 && qstrcmp(argv[1], "--exit") == 0)
        return exit_harness(QString::fromLocal8Bit(argv[2]));
    QTemporaryDir home;
    qputenv("HOME", QFile::encodeName(home.path()));
    QApplication app(argc, argv);
    const int count = argc > 1 ? std::max(2, QString::fromLocal8Bit(argv[1]).toInt()) : 40;

    QTemporaryDir work;
    const QString big_dir = work.filePath(QStringLiteral("big")), ordinary_dir = work.filePath(QStringLiteral("ordinary"));
    QDir().mkpath(big_dir);
    QDir().mkpath(ordinary_dir);
    std::printf("making %d progressive 9600x6400 photos and 20 camera photos...\n", count);
    std::fflush(stdout);
    const QImage picture = bench::camera_picture();
    QImage large = picture.scaled(9600, 6400, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // Grain, as a camera's, so the decode has a camera file's work to do.
    for (int y = 0; y < large.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(large.scanLine(y));
        for (int x = 0; x < large.width(); x += 2)
            line[x] ^= QRandomGenerator::global()->generate() & 0x0f0f0f;
    }
    const QByteArray big = bench::encode_jpeg(large, true);
    if (!fill(big_dir, QStringLiteral("big"), big, count) || !fill(ordinary_dir, QStringLiteral("photo"), bench::encode_jpeg(picture), 20)) {
        std::fprintf(stderr, "cannot write the photos\n");
        return 1;
    }
    const QStringList big_files = bench::jpegs_in(big_dir), ordinary_files = bench::jpegs_in(ordinary_dir);
    const qint64 need = core::decode_need(core::parse_image_header(big.left(65536)), core::Decoder::Qt, ui::_ThumbnailLoader::THUMB_BOX);
    std::printf("one big photo: %.1f MB on disk, its decode holds %.0f of the budget's %.0f MiB\n", big.size() / 1e6,
                need / 1048576.0, core::DECODE_BUDGET_BYTES / 1048576.0);

    const qint64 one_decode = one_decode_ms(big_files.first());
    settle();
    const Stops tab_stop = stops([&](int ms) { return tab_stop_ms(big_files, ms); });
    const Stops gallery_stop = stops([&](int ms) { return gallery_stop_ms(big_dir, ms); });
    const Switch sw = folder_switch(big_files, ordinary_files);
    settle();
    const qint64 beside = tab_during_gallery_ms(big_dir, ordinary_files);
    settle();
    int code = 0;
    qint64 end_ms = -1;
    bool all_done = false;
    const qint64 exit = exit_ms(big_dir, &code, &end_ms, &all_done);

    std::printf("one big photo's gallery thumbnail alone: %lld ms\n", (long long)one_decode);
    std::printf("stops while %d big progressive photos load, at moments after the start:\n", count);
    print_stops("tab loader stop:", tab_stop);
    print_stops("gallery run stop:", gallery_stop);
    std::printf("after %d ms of loading them:\n", LOAD_BEFORE_MS);
    std::printf("  folder switch, the call itself:   %6lld ms\n", (long long)sw.call_ms);
    std::printf("  first tile of the new folder:     %6lld ms (goal < 1000: %s)\n", (long long)sw.first_tile_ms,
                verdict(sw.first_tile_ms < 1000));
    std::printf("  longest interface gap meanwhile:  %6lld ms\n", (long long)sw.longest_gap_ms);
    // About one decode: the one under way when the tab asks, and the tab's own small one.
    const qint64 beside_goal = one_decode * 3 / 2;
    std::printf("  first tile of a tab beside a gallery run: %lld ms (goal: about one big decode, < %lld: %s)\n",
                (long long)beside, (long long)beside_goal, verdict(beside >= 0 && beside < beside_goal));
    std::printf("  process end after the window closed: %lld ms, exit code %d (goal < 2000: %s)\n", (long long)exit,
                code, verdict(exit >= 0 && exit < 2000 && code == 0));
    std::printf("    of which the wait for decodes under way: %lld ms, %s\n", (long long)end_ms,
                all_done ? "none left running" : "a reader still running");
    std::printf("peak RSS %.1f MiB\n", bench::peak_rss_kib() / 1024.0);
    return 0;
}
