// How long the interface thread goes without answering, and how much memory the process takes, while
// the galleries tab shows a large gallery and while the galleries' orders and the client's order
// history come from a service that answers late. Each case runs in a child process of its own (a
// fresh HOME, the widgets as the program builds them, offscreen); a 10 ms timer on its main thread
// stands for the window's repaints, so the longest gap between two of its ticks is the longest time
// the window could not repaint. A stand-in service on loopback answers after the delay asked for.
//
//   bench_gallery_freeze [delay_ms] [case...]   the service's delay for the network cases (default
//                                                2000); the cases named (all by default)
//
// Cases: a click on the card of a gallery of 250 and of 1,000 thumbnails; start-up with one gallery
// of 5,000 thumbnails, and with 200 galleries of 250; a click on a published gallery's card, the
// minute's poll of five published galleries and a switch to «Мои заказы» with the late service; a
// history of 5,000 orders from a service that answers at once.
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QListView>
#include <QListWidget>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include <httplib.h>
#include <unistd.h>

#include "core/client_config.h"
#include "core/galleries_store.h"
#include "core/json_io.h"
#include "interface_watch.h"
#include "peak_memory.h"
#include "ui/gallery_tab.h"
#include "ui/orders_tab.h"
#include "ui/photo_model.h"

namespace ui {
// The minute's poll, as its timer calls it.
class GalleryTabTestAccess {
public:
    static void poll(GalleryTab &t) { t._sync_all_galleries_orders(); }
};
} // namespace ui

namespace {

using bench::Watch;
using core::Json;

constexpr int CHILD_LIMIT_S = 150; // a case still running then is reported as such

void say(const char *key, qint64 value)
{
    std::printf("%s %lld\n", key, (long long)value);
    std::fflush(stdout);
}

long rss_kib()
{
    long kib = -1;
    if (std::FILE *f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::strncmp(line, "VmRSS:", 6) == 0)
                kib = std::atol(line + 6);
        std::fclose(f);
    }
    return kib;
}

// Runs the event loop until done() holds or limit_ms pass; the time it took.
template <typename F> qint64 wait_for(F done, int limit_ms = 120000)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < limit_ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return t.elapsed();
}

// The stand-in service: a gallery's orders and the client's history, each answer delay_ms late.
struct Service {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::atomic_int answered{0};
    int delay_ms = 0;
    int history_orders = 10;

    explicit Service(int delay) : delay_ms(delay)
    {
        server.Get(R"(/api/gallery/([^/]+)/orders)", [this](const httplib::Request &, httplib::Response &res) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            Json orders = Json::array();
            for (int i = 1; i <= 3; ++i)
                orders.push_back(Json{{"order_id", "o" + std::to_string(i)}, {"order_number", i}, {"product_type", "photo"},
                                      {"items", Json::array()}});
            res.set_content(Json{{"orders", orders}, {"count", 3}}.dump(), "application/json");
            ++answered;
        });
        server.Get("/api/my-orders", [this](const httplib::Request &, httplib::Response &res) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            Json orders = Json::array();
            for (int i = 1; i <= history_orders; ++i)
                orders.push_back(Json{{"order_id", i},
                                      {"order_name", "Заказ " + std::to_string(i)},
                                      {"date", "2026-03-05T14:07:00+03:00"},
                                      {"price_total", 900 + i},
                                      {"items", Json::array({{{"type", "photo"}, {"format", "10x15"}, {"quantity", 20}}})}});
            res.set_content(Json{{"orders", orders}, {"total_orders", history_orders}, {"total_sum", 0}}.dump(),
                            "application/json");
            ++answered;
        });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        qputenv("VELLUMO_API_BASE", QStringLiteral("http://127.0.0.1:%1").arg(port).toUtf8());
    }
    ~Service()
    {
        server.stop();
        thread.join();
    }
};

// A gallery thumbnail as the program writes them (700 px on the long side, JPEG); every further
// one is a hard link to it, so that 50,000 of them take no room.
void make_thumbnails(const QString &gallery, int count)
{
    const QString dir = core::thumbs_dir_for(gallery);
    static QString first;
    if (first.isEmpty()) {
        QImage img(700, 466, QImage::Format_RGB32);
        QPainter p(&img);
        for (int y = 0; y < img.height(); y += 20)
            for (int x = 0; x < img.width(); x += 20)
                p.fillRect(x, y, 20, 20, QColor::fromHsv((x + y) % 360, 150, 90 + (x * 7 + y) % 160));
        p.end();
        first = dir + QStringLiteral("/IMG_00000.jpg");
        img.save(first, "JPEG", 85);
    }
    for (int i = 0; i < count; ++i) {
        const QString path = dir + QStringLiteral("/IMG_%1.jpg").arg(i, 5, 10, QLatin1Char('0'));
        if (path != first)
            ::link(QFile::encodeName(first).constData(), QFile::encodeName(path).constData());
    }
}

Json gallery_record(const QString &name, const QString &token = {})
{
    Json r{{"name", name.toStdString()}, {"days", 9}, {"source_folder", ""}};
    if (!token.isEmpty())
        r["token"] = token.toStdString();
    return r;
}

