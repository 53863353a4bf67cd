// How long the interface thread goes without answering when a photo is clicked for its preview in
// the photobook, photo print and canvas tabs, how long until the pane shows it (or says why not),
// and the process's peak memory from the click on; then the theme switch with many tiles shown.
// Each case runs in a child process of its own with the main window as the program builds it
// (offscreen); a 10 ms timer on its main thread stands for the window's repaints, so the longest
// gap between two of its ticks is the longest time the window could not repaint.
//
//   bench_preview_freeze [tiles] [case]   tiles photos (default 3000) in the photo print tab for
//                                         the theme switch; only the cases whose name holds case
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QListView>
#include <QMenuBar>
#include <QMouseEvent>
#include <QProcess>
#include <QRandomGenerator>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <functional>

#include "camera_jpeg.h"
#include "core/client_config.h"
#include "interface_watch.h"
#include "peak_memory.h"
#include "ui/animated_widgets.h"
#include "ui/app_gate.h"
#include "ui/canvas_tab.h"
#include "ui/file_dialog.h"
#include "ui/main_window.h"
#include "ui/message.h"
#include "ui/photo_group_widget.h"
#include "ui/photo_model.h"
#include "ui/photo_tab.h"
#include "ui/rename_tab.h"

namespace {

using bench::Watch;
using bench::settle;

constexpr qint64 GAP_GOAL_MS = 100;
constexpr qint64 THEME_GOAL_MS = 300;
constexpr int CHILD_LIMIT_S = 120; // a case still frozen after this is stopped and shown as such

void say(const char *key, qint64 value)
{
    std::printf("%s %lld\n", key, (long long)value);
    std::fflush(stdout);
}

// The peak from here on: the kernel's high-water mark starts again at what is resident now.
void reset_peak()
{
    if (std::FILE *f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

bool write_file(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

QByteArray encode(const QImage &img, const char *format, bool progressive = false)
{
    if (QByteArray(format) == "jpg")
        return bench::encode_jpeg(img, progressive);
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, format);
    return bytes;
}

// A picture of blocks and grain, so that its files cost what a camera's would.
QImage grainy(int w, int h, QImage::Format format = QImage::Format_RGB32)
{
    QImage img(w, h, QImage::Format_RGB32);
    QRandomGenerator rng(3);
    for (int y = 0; y < h; ++y) {
        auto *line = reinterpret_cast<quint32 *>(img.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const int block = ((x / 64) * 7 + (y / 64) * 13) % 255;
            const int grain = int(rng.generate() & 0x1f);
            line[x] = qRgb((block + grain) & 0xff, (block * 3 + grain) & 0xff, (block * 5 + grain) & 0xff);
        }
    }
    return format == QImage::Format_RGB32 ? img : img.convertToFormat(format);
}

// The frame header of a JPEG rewritten to declare width x height.
QByteArray declare_size(QByteArray jpeg, int width, int height)
{
    for (qsizetype i = 2; i + 9 < jpeg.size();) {
        if (uchar(jpeg[i]) != 0xFF)
            break;
        const uchar marker = uchar(jpeg[i + 1]);
        const int len = (uchar(jpeg[i + 2]) << 8) | uchar(jpeg[i + 3]);
        if (marker == 0xC0 || marker == 0xC2) {
            jpeg[i + 5] = char(height >> 8);
            jpeg[i + 6] = char(height & 0xFF);
            jpeg[i + 7] = char(width >> 8);
            jpeg[i + 8] = char(width & 0xFF);
            break;
        }
        i += 2 + len;
    }
    return jpeg;
}

// A progressive JPEG whose shortest scan is repeated until it has scans scans.
QByteArray with_scans(const QByteArray &jpeg, int scans)
{
    QList<qsizetype> starts;
    for (qsizetype i = 2; i + 3 < jpeg.size();) {
        if (uchar(jpeg[i]) != 0xFF)
            return jpeg;
        const uchar marker = uchar(jpeg[i + 1]);
        if (marker == 0xD9)
            break;
        const int len = (uchar(jpeg[i + 2]) << 8) | uchar(jpeg[i + 3]);
        qsizetype next = i + 2 + len;
        if (marker == 0xDA) {
            starts.append(i);
            while (next + 1 < jpeg.size() && !(uchar(jpeg[next]) == 0xFF && uchar(jpeg[next + 1]) != 0x00
                                               && !(uchar(jpeg[next + 1]) >= 0xD0 && uchar(jpeg[next + 1]) <= 0xD7)))
                ++next;
        }
        i = next;
    }
    if (starts.size() < 2)
        return jpeg;
    qsizetype best = 0, best_len = -1;
    for (int k = 0; k < starts.size(); ++k) {
        const qsizetype end = k + 1 < starts.size() ? starts[k + 1] : jpeg.size() - 2;
        if (best_len < 0 || end - starts[k] < best_len) {
            best = starts[k];
            best_len = end - starts[k];
        }
    }
    const QByteArray scan = jpeg.mid(best, best_len);
    QByteArray out = jpeg.left(best + best_len);
    for (int k = int(starts.size()); k < scans; ++k)
        out += scan;
    out += jpeg.mid(best + best_len);
    return out;
}

struct Case {
    const char *name;
    const char *file;
};

const Case CASES[] = {
    {"JPEG of 22,000 scans", "scans.jpg"},
    {"61-MP progressive JPEG", "progressive61.jpg"},
    {"16-bit RGBA PNG 4096x4096", "rgba16.jpg"},
    {"8000x8000 PNG", "png8000.jpg"},
    {"JPEG declaring 45000x45000", "declared.jpg"},
    {"100-MP baseline JPEG", "baseline100.jpg"},
    {"33-MP camera photo", "camera33.jpg"},
};

// The photos of the cases, written once into dir. PNG files keep a photo's name: the tabs take
// only JPEG names, and the readers go by the content.
void make_files(const QString &dir)
{
    // Every scan is a pass over the whole picture, so the picture is not a tiny one.
    write_file(dir + QStringLiteral("/scans.jpg"), with_scans(encode(grainy(800, 600), "jpg", true), 22000));
    write_file(dir + QStringLiteral("/progressive61.jpg"), encode(grainy(9600, 6400), "jpg", true));
    write_file(dir + QStringLiteral("/rgba16.jpg"), encode(grainy(4096, 4096, QImage::Format_RGBA64), "png"));
    write_file(dir + QStringLiteral("/png8000.jpg"), encode(grainy(8000, 8000), "png"));
    write_file(dir + QStringLiteral("/declared.jpg"), declare_size(encode(grainy(64, 48), "jpg", true), 45000, 45000));
    write_file(dir + QStringLiteral("/baseline100.jpg"), encode(grainy(12240, 8160), "jpg"));
    write_file(dir + QStringLiteral("/camera33.jpg"), encode(grainy(7008, 4672), "jpg"));
}

QLabel *preview_of(QWidget *tab) { return tab->findChild<QLabel *>(QStringLiteral("previewLabel")); }

// The pane has settled on the photo: its picture or what it says of the file (a long name may
// carry zero-width spaces to wrap).
bool preview_done(QLabel *pane, const QString &name, qint64 key_before)
{
    if (!pane->pixmap().isNull() && pane->pixmap().cacheKey() != key_before)
        return true;
    const QString text = pane->text().remove(QChar(0x200B));
    return text.startsWith(name) && !text.contains(QStringLiteral("Загрузка"));
}

// The print tab takes files through its format button, as a user's folder pick.
void take_into(ui::MainWindow *w, QWidget *tab, const QString &format, const QStringList &files)
{
    ui::set_open_files_hook([files](const ui::FileDialogRequest &) { return files; });
    w->tabs->setCurrentWidget(tab);
    settle(100);
    QWidget *button = tab->findChild<QWidget *>(QStringLiteral("btn_format_") + format);
    if (auto *b = qobject_cast<QAbstractButton *>(button))
        b->click();
    else if (auto *f = qobject_cast<ui::FolderPulseButton *>(button))
        Q_EMIT f->clicked();
}

bool wait_for(const std::function<bool()> &done, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

ui::MainWindow *make_window()
{
    ui::set_message_hook([](const ui::MessageRequest &r) {
        return r.buttons.testFlag(QMessageBox::Yes) ? QMessageBox::Yes : QMessageBox::Ok;
    });
    ui::set_dialog_hook([](QDialog &) { return int(QDialog::Rejected); });
    core::save_client_data({{"client_id", "7c9e6679-7425-40de-944b-e07fc1f90ae7"}, {"fio", "Петров Пётр"}});
    auto *w = new ui::MainWindow();
    w->resize(1366, 768);
    w->show();
    settle(200);
    return w;
}

int preview_child(const QString &tab_kind, const QString &path)
{
    ui::MainWindow *w = make_window();
    const QString name = QFileInfo(path).fileName();
    QWidget *tab = nullptr;
    std::function<void()> click;
    if (tab_kind == QLatin1String("photobook")) {
        tab = w->rename_tab;
        w->tabs->setCurrentWidget(tab);
        // The tab's list of tiles, not a combo box's.
        QListView *view = nullptr;
        ui::PhotoModel *model = nullptr;
        for (QListView *v : tab->findChildren<QListView *>())
            if (auto *m = qobject_cast<ui::PhotoModel *>(v->model())) {
                view = v;
                model = m;
            }
        if (!view) {
            std::fprintf(stderr, "no tile list\n");
            return 1;
        }
        model->set_items({ui::TileItem::file(path, name, false)});
        click = [view, model] { view->setCurrentIndex(model->index(0, 0)); };
    } else {
        tab = tab_kind == QLatin1String("photo") ? static_cast<QWidget *>(w->photo_tab) : w->canvas_tab;
        take_into(w, tab, tab_kind == QLatin1String("photo") ? QStringLiteral("10x15") : QStringLiteral("A4"), {path});
        if (!wait_for([tab] { return !tab->findChildren<ui::PhotoTileWidget *>().isEmpty(); }, 60000)) {
            std::fprintf(stderr, "no tile\n");
            return 1;
        }
        settle(3000); // its thumbnail is read meanwhile
        auto *tile = tab->findChildren<ui::PhotoTileWidget *>().first();
        click = [tile] {
            QMouseEvent press(QEvent::MouseButtonPress, QPointF(10, 10), tile->mapToGlobal(QPointF(10, 10)), Qt::LeftButton,
                              Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(tile, &press);
        };
    }
    QLabel *pane = preview_of(tab);
    const qint64 key_before = pane->pixmap().isNull() ? 0 : pane->pixmap().cacheKey();
    settle(300);
    Watch watch;
    reset_peak();
    QElapsedTimer shown;
    watch.begin();
    shown.start();
    click();
    const bool done = wait_for([&] { return preview_done(pane, name, key_before); }, 60000);
    say("shown_ms", done ? shown.elapsed() : -1);
    settle(200);
    say("gap", watch.end());
    say("peak_kib", bench::peak_rss_kib());
    say("picture", pane->pixmap().isNull() ? 0 : 1);
    return 0;
}

int theme_child(int tiles)
{
    const QString dir = QDir::homePath() + QStringLiteral("/tiles");
    const QByteArray small = encode(grainy(40, 30), "jpg");
    QStringList files;
    for (int i = 0; i < tiles; ++i) {
        const QString p = dir + QStringLiteral("/IMG_%1.jpg").arg(i, 5, 10, QLatin1Char('0'));
        write_file(p, small);
        files << p;
    }
    ui::MainWindow *w = make_window();
    take_into(w, w->photo_tab, QStringLiteral("10x15"), files);
    if (!wait_for([w, tiles] { return w->photo_tab->findChildren<ui::PhotoTileWidget *>().size() >= tiles; }, 120000)) {
        std::fprintf(stderr, "tiles not built\n");
        return 1;
    }
    settle(3000);
    QAction *light = nullptr, *dark = nullptr;
    for (QAction *a : w->findChildren<QAction *>()) {
        if (a->text() == QStringLiteral("Светлая"))
            light = a;
        if (a->text() == QStringLiteral("Тёмная"))
            dark = a;
    }
    if (!light || !dark)
        return 1;
    say("tiles", w->photo_tab->findChildren<ui::PhotoTileWidget *>().size());
    // Qt repolishes a widget once for every styled widget above it: the tiles' depth is the factor.
    QWidget *first = w->photo_tab->findChildren<ui::PhotoTileWidget *>().first();
    int depth = 0;
    for (QWidget *p = first; p; p = p->parentWidget())
        ++depth;
    say("depth", depth);
    say("widgets", QApplication::allWidgets().size());
    for (QAction *a : {light, dark, light, dark}) {
        Watch watch;
        watch.begin();
        QElapsedTimer t;
        t.start();
        a->trigger();
        const qint64 call = t.elapsed();
        settle(300); // the repaint that follows
        say(a == light ? "to_light_call" : "to_dark_call", call);
        say(a == light ? "to_light_gap" : "to_dark_gap", watch.end());
    }
    return 0;
}

int child(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (std::strcmp(argv[2], "theme") == 0)
        return theme_child(argc > 3 ? std::max(1, atoi(argv[3])) : 3000);
    return preview_child(QString::fromLatin1(argv[2]), QString::fromLocal8Bit(argv[3]));
}

// key -> value from a child's lines; none when it did not end in time.
QHash<QString, qint64> run_child(const QString &self, const QStringList &args, const QString &home, bool *ended)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    if (!env.contains(QStringLiteral("QT_QPA_PLATFORM")))
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(self, QStringList{QStringLiteral("--child")} + args);
    *ended = p.waitForFinished(CHILD_LIMIT_S * 1000);
    if (!*ended) {
        p.kill();
        p.waitForFinished();
    }
    QHash<QString, qint64> out;
    for (const QByteArray &line : p.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() == 2)
            out.insert(QString::fromLatin1(parts[0]), parts[1].toLongLong());
    }
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 2 && std::strcmp(argv[1], "--child") == 0)
        return child(argc, argv);
    QCoreApplication app(argc, argv);
    const int tiles = argc > 1 ? std::max(1, atoi(argv[1])) : 3000;
    const QString only = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    const QString self = QCoreApplication::applicationFilePath();
    QTemporaryDir files_dir;
    std::printf("writing the photos...\n");
    std::fflush(stdout);
    make_files(files_dir.path());

    std::printf("goals: no gap over %lld ms at a click; theme switch under %lld ms with %d tiles\n",
                (long long)GAP_GOAL_MS, (long long)THEME_GOAL_MS, tiles);
    std::printf("%-28s %-10s %9s %9s %10s %8s\n", "case", "tab", "gap ms", "shown ms", "peak MiB", "picture");
    bool all_ok = true;
    for (const Case &c : CASES) {
        if (!QString::fromUtf8(c.name).contains(only))
            continue;
        for (const char *tab : {"photobook", "photo", "canvas"}) {
            QTemporaryDir home;
            bool ended = false;
            const auto f = run_child(self, {QLatin1String(tab), files_dir.filePath(QLatin1String(c.file))}, home.path(), &ended);
            if (!ended) {
                std::printf("%-28s %-10s %9s %9s %10s %8s\n", c.name, tab, qPrintable(QStringLiteral(">%1000").arg(CHILD_LIMIT_S)),
                            "-", "-", "-");
                all_ok = false;
                continue;
            }
            const qint64 gap = f.value(QStringLiteral("gap"), -1);
            all_ok = all_ok && gap >= 0 && gap <= GAP_GOAL_MS;
            std::printf("%-28s %-10s %9lld %9lld %10lld %8s\n", c.name, tab, (long long)gap,
                        (long long)f.value(QStringLiteral("shown_ms"), -1),
                        (long long)(f.value(QStringLiteral("peak_kib"), -1024) / 1024),
                        f.value(QStringLiteral("picture")) ? "yes" : "refused");
            std::fflush(stdout);
        }
    }
    if (QStringLiteral("theme switch").contains(only)) {
        QTemporaryDir home;
        bool ended = false;
        const auto f = run_child(self, {QStringLiteral("theme"), QString::number(tiles)}, home.path(), &ended);
        std::printf("theme switch, %lld tiles shown (%lld widgets, tiles %lld deep):\n",
                    (long long)f.value(QStringLiteral("tiles"), -1), (long long)f.value(QStringLiteral("widgets"), -1),
                    (long long)f.value(QStringLiteral("depth"), -1));
        for (const char *key : {"to_light", "to_dark"}) {
            const qint64 call = f.value(QLatin1String(key) + QStringLiteral("_call"), -1);
            const qint64 gap = f.value(QLatin1String(key) + QStringLiteral("_gap"), -1);
            all_ok = all_ok && ended && gap >= 0 && gap <= THEME_GOAL_MS;
            std::printf("  %-10s switch %6lld ms, longest gap %6lld ms\n", key, (long long)call, (long long)gap);
        }
    }
    std::printf("%s\n", all_ok ? "every case within the goals" : "GOAL MISSED");
    return 0;
}
