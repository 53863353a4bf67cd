// How long the interface thread goes without answering while photos are taken in and handed over,
// with the widgets as the program builds them (offscreen): the photo print intake, a second format
// by its bottom folder button while the first's thumbnails load, the send click up to the send
// flow's first dialog, the canvas intake and the photobook staging. A 10 ms timer on the main
// thread stands for the window's repaints: a gap is the time between two of its ticks, so the
// longest gap is the longest time the window could not repaint (a frozen window). Printed per
// step: the photos, the time, the longest gap while the step's handler ran and after it (the
// groups and tiles built once it returned), the repaints of the progress box, and whether every
// chosen photo reached the work folder or the order.
//
//   bench_intake_freeze [count] [kib] [pages]   count photos (default 2000) of kib KiB (default
//                                                512) for the print tabs (canvases: at most 100),
//                                                pages pages (default 500) for the photobook
#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProgressBar>
#include <QProgressDialog>
#include <QRandomGenerator>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>

#include "core/fs_util.h"
#include "interface_watch.h"
#include "peak_memory.h"
#include "ui/animated_widgets.h"
#include "ui/app_gate.h"
#include "ui/file_dialog.h"
#include "ui/main_window.h"
#include "ui/message.h"
#include "ui/photo_tab.h"
#include "ui/canvas_tab.h"
#include "ui/rename_tab.h"

