// The main window over a temporary HOME and the fake service: its title, tabs, menus, the
// clean-ups at construction and close, the balance corner, the theme switch, the tab switch, the
// send flow and the log-out swap.
#include <QTabBar>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMenuBar>
#include <QSignalSpy>
#include <QSplitter>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTimer>
#include <QProgressDialog>
#include <QSemaphore>
#include <QThread>
#include <QToolButton>
#include <QtTest>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "core/client_config.h"
#include "core/log.h"
#include "core/settings.h"
#include "fake_service.h"
#include "service_test.h"
#include "fixtures.h"
#include "pixels.h"
#include "message_boxes.h"
#include "ui/app_gate.h"
#include "ui/balance_dialog.h"
#include "ui/big_order_tab.h"
#include "ui/canvas_tab.h"
#include "ui/gallery_tab.h"
#include "ui/main_window.h"
#include "ui/message.h"
#include "ui/order_calc_dialog.h"
#include "ui/orders_tab.h"
#include "ui/photo_tab.h"
#include "ui/register_dialog.h"
#include "ui/rename_tab.h"
#include "ui/style.h"

using namespace ui;
using testsupport::Boxes;
using testsupport::FakeService;
using testsupport::RecordedRequest;
using testsupport::Reply;
using Json = core::Json;
namespace ui {

// Reaches the internals of MainWindow that only its tests read.
class MainWindowTestAccess {
public:
    // Each accessor returns a reference to the member itself, so a test reads the window's present
    // pointer at the time of the call and no copy is made.
    static auto &balance_widget(MainWindow &o) { return o.balance_widget; }
    static auto &label_fio(MainWindow &o) { return o.label_fio; }
    static auto &label_balance(MainWindow &o) { return o.label_balance; }
    static auto &btn_wallet(MainWindow &o) { return o.btn_wallet; }
    static auto &btn_logout(MainWindow &o) { return o.btn_logout; }
    static auto &action_theme_dark(MainWindow &o) { return o.action_theme_dark; }
    static auto &action_theme_light(MainWindow &o) { return o.action_theme_light; }
    static auto &action_check_updates(MainWindow &o) { return o.action_check_updates; }
    static auto &action_about(MainWindow &o) { return o.action_about; }
    static auto &_balance_timer(MainWindow &o) { return o._balance_timer; }
    // Read on the old window after a log-out to find the one that took its place; the tests put it
    // into a QPointer at once, since the old window is soon destroyed.
    static auto &_new_window(MainWindow &o) { return o._new_window; }
};

} // namespace ui
using MW = ui::MainWindowTestAccess;

namespace {

// The account that init() saves before each test, so a MainWindow built in a test starts logged in
// as this client. NEXT_CLIENT below is the one who logs in after a log-out.
const std::string CLIENT = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string NEXT_CLIENT = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// Built from CLIENT during static initialisation, which runs in order of definition within a
// source file, so it has to stay below CLIENT.
const QByteArray BALANCE_PATH = QByteArray("/api/client/") + QByteArray::fromStdString(CLIENT);

// The home folder is looked up on each call, so the path follows the HOME in force at that moment.
// Callers pass paths relative to the application's data folder.
QString data(const QString &rel) { return QDir::homePath() + QStringLiteral("/Library/Application Support/Vellumo/") + rel; }

// Leftovers of an earlier run: an unsent order, both drafts, a rename session and staged files.
void leave_unsent_work()
{
    // The manifest, the marker naming the current order, a staged photo and three JSON files stand
    // for separate kinds of leftovers, so a clean-up step that is skipped leaves at least one of
    // them behind.
    testsupport::write_file(data("orders/order_001/manifest.json"), R"({"items": [{"type": "photo"}], "price_total": 10})");
    testsupport::write_file(data("orders/current.txt"), "order_001");
    testsupport::write_file(data("_work/books/001-00.jpg"), "x");
    testsupport::write_file(data("session.json"), "{}");
    testsupport::write_file(data("photo_order.json"), "{}");
    testsupport::write_file(data("canvas_order.json"), "{}");
}

// False as soon as one leftover still exists. The orders folder itself and foreign files in it are
// not looked at, so tests that care about those check them separately.
bool unsent_work_gone()
{
    for (const char *rel :
         {"orders/order_001", "orders/current.txt", "_work", "session.json", "photo_order.json", "canvas_order.json"})
        if (QFileInfo::exists(data(QString::fromLatin1(rel))))
            return false;
    return true;
}

// Unsent work of some size: photos staged in two tabs and an order handed over.
void leave_many_files(int each)
{
    // Each index adds three files to the basic leftovers: 20 makes 60 more. That gives the removal
    // enough steps to be stopped part of the way through.
    leave_unsent_work();
    for (int i = 0; i < each; ++i) {
        // The number is padded with zeros to four digits, so index 7 gives IMG_0007.jpg.
        const QString n = QStringLiteral("IMG_%1.jpg").arg(i, 4, 10, QLatin1Char('0'));
        testsupport::write_file(data("_work/photo/10x15/") + n, "x");
        testsupport::write_file(data("_work/canvas/A4/") + n, "x");
        testsupport::write_file(data("orders/order_001/photo_001/10x15 Без рамки/") + n, "x");
    }
}

// The window's own lines, and whether each came from the GUI thread.
struct Lines {
    // The observer runs on whichever thread writes the line, so appending to the two lists is
    // guarded. They grow together: entry i of in_gui_thread belongs to line i.
    std::mutex lock;
    QStringList lines;
    QList<bool> in_gui_thread;
    // The observer captures nothing and finds its recorder through this pointer, so only one Lines
    // may live at a time; a second would take over the lines and clear the pointer when it goes.
    static Lines *current;

