// The real program on a virtual X screen against the local stand-in service, driven from outside
// with xdotool as a person would: registration, the main window, a photobook order sent to the
// lab, the order in the my-orders tab, the archive and manifest in the service's folder, and a
// bulk order of an establishment sent from its own tab.
// Skipped with a message where no X server can be started.
#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <archive.h>
#include <archive_entry.h>
#include <signal.h>

#include "core/json_io.h"
#include "fixtures.h"
#include "lab_service.h"

using testsupport::LabService;
using Json = core::Json;

namespace {

constexpr int WAIT_MS = 30000;

QStringList zip_entries(const QString &path)
{
    QStringList names;
    archive *a = archive_read_new();
    archive_read_support_format_zip(a);
    if (archive_read_open_filename(a, QFile::encodeName(path).constData(), 65536) == ARCHIVE_OK) {
        archive_entry *e = nullptr;
        int r;
        while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
            const char *n = archive_entry_pathname_utf8(e);
            names << QString::fromUtf8(n ? n : archive_entry_pathname(e));
        }
    }
    archive_read_free(a);
    names.sort();
    return names;
}

void stop(QProcess &p)
{
    if (p.state() == QProcess::NotRunning)
        return;
    ::kill(pid_t(p.processId()), SIGTERM);
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished(5000);
    }
}

} // namespace

class TestEndToEnd : public QObject {
    Q_OBJECT
    QTemporaryDir work;
    QProcess xvfb, app;
    QString display, xdotool, shots;
    std::unique_ptr<LabService> lab;

    // Runs xdotool on the virtual screen; its output, trimmed.
    QString xdo(const QStringList &args, int *code = nullptr)
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", display);
        p.setProcessEnvironment(env);
        p.start(xdotool, args);
        p.waitForFinished(20000);
        if (code)
            *code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }

    // The first visible window whose whole title matches; empty after the wait.
    QString window(const QString &title, int ms = WAIT_MS)
    {
        const QString pattern = "^" + QRegularExpression::escape(title) + "$";
        QDeadlineTimer deadline(ms);
        do {
            int code = 0;
            const QString ids = xdo({"search", "--onlyvisible", "--name", pattern}, &code);
            if (code == 0 && !ids.isEmpty())
                return ids.split('\n').first();
            QTest::qWait(150);
        } while (!deadline.hasExpired() && app.state() == QProcess::Running);
        return {};
    }

    // Saves the screen for a failure report; its path.
    QString shot(const QString &name)
    {
        QDir().mkpath(shots);
        const QString path = shots + "/" + name + ".png";
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", display);
        p.setProcessEnvironment(env);
        p.start("import", {"-window", "root", path});
        p.waitForFinished(20000);
        return path;
    }

    QString report(const QString &step)
    {
        app.waitForReadyRead(0);
        const QString log = QString::fromUtf8(app.readAll()).right(3000);
        return step + "; screen: " + shot(step) + "\n--- program output ---\n" + log +
               "\n--- service output ---\n" + lab->log().right(2000);
    }

    void click(const QString &win, int x, int y)
    {
        xdo({"mousemove", "--window", win, QString::number(x), QString::number(y), "click", "1"});
        QTest::qWait(150);
    }
    void type(const QString &text) { xdo({"type", "--delay", "25", text}); }
    void key(const QString &k) { xdo({"key", k}); }
    void focus(const QString &win)
    {
        xdo({"windowfocus", "--sync", win});
        QTest::qWait(150);
    }
    QSize size_of(const QString &win)
    {
        const QString out = xdo({"getwindowgeometry", "--shell", win});
        const auto w = QRegularExpression("WIDTH=(\\d+)").match(out), h = QRegularExpression("HEIGHT=(\\d+)").match(out);
        return QSize(w.captured(1).toInt(), h.captured(1).toInt());
    }

