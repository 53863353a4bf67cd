// A big order through the program's own screens against the local service, with the interface
// thread, the disk and the memory watched: the bulk intake of an establishment (pupils × formats ×
// photos) by the bulk tab, then an order of photos and canvases taken in by the photo print and
// canvas tabs, handed over and sent by the send dialog. The widgets are the program's (offscreen);
// a 10 ms timer on the main thread stands for the window's repaints, so the longest gap between
// two of its ticks is the longest time the window could not repaint. The client's disk use (its
// data folder and its temporary folder, where the archive and its parts are made) is sampled every
// 100 ms; the archive the service stored is tested with `unzip -t` and `zipinfo`. Printed: per step
// the files, the time and the longest gap; for the send also the gap from the click to the success
// box, the time in each stage of the dialog, the peak disk use and the status of `unzip -t`; at the
// end the program's peak resident memory (VmHWM, the service runs in a process of its own).
//
//   bench_lab_service_big_order [photos=3000] [photo_kib=2650] [canvases=20] [canvas_kib=6144]
//                               [pupils=60] [formats=3] [per_format=15] [pupil_kib=1024]
//   (0 pupils leaves the bulk intake out)
//
// Disk: the bulk batch twice (source and copy), removed before the send; then the order about four
// times at the peak (order folder, archive and parts on the client, the parts at the service), and
// the joined archive for the test once the client has cleaned up.
#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "core/client_config.h"
#include "core/fs_util.h"
#include "core/http.h"
#include "core/json_io.h"
#include "core/photo_prices.h"
#include "interface_watch.h"
#include "lab_service.h"
#include "peak_memory.h"
#include "ui/animated_widgets.h"
#include "ui/app_gate.h"
#include "ui/big_order_tab.h"
#include "ui/canvas_tab.h"
#include "ui/file_dialog.h"
#include "ui/main_window.h"
#include "ui/message.h"
#include "ui/order_send_dialog.h"
#include "ui/photo_tab.h"

namespace {

using bench::settle;
using bench::Watch;

QString data_dir() { return QDir::homePath() + QStringLiteral("/Library/Application Support/Vellumo"); }

QByteArray load_average()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray("unknown");
}

// A small JPEG followed by incompressible bytes up to size (decoders stop at the end marker), so
// the archive is as large as a camera's photos would make it.
QByteArray photo_bytes(qint64 size, quint32 seed)
{
    QImage img(1800, 1200, QImage::Format_RGB32);
    QPainter p(&img);
    QRandomGenerator rng(seed);
    for (int y = 0; y < img.height(); y += 60)
        for (int x = 0; x < img.width(); x += 60)
            p.fillRect(x, y, 60, 60, QColor::fromHsv(int(rng.bounded(360)), 160, 60 + int(rng.bounded(180))));
    p.end();
    QByteArray bytes;
    {
        QBuffer buf(&bytes);
        buf.open(QIODevice::WriteOnly);
        img.save(&buf, "JPEG", 85);
    }
    const qint64 start = bytes.size();
    if (size > start) {
        bytes.resize(size);
        auto *words = reinterpret_cast<quint32 *>(bytes.data() + start);
        rng.fillRange(words, (size - start) / 4);
    }
    return bytes;
}