QListView *grid_of(QWidget *tab)
{
    for (QListView *v : tab->findChildren<QListView *>())
        if (!qobject_cast<QListWidget *>(v))
            return v;
    return nullptr;
}

// Every tile of the grid on screen shows its icon, and the grid holds count tiles.
bool screen_loaded(QWidget *tab, int count)
{
    QListView *view = grid_of(tab);
    if (!view || view->model()->rowCount() != count)
        return false;
    const QRect screen = view->viewport()->rect();
    for (int r = 0; r < count; ++r) {
        const QModelIndex index = view->model()->index(r, 0);
        const QRect rect = view->visualRect(index);
        if (rect.top() > screen.bottom())
            break;
        if (rect.intersects(screen) && index.data(ui::ROLE_ICON).value<QIcon>().isNull())
            return false;
    }
    return true;
}

QLabel *label_starting(QWidget *w, const QString &start)
{
    for (QLabel *l : w->findChildren<QLabel *>())
        if (l->text().startsWith(start))
            return l;
    return nullptr;
}

int child(const QString &scenario, int argc, char **argv, int delay_ms)
{
    std::unique_ptr<Service> service;
    if (scenario.startsWith(QLatin1String("net_")) || scenario == QLatin1String("orders_5000"))
        service = std::make_unique<Service>(scenario == QLatin1String("orders_5000") ? 0 : delay_ms);
    QApplication app(argc, argv);
    core::save_client_data({{"client_id", "7c9e6679-7425-40de-944b-e07fc1f90ae7"}});
    Watch watch;

    if (scenario.startsWith(QLatin1String("card_"))) {
        const int count = scenario.mid(5).toInt();
        make_thumbnails(QStringLiteral("Большая"), count);
        make_thumbnails(QStringLiteral("Малая"), 3);
        core::save_galleries({gallery_record(QStringLiteral("Большая")), gallery_record(QStringLiteral("Малая"))});
        ui::GalleryTab tab;
        tab.resize(1366, 768);
        tab.show();
        wait_for([&] { return screen_loaded(&tab, 3); });
        bench::settle(300);
        say("rss_before_kib", rss_kib());
        auto *list = tab.findChild<QListWidget *>();
        watch.begin();
        list->setCurrentRow(0);
        const qint64 ms = wait_for([&] { return screen_loaded(&tab, count); });
        bench::settle(300);
        say("gap_ms", watch.end());
        say("screen_ms", ms);
    } else if (scenario.startsWith(QLatin1String("start_"))) {
        // start_<galleries>x<thumbnails>
        const QStringList n = scenario.mid(6).split(QLatin1Char('x'));
        const int galleries = n.value(0).toInt(), count = n.value(1).toInt();
        QList<Json> records;
        for (int g = 0; g < galleries; ++g) {
            const QString name = QStringLiteral("Галерея %1").arg(g + 1, 3, 10, QLatin1Char('0'));
            make_thumbnails(name, count);
            records << gallery_record(name);
        }
        core::save_galleries(records);
        say("rss_before_kib", rss_kib());
        QElapsedTimer t;
        t.start();
        watch.begin();
        ui::GalleryTab tab;
        tab.resize(1366, 768);
        tab.show();
        say("window_ms", t.elapsed());
        const qint64 ms = wait_for([&] { return screen_loaded(&tab, count); });
        bench::settle(300);
        say("gap_ms", watch.end());
        say("screen_ms", t.elapsed() - 300);
        (void)ms;
    } else if (scenario == QLatin1String("net_click") || scenario == QLatin1String("net_poll5")) {
        const bool click = scenario == QLatin1String("net_click");
        QList<Json> records;
        const int published = click ? 1 : 5;
        for (int g = 0; g < published; ++g)
            records << gallery_record(QStringLiteral("Опубликована %1").arg(g + 1), QStringLiteral("tok_%1").arg(g + 1));
        records << gallery_record(QStringLiteral("Черновик"));
        core::save_galleries(records);
        ui::GalleryTab tab;
        tab.resize(1366, 768);
        tab.show();
        // The passes of the start are done (old: during construction; new: in the background).
        const int start_answers = published;
        wait_for([&] { return service->answered.load() >= start_answers; });
        // The last pass still writes its cache after its answer; a poll asked meanwhile is refused.
        bench::settle(3000);
        const int before = service->answered.load();
        const int expected = before + published;
        watch.begin();
        QElapsedTimer t;
        t.start();
        if (click)
            tab.findChild<QListWidget *>()->setCurrentRow(0);
        else
            ui::GalleryTabTestAccess::poll(tab);
        wait_for([&] { return service->answered.load() >= expected; });
        const qint64 ms = t.elapsed();
        bench::settle(300);
        say("gap_ms", watch.end());
        say("answered_ms", ms);
        QLabel *count = label_starting(&tab, QStringLiteral("Количество заказов:"));
        say("orders_shown", count ? count->text().section(QLatin1Char(' '), -1).toLongLong() : -1);
    } else if (scenario == QLatin1String("net_myorders") || scenario == QLatin1String("orders_5000")) {
        if (scenario == QLatin1String("orders_5000"))
            service->history_orders = 5000;
        const int orders = service->history_orders;
        ui::OrdersTab tab;
        tab.resize(1366, 768);
        tab.show();
        const QString done = QStringLiteral("💰 <b>Всего заказов:</b> %1 ").arg(orders);
        wait_for([&] { return service->answered.load() >= 1 && label_starting(&tab, done); });
        bench::settle(500);
        const int expected = service->answered.load() + 1;
        watch.begin();
        QElapsedTimer t;
        t.start();
        tab.refresh(); // what a switch to the tab and the refresh button call
        wait_for([&] { return service->answered.load() >= expected; });
        bench::settle(300);
        say("gap_ms", watch.end());
        say("answered_ms", t.elapsed() - 300);
        say("rows", label_starting(&tab, done) ? orders : -1);
        // The rendering alone, as a filter change runs it: "Год" (none pass) and back to all.
        if (QComboBox *period = tab.findChild<QComboBox *>()) {
            period->setCurrentIndex(3);
            QElapsedTimer r;
            r.start();
            period->setCurrentIndex(0);
            say("render_ms", r.elapsed());
        }
    } else {
        std::fprintf(stderr, "unknown case %s\n", qPrintable(scenario));
        return 2;
    }
    say("peak_kib", bench::peak_rss_kib());
    return 0;
}

