// How long the interface thread goes without answering while the main window removes unsent work,
// and how soon the process ends after it: at start over a crashed run's leftovers, at log-out, at
// close, and at a close while the thumbnails of large progressive canvases still load. Each case
// runs in a child process of its own with the widgets as the program builds them (offscreen); a
// 10 ms timer on its main thread stands for the window's repaints, so the longest gap between two
// of its ticks is the longest time the window could not repaint. The parent watches the data
// folder: once the work folder and the orders folder are gone (the clean-ups' last file), it times
// how long the child still lives.
//
//   bench_close_freeze [count] [kib] [canvases]   count photos (default 1000) of kib KiB (default
//                                                  2560) staged and as many handed over; canvases
//                                                  progressive 9600x6400 JPEGs (default 60) staged
//                                                  by the canvas tab before the window is closed
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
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
#include <QToolButton>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "core/client_config.h"
#include "core/fs_util.h"
#include "camera_jpeg.h"
#include "interface_watch.h"
#include "peak_memory.h"
#include "ui/animated_widgets.h"
#include "ui/app_gate.h"
#include "ui/canvas_tab.h"
#include "ui/file_dialog.h"
#include "ui/main_window.h"
#include "ui/message.h"

extern char **environ;

namespace {

using bench::Watch;
using bench::photo_bytes;
using bench::settle;

constexpr qint64 GAP_GOAL_MS = 500;
constexpr qint64 END_GOAL_MS = 2000;

qint64 mono_ms()
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return qint64(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

QString data_dir() { return QDir::homePath() + QStringLiteral("/Library/Application Support/Vellumo"); }
QString stash_dir() { return QDir::homePath() + QStringLiteral("/stash"); }

// A large progressive JPEG with grain, so that its decode takes what a camera's would.
QByteArray canvas_bytes()
{
    QImage img(9600, 6400, QImage::Format_RGB32);
    QRandomGenerator rng(11);
    for (int y = 0; y < img.height(); ++y) {
        auto *line = reinterpret_cast<quint32 *>(img.scanLine(y));
        for (int x = 0; x < img.width(); ++x) {
            const int block = ((x / 64) * 7 + (y / 64) * 13) % 255;
            const int grain = int(rng.generate() & 0x1f);
            line[x] = qRgb((block + grain) & 0xff, (block * 3 + grain) & 0xff, (block * 5 + grain) & 0xff);
        }
    }
    return bench::encode_jpeg(img, true);
}

bool write_file(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Unsent work under root: count photos staged in the photo print tab and as many in a handed-over
// order, both drafts, a rename session and the active-order marker.
void leave_unsent_work(const QString &root, int count, const QByteArray &bytes)
{
    for (int i = 0; i < count; ++i) {
        const QString n = QStringLiteral("IMG_%1.jpg").arg(i, 5, 10, QLatin1Char('0'));
        write_file(root + QStringLiteral("/_work/photo/10x15/") + n, bytes);
        write_file(root + QStringLiteral("/orders/order_001/photo_001/10x15 Без рамки/") + n, bytes);
    }
    write_file(root + QStringLiteral("/orders/order_001/manifest.json"), R"({"items": [{"type": "photo"}], "price_total": 10})");
    write_file(root + QStringLiteral("/orders/current.txt"), "order_001");
    for (const char *f : {"/session.json", "/photo_order.json", "/canvas_order.json"})
        write_file(root + QLatin1String(f), "{}");
    ::sync();
}

// Moves the stash's leftovers into the data folder at once (a rename), as if made by this run.
void place_stash()
{
    QDir().mkpath(data_dir());
    for (const char *name : {"_work", "orders", "session.json", "photo_order.json", "canvas_order.json"}) {
        const QString from = stash_dir() + QLatin1Char('/') + QLatin1String(name);
        if (QFileInfo::exists(from))
            QDir().rename(from, data_dir() + QLatin1Char('/') + QLatin1String(name));
    }
}

void say(const char *key, qint64 value)
{
    std::printf("%s %lld\n", key, (long long)value);
    std::fflush(stdout);
}

// The child: one case, its figures printed as "key value" lines.
int child(const QString &scenario, int argc, char **argv)
{
    QApplication app(argc, argv);
    ui::set_message_hook([](const ui::MessageRequest &r) {
        return r.buttons.testFlag(QMessageBox::Yes) ? QMessageBox::Yes : QMessageBox::Ok;
    });
    ui::set_dialog_hook([](QDialog &) {
        core::save_client_data({{"client_id", "7c9e6679-7425-40de-944b-e07fc1f90ae7"}, {"fio", "Петров Пётр"}});
        return int(QDialog::Accepted);
    });
    Watch watch;

    if (scenario == QLatin1String("start")) {
        // The leftovers are in place before the window is built.
        const qint64 t0 = mono_ms();
        watch.begin();
        auto *w = new ui::MainWindow();
        const qint64 gap = watch.end();
        say("gap", gap);
        say("repaints", watch.repaints);
        say("shown_after", mono_ms() - t0);
        say("click", t0);
        delete w;
        return 0;
    }

    auto *w = new ui::MainWindow();
    w->setAttribute(Qt::WA_DeleteOnClose);
    w->resize(1366, 768);
    w->show();
    settle(200);

    if (scenario == QLatin1String("canvases")) {
        QStringList files;
        for (const QFileInfo &fi : QDir(QDir::homePath() + QStringLiteral("/canvases")).entryInfoList(QDir::Files, QDir::Name))
            files << fi.filePath();
        ui::set_open_files_hook([files](const ui::FileDialogRequest &) { return files; });
        w->tabs->setCurrentWidget(w->canvas_tab);
        settle(100);
        QWidget *button = w->canvas_tab->findChild<QWidget *>(QStringLiteral("btn_format_A4"));
        if (auto *b = qobject_cast<QAbstractButton *>(button))
            b->click();
        else if (auto *f = qobject_cast<ui::FolderPulseButton *>(button))
            Q_EMIT f->clicked();
        settle(300); // the tiles are made and their thumbnails begin to load
    } else {
        place_stash();
    }

    if (scenario == QLatin1String("logout")) {
        QToolButton *logout = nullptr;
        for (QToolButton *b : w->findChildren<QToolButton *>())
            if (b->toolTip() == QStringLiteral("Выйти из аккаунта"))
                logout = b;
        const qint64 t0 = mono_ms();
        watch.begin();
        logout->click();
        say("gap", watch.end());
        say("repaints", watch.repaints);
        say("click", t0);
        return 0;
    }

    // Close as the title bar does, from the running event loop, then end as the program does.
    QTimer::singleShot(0, w, [&watch, w] {
        say("click", mono_ms());
        watch.begin();
        w->close();
        say("gap", watch.end());
        say("repaints", watch.repaints);
    });
    app.exec();
    ui::end_session();
    say("loop_left", mono_ms());
    return 0;
}

bool lexists(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

struct Figures {
    qint64 gap = -1, repaints = -1, click = -1, shown_after = -1;
    qint64 present_seen = -1, gone = -1, ended = -1;
    bool gone_all = false;
};

Figures run_child(const char *self, const char *scenario, const QString &home)
{
    Figures f;
    const QByteArray out = QFile::encodeName(home + QStringLiteral("/child.txt"));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char *args[] = {const_cast<char *>(self), const_cast<char *>("--child"), const_cast<char *>(scenario), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self, &actions, nullptr, args, environ) != 0) {
        std::fprintf(stderr, "cannot start the child\n");
        return f;
    }
    posix_spawn_file_actions_destroy(&actions);
    const QString work = data_dir() + QStringLiteral("/_work");
    const QString orders = data_dir() + QStringLiteral("/orders");
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        const qint64 now = mono_ms();
        const bool present = lexists(work) || lexists(orders);
        if (present && f.present_seen < 0)
            f.present_seen = now;
        if (!present && f.present_seen >= 0 && f.gone < 0)
            f.gone = now;
        if (r == pid) {
            f.ended = now;
            break;
        }
        ::usleep(1000);
    }
    f.gone_all = !lexists(work) && !lexists(orders);
    QFile file(QFile::decodeName(out));
    if (file.open(QIODevice::ReadOnly))
        for (const QByteArray &line : file.readAll().split('\n')) {
            const QList<QByteArray> kv = line.split(' ');
            if (kv.size() != 2)
                continue;
            const qint64 v = kv[1].toLongLong();
            if (kv[0] == "gap")
                f.gap = v;
            else if (kv[0] == "repaints")
                f.repaints = v;
            else if (kv[0] == "click")
                f.click = v;
            else if (kv[0] == "shown_after")
                f.shown_after = v;
        }
    return f;
}

QByteArray load_average()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray("unknown");
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Nothing here talks to the service: a refused port makes every call fail at once.
    qputenv("VELLUMO_API_BASE", "http://127.0.0.1:9");
    if (argc > 2 && std::strcmp(argv[1], "--child") == 0)
        return child(QString::fromLatin1(argv[2]), argc, argv);

    QTemporaryDir home_dir(QDir::tempPath() + QStringLiteral("/bench_close_freeze-XXXXXX"));
    const QString home = home_dir.path();
    qputenv("HOME", QFile::encodeName(home));
    QGuiApplication app(argc, argv);
    const int count = argc > 1 ? std::max(1, atoi(argv[1])) : 1000;
    const qint64 kib = argc > 2 ? std::max(1, atoi(argv[2])) : 2560;
    const int canvases = argc > 3 ? std::max(0, atoi(argv[3])) : 60;
    const QByteArray bytes = photo_bytes(kib * 1024);
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
        return 1;

    std::printf("%d photos of %lld KiB staged and %d handed over (%.2f GB); %d progressive 9600x6400 canvases\n",
                count, (long long)kib, count, double(2 * count) * double(kib) / 1024.0 / 1024.0, canvases);
    std::printf("goals: no gap over %lld ms without a repainting box, process ends within %lld ms of the last file\n",
                (long long)GAP_GOAL_MS, (long long)END_GOAL_MS);
    std::printf("%-32s %9s %9s %12s %14s %14s  %s\n", "case", "gap ms", "repaints", "click->gone", "gone->end ms",
                "click->end ms", "verdict");
    bool all_ok = true;
    auto report = [&](const char *name, const Figures &f, bool ends_process) {
        const qint64 to_gone = f.gone >= 0 && f.click >= 0 ? f.gone - f.click : -1;
        const qint64 after = f.gone >= 0 ? f.ended - f.gone : -1;
        const bool gap_ok = f.gap >= 0 && (f.gap <= GAP_GOAL_MS);
        const bool end_ok = !ends_process || (after >= 0 && after <= END_GOAL_MS);
        const bool ok = gap_ok && end_ok && f.gone_all;
        all_ok = all_ok && ok;
        std::printf("%-32s %9lld %9lld %12lld %14s %14s  %s\n", name, (long long)f.gap, (long long)f.repaints,
                    (long long)to_gone, ends_process ? qPrintable(QString::number(after)) : "-",
                    ends_process ? qPrintable(QString::number(f.ended - f.click)) : "-",
                    ok ? "ok" : (!f.gone_all ? "LEFT FILES" : (!gap_ok ? "GAP" : "SLOW END")));
        if (f.shown_after >= 0)
            std::printf("%-32s window built and shown %lld ms after the start\n", "", (long long)f.shown_after);
        std::fflush(stdout);
    };

    const struct {
        const char *scenario, *name;
        bool ends_process;
    } cases[] = {
        {"start", "start over a crashed run", false},
        {"logout", "log-out", false},
        {"close", "close", true},
    };
    for (const auto &c : cases) {
        core::remove_tree(data_dir());
        if (std::strcmp(c.scenario, "start") == 0)
            leave_unsent_work(data_dir(), count, bytes);
        else
            leave_unsent_work(stash_dir(), count, bytes);
        report(c.name, run_child(self, c.scenario, home), c.ends_process);
        core::remove_tree(stash_dir());
    }

    if (canvases > 0) {
        core::remove_tree(data_dir());
        const QByteArray canvas = canvas_bytes();
        for (int i = 0; i < canvases; ++i)
            write_file(home + QStringLiteral("/canvases/CNV_%1.jpg").arg(i, 3, 10, QLatin1Char('0')), canvas);
        ::sync();
        std::printf("(canvas files of %lld KiB)\n", (long long)(canvas.size() / 1024));
        report("close while canvases load", run_child(self, "canvases", home), true);
    }
    std::printf("load %s; %s\n", load_average().constData(), all_ok ? "every case within the goals" : "GOAL MISSED");
    return 0;
}