namespace {

using bench::Watch;
using bench::photo_bytes;
using bench::settle;

constexpr int TICK_MS = bench::WATCH_TICK_MS;
constexpr qint64 GOAL_MS = 500;

QStringList write_photos(const QString &folder, const QStringList &names, const QByteArray &bytes)
{
    QDir().mkpath(folder);
    QStringList out;
    for (const QString &n : names) {
        QFile f(folder + QLatin1Char('/') + n);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            std::fprintf(stderr, "cannot write %s\n", qPrintable(f.fileName()));
        out.append(f.fileName());
    }
    return out;
}

QStringList numbered(const QString &stem, int count)
{
    QStringList out;
    for (int i = 1; i <= count; ++i)
        out.append(QStringLiteral("%1%2.jpg").arg(stem).arg(i, 5, 10, QLatin1Char('0')));
    return out;
}

// The photos at any depth below folder.
int files_below(const QString &folder)
{
    int n = 0;
    QDirIterator it(folder, {QStringLiteral("*.jpg")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++n;
    }
    return n;
}

QString data_dir() { return QDir::homePath() + QStringLiteral("/Library/Application Support/Vellumo"); }

// The machine's load: a starved main thread shows as gaps that are none of the program's doing.
QByteArray load_average()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray("unknown");
}

bool all_ok = true;

void report(const char *step, qint64 files, qint64 ms, qint64 in_handler, qint64 after, int repaints, int expected,
            int landed)
{
    const bool whole = landed == expected;
    const bool fast = in_handler <= GOAL_MS;
    all_ok = all_ok && whole && fast;
    std::printf("%-34s %6lld %8lld %10lld %10lld %9d %9d/%-6d %s\n", step, (long long)files, (long long)ms,
                (long long)in_handler, (long long)after, repaints, landed, expected,
                whole && fast ? "ok" : (whole ? "GAP" : "LOST"));
    std::fflush(stdout);
}

// A click as the button takes it: the folder buttons are widgets of their own with a clicked signal.
void click(QWidget *button)
{
    if (auto *b = qobject_cast<QAbstractButton *>(button))
        b->click();
    else if (auto *f = qobject_cast<ui::FolderPulseButton *>(button))
        Q_EMIT f->clicked();
    else
        std::fprintf(stderr, "no button to click\n");
}

// Clicks button and times it: the gap while its handler runs, then (after settling) the gap of
// the deferred work it left.
void click_and_time(Watch &watch, QWidget *button, qint64 &ms, qint64 &in_handler, qint64 &after, int &repaints,
                    int settle_ms = 1500)
{
    QElapsedTimer t;
    watch.begin();
    t.start();
    click(button);
    ms = t.elapsed();
    in_handler = watch.end();
    repaints = watch.repaints;
    watch.begin();
    settle(settle_ms);
    after = watch.end();
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Nothing here talks to the service: a refused port makes every price list fetch fail at once.
    qputenv("VELLUMO_API_BASE", "http://127.0.0.1:9");
    QTemporaryDir home;
    qputenv("HOME", QFile::encodeName(home.path()));
    QApplication app(argc, argv);

    const int count = argc > 1 ? std::max(1, atoi(argv[1])) : 2000;
    const qint64 kib = argc > 2 ? std::max(1, atoi(argv[2])) : 512;
    const int pages = argc > 3 ? std::max(1, atoi(argv[3])) : 500;
    const QByteArray bytes = photo_bytes(kib * 1024);
    const QString src = home.path() + QStringLiteral("/Фото");

    QStringList answer;
    ui::set_open_files_hook([&answer](const ui::FileDialogRequest &) { return answer; });
    QStringList boxes;
    ui::set_message_hook([&boxes](const ui::MessageRequest &r) {
        boxes.append(r.title + QStringLiteral(": ") + r.text.left(80));
        return r.buttons.testFlag(QMessageBox::No) ? QMessageBox::No : QMessageBox::Ok;
    });
    qint64 to_first_dialog = -1;
    QElapsedTimer send_clock;
    ui::set_dialog_hook([&](QDialog &) {
        if (to_first_dialog < 0)
            to_first_dialog = send_clock.elapsed();
        return int(QDialog::Rejected);
    });

    std::printf("photos of %lld KiB, tick %d ms, goal: no gap over %lld ms while a copy runs; load %s\n", (long long)kib,
                TICK_MS, (long long)GOAL_MS, load_average().constData());
    std::printf("%-34s %6s %8s %10s %10s %9s %16s\n", "step", "files", "ms", "gap in ms", "gap after", "repaints",
                "landed");

    Watch watch;
    auto window = std::make_unique<ui::MainWindow>();
    window->resize(1366, 768);
    window->show();
    settle(200);
    qint64 ms = 0, in_handler = 0, after = 0;
    int repaints = 0;

    // Photo print: an intake of one format, then a second one by its bottom button while the
    // first's thumbnails still load, then the send click.
    window->tabs->setCurrentWidget(window->photo_tab);
    settle(100);
    const int first = std::min(count, 3000);
    answer = write_photos(src + QStringLiteral("/a"), numbered(QStringLiteral("IMG_"), first), bytes);
    click_and_time(watch, window->photo_tab->findChild<QWidget *>(QStringLiteral("btn_format_10x15")), ms,
                   in_handler, after, repaints, 300);
    report("photo intake 10x15", first, ms, in_handler, after, repaints, first,
           int(QDir(data_dir() + QStringLiteral("/_work/photo/10x15")).entryList(QDir::Files).size()));

    const int second = std::max(1, std::min(count / 2, 3000 - first));
    if (first < 3000) {
        answer = write_photos(src + QStringLiteral("/b"), numbered(QStringLiteral("DSC_"), second), bytes);
        click_and_time(watch, window->photo_tab->findChild<QWidget *>(QStringLiteral("btn_bottom_format_15x20")),
                       ms, in_handler, after, repaints, 3000);
        report("second format while thumbnails load", second, ms, in_handler, after, repaints, second,
               int(QDir(data_dir() + QStringLiteral("/_work/photo/15x20")).entryList(QDir::Files).size()));
    }
    const int staged = files_below(data_dir() + QStringLiteral("/_work/photo"));
    send_clock.start();
    QWidget *send = nullptr;
    for (QAbstractButton *b : window->photo_tab->findChildren<QAbstractButton *>())
        if (b->text().contains(QStringLiteral("Отправить в печать")))
            send = b;
    click_and_time(watch, send, ms, in_handler,
                   after, repaints, 200);
    report("send click to its first dialog", staged, to_first_dialog, in_handler, after, repaints, staged,
           files_below(data_dir() + QStringLiteral("/orders")));
    core::remove_tree(data_dir() + QStringLiteral("/orders"));
    core::remove_tree(src);

    // Canvases: at most 100 in a batch.
    window->tabs->setCurrentWidget(window->canvas_tab);
    settle(100);
    const int canvases = std::min(count, 100);
    answer = write_photos(src + QStringLiteral("/c"), numbered(QStringLiteral("CNV_"), canvases), bytes);
    click_and_time(watch, window->canvas_tab->findChild<QWidget *>(QStringLiteral("btn_format_A4")), ms,
                   in_handler, after, repaints, 300);
    report("canvas intake A4", canvases, ms, in_handler, after, repaints, canvases,
           int(QDir(data_dir() + QStringLiteral("/_work/canvas/A4")).entryList(QDir::Files).size()));
    core::remove_tree(src);

    // Photobook: pages already named for the lab (books of up to 100 pages), staged into the work
    // folder; the second intake also empties what the first staged.
    window->tabs->setCurrentWidget(window->rename_tab);
    settle(100);
    QStringList names;
    for (int i = 0; i < pages; ++i)
        names.append(QStringLiteral("%1-%2.jpg").arg(i / 100 + 1, 3, 10, QLatin1Char('0')).arg(i % 100, 2, 10, QLatin1Char('0')));
    answer = write_photos(src + QStringLiteral("/book"), names, bytes);
    for (const char *step : {"photobook staging", "photobook staging over the last"}) {
        // The tab's one folder button is on its start screen.
        auto *idle = window->rename_tab->findChild<ui::FolderPulseButton *>();
        if (idle && !idle->isVisible()) {
            window->rename_tab->_reset_to_idle();
            settle(100);
        }
        if (!idle) {
            std::printf("%-34s no folder button\n", step);
            all_ok = false;
            break;
        }
        click_and_time(watch, idle, ms, in_handler, after, repaints, 1000);
        report(step, pages, ms, in_handler, after, repaints, pages,
               int(QDir(data_dir() + QStringLiteral("/_work/books")).entryList(QDir::Files).size()));
    }

    for (const QString &b : boxes)
        std::printf("box: %s\n", qPrintable(b));
    std::printf("peak RSS %ld KiB; load %s\n", bench::peak_rss_kib(), load_average().constData());
    std::printf("%s\n", all_ok ? "every step within the goal, every photo staged" : "GOAL MISSED");
    window.reset();
    return 0;
}