    Lines()
    {
        current = this;
        core::_log_observer = [](const QString &line) {
            // Lines with other tags are dropped, so a test can compare the whole list exactly
            // without being upset by unrelated logging.
            if (!line.startsWith(QLatin1String("[closeEvent]")) && !line.startsWith(QLatin1String("[MainWindow]")))
                return;
            const std::lock_guard<std::mutex> held(current->lock);
            current->lines << line;
            current->in_gui_thread << (QThread::currentThread() == QCoreApplication::instance()->thread());
        };
    }
    ~Lines()
    {
        // The observer is removed before the pointer is cleared; the other way round, a line
        // logged in between would go through a null pointer.
        core::_log_observer = nullptr;
        current = nullptr;
    }
};
Lines *Lines::current = nullptr;

// The real clean-ups, each failing once it has done its work, so that every one writes its line.
QList<core::CleanupStep> failing_cleanups()
{
    QList<core::CleanupStep> steps = core::unsent_work_cleanups();
    // Each step's original function is copied into the capture before step.run is replaced.
    // Reaching it through step instead would make the wrapper call itself and would outlive the
    // loop.
    for (core::CleanupStep &step : steps)
        step.run = [run = step.run](const core::FileProgress &p) {
            // The real removal comes first and the throw after it, so the files do go and the
            // error line is written as well. It also shows that one failing step does not stop the
            // next.
            run(p);
            throw std::runtime_error("нет доступа");
        };
    return steps;
}

// The expected log lines in the order the steps run, for example "[closeEvent] clear_work_folder
// error: нет доступа". Reordering or renaming the clean-up steps means changing this list.
QStringList error_lines(const QString &tag)
{
    QStringList out;
    for (const char *name : {"clear_work_folder", "clear_session", "clear_photo_order", "clear_canvas_order", "clear_all_orders"})
        out << QStringLiteral("[%1] %2 error: нет доступа").arg(tag, QLatin1String(name));
    return out;
}

// Makes order_007 the current order. An empty manifest leaves the order folder without a
// manifest.json, which is how the "no manifest" case is made.
void make_order(const QByteArray &manifest)
{
    testsupport::write_file(data("orders/current.txt"), "order_007");
    QDir().mkpath(data("orders/order_007"));
    if (!manifest.isEmpty())
        testsupport::write_file(data("orders/order_007/manifest.json"), manifest);
}

} // namespace

// Each test builds its own MainWindow against the fake service. Dialogs, message boxes, the exit
// and file-job steps are reached through process-wide hooks, which cleanup() resets so that no
// test sees another's.
class TestMainWindow : public testsupport::ServiceTest {
    Q_OBJECT
    QList<int> exits;

private Q_SLOTS:
    void initTestCase()
    {
        ServiceTest::initTestCase();
        // Exit codes are collected in a list, so a test can check both that the application would
        // end and with which code.
        set_exit_hook([this](int code) { exits.append(code); });
    }
    void init()
    {
        // The base class goes first, then the account and its balance reply are put in place,
        // because constructing a MainWindow already loads the name and balance.
        ServiceTest::init();
        core::save_client_data({{"client_id", CLIENT}, {"fio", "Иванова Анна Петровна"}});
        service().set_json("GET", BALANCE_PATH, {{"balance", 1500}, {"status", "vip"}, {"fio", "Иванова Анна Петровна"}});
        exits.clear();
    }
    void cleanup()
    {
        // Many hooks capture a test's local variables by reference, so they must not outlive it.
        // Qt Test calls cleanup() after a failed check too, which a reset at the end of the test
        // body would miss.
        set_dialog_hook({});
        set_message_hook({});
        set_job_step_hook({});
        // Unless a test installs its own, the send dialog reports that nothing was sent.
        MainWindow::send_dialog = [](QWidget *, const QString &) { return false; };
        MainWindow::cleanup_steps = [] { return core::unsent_work_cleanups(); };
        ServiceTest::cleanup();
    }