struct Case {
    const char *name;
    const char *what;
};

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc > 2 && std::strcmp(argv[1], "--child") == 0)
        return child(QString::fromLatin1(argv[2]), argc, argv, argc > 3 ? std::atoi(argv[3]) : 2000);
    const int delay_ms = argc > 1 ? std::max(0, std::atoi(argv[1])) : 2000;
    QStringList only;
    for (int i = 2; i < argc; ++i)
        only << QString::fromLocal8Bit(argv[i]);

    QCoreApplication app(argc, argv);
    const Case cases[] = {
        {"card_250", "click on the card of a gallery of 250 thumbnails"},
        {"card_1000", "click on the card of a gallery of 1,000 thumbnails"},
        {"start_1x5000", "start-up with one gallery of 5,000 thumbnails"},
        {"start_200x250", "start-up with 200 galleries of 250 thumbnails"},
        {"net_click", "click on a published gallery's card, service late"},
        {"net_poll5", "the minute's poll of five published galleries, service late"},
        {"net_myorders", "switch to «Мои заказы», service late"},
        {"orders_5000", "«Мои заказы» with 5,000 orders, service at once"},
    };
    std::printf("service delay %d ms; the window's timer ticks every %d ms\n", delay_ms, bench::WATCH_TICK_MS);
    std::printf("%-15s %10s %10s %12s %10s  %s\n", "case", "gap ms", "done ms", "peak MiB", "+MiB", "what");
    for (const Case &c : cases) {
        if (!only.isEmpty() && !only.contains(QLatin1String(c.name)))
            continue;
        QTemporaryDir home;
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.path());
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start(QString::fromLocal8Bit(argv[0]), {QStringLiteral("--child"), QLatin1String(c.name), QString::number(delay_ms)});
        const bool ended = p.waitForFinished(CHILD_LIMIT_S * 1000);
        if (!ended) {
            p.kill();
            p.waitForFinished();
            std::printf("%-15s %10s %10s %12s %10s  %s (not done after %d s)\n", c.name, "-", "-", "-", "-", c.what,
                        CHILD_LIMIT_S);
            std::fflush(stdout);
            continue;
        }
        QHash<QString, qint64> figures;
        for (const QByteArray &line : p.readAllStandardOutput().split('\n')) {
            const QList<QByteArray> kv = line.trimmed().split(' ');
            if (kv.size() == 2)
                figures.insert(QString::fromLatin1(kv[0]), kv[1].toLongLong());
        }
        const qint64 done = figures.value(QStringLiteral("screen_ms"), figures.value(QStringLiteral("answered_ms"), -1));
        const qint64 peak = figures.value(QStringLiteral("peak_kib"), -1);
        const qint64 before = figures.value(QStringLiteral("rss_before_kib"), -1);
        std::printf("%-15s %10lld %10lld %12.1f %10s  %s", c.name, (long long)figures.value(QStringLiteral("gap_ms"), -1),
                    (long long)done, peak / 1024.0,
                    before >= 0 ? qPrintable(QString::number((peak - before) / 1024.0, 'f', 1)) : "", c.what);
        if (figures.contains(QStringLiteral("window_ms")))
            std::printf(" (window after %lld ms)", (long long)figures.value(QStringLiteral("window_ms")));
        if (figures.contains(QStringLiteral("render_ms")))
            std::printf(" (table rendered in %lld ms)", (long long)figures.value(QStringLiteral("render_ms")));
        if (figures.contains(QStringLiteral("orders_shown")))
            std::printf(" (block shows %lld)", (long long)figures.value(QStringLiteral("orders_shown")));
        std::printf("\n");
        std::fflush(stdout);
    }
    return 0;
}