bool write_file(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Bytes on disk below the roots (links not followed); files that go while they are counted are
// left out.
qint64 disk_use(const QStringList &roots)
{
    namespace fs = std::filesystem;
    qint64 total = 0;
    for (const QString &root : roots) {
        std::error_code ec;
        fs::recursive_directory_iterator it(QFile::encodeName(root).toStdString(), fs::directory_options::skip_permission_denied,
                                            ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
                total += qint64(st.st_blocks) * 512;
        }
    }
    return total;
}

// The peak of disk_use over the roots since the last reset, sampled in a thread of its own.
class DiskWatch {
public:
    explicit DiskWatch(QStringList roots) : _roots(std::move(roots))
    {
        _thread = std::thread([this] {
            while (!_stop) {
                const qint64 now = disk_use(_roots);
                qint64 seen = _peak.load();
                while (now > seen && !_peak.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    ~DiskWatch()
    {
        _stop = true;
        _thread.join();
    }
    void reset() { _peak = disk_use(_roots); }
    qint64 peak() const { return _peak; }

private:
    const QStringList _roots;
    std::atomic<bool> _stop{false};
    std::atomic<qint64> _peak{0};
    std::thread _thread;
};

double gib(qint64 bytes) { return double(bytes) / 1073741824.0; }

QAbstractButton *button_with(QWidget *in, const QString &text)
{
    for (QAbstractButton *b : in->findChildren<QAbstractButton *>())
        if (b->text().contains(text))
            return b;
    return nullptr;
}

// Clicks the button of that caption in the next message box titled title (a real box: the add
// choice is not one of ui/message's).
void answer_box(const QString &title, const QString &button)
{
    auto *timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, title, button] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            auto *box = qobject_cast<QMessageBox *>(w);
            if (!box || !box->isVisible() || box->windowTitle() != title)
                continue;
            if (QAbstractButton *b = button_with(box, button)) {
                timer->stop();
                timer->deleteLater();
                b->click();
                return;
            }
        }
    });
    timer->start(10);
}

void click(QWidget *w)
{
    if (auto *b = qobject_cast<QAbstractButton *>(w))
        b->click();
    else if (auto *f = qobject_cast<ui::FolderPulseButton *>(w))
        Q_EMIT f->clicked();
    else
        std::fprintf(stderr, "no button to click\n");
}

int files_below(const QString &folder)
{
    int n = 0;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++n;
    }
    return n;
}

void report(const char *step, qint64 files, qint64 ms, qint64 gap)
{
    std::printf("%-40s %6lld %9lld %10lld\n", step, (long long)files, (long long)ms, (long long)gap);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    auto arg = [&](int i, long long fallback) { return argc > i ? std::max(0LL, atoll(argv[i])) : fallback; };
    const int photos = int(arg(1, 3000));
    const qint64 photo_kib = arg(2, 2650);
    const int canvases = int(arg(3, 20));
    const qint64 canvas_kib = arg(4, 6144);
    const int pupils = int(arg(5, 60));
    const int formats = int(std::min(4LL, arg(6, 3)));
    const int per_format = int(arg(7, 15));
    const qint64 pupil_kib = arg(8, 1024);

    // A balance that pays for the order, so the send is not refused before it starts.
    testsupport::LabService lab([](const QString &state) {
        core::write_json_file(state + QStringLiteral("/config.json"),
                              core::Json{{"start_balance", 10000000}, {"start_status", "new"}, {"hwid_limit", 3},
                                         {"secret", "5f0c8a3e9d1b47c2a6e4f8b0d2c4e6a85f0c8a3e9d1b47c2a6e4f8b0d2c4e6a8"}});
    });
    if (!lab.ok()) {
        std::fprintf(stderr, "the service did not start:\n%s\n", qPrintable(lab.log()));
        return 1;
    }
    QTemporaryDir home;
    qputenv("HOME", QFile::encodeName(home.path()));
    const QString tmp = home.path() + QStringLiteral("/tmp");
    QDir().mkpath(tmp);
    qputenv("TMPDIR", QFile::encodeName(tmp));
    qputenv("VELLUMO_API_BASE", lab.base_url().toUtf8());
    QApplication app(argc, argv);
    // What the start-up sequence does before the main window.
    core::load_photo_prices();

    core::http::Request reg;
    reg.url = lab.base_url() + QStringLiteral("/api/register");
    const auto client = core::http::post_json(reg, {{"fio", "Иванова Анна"},
                                                    {"phone", "+79000000001"},
                                                    {"password", "bench-1"},
                                                    {"hwid", "bench"}})
                            .json();
    const QString client_id = client ? core::jstr((*client)["client_id"]) : QString();
    if (client_id.isEmpty()) {
        std::fprintf(stderr, "the service did not register the client\n");
        return 1;
    }
    core::save_client_data({{"client_id", client_id.toStdString()}, {"fio", "Иванова Анна"}});

    QString folder_answer;
    QStringList files_answer;
    ui::set_file_dialog_hook([&](const ui::FileDialogRequest &) { return folder_answer; });
    ui::set_open_files_hook([&](const ui::FileDialogRequest &) { return files_answer; });
    Watch watch;
    QElapsedTimer clock;
    QStringList boxes;
    qint64 to_box_ms = -1, to_box_gap = -1;
    ui::set_message_hook([&](const ui::MessageRequest &r) {
        boxes.append(r.title + QStringLiteral(": ") + QString(r.text).replace(QLatin1Char('\n'), QLatin1Char(' ')).left(100));
        if (r.title == QStringLiteral("Отправлено")) {
            to_box_ms = clock.elapsed();
            to_box_gap = watch.end();
            watch.begin();
        }
        return r.buttons.testFlag(QMessageBox::Yes) ? QMessageBox::Yes : QMessageBox::Ok;
    });
    ui::set_choice_hook([&](const ui::MessageRequest &r) {
        boxes.append(r.title + QStringLiteral(": ") + r.text.left(100));
        return 0;
    });
    // The stages of the send dialog as its status line shows them, with the time each began.
    QList<QPair<qint64, QString>> stages;
    qint64 send_ms = -1;
    ui::set_dialog_hook([&](QDialog &dialog) {
        if (auto *send = qobject_cast<ui::OrderSendDialog *>(&dialog)) {
            send->show();
            settle(100);
            QLabel *status = nullptr;
            for (QLabel *l : send->findChildren<QLabel *>())
                if (l->text() == QStringLiteral("Готов к отправке"))
                    status = l;
            QTimer stage_watch;
            QObject::connect(&stage_watch, &QTimer::timeout, [&] {
                if (!status)
                    return;
                const QString stage = status->text().section(QLatin1Char(' '), 0, 1);
                if (stages.isEmpty() || stages.last().second != stage)
                    stages.append({clock.elapsed(), stage});
            });
            stage_watch.start(20);
            QEventLoop loop;
            QObject::connect(send, &QDialog::finished, &loop, &QEventLoop::quit);
            watch.begin();
            clock.start();
            button_with(send, QStringLiteral("Отправить заказ"))->click();
            if (send->isVisible())
                loop.exec();
            send_ms = clock.elapsed();
            return send->result();
        }
        // The cost dialog: on to the send.
        if (QAbstractButton *b = button_with(&dialog, QStringLiteral("Отправить в печать"))) {
            dialog.show();
            settle(100);
            b->click();
            settle(50);
            return dialog.result();
        }
        return int(QDialog::Rejected);
    });

    std::printf("order: %d photos of %lld KiB and %d canvases of %lld KiB; bulk: %d pupils x %d formats x %d photos of "
                "%lld KiB; load %s\n",
                photos, (long long)photo_kib, canvases, (long long)canvas_kib, pupils, formats, per_format,
                (long long)pupil_kib, load_average().constData());
    std::printf("%-40s %6s %9s %10s\n", "step", "files", "ms", "gap in ms");

    auto window = std::make_unique<ui::MainWindow>();
    window->resize(1366, 768);
    window->show();
    settle(500);
    DiskWatch disk({data_dir(), tmp});
    QElapsedTimer t;

    // ---- The bulk intake (none with 0 pupils) ---------------------------------------------------
    const QString src = home.path() + QStringLiteral("/Фото");
    if (pupils > 0) {
        const QString school = src + QStringLiteral("/Школа №5");
        const char *names[] = {"10x15", "15x20", "20x30", "30x45"};
        int written = 0;
        for (int p = 0; p < pupils; ++p)
            for (int f = 0; f < formats; ++f)
                for (int k = 0; k < per_format; ++k) {
                    const QString path = school
                                         + QStringLiteral("/%1 класс/Ученик %2/%3/IMG_%4.jpg")
                                               .arg(p / 20 + 1)
                                               .arg(p + 1, 3, 10, QLatin1Char('0'))
                                               .arg(QLatin1String(names[f]))
                                               .arg(k + 1, 4, 10, QLatin1Char('0'));
                    if (!write_file(path, photo_bytes(pupil_kib * 1024, quint32(++written))))
                        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
                }
        window->tabs->setCurrentWidget(window->big_order_tab);
        settle(200);
        folder_answer = school;
        watch.begin();
        t.start();
        click(window->big_order_tab->findChild<QWidget *>(QStringLiteral("btn_format_big_order")));
        const qint64 ms = t.elapsed();
        report("bulk intake: click to its summary", written, ms, watch.end());
        const int copied = files_below(data_dir() + QStringLiteral("/orders/order_001/big_order_001"));
        std::printf("  copied into the batch: %d of %d\n", copied, written);
        watch.begin();
        t.restart();
        click(button_with(window->big_order_tab, QStringLiteral("Очистить сад")));
        report("bulk clear", copied, t.elapsed(), watch.end());
        core::remove_tree(src);
        core::remove_tree(data_dir() + QStringLiteral("/orders"));
    }

    // ---- The big order: photos, canvases, the send ----------------------------------------------
    {
        // A hundred different photos under many names: the program copies each name on its own,
        // and the source takes little room.
        const QString pool = src + QStringLiteral("/pool");
        const int kinds = std::max(1, std::min(photos, 100));
        for (int i = 0; i < kinds; ++i)
            write_file(pool + QStringLiteral("/%1.jpg").arg(i), photo_bytes(photo_kib * 1024, quint32(1000 + i)));
        // Hard links: the intake takes files, not symbolic links.
        files_answer.clear();
        for (int i = 0; i < photos; ++i) {
            const QString name = src + QStringLiteral("/Свадьба/IMG_%1.jpg").arg(i + 1, 5, 10, QLatin1Char('0'));
            QDir().mkpath(QFileInfo(name).path());
            if (::link(QFile::encodeName(pool + QStringLiteral("/%1.jpg").arg(i % kinds)).constData(),
                       QFile::encodeName(name).constData())
                != 0)
                std::fprintf(stderr, "cannot link %s\n", qPrintable(name));
            files_answer << name;
        }
        window->tabs->setCurrentWidget(window->photo_tab);
        settle(200);
        watch.begin();
        t.restart();
        click(window->photo_tab->findChild<QWidget *>(QStringLiteral("btn_format_10x15")));
        report("photo intake 10x15", photos, t.elapsed(), watch.end());
        settle(3000);
        answer_box(QStringLiteral("Добавить в заказ"), QStringLiteral("Холсты"));
        watch.begin();
        t.restart();
        click(button_with(window->photo_tab, QStringLiteral("Добавить в заказ")));
        report("photo hand-over", photos, t.elapsed(), watch.end());
        core::remove_tree(src);

        files_answer.clear();
        for (int i = 0; i < canvases; ++i) {
            const QString name = src + QStringLiteral("/Холсты/CNV_%1.jpg").arg(i + 1, 3, 10, QLatin1Char('0'));
            write_file(name, photo_bytes(canvas_kib * 1024, quint32(5000 + i)));
            files_answer << name;
        }
        window->tabs->setCurrentWidget(window->canvas_tab);
        settle(200);
        watch.begin();
        t.restart();
        click(window->canvas_tab->findChild<QWidget *>(QStringLiteral("btn_format_A3")));
        report("canvas intake A3", canvases, t.elapsed(), watch.end());
        settle(2000);

        const qint64 order_bytes_before = disk_use({data_dir()});
        disk.reset();
        std::printf("  the data folder before the send: %.2f GiB (staged canvases and the order)\n", gib(order_bytes_before));
        t.restart();
        click(button_with(window->canvas_tab, QStringLiteral("Отправить в печать")));
        report("canvas hand-over and the whole send", photos + canvases, t.elapsed(), -1);
        const qint64 peak = disk.peak();
        std::printf("send: click to the success box %lld ms, longest gap %lld ms; after the box to the end %lld ms, "
                    "longest gap %lld ms\n",
                    (long long)to_box_ms, (long long)to_box_gap, (long long)(send_ms - to_box_ms), (long long)watch.end());
        for (const auto &[at, stage] : stages)
            std::printf("  %8lld ms  %s\n", (long long)at, qPrintable(stage));
        std::printf("client disk: peak %.2f GiB during the hand-over and send (data folder and temporary folder)\n",
                    gib(peak));
        core::remove_tree(src);
    }

    // ---- What the service got ---------------------------------------------------------------------
    const QString orders = lab.state() + QStringLiteral("/orders");
    for (const QString &number : QDir(orders).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString dir = orders + QLatin1Char('/') + number;
        const std::optional<core::Json> order = lab.json(QStringLiteral("orders/") + number + QStringLiteral("/order.json"));
        if (!order)
            continue;
        QStringList files;
        if (order->contains("archive_parts"))
            for (const core::Json &p : (*order)["archive_parts"])
                files << dir + QLatin1Char('/') + core::jstr(p);
        else
            files << dir + QLatin1Char('/') + core::jstr((*order)["archive"]);
        QString archive = files.size() == 1 ? files[0] : dir + QStringLiteral("/joined.zip");
        if (files.size() > 1) {
            QFile out(archive);
            out.open(QIODevice::WriteOnly);
            for (const QString &f : files) {
                QFile in(f);
                in.open(QIODevice::ReadOnly);
                while (!in.atEnd())
                    out.write(in.read(1 << 22));
            }
        }
        QProcess unzip;
        unzip.setProcessChannelMode(QProcess::MergedChannels);
        unzip.start(QStringLiteral("unzip"), {QStringLiteral("-tq"), archive});
        unzip.waitForFinished(-1);
        const QByteArray out = unzip.readAll();
        std::printf("order %s: %s, %lld bytes, %lld entries, balance charged %s; unzip -t exit %d, %lld warnings\n",
                    qPrintable(number), qPrintable(core::jstr((*order)["archive"])),
                    (long long)core::json_int64((*order)["size_bytes"]).value_or(-1),
                    (long long)core::json_int64((*order)["entries"]).value_or(-1),
                    (*order)["finish"].value("price_total", core::Json()).dump().c_str(), unzip.exitCode(),
                    (long long)out.count("mismatching"));
        std::printf("  unzip: %s\n", out.right(200).trimmed().constData());
        QProcess zipinfo;
        zipinfo.start(QStringLiteral("sh"), {QStringLiteral("-c"),
                                             QStringLiteral("zipinfo \"$0\" | awk 'NF >= 9 {print $2, $3}' | sort | uniq -c"),
                                             archive});
        zipinfo.waitForFinished(-1);
        std::printf("  zipinfo, entries by version made by:\n%s", zipinfo.readAllStandardOutput().constData());
        if (files.size() > 1)
            QFile::remove(archive);
        core::remove_tree(dir);
    }

    for (const QString &b : std::as_const(boxes))
        std::printf("box: %s\n", qPrintable(b));
    std::printf("program peak RSS %ld KiB; service peak RSS %ld KiB; load %s\n", bench::peak_rss_kib(),
                testsupport::vm_hwm_kib(lab.pid()), load_average().constData());
    window.reset();
    return 0;
}