    void window_layout()
    {
        MainWindow w;
        QCOMPARE(w.windowTitle(), QStringLiteral("Vellumo — v2.0.0"));
        QVERIFY(w.isMaximized());
        // Labels and pages are parallel lists, and their order fixes the tab indexes that the
        // other tests use as bare numbers: 0 photobooks, 1 orders, 2 photo, 3 canvas, 4 bulk
        // order, 5 galleries.
        const QStringList labels{"📚 Фотокниги", "📊 Мои заказы",       "📷 Фотопечать",
                                 "🎨 Холсты",    "🏫 Большая загрузка", "🖼️ Галереи"};
        const QList<QWidget *> pages{w.rename_tab, w.orders_tab, w.photo_tab, w.canvas_tab, w.big_order_tab, w.gallery_tab};
        QCOMPARE(w.tabs->count(), labels.size());
        for (int i = 0; i < labels.size(); ++i) {
            QCOMPARE(w.tabs->tabText(i), labels.at(i));
            QCOMPARE(w.tabs->widget(i), pages.at(i));
        }
        QCOMPARE(w.tabs->currentIndex(), 0);
        QCOMPARE(w.menuBar()->cornerWidget(Qt::TopRightCorner), MW::balance_widget(w));
        // A native menu bar on macOS is drawn by the system outside the window and would leave no
        // place for the balance corner.
        QVERIFY(!w.menuBar()->isNativeMenuBar());

        QStringList menus;
        for (QAction *a : w.menuBar()->actions())
            menus << a->text();
        QCOMPARE(menus, (QStringList{"Вид", "Справка"}));
        QCOMPARE(MW::action_check_updates(w)->text(), QStringLiteral("Проверить обновления…"));
        QCOMPARE(MW::action_about(w)->text(), QStringLiteral("О программе (v2.0.0)"));
        QCOMPARE(MW::btn_wallet(w)->toolTip(), QStringLiteral("Пополнить"));
        QCOMPARE(MW::btn_logout(w)->toolTip(), QStringLiteral("Выйти из аккаунта"));
        QCOMPARE(MW::_balance_timer(w)->interval(), 30000);
        QVERIFY(MW::_balance_timer(w)->isActive());

        // The service offers the same version as the one running, so the check has to end in the
        // "no updates" box.
        service().set_json("GET", "/api/check-update", {{"version", "2.0.0"}});
        Boxes boxes;
        MW::action_about(w)->trigger();
        MW::action_check_updates(w)->trigger();
        // Nothing waits between the triggers and this check, so the update reply must have been
        // handled by the time trigger() returns.
        QCOMPARE(boxes.seen.size(), 2);
        QCOMPARE(boxes.seen[0].title, QStringLiteral("О программе"));
        QVERIFY(boxes.seen[0].text.startsWith(QStringLiteral("Vellumo v2.0.0\n\n")));
        // Two of the three line breaks follow the version line, which leaves two lines of text
        // below the gap.
        QCOMPARE(boxes.seen[0].text.count(QLatin1Char('\n')), 3);
        QCOMPARE(boxes.seen[1].title, QStringLiteral("Обновлений нет"));
    }

    void cleanups_at_construction_and_close()
    {
        leave_unsent_work();
        // A file that belongs to no order: the clean-up has to leave it, and with it the orders
        // folder, in place.
        testsupport::write_file(data("orders/notes.txt"), "kept");
        // Kept on the heap so that it can be examined after close() and deleted before the next
        // window is built.
        auto *w = new MainWindow;
        QVERIFY(unsent_work_gone());
        QVERIFY(QFileInfo::exists(data("orders/notes.txt")));
        // Construction has already removed the first set, so a second one is needed to show that
        // closing cleans up by itself.
        leave_unsent_work();
        w->close();
        QVERIFY(unsent_work_gone());
        // Closing only hides the window here; the object lives on, so a timer left running would
        // go on asking for the balance.
        QVERIFY(!MW::_balance_timer(*w)->isActive());
        delete w;

        // Nothing else left in orders/: the folder itself goes.
        QFile::remove(data("orders/notes.txt"));
        leave_unsent_work();
        MainWindow again;
        QVERIFY(!QFileInfo::exists(data("orders")));
    }