private Q_SLOTS:
    void initTestCase()
    {
        const QString xvfb_bin = QStandardPaths::findExecutable("Xvfb");
        xdotool = QStandardPaths::findExecutable("xdotool");
        if (xvfb_bin.isEmpty() || xdotool.isEmpty())
            QSKIP("End-to-end test skipped: no X server can be started here (Xvfb or xdotool missing; "
                  "scripts/install-deps installs both)");
        const QString display_file = work.filePath("display");
        xvfb.setProcessChannelMode(QProcess::MergedChannels);
        xvfb.start("/bin/sh", {"-c", "exec \"$0\" -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>\"$1\"",
                               xvfb_bin, display_file});
        QDeadlineTimer deadline(20000);
        while (!deadline.hasExpired() && xvfb.state() != QProcess::NotRunning) {
            const QByteArray n = testsupport::read_file(display_file).trimmed();
            if (!n.isEmpty()) {
                display = ":" + QString::fromLatin1(n);
                break;
            }
            QTest::qWait(100);
        }
        if (display.isEmpty()) {
            const QString why = QString::fromUtf8(xvfb.readAll()).trimmed();
            stop(xvfb);
            QSKIP(qPrintable("End-to-end test skipped: the X server did not start: " + why));
        }
        lab = std::make_unique<LabService>();
        QVERIFY2(lab->ok(), qPrintable(lab->log()));
        shots = QDir::currentPath() + "/e2e-screens";
    }
    void cleanupTestCase()
    {
        stop(app);
        lab.reset();
        stop(xvfb);
    }

    void photobook_order_reaches_the_lab()
    {
        const QString home = work.filePath("home"), book = work.filePath("book");
        QDir().mkpath(home);
        for (const char *page : {"001-00.jpg", "001-01.jpg", "001-02.jpg"})
            QVERIFY(testsupport::make_jpeg(book + "/" + page, 600, 400, Qt::cyan));

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home);
        env.insert("DISPLAY", display);
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("VELLUMO_API_BASE", lab->base_url());
        app.setProcessEnvironment(env);
        app.setProcessChannelMode(QProcess::MergedChannels);
        app.start(VELLUMO_BINARY, {});
        QVERIFY(app.waitForStarted(20000));

        // Registration: every field is clicked, the address field keeps the Tab key.
        const QString reg = window("Vellumo");
        QVERIFY2(!reg.isEmpty(), qPrintable(report("registration dialog")));
        QTest::qWait(500);
        click(reg, 240, 132);
        type("Ж");  // the first non-Latin key of a session may be lost while the keymap changes
        key("ctrl+a");
        type("Иванов Иван Иванович");
        click(reg, 240, 199);
        type("+79001234567");
        click(reg, 240, 266);
        type("ivanov@example.ru");
        click(reg, 240, 352);
        type("Москва, ул. Ленина, 1");
        click(reg, 240, 439);
        type("secret1");
        click(reg, 240, 506);
        type("secret1");
        click(reg, 32, 548);
        click(reg, 240, 630);
        const QString welcome = window("Регистрация завершена");
        QVERIFY2(!welcome.isEmpty(), qPrintable(report("registration")));
        focus(welcome);
        key("Return");

        QStringList clients = QDir(lab->state() + "/clients").entryList({"*.json"});
        QCOMPARE(clients.size(), 1);
        const Json client = *lab->json("clients/" + clients.first());
        QCOMPARE(client["fio"], "Иванов Иван Иванович");
        QCOMPARE(client["hwids"].size(), size_t(1));
        const QString client_id = core::jstr(client["client_id"]);

        // The main window, at its photobook tab: the pages, already named, go straight to the
        // prepared view.
        const QString main = window("Vellumo — v2.0.0");
        QVERIFY2(!main.isEmpty(), qPrintable(report("main window")));
        QTest::qWait(700);
        click(main, 699, 533);
        const QString files = window("Выберите файлы для работы");
        QVERIFY2(!files.isEmpty(), qPrintable(report("file dialog")));
        focus(files);
        type(book);
        key("Return");
        QTest::qWait(500);
        type("\"001-00.jpg\" \"001-01.jpg\" \"001-02.jpg\"");
        key("Return");
        QTest::qWait(1500);

        // Send: the cost dialog, then the send dialog with an order name.
        click(main, 886, 575);
        const QString calc = window("Расчёт стоимости заказа");
        QVERIFY2(!calc.isEmpty(), qPrintable(report("cost dialog")));
        const QSize calc_size = size_of(calc);
        click(calc, calc_size.width() - 120, calc_size.height() - 42);
        const QString send = window("Отправка заказа");
        QVERIFY2(!send.isEmpty(), qPrintable(report("send dialog")));
        click(send, size_of(send).width() / 2, 112);
        type("Выпуск 2026");
        key("Return");
        const QString sent = window("Отправлено", 60000);
        QVERIFY2(!sent.isEmpty(), qPrintable(report("upload")));
        focus(sent);
        key("Return");

        // The lab holds the order: the archive of the order folder and the finish items.
        const auto order = lab->json("orders/1001/order.json");
        QVERIFY2(order, qPrintable(report("order on the service")));
        QCOMPARE((*order)["client_id"], client_id.toStdString());
        QCOMPARE((*order)["finish"]["order_name"], "Выпуск 2026");
        const QString archive = lab->state() + "/orders/1001/" + core::jstr((*order)["archive"]);
        QVERIFY2(archive.endsWith(".zip") && QFileInfo(archive).size() > 0, qPrintable(archive));
        const QStringList entries = zip_entries(archive);
        QCOMPARE(entries.size(), 3);
        QVERIFY2(entries.filter(QRegularExpression("^book1/")).size() == 3, qPrintable(entries.join(", ")));
        const auto manifest = lab->json("orders/1001/manifest.json");
        QVERIFY(manifest);
        QCOMPARE((*manifest)["items"].size(), size_t(1));
        QCOMPARE((*manifest)["items"][0]["type"], "book");
        QCOMPARE((*manifest)["items"][0]["books_count"], 1);
        QCOMPARE((*manifest)["items"][0]["spreads_count"], 2);
        QCOMPARE((*manifest)["price_total"], (*manifest)["items"][0]["total_price"]);
        QVERIFY(!QFileInfo::exists(home + "/Library/Application Support/Vellumo/orders/order_001"));

        // The my-orders tab asks the lab for the history and keeps the order in its cache.
        click(main, 286, 49);
        const QString cache = home + "/Library/Application Support/Vellumo/galleries/" + client_id + "/orders_history.json";
        QTRY_VERIFY2_WITH_TIMEOUT(core::read_json_file(cache) && (*core::read_json_file(cache))["orders"].size() == 1,
                                  qPrintable(report("orders tab")), WAIT_MS);
        QCOMPARE((*core::read_json_file(cache))["orders"][0]["order_id"], 1001);
        QCOMPARE((*core::read_json_file(cache))["orders"][0]["order_name"], "Выпуск 2026");
        shot("orders_tab");

        // A bulk order of an establishment, sent from its own tab, reaches the lab the same way.
        const QString school = work.filePath("school");
        QVERIFY(testsupport::make_jpeg(school + "/1А/Анна/10x15/1.jpg"));
        QVERIFY(testsupport::make_jpeg(school + "/1А/Анна/10x15/2.jpg"));
        QVERIFY(testsupport::make_jpeg(school + "/1А/Борис/15х20/1.jpg"));
        click(main, 863, 49);
        QTest::qWait(500);
        click(main, 700, 557);
        const QString folder = window("Выберите корневую папку заведения");
        QVERIFY2(!folder.isEmpty(), qPrintable(report("bulk folder dialog")));
        focus(folder);
        type(school);
        key("Return");
        const QString copied = window("Готово");
        QVERIFY2(!copied.isEmpty(), qPrintable(report("bulk intake")));
        focus(copied);
        key("Return");
        QTest::qWait(700);
        shot("bulk_view");
        click(main, 614, 575);
        const QString calc2 = window("Расчёт стоимости заказа");
        QVERIFY2(!calc2.isEmpty(), qPrintable(report("bulk cost dialog")));
        const QSize calc2_size = size_of(calc2);
        click(calc2, calc2_size.width() - 120, calc2_size.height() - 42);
        const QString send2 = window("Отправка заказа");
        QVERIFY2(!send2.isEmpty(), qPrintable(report("bulk send dialog")));
        focus(send2);
        key("Return");
        const QString sent2 = window("Отправлено", 60000);
        QVERIFY2(!sent2.isEmpty(), qPrintable(report("bulk upload")));
        focus(sent2);
        key("Return");

        const auto bulk = lab->json("orders/1002/order.json");
        QVERIFY2(bulk, qPrintable(report("bulk order on the service")));
        QCOMPARE(zip_entries(lab->state() + "/orders/1002/" + core::jstr((*bulk)["archive"])),
                 (QStringList{"big_order1/10x15/1.1_1.jpg", "big_order1/10x15/1.1_2.jpg", "big_order1/15x20/1.2_1.jpg"}));
        const Json items = (*lab->json("orders/1002/manifest.json"))["items"];
        QCOMPARE(items.size(), size_t(2));
        QCOMPARE(items[0]["package_index"], "1.1");
        QCOMPARE(items[0]["quantity"], 2);
        QCOMPARE(items[1]["package_name"], "Борис");
        QCOMPARE(items[1]["format"], "15x20");
        QCOMPARE((*lab->json("orders/1002/manifest.json"))["price_total"], 2 * 20 + 35);
    }
};

QTEST_GUILESS_MAIN(TestEndToEnd)
#include "test_end_to_end.moc"