    void cleanups_run_off_the_window_thread_data()
    {
        QTest::addColumn<QString>("when");
        QTest::newRow("close") << "close";
        QTest::newRow("log-out") << "log-out";
        QTest::newRow("start over a crashed run's leftovers") << "start";
    }
    // One body covers the three occasions on which the clean-ups run. The worker is stopped in the
    // middle of a removal, and a GUI timer watches the progress box meanwhile; afterwards the
    // files, the log lines and their threads, and the state of the window are compared.
    void cleanups_run_off_the_window_thread()
    {
        QFETCH(QString, when);
        const bool at_start = when == QLatin1String("start");
        const QByteArray next_balance = QByteArray("/api/client/") + QByteArray::fromStdString(NEXT_CLIENT);
        service().set_json("GET", next_balance, {{"balance", 42}, {"fio", "Петров Пётр"}});
        std::unique_ptr<MainWindow> w;
        // For close and log-out the window is built before the leftovers and the failing steps
        // exist, so its own start-up run adds nothing to the log. In the start case the
        // construction itself is under test and comes later.
        if (!at_start)
            w = std::make_unique<MainWindow>();
        leave_many_files(20);
        MainWindow::cleanup_steps = failing_cleanups;
        Boxes boxes;
        // Agrees to the log-out question; the dialog hook below then stands in for a successful
        // login by saving the next client's data.
        boxes.answer = QMessageBox::Yes;
        set_dialog_hook([](QDialog &) {
            core::save_client_data({{"client_id", NEXT_CLIENT}, {"fio", "Петров Пётр"}});
            return int(QDialog::Accepted);
        });
        Lines lines;

        // The worker is held after a few removals while the GUI thread's timer goes on ticking.
        QSemaphore held;
        // Starts as true so that the test fails if the step hook is never called.
        std::atomic<bool> in_gui_thread{true};
        // The semaphore starts empty, so the third removal blocks until the timer below releases
        // it. Were the work done on the GUI thread, the timer could not tick and the test would
        // hang here.
        set_job_step_hook([&](qint64 done, qint64) {
            in_gui_thread = QThread::currentThread() == QCoreApplication::instance()->thread();
            if (done == 3)
                held.acquire();
        });
        int ticks_held = 0;
        bool box_up = true, left_while_held = true, window_built_under_box = false;
        QTimer timer;
        timer.setInterval(10);
        connect(&timer, &QTimer::timeout, this, [&] {
            // Ticks that find no modal box, or a box with another text, are ignored and not
            // counted, so the log-out question cannot use up the five ticks.
            auto *box = qobject_cast<QProgressDialog *>(QApplication::activeModalWidget());
            if (!box || !box->labelText().startsWith(QStringLiteral("Удаление неотправленных заказов и рабочих файлов")))
                return;
            box_up = box_up && box->isVisible() && box->windowTitle() == QStringLiteral("Очистка");
            // Ticks 1 to 5 see the counter at 0 to 4, all before the release, so the order folder
            // must still be there with only three removals reported.
            if (ticks_held < 5) // once let go, the box may stay up for a tick while the rest goes
                left_while_held = left_while_held && QFileInfo::exists(data("orders/order_001"));
            // At start the box may have the half-built window as its parent. Tabs already made, or
            // a window already visible, would mean that the user could see it before the leftovers
            // were gone.
            if (auto *owner = qobject_cast<MainWindow *>(box->parentWidget()); owner && at_start)
                window_built_under_box = window_built_under_box || owner->tabs || owner->isVisible();
            // The comparison with exactly 5 gives one release in all. A second run that reached
            // three removals would block for good, so the new window after a log-out must find
            // nothing to remove.
            if (++ticks_held == 5)
                held.release();
        });
        // The timer has to be running before the window is built, closed or logged out, since each
        // of those calls returns only when its clean-up is over.
        timer.start();
        if (at_start)
            w = std::make_unique<MainWindow>();
        else if (when == QLatin1String("close"))
            w->close();
        else
            MW::btn_logout(*w)->click();
        timer.stop();
        // The hook refers to the local semaphore, so it is dropped before later checks can start
        // another job.
        set_job_step_hook({});

        QVERIFY(!in_gui_thread);
        QVERIFY2(ticks_held >= 5, qPrintable(QString::number(ticks_held)));
        QVERIFY(box_up);
        QVERIFY(left_while_held);
        QVERIFY(!window_built_under_box); // at start the box comes before the tabs and the window
        QVERIFY(!QApplication::activeModalWidget());
        QVERIFY(unsent_work_gone());
        // Nothing foreign was put into the orders folder in this test, so the folder itself must
        // go too.
        QVERIFY(!QFileInfo::exists(data("orders")));

        // The tag tells which run wrote the lines: construction logs as MainWindow, closing as
        // closeEvent. A log-out closes the old window and then builds a new one, hence both sets
        // in that order.
        QStringList expected = error_lines(at_start ? QStringLiteral("MainWindow") : QStringLiteral("closeEvent"));
        if (when == QLatin1String("log-out")) // the new window's own run finds nothing left to remove
            expected += error_lines(QStringLiteral("MainWindow"));
        QCOMPARE(lines.lines, expected);
        // The first five lines belong to the run that was held up above; each must have been
        // logged from the worker, not the GUI thread.
        for (int i = 0; i < 5; ++i)
            QVERIFY(!lines.in_gui_thread.at(i));

        if (at_start) {
            QVERIFY(w->isVisible());
            QVERIFY(w->isMaximized());
            QCOMPARE(w->tabs->count(), 6);
            QCOMPARE(MW::label_fio(*w)->text(), QStringLiteral("Анна"));
        } else if (when == QLatin1String("close")) {
            QVERIFY(!w->isVisible());
            QVERIFY(!MW::_balance_timer(*w)->isActive());
        } else {
            // Both windows exist at this point: the old one is still held by w, and the new one is
            // reached through it.
            QPointer<MainWindow> next = MW::_new_window(*w);
            QVERIFY(next);
            QVERIFY(next->isVisible());
            QCOMPARE(MW::label_fio(*next)->text(), QStringLiteral("Пётр"));
            // Nothing in the test owns the new window, so it is deleted by hand; the old one goes
            // with w.
            delete next.data();
        }
    }

    void close_from_code_waits_for_a_running_job()
    {
        MainWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        leave_unsent_work();
        QSemaphore held;
        // The worker blocks at its first progress report, which keeps the job running until the
        // timer below has tried to close the window.
        set_job_step_hook([&](qint64, qint64) { held.acquire(); });
        // Both start at the value that fails the checks, so a timer that never fired cannot pass
        // unnoticed.
        bool closed = true, shown = false;
        // Fires inside the event loop that runs while the job is going, the only time a close can
        // meet a running job. The results are stored before the release, while the job is certain
        // to be still held.
        QTimer::singleShot(30, this, [&] {
            closed = w.close(); // a tab's copy still writes into the work folder
            shown = w.isVisible();
            held.release();
        });
        run_file_job(&w, QStringLiteral("Загрузка"), QStringLiteral("Копирование фото..."),
                     [](const core::FileProgress &progress) { progress(1, 1); });
        // Without this the clean-up started by the second close() would block on the same
        // semaphore with nobody left to release it.
        set_job_step_hook({});
        QVERIFY(!closed);
        QVERIFY(shown);
        // A refused close must not have begun its clean-up: the staged photo is still there and
        // the balance timer still runs.
        QVERIFY(QFileInfo::exists(data("_work/books/001-00.jpg")));
        QVERIFY(MW::_balance_timer(w)->isActive());
        QVERIFY(w.close()); // once the job is done the window closes as always
        QVERIFY(unsent_work_gone());
    }

    void balance_corner_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("balance");
        // Of a name in several words the second is shown, so "Иванова Анна Петровна" gives "Анна".
        // A single word is trimmed and shown as it is, and a blank name becomes a dash.
        QTest::newRow("three words") << QByteArray(R"({"balance": 12345, "fio": "Иванова Анна Петровна"})") << 200 << "Анна"
                                     << "Ваш баланс: 12345 ₽";
        QTest::newRow("one word, debt") << QByteArray(R"({"balance": -350, "fio": "  Анна "})") << 200 << "Анна"
                                        << "Ваш баланс: -350 ₽";
        QTest::newRow("blank name") << QByteArray(R"({"balance": 0, "fio": "   "})") << 200 << "—"
                                    << "Ваш баланс: 0 ₽";
        // A good reply without the key counts as 0, while a failed request shows a dash, so an
        // unknown balance is not taken for an empty one.
        QTest::newRow("no balance key") << QByteArray(R"({"fio": "Пётр"})") << 200 << "Пётр"
                                        << "Ваш баланс: 0 ₽";
        QTest::newRow("server error") << QByteArray(R"({"detail": "x"})") << 500 << "—"
                                      << "Ваш баланс: —";
    }
    void balance_corner()
    {
        QFETCH(QByteArray, reply);
        QFETCH(int, status);
        QFETCH(QString, name);
        QFETCH(QString, balance);
        MainWindow w;
        // Proves that the corner held a real name beforehand, so the dashes in the error row come
        // from the failed refresh and not from labels that were never filled.
        QCOMPARE(MW::label_fio(w)->text(), QStringLiteral("Анна")); // the first load at construction
        service().set_reply("GET", BALANCE_PATH, Reply::text(reply, status, "application/json"));
        // QTimer::timeout is a private signal that outside code cannot emit, so it is invoked by
        // name. The labels are compared straight after, so the refresh has to finish within this
        // call.
        QVERIFY(QMetaObject::invokeMethod(MW::_balance_timer(w), "timeout")); // a tick of the 30 s timer
        QCOMPARE(MW::label_fio(w)->text(), name);
        QCOMPARE(MW::label_balance(w)->text(), balance);
    }

    void theme_switch()
    {
        // The theme belongs to the whole application, so it is set before the window is built;
        // which menu entry starts out checked must not depend on an earlier test.
        apply_theme(qApp, QStringLiteral("dark"));
        MainWindow w;
        QVERIFY(MW::action_theme_dark(w)->isChecked());
        QVERIFY(!MW::action_theme_light(w)->isChecked());
        // The second round triggers an entry that is already checked. It must stay checked and not
        // toggle off, and the styles must still match.
        for (int round = 0; round < 2; ++round) { // choosing the checked entry applies it again
            MW::action_theme_light(w)->trigger();
            // The theme in use and the one kept in the settings are separate values, and the
            // switch has to change both.
            QCOMPARE(get_current_theme(), QStringLiteral("light"));
            QCOMPARE(core::get_theme(), QStringLiteral("light"));
            QVERIFY(MW::action_theme_light(w)->isChecked());
            QVERIFY(!MW::action_theme_dark(w)->isChecked());
            QVERIFY(qApp->styleSheet().startsWith(get_stylesheet_light()));
            QVERIFY(MW::balance_widget(w)->styleSheet().startsWith(
                QStringLiteral("QWidget { background-color: #f0f0f0; }QLabel { color: #1c1c1c;")));
            // The corner icons are drawn in the corner's text colour, dark on the light corner.
            for (QToolButton *b : {MW::btn_wallet(w), MW::btn_logout(w)})
                QVERIFY(testsupport::has_colour(b->icon().pixmap(20, 20).toImage(), QRect(0, 0, 20, 20), QColor("#1c1c1c")));
        }
        MW::action_theme_dark(w)->trigger();
        QCOMPARE(core::get_theme(), QStringLiteral("dark"));
        QVERIFY(MW::balance_widget(w)->styleSheet().startsWith(
            QStringLiteral("QWidget { background-color: #2b2b2b; }QLabel { color: #e0e0e0;")));
        for (QToolButton *b : {MW::btn_wallet(w), MW::btn_logout(w)})
            QVERIFY(testsupport::has_colour(b->icon().pixmap(20, 20).toImage(), QRect(0, 0, 20, 20), QColor("#e0e0e0")));
        QVERIFY(MW::action_theme_dark(w)->isChecked() && !MW::action_theme_light(w)->isChecked());
    }

    void tab_strip_is_painted_to_the_right_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::newRow("dark") << "dark";
        QTest::newRow("light") << "light";
    }
    void tab_strip_is_painted_to_the_right()
    {
        QFETCH(QString, theme);
        // Starts from the opposite theme so that the menu action makes a real change and the strip
        // is repainted, not merely left over from construction.
        apply_theme(qApp, theme == QLatin1String("light") ? QStringLiteral("dark") : QStringLiteral("light"));
        MainWindow w;
        (theme == QLatin1String("light") ? MW::action_theme_light(w) : MW::action_theme_dark(w))->trigger();
        // Two tabs leave room to their right even on a small screen.
        for (int i = 2; i < w.tabs->count(); ++i)
            w.tabs->setTabVisible(i, false);
        w.resize(1200, 800);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        const QImage img = w.grab().toImage();
        // The bar's rectangle is moved into window coordinates, since the image is taken of the
        // whole window.
        const QRect bar(w.tabs->tabBar()->mapTo(&w, QPoint(0, 0)), w.tabs->tabBar()->size());
        // A patch 40 px wide, 8 px past the last tab and 2 px in from top and bottom to keep clear
        // of borders. For a bar covering x 0 to 299 it runs from 307 to 346.
        const QRect strip(bar.right() + 8, bar.top() + 2, 40, bar.height() - 4);
        // Makes sure that the patch lies inside the window before its pixels are read.
        QVERIFY(strip.right() < w.width());
        const QColor panel(theme == QLatin1String("light") ? LIGHT_PALETTE.panel : DARK_PALETTE.panel);
        for (const QPoint &p : {strip.topLeft(), strip.center(), strip.bottomRight()})
            QCOMPARE(img.pixelColor(p), panel);
        // Puts the application back to dark, as the theme would otherwise carry over into the
        // tests that follow.
        apply_theme(qApp, QStringLiteral("dark"));
    }

    // An index of 5 means that the name was not accepted, because the test starts from that tab
    // and no name leads to it.
    void switch_to_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("index");
        QTest::newRow("books") << "books" << 0;
        QTest::newRow("photo") << "photo" << 2;
        QTest::newRow("canvas") << "canvas" << 3;
        QTest::newRow("big_order") << "big_order" << 4;
        QTest::newRow("letter case counts") << "Photo" << 5;
        QTest::newRow("empty") << "" << 5;
        QTest::newRow("orders is not offered") << "orders" << 5;
    }
    void switch_to()
    {
        QFETCH(QString, name);
        QFETCH(int, index);
        MainWindow w;
        // Starting from the last tab makes "books" a real move to 0; from the default tab it would
        // look the same as doing nothing.
        w.tabs->setCurrentIndex(5);
        w.switch_to(name, true);
        QCOMPARE(w.tabs->currentIndex(), index);
    }

    void orders_tab_refreshes_when_selected()
    {
        MainWindow w;
        // Building the window must not ask for the orders; the request waits until the tab is
        // chosen.
        QVERIFY(service().requests_to("/api/my-orders").isEmpty());
        w.tabs->setCurrentIndex(1);
        // Leaves the orders tab and returns, because selecting the current index again sends no
        // change signal and so would start no refresh.
        w.tabs->setCurrentIndex(2);
        w.tabs->setCurrentIndex(1);
        // The second sync is sent once the first has its answer.
        QTRY_COMPARE(service().requests_to("/api/my-orders").size(), 2);
        const auto asked = service().requests_to("/api/my-orders");
        QCOMPARE(asked[0].query_value("client_id"), QByteArray::fromStdString(CLIENT));
    }

    void send_flow_refusals_data()
    {
        QTest::addColumn<QByteArray>("manifest"); // "-" for no order at all
        QTest::addColumn<int>("balance");
        QTest::addColumn<int>("balance_status");
        QTest::addColumn<bool>("go_on"); // answer to the debt question
        QTest::addColumn<bool>("calc_accepts");
        QTest::addColumn<QStringList>("boxes");
        QTest::addColumn<bool>("calc_shown");
        // An order that can be sent, used by the rows where the balance, not the manifest, decides
        // the outcome.
        const QByteArray items = R"({"items": [{"type": "photo", "quantity": 2}], "price_total": 40})";
        QTest::newRow("no order") << QByteArray("-") << 0 << 200 << true << true << QStringList{"Нет заказа"} << false;
        QTest::newRow("no manifest") << QByteArray() << 0 << 200 << true << true << QStringList{"Пустой заказ"} << false;
        QTest::newRow("no items") << QByteArray(R"({"items": [], "price_total": 0})") << 0 << 200 << true << true
                                  << QStringList{"Пустой заказ"} << false;
        // A debt brings up a question first: No ends the flow there, and Yes goes on to the cost
        // dialog.
        QTest::newRow("debt, No") << items << -350 << 200 << false << true << QStringList{"Задолженность"} << false;
        QTest::newRow("debt, Yes, cost dialog cancelled")
            << items << -350 << 200 << true << false << QStringList{"Задолженность"} << true;
        QTest::newRow("zero balance, no question") << items << 0 << 200 << true << false << QStringList{} << true;
        // The body still says -350, but the status is 503, so the figure must not be used: no debt
        // question appears and the cost dialog opens at once.
        QTest::newRow("balance unavailable, no question") << items << -350 << 503 << true << false << QStringList{} << true;
    }
    // Whatever stops the flow, it must return false and never reach the send dialog. The rows
    // differ in which boxes appear and whether the cost dialog is shown.
    void send_flow_refusals()
    {
        QFETCH(QByteArray, manifest);
        QFETCH(int, balance);
        QFETCH(int, balance_status);
        QFETCH(bool, go_on);
        QFETCH(bool, calc_accepts);
        QFETCH(QStringList, boxes);
        QFETCH(bool, calc_shown);
        MainWindow w;
        if (manifest != "-")
            make_order(manifest);
        // Set after construction, which has already loaded 1500, so the flow sees a debt only if
        // it asks for the balance again.
        service().set_json("GET", BALANCE_PATH, {{"balance", balance}}, balance_status);
        // Forgets the requests made by the constructor, so the "no order" row can check that the
        // flow itself asks the service for nothing.
        service().clear_requests();
        bool calc = false, sent = false;
        set_dialog_hook([&](QDialog &d) {
            // Stays true once the cost dialog has been seen, whatever dialogs come after it.
            calc = calc || qobject_cast<OrderCalcDialog *>(&d);
            return int(calc_accepts ? QDialog::Accepted : QDialog::Rejected);
        });
        // Records the call and reports success, so a flow that wrongly got this far would also
        // return true.
        MainWindow::send_dialog = [&](QWidget *, const QString &) { return sent = true; };
        Boxes b;
        b.answer = go_on ? QMessageBox::Yes : QMessageBox::No;

        QVERIFY(!w._open_order_flow());
        QStringList shown;
        for (const MessageRequest &r : b.seen)
            shown << r.title;
        QCOMPARE(shown, boxes);
        QCOMPARE(calc, calc_shown);
        QVERIFY(!sent);
        // Without an order the flow stops before it even asks for the balance.
        if (manifest == "-")
            QVERIFY(service().requests().isEmpty());
        if (!boxes.isEmpty() && boxes.first() == QLatin1String("Задолженность")) {
            QCOMPARE(
                b.seen[0].text,
                QStringLiteral(
                    "У вас небольшая задолженность: -350 ₽.\nПожалуйста, пополните баланс."
                    "\n\nПродолжить отправку?"));
            QCOMPARE(b.seen[0].buttons, QMessageBox::Yes | QMessageBox::No);
            // No button is preset for the debt question, unlike the log-out question, where No is
            // the default.
            QCOMPARE(b.seen[0].default_button, QMessageBox::NoButton);
        }
    }

    void sent_order_refreshes_balance_then_resets_photobooks()
    {
        MainWindow w;
        make_order(R"({"items": [{"type": "book", "books_count": 1}], "price_total": 900})");
        // Written after the window is built, since its construction would have removed it as a
        // leftover.
        testsupport::write_file(data("session.json"), "{}");
        QList<bool> session_at_balance_call;
        // Notes at each balance request whether the photobook session still exists, which fixes
        // the order of the refresh and the reset.
        service().set_handler("GET", BALANCE_PATH, [&](const RecordedRequest &) {
            session_at_balance_call << QFileInfo::exists(data("session.json"));
            return Reply::json({{"balance", 600}, {"fio", "Анна"}});
        });
        set_dialog_hook([](QDialog &) { return int(QDialog::Accepted); });
        QString sent_folder;
        MainWindow::send_dialog = [&](QWidget *parent, const QString &folder) {
            sent_folder = folder;
            // Succeeds only if the flow passes a parent, so a missing one shows up as a failed
            // send.
            return parent != nullptr;
        };
        Boxes b;
        QVERIFY(w._open_order_flow());
        QVERIFY(b.seen.isEmpty());
        QVERIFY(sent_folder.endsWith(QStringLiteral("orders/order_007")));
        // Two requests, both with the session in place: the reset comes only after the second
        // balance reply. The file being gone below then proves that it did happen.
        QCOMPARE(session_at_balance_call, (QList<bool>{true, true})); // before the question, after the send
        QVERIFY(!QFileInfo::exists(data("session.json")));
        QCOMPARE(MW::label_balance(w)->text(), QStringLiteral("Ваш баланс: 600 ₽"));
    }

    void splitter_saved_at_close_data()
    {
        QTest::addColumn<int>("tab");
        QTest::addColumn<int>("left");
        QTest::addColumn<bool>("saved");
        // The photobook tab's start screen hides its right panel, so its splitter has nothing to save.
        QTest::newRow("photobooks at the start screen") << 0 << 300 << false;
        QTest::newRow("bulk order at its start screen, table hidden") << 4 << 250 << false;
        QTest::newRow("my orders") << 1 << 300 << false;
        QTest::newRow("galleries") << 5 << 300 << false;
        QTest::newRow("one side closed") << 2 << 0 << false;
    }
    void splitter_saved_at_close()
    {
        QFETCH(int, tab);
        QFETCH(int, left);
        QFETCH(bool, saved);
        // Marker sizes that no real layout here would give; if they are still stored at the end,
        // closing saved nothing.
        core::set_splitter_sizes({11, 22});
        MainWindow w;
        w.tabs->setCurrentIndex(tab);
        w.resize(1600, 900);
        w.show(); // only a splitter that has been on screen has sizes of its own
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QList<int> expected{11, 22};
        // The tabs asked for a splitter; all found are set, not just the current one, so sizes
        // taken from a tab in the background would show up as well.
        for (int i : {0, 2, 3, 4})
            if (QSplitter *s = MainWindow::splitter_of(w.tabs->widget(i))) {
                // A left width of 0 is raised to 1 here, and the side is then hidden below; a row
                // with 300 asks for 300 to 700.
                s->setSizes({qMax(left, 1), 700});
                if (left == 0) // the frame never collapses a side; a hidden one reads as 0 px
                    s->widget(0)->hide();
            }
        // Lets the pending layout work finish, so the sizes are settled before the window closes.
        QCoreApplication::processEvents();
        // Tabs without a splitter give null and keep the marker sizes as the expected result, as
        // do the rows marked as not saved.
        if (QSplitter *s = MainWindow::splitter_of(w.tabs->currentWidget()))
            if (saved)
                expected = s->sizes();
        QCOMPARE(MainWindow::splitter_of(w.orders_tab), nullptr);
        w.close();
        QCOMPARE(core::get_splitter_sizes(), expected);
    }

    void topup_opens_the_balance_dialog()
    {
        MainWindow w;
        // Drops the requests from construction, so the last check shows that opening and
        // cancelling the dialog sends nothing.
        service().clear_requests();
        QStringList seen;
        set_dialog_hook([&](QDialog &d) {
            // Only a balance dialog whose parent is this window counts, so a dialog opened without
            // an owner leaves the list empty.
            if (qobject_cast<BalanceDialog *>(&d) && d.parentWidget() == &w)
                seen << d.windowTitle();
            return int(QDialog::Rejected);
        });
        MW::btn_wallet(w)->click();
        QCOMPARE(seen, QStringList{"Пополнение баланса"});
        QVERIFY(service().requests().isEmpty());
    }

    void logout_declined_keeps_everything()
    {
        MainWindow w;
        Boxes b;
        b.answer = QMessageBox::No;
        int dialogs = 0;
        // Counts the dialogs; a declined log-out must stop at the question and never open the
        // login dialog.
        set_dialog_hook([&](QDialog &) { return ++dialogs, int(QDialog::Rejected); });
        MW::btn_logout(w)->click();
        QCOMPARE(b.seen.size(), 1);
        QCOMPARE(b.seen[0].title, QStringLiteral("Выход из аккаунта"));
        QCOMPARE(b.seen[0].default_button, QMessageBox::No);
        QCOMPARE(dialogs, 0);
        QVERIFY(core::load_client_data());
        // The test never calls show(), so this relies on the constructor putting the window on
        // screen.
        QVERIFY(w.isVisible());
        QVERIFY(exits.isEmpty());
    }

    void logout_abandoned_ends_the_application()
    {
        MainWindow w;
        Boxes b;
        b.answer = QMessageBox::Yes;
        // Starts at -1, so the check below also fails if no dialog was opened.
        int login_page = -1;
        set_dialog_hook([&](QDialog &d) {
            // After a log-out the dialog has to open at page 1 of its stack; the page is read
            // while the dialog is being run, as it may be gone afterwards.
            login_page = qobject_cast<RegisterDialog *>(&d)->stack->currentIndex();
            return int(QDialog::Rejected);
        });
        MW::btn_logout(w)->click();
        QCOMPARE(login_page, 1);
        QCOMPARE(b.seen.size(), 2);
        QCOMPARE(b.seen[1].title, QStringLiteral("Выход"));
        QCOMPARE(b.seen[1].text, QStringLiteral("Без входа приложение не может работать.\nПриложение будет закрыто."));
        QCOMPARE(exits, QList<int>{0});
        // The saved account is removed although nobody logged in again, so the next start cannot
        // slip back into the old one.
        QVERIFY(!core::load_client_data());
    }

    void logout_swaps_the_window()
    {
        const QByteArray next_balance = QByteArray("/api/client/") + QByteArray::fromStdString(NEXT_CLIENT);
        service().set_json("GET", next_balance, {{"balance", 42}, {"fio", "Петров Пётр"}});
        // The old window destroys itself after the swap, so it is followed through a QPointer,
        // which turns null, and is not deleted here.
        QPointer<MainWindow> old = new MainWindow;
        QTimer *old_timer = MW::_balance_timer(*old);
        // Shows that the timer is destroyed together with its window and cannot tick for the
        // former client.
        QPointer<QTimer> old_timer_alive = old_timer;
        QList<bool> old_visible_when_new_built;
        Boxes b;
        b.answer = QMessageBox::Yes;
        set_dialog_hook([&](QDialog &) {
            core::save_client_data({{"client_id", NEXT_CLIENT}, {"fio", "Петров Пётр"}});
            // Written during the login, so only a clean-up that runs after the dialog is accepted
            // can remove it.
            leave_unsent_work(); // made while the old window was still open
            return int(QDialog::Accepted);
        });
        // Qt sends this signal when the last visible window closes and by default quits on it.
        // None may come, so the new window has to be up before the old one closes.
        QSignalSpy last_closed(qApp, &QGuiApplication::lastWindowClosed);
        MW::btn_logout(*old)->click();

        // The old window is still alive when click() returns, because the click is handled inside
        // it; its deletion has to be put off.
        QVERIFY(old);
        QPointer<MainWindow> next = MW::_new_window(*old);
        QVERIFY(next);
        QVERIFY(next->isVisible());
        QVERIFY(!old->isVisible());
        QVERIFY(unsent_work_gone());
        QCOMPARE(MW::label_fio(*next)->text(), QStringLiteral("Пётр"));
        QCOMPARE(MW::label_balance(*next)->text(), QStringLiteral("Ваш баланс: 42 ₽"));
        QCOMPARE(last_closed.size(), 0);
        QVERIFY(exits.isEmpty());

        // Delivers the postponed deletions now; they would otherwise wait for an event loop that
        // this test does not return to.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!old); // destroyed once the new window is up
        QVERIFY(!old_timer_alive);
        // The new window must survive the old one, so it cannot be its child.
        QVERIFY(next);
        QVERIFY(MW::_balance_timer(*next)->isActive());
        delete next.data();
    }
};

// Supplies main() with the application object that the widgets need. The generated file is
// included after it because the class with Q_OBJECT is defined in this source file, not in a
// header.
QTEST_MAIN(TestMainWindow)
#include "test_main_window.moc"
