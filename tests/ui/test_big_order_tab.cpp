// The bulk order tab over a generated establishment tree, a temporary HOME and the fake price
// service: its two modes, the intake with its size limit, progress and summary, the preview, the
// content list, the add and send hand-over to the main window, and clearing.
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QProgressDialog>
#include <QProcess>
#include <QPushButton>
#include <QSplitter>
#include <QStackedLayout>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/client_config.h"
#include "core/fs_util.h"
#include "core/order_batch.h"
#include "core/order_folder.h"
#include "core/order_manifest.h"
#include "core/photo_prices.h"
#include "core/settings.h"
#include "core/uploader.h"
#include "base_tab_access.h"
#include "fake_service.h"
#include "service_test.h"
#include "fixtures.h"
#include "held_job.h"
#include "message_boxes.h"
#include "ui/animated_widgets.h"
#include "ui/app_gate.h"
#include "ui/big_order_tab.h"
#include "ui/big_order_tab_ui.h"
#include "ui/file_dialog.h"
#include "ui/floating_bar.h"
#include "ui/main_window.h"
#include "ui/orders_tab.h"
#include "ui/photo_tab.h"

namespace ui {
// Drives the bulk order tab from folder choice to manifest: the tests lay out photo trees on disk,
// call the tab's private slots through this access class, and compare the table, the boxes, the
// manifest and the batch files with what the tree should give. The slots block in dialogs, so the
// answers are set up beforehand: a hook answers file dialogs, timers watch the progress box and
// click the choice box. An intake has to come first, since adding, sending and exporting work on
// the packages it leaves in the tab. Hooks, prices and the client data outlive a single tab, so
// init() and cleanup() set them again around every test.
class BigOrderTabTestAccess {
public:
    // This accessor and the three after it return references, so a test sees the tab's live state
    // after each step.
    static QList<core::PhotoPackage> &packages(BigOrderTab &t) { return t.packages; }
    static std::optional<QString> &root_folder(BigOrderTab &t) { return t.root_folder; }
    static std::optional<QString> &order_folder(BigOrderTab &t) { return t.order_folder; }
    static std::optional<QString> &batch_dir(BigOrderTab &t) { return t.batch_dir; }
    static QString mode(BigOrderTab &t) { return t.mode; }
    static BigOrderTabUI &switcher(BigOrderTab &t) { return *t.ui; }
    static QTableWidget *table(BigOrderTab &t) { return t.table; }
    static QLabel *total_label(BigOrderTab &t) { return t.total_label; }
    // The order matters to callers: copy_errors() takes index 0 as the add button and index 3 as
    // the clear button.
    static QList<QPushButton *> floating_buttons(BigOrderTab &t) { return {t.btn_add, t.btn_send, t.btn_export, t.btn_clear}; }
    static QWidget *folder_button(BigOrderTab &t) { return t.btn_format_big_order; }
    // The slots are called directly, not through a click, so a test can run one while its button
    // is hidden or disabled, as content_list() does with the export on an idle tab.
    static void choose_folder(BigOrderTab &t) { t._on_choose_folder(); }
    static void add(BigOrderTab &t) { t._on_add_to_order(); }
    static void send(BigOrderTab &t) { t._on_send(); }
    static void export_list(BigOrderTab &t) { t._on_export_list(); }
    static void clear(BigOrderTab &t) { t._on_clear(); }
};

} // namespace ui

using namespace ui;
using A = ui::BigOrderTabTestAccess;
using Tab = ui::BaseTabTestAccess;
using testsupport::Boxes;
using testsupport::FakeService;
using Json = core::Json;

namespace {

// Looks like the Latin x but is another character. A folder spelt with it must still count as the
// Latin format: 10х15 ends up in the batch folder 10x15.
const QString CX = QStringLiteral("\u0445"); // Cyrillic х

// Only builds the path and creates nothing, so it also serves for checks that a folder is absent.
// It follows HOME, which has to be the temporary one when this is called.
QString data(const QString &rel) { return QDir::homePath() + QStringLiteral("/Library/Application Support/Vellumo/") + rel; }

void jpegs(const QString &dir, const QStringList &names)
{
    // A name may carry a subfolder, as in sub/a.jpg. A failing QVERIFY returns from this helper
    // only: the test is marked as failed, but its body runs on.
    for (const QString &n : names)
        QVERIFY(testsupport::make_jpeg(dir + QLatin1Char('/') + n, 16, 12));
}

// A sparse file: counts its full size without taking the disk.
void sparse(const QString &path, qint64 size)
{
    // Opening a file for writing does not create its parent folders, so they are made first.
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QVERIFY(f.resize(size));
}

// The establishment: group 1 with "Анна" (10x15: 3) and "Кузнецова" (10х15 in Cyrillic: a, b and
// sub/a, sub/b; 15X20: 2); group 2 with "Пустой" (an empty format, dropped) and "Сидоров"
// (" 30x45 ", unpriced: 1); a text file at the root and photos directly in a pupil folder.
QString make_establishment(const QString &root)
{
    // The extensions differ in case and spelling, yet all three count as photos and keep their
    // spelling in the batch, as in 1.1_p2.JPG.
    jpegs(root + "/1 группа/Анна/10x15", {"p1.jpg", "p2.JPG", "p10.jpeg"});
    // The batch has no subfolders, so a.jpg and sub/a.jpg would collide there. The second gets a
    // suffix: 1.2_a.jpg and 1.2_a_2.jpg.
    jpegs(root + "/1 группа/Кузнецова/10" + CX + "15", {"a.jpg", "b.jpg", "sub/a.jpg", "sub/b.jpg"});
    jpegs(root + "/1 группа/Кузнецова/15X20", {"x.jpg", "y.jpg"});
    // The pupil is dropped but still uses up the number 2.1, which is why the photo of the next
    // one goes out as 2.2_z.jpg.
    QDir().mkpath(root + "/2 группа/Пустой/10x15");
    jpegs(root + "/2 группа/Сидоров/ 30x45 ", {"z.jpg"});
    // Lies above the format level, so it is not copied: the tree yields 3 + 4 + 2 + 1 = 10 photos.
    // It does count towards the size limit.
    jpegs(root + "/2 группа/Сидоров", {"loose.jpg"});
    testsupport::write_file(root + "/readme.txt", "notes");
    return root;
}

// Answers the next add-to-order choice box with the button of that text.
void answer_choice(const QString &button_text)
{
    // Must be called before the flow that opens the box, because that flow blocks until the box is
    // answered. The timer then ticks inside the box's own event loop. It lives on the heap and
    // captures the text by value, since this function has returned long before the first tick.
    auto *timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, button_text] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            auto *box = qobject_cast<QMessageBox *>(w);
            // Matching the title keeps this timer away from the other message boxes a flow may
            // show.
            if (!box || !box->isVisible() || box->windowTitle() != QStringLiteral("Добавить в заказ"))
                continue;
            for (QAbstractButton *b : box->buttons())
                if (b->text() == button_text) {
                    // Stopped before the click, so no further tick looks for the box once it is
                    // answered. Deletion is deferred because the timer is still emitting the
                    // signal that runs this lambda, and deleting it here would destroy the
                    // captures in use.
                    timer->stop();
                    timer->deleteLater();
                    b->click();
                    return;
                }
        }
    });
    timer->start(10);
}

// Every distinct label of the tab's progress dialog while it shows the copy; step runs on each
// new one.
struct ProgressWatch {
    // labels and values grow together: values[i] is the bar's position when labels[i] first
    // appeared.
    QStringList labels;
    QList<int> values;
    std::function<void(const QString &)> step;
    QTimer timer;
    // Has to exist before the intake starts, as the intake does not return until the copy is over.
    // The lambda holds this, and the connection ends with the timer member, so neither outlives
    // the watch.
    explicit ProgressWatch(QWidget *tab)
    {
        QObject::connect(&timer, &QTimer::timeout, [this, tab] {
            // Looked up on every tick, because the box is there only during the intake. The label
            // prefix leaves out the search phase, and comparing with the last label makes step run
            // once per label although the timer ticks many times on each.
            const auto *p = tab->findChild<QProgressDialog *>();
            if (!p || !p->isVisible() || !p->labelText().startsWith(QStringLiteral("Копирование файлов"))
                || (!labels.isEmpty() && labels.last() == p->labelText()))
                return;
            // Recorded before step runs. A step that processes events lets this timer tick again
            // inside it, and that inner tick must find the label already known or step would call
            // itself.
            labels << p->labelText();
            values << p->value();
            if (step)
                step(p->labelText());
        });
        // A zero interval ticks on each pass of the event loop, so a label shown only briefly is
        // still caught.
        timer.start(0);
    }
};

// Reads the file anew on each call, so the result shows what is on disk at that moment and not
// what the tab holds.
Json manifest_items(const QString &order) { return core::load_manifest(order)["items"]; }

} // namespace

// Adds a work folder and canned file-dialog answers to the service fixture. Its initTestCase(),
// init() and cleanup() take the place of the base versions, so each has to call its base itself:
// first when setting up, last when tearing down.
class TestBigOrderTab : public testsupport::ServiceTest {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> work;
    // Every file dialog the tab asks for is recorded here. The tests use the count to tell whether
    // a flow opened a dialog at all.
    QList<FileDialogRequest> asked;
    // What the hook returns for a folder and for a save dialog. An empty string stands for a
    // cancelled dialog, and init() sets both to that.
    QString folder_answer, save_answer;

    // Only the path: the tree exists once a test has built it. It changes with each test because
    // init() makes a new work folder.
    QString root() const { return work->path() + QStringLiteral("/Детский сад №5"); }

    // The service's "none" prices of 10x15 and 15x20, loaded into the price cache.
    void load_prices(qint64 p10x15, qint64 p15x20)
    {
        // The board price of 99 is a decoy: a lookup that ignored the material could pick it and
        // change the 10x15 sums. 30x45 is left out, which gives the tests a format without a
        // price.
        service().set_json("GET", "/api/photo-prices",
                           {{"prices",
                             {{{"format", "10x15"}, {"material", "none"}, {"price_per_unit", p10x15}},
                              {{"format", "15x20"}, {"material", "none"}, {"price_per_unit", p15x20}},
                              {{"format", "10x15"}, {"material", "board"}, {"price_per_unit", 99}}}}});
        QVERIFY(core::load_photo_prices(5, true));
    }

    // A tab, or the main window's, after an intake of folder.
    void intake(BigOrderTab &tab, const QString &folder)
    {
        // Set before the slot runs, because the hook reads it in the middle of that call.
        folder_answer = folder;
        A::choose_folder(tab);
    }

private Q_SLOTS:
    void initTestCase()
    {
        ServiceTest::initTestCase();
        service().set_json("GET", "/api/canvas-prices", {{"prices", Json::array()}});
        load_prices(20, 35);
        // Makes sure the prices reached the cache before the sums in the other tests build on
        // them.
        QCOMPARE(core::get_photo_unit_price("15x20", "none"), 35);
        // Installed once for the whole run. It reads the answers through this at call time, so
        // init() only has to reset the members and not the hook.
        set_file_dialog_hook([this](const FileDialogRequest &r) {
            asked << r;
            return r.kind == FileDialogRequest::ExistingFolder ? folder_answer : save_answer;
        });
    }
    void init()
    {
        ServiceTest::init();
        // Assigning a new folder also deletes one left over, and each test starts with an empty
        // tree.
        work = std::make_unique<QTemporaryDir>();
        QVERIFY2(work->isValid(), qPrintable(work->errorString()));
        asked.clear();
        folder_answer.clear();
        save_answer.clear();
        // The id has to match the one in the balance path below, or the balance request would not
        // find its prepared answer.
        core::save_client_data({{"client_id", "0f8fad5b-d9cb-469f-a165-70867728950e"}, {"fio", "Анна"}});
        service().set_json("GET", "/api/client/0f8fad5b-d9cb-469f-a165-70867728950e", {{"balance", 5000}});
    }
    void cleanup()
    {
        // send_hand_over() installs hooks that refer to its local variables. They are dropped here
        // and not at the end of that test, because a failed check returns early and would leave
        // them pointing at a dead stack frame.
        set_dialog_hook({});
        MainWindow::send_dialog = [](QWidget *, const QString &) { return false; };
        // The price cache outlives a test, so the huge prices of price_overflow() would otherwise
        // carry over into the next one.
        load_prices(20, 35);
        work.reset();
        ServiceTest::cleanup();
    }

    void new_tab_is_idle()
    {
        // The tab has to be shown for this test: isVisible() is false for each widget in a window
        // that is not, and the checks for hidden parts would then prove nothing.
        BigOrderTab tab;
        tab.resize(1200, 800);
        tab.show();
        QCOMPARE(A::mode(tab), QStringLiteral("idle"));
        // Page 1 of the outer stack is the idle page and page 0 the view, which the intake test
        // checks from the other side.
        QCOMPARE(Tab::outer_stack(tab)->currentIndex(), 1);
        QVERIFY(Tab::idle_widget(tab)->isVisible());
        QVERIFY(A::folder_button(tab)->isVisible());
        QVERIFY(!Tab::right_frame(tab)->isVisible() && !Tab::floating_bar(tab)->isVisible() && !tab.main_splitter->isVisible());
        for (QPushButton *b : A::floating_buttons(tab))
            QVERIFY(!b->isVisible() && !b->isEnabled());
        QTableWidget *table = A::table(tab);
        QCOMPARE(table->columnCount(), 3);
        QCOMPARE(table->rowCount(), 0);
        QCOMPARE(table->editTriggers(), QAbstractItemView::NoEditTriggers);
        QCOMPARE(table->selectionMode(), QAbstractItemView::NoSelection);
        QCOMPARE(A::total_label(tab)->text(), QStringLiteral("Пакетов: 0, фото: 0, сумма: 0 руб"));
        QVERIFY(Tab::hint(tab)->text().contains(QStringLiteral("Формат (10x15, 15x20, 20x30, 30x45)")));
    }

    // The whole intake: dialog, scan, order folder, copy with progress, summary, view mode.
    void intake_copies_tree_into_a_new_batch()
    {
        make_establishment(root());
        BigOrderTab tab;
        tab.resize(1200, 800);
        tab.show();
        Boxes b;
        ProgressWatch watch(&tab);
        // Returns only after the copy and the summary box, so everything below looks at the
        // finished state.
        intake(tab, root());

        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked[0].title, QStringLiteral("Выберите корневую папку заведения"));
        QCOMPARE(asked[0].start, QDir::homePath());
        QCOMPARE(core::get_last_dir(), root());

        QCOMPARE(b.seen.size(), 1);
        QCOMPARE(b.seen[0].icon, QMessageBox::Information);
        QCOMPARE(b.seen[0].title, QStringLiteral("Готово"));
        QCOMPARE(b.seen[0].text, QStringLiteral("Найдено пакетов: 3\nСкопировано файлов: 10"));

        // A label names the pupil just finished, not the one about to be copied: (1/3) appears
        // together with the value 1. Other tests use this to act after the first pupil and before
        // the rest.
        QCOMPARE(watch.labels, (QStringList{"Копирование файлов...", "Копирование файлов... (1/3): Анна",
                                            "Копирование файлов... (2/3): Кузнецова", "Копирование файлов... (3/3): Сидоров"}));
        QCOMPARE(watch.values, (QList<int>{0, 1, 2, 3}));
        QVERIFY(!tab.findChild<QProgressDialog *>());

        const QString order = data("orders/order_001");
        QCOMPARE(core::get_current_order_folder(), std::optional<QString>(order));
        QCOMPARE(A::order_folder(tab), std::optional<QString>(order));
        QCOMPARE(A::batch_dir(tab), std::optional<QString>(order + "/big_order_001"));
        // Format folders hold all pupils together, and the prefix of group and pupil number keeps
        // them apart. The spellings 10х15 and 15X20 have become 10x15 and 15x20, and the spaces
        // around 30x45 are gone.
        QCOMPARE(testsupport::list_files(order + "/big_order_001"),
                 (QStringList{"10x15/1.1_p1.jpg", "10x15/1.1_p10.jpeg", "10x15/1.1_p2.JPG", "10x15/1.2_a.jpg",
                              "10x15/1.2_a_2.jpg", "10x15/1.2_b.jpg", "10x15/1.2_b_2.jpg", "15x20/1.2_x.jpg", "15x20/1.2_y.jpg",
                              "30x45/2.2_z.jpg"}));
        QVERIFY(!QFileInfo::exists(core::manifest_path(order))); // items wait for the add

        QCOMPARE(A::mode(tab), QStringLiteral("view"));
        QCOMPARE(Tab::outer_stack(tab)->currentIndex(), 0);
        QVERIFY(Tab::right_frame(tab)->isVisible() && Tab::floating_bar(tab)->isVisible()
                && !A::folder_button(tab)->isVisible());
        for (QPushButton *btn : A::floating_buttons(tab))
            QVERIFY(btn->isVisible() && btn->isEnabled());

        // A dragged bar goes back to its default place with the next switch to the view.
        const QPoint home_pos = Tab::floating_bar(tab)->pos();
        // The default place must lie wholly inside the tab, or the position compared below could
        // be one the user cannot reach.
        QVERIFY(QRect(QPoint(0, 0), tab.size()).contains(Tab::floating_bar(tab)->geometry()));
        Tab::floating_bar(tab)->move(3, 5);
        A::switcher(tab).apply_idle();
        // Called twice in a row: switching to a view that is already shown must not shift the bar
        // either.
        A::switcher(tab).apply_view();
        A::switcher(tab).apply_view();
        QCOMPARE(Tab::floating_bar(tab)->pos(), home_pos);
    }

    // Escape, the title bar's close and a reject while the copy runs leave the box up and modal,
    // so the window takes no click until the batch is whole.
    void progress_box_stays_up_during_the_copy()
    {
        make_establishment(root());
        BigOrderTab tab;
        tab.resize(1200, 800);
        tab.show();
        Boxes b;
        ProgressWatch watch(&tab);
        // Collects the labels at which the box was still visible and the active modal widget.
        QStringList up_after_tries;
        watch.step = [&](const QString &label) {
            auto *box = tab.findChild<QProgressDialog *>();
            // The three tries happen once, at the first pupil's label, so two more pupils remain
            // to show whether the box survived.
            if (label.contains(QStringLiteral("(1/3)"))) {
                QTest::keyClick(box, Qt::Key_Escape);
                box->close();
                box->reject();
                // Lets anything the tries have queued take effect now. The watch timer may tick in
                // here too, which is harmless because this label is already recorded.
                QCoreApplication::processEvents();
            } else if (box->isVisible() && QApplication::activeModalWidget() == box) {
                up_after_tries << label;
            }
        };
        intake(tab, root());

        // The (1/3) label is absent because that pass made the tries instead of checking. A closed
        // box would also cut the list short, since the watch ignores a box that is not visible.
        QCOMPARE(up_after_tries, (QStringList{"Копирование файлов...", "Копирование файлов... (2/3): Кузнецова",
                                              "Копирование файлов... (3/3): Сидоров"}));
        QCOMPARE(b.seen.size(), 1);
        QCOMPARE(b.seen[0].text, QStringLiteral("Найдено пакетов: 3\nСкопировано файлов: 10"));
        QVERIFY(!tab.findChild<QProgressDialog *>());
        QCOMPARE(A::mode(tab), QStringLiteral("view"));
    }

    // The scan with the size check, then each pupil's copy, run in a worker while the window's
    // timer ticks on under the box, which names the step it is at; an intake or a clear asked
    // for meanwhile starts nothing, and the intake ends as ever.
    void intake_works_in_a_worker_behind_the_box_data()
    {
        // Passed as int, which a data column takes without registering the enum as a metatype.
        QTest::addColumn<int>("step"); // the core::BatchStep held
        QTest::addColumn<int>("call"); // which call of it
        QTest::addColumn<QString>("label");
        // Holding at the creation of the order stops the worker once the search is done, while the
        // box still shows the search label.
        QTest::newRow("scan and size check") << int(core::BatchStep::create_order) << 1
                                             << QStringLiteral("Поиск фото в папке...");
        // The second copy call belongs to the second pupil, but the box still names the first,
        // because the label changes only when a pupil is finished.
        QTest::newRow("second pupil's copy") << int(core::BatchStep::copy) << 2
                                             << QStringLiteral("Копирование файлов... (1/3): Анна");
    }
    void intake_works_in_a_worker_behind_the_box()
    {
        QFETCH(int, step);
        QFETCH(int, call);
        QFETCH(QString, label);
        make_establishment(root());
        BigOrderTab tab;
        tab.resize(1200, 800);
        tab.show();
        Boxes b;
        testsupport::HeldJob held(QStringLiteral("Загрузка"), label);
        held.count_only_held = true;
        // Atomic because the hook counts in the worker thread, not in the test's own.
        std::atomic<int> calls{0};
        core::set_batch_fault([&](core::BatchStep s) {
            // The counter moves only for the chosen step, as && skips the increment for the
            // others. With copy and 2, the first pupil gives 1 and passes, the second gives 2 and
            // is held, the third gives 3 and passes.
            if (int(s) == step && ++calls == call)
                held.hold();
            return false;
        });
        // Declared after held and calls, so it runs before they are destroyed: the hook refers to
        // both and must be gone by then. It also covers a check that fails and returns early.
        const auto unhook = qScopeGuard([] { core::set_batch_fault({}); });
        // Starts at -1 so that a callback that never ran is not taken for one that saw no dialogs
        // or boxes.
        qsizetype asked_meanwhile = -1;
        qsizetype boxes_meanwhile = -1;
        held.while_held = [&] {
            if (!held.in_worker)
                return; // the copy in the GUI thread: its loop would run over a list changed under it
            // Both calls are made from within the running intake. They must return without opening
            // a dialog or touching the packages the outer call is working on.
            A::choose_folder(tab);
            A::clear(tab);
            asked_meanwhile = asked.size();
            boxes_meanwhile = b.seen.size();
        };
        held.start();
        intake(tab, root());
        held.stop();

        QVERIFY(held.in_worker);
        QVERIFY(held.ticks >= testsupport::HeldJob::HELD_TICKS);
        QVERIFY(held.box_up);
        // The one request is the outer intake's own. A second would mean that the inner call had
        // opened a folder dialog.
        QCOMPARE(asked_meanwhile, 1);
        QCOMPARE(boxes_meanwhile, 0);
        QCOMPARE(b.seen.size(), 1);
        QCOMPARE(b.seen[0].title, QStringLiteral("Готово"));
        QCOMPARE(b.seen[0].text, QStringLiteral("Найдено пакетов: 3\nСкопировано файлов: 10"));
        QVERIFY(!tab.findChild<QProgressDialog *>());
        QCOMPARE(A::mode(tab), QStringLiteral("view"));
        QCOMPARE(testsupport::list_files(data("orders/order_001/big_order_001")).size(), 10);
        // 7 photos at 20 make 140, 2 at 35 make 70 and the unpriced one adds 0, so 210 in all.
        QCOMPARE(A::total_label(tab)->text(), QStringLiteral("Пакетов: 3, фото: 10, сумма: 210 руб"));
    }

    // A photo lying thousands of folders below its format folder, beside a link loop, a FIFO
    // named like a photo and an ordinary pupil: the whole tree is taken, the summary counts
    // both photos and the deep one is in the batch.
    void intake_takes_a_deep_tree()
    {
        const QString r = root();
        // QTemporaryDir would give up on a tree this deep.
        const auto drop = qScopeGuard([&] { core::remove_tree(r); });
        jpegs(r + QStringLiteral("/Группа 1/Анна/10x15"), {"a.jpg"});
        const QString f = r + QStringLiteral("/Группа 1/Борис/15x20");
        // With 3000 levels the full path takes at least 6000 bytes, more than the usual limit for
        // one path. Opening the file by its whole path would fail, so the scan and the copy have
        // to work their way down.
        QVERIFY(testsupport::make_deep_file(f, 3000, "deep.jpg", "deep"));
        // Points back at the folder that holds it, so a walk that followed links would go round
        // without end.
        QVERIFY(QFile::link(f, f + "/loop"));
        // Opening a FIFO for reading waits for a writer, and there is none here. Taking it for a
        // photo because of its .jpg name would hang the copy.
        QCOMPARE(::mkfifo(QFile::encodeName(f + "/x.jpg").constData(), 0644), 0);

        BigOrderTab tab;
        tab.resize(1200, 800);
        tab.show();
        Boxes b;
        intake(tab, r);

        QCOMPARE(b.seen.size(), 1);
        QCOMPARE(b.seen[0].title, QStringLiteral("Готово"));
        QCOMPARE(b.seen[0].text, QStringLiteral("Найдено пакетов: 2\nСкопировано файлов: 2"));
        QCOMPARE(A::mode(tab), QStringLiteral("view"));
        const QString batch = data("orders/order_001/big_order_001");
        QCOMPARE(testsupport::list_files(batch), (QStringList{"10x15/1.1_a.jpg", "15x20/1.2_deep.jpg"}));
        QCOMPARE(testsupport::read_file(batch + "/15x20/1.2_deep.jpg"), QByteArray("deep"));
        // One photo at 20 and one at 35 make 55.
        QCOMPARE(A::total_label(tab)->text(), QStringLiteral("Пакетов: 2, фото: 2, сумма: 55 руб"));
    }

    // Rows in format order; a format without a price costs nothing; "none" prices are used.
    void preview_counts_and_sums()
    {
        make_establishment(root());
        BigOrderTab tab;
        Boxes b;
        intake(tab, root());
        QTableWidget *t = A::table(tab);
        QStringList rows;
        for (int r = 0; r < t->rowCount(); ++r)
            rows << t->item(r, 0)->text() + "|" + t->item(r, 1)->text() + "|" + t->item(r, 2)->text();
        // 10x15 sums two pupils, 3 + 4 = 7 photos at 20. The 30x45 row stays in the table although
        // its cost is 0, so the photo is not lost from view.
        QCOMPARE(rows, (QStringList{"10x15|7|140 руб", "15x20|2|70 руб", "30x45|1|0 руб"}));
        QCOMPARE(A::total_label(tab)->text(), QStringLiteral("Пакетов: 3, фото: 10, сумма: 210 руб"));

        // Fewer formats on the next refresh leave no stale rows behind.
        A::clear(tab);
        // t is still the same table: clearing empties it in place and does not replace it.
        QCOMPARE(t->rowCount(), 0);
        QCOMPARE(A::total_label(tab)->text(), QStringLiteral("Пакетов: 0, фото: 0, сумма: 0 руб"));
        for (QPushButton *btn : A::floating_buttons(tab))
            QVERIFY(!btn->isEnabled());
    }

    void intake_ends_early_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("box");
        QTest::newRow("cancelled") << "cancel"
                                   << "";
        QTest::newRow("photos without a format level") << "flat"
                                                       << "Ничего не найдено";
        QTest::newRow("no folder at all") << "missing"
                                          << "Ничего не найдено";
    }
    void intake_ends_early()
    {
        QFETCH(QString, kind);
        QFETCH(QString, box);
        // Group and pupil are there, but the photo lies directly in the pupil folder, so no format
        // can be read from the path.
        const QString flat = work->path() + "/Школа";
        jpegs(flat + "/1А/Петров", {"a.jpg"});
        // Set to a known folder first, so that the check below can tell a cancelled dialog, which
        // keeps it, from a chosen folder, which replaces it.
        core::set_last_dir(work->path());
        BigOrderTab tab;
        Boxes b;
        intake(tab, kind == "cancel" ? QString() : kind == "flat" ? flat : work->path() + "/нет");
        QCOMPARE(b.last_title(), box);
        if (!box.isEmpty())
            QCOMPARE(b.last_text(), QStringLiteral("В выбранной папке нет структуры Группа/Ученик/Формат с фото."));
        // The choice is remembered even when the folder holds nothing usable or does not exist.
        QCOMPARE(core::get_last_dir(), kind == "cancel" ? work->path() : folder_answer);
        // An order folder is made only when the scan has found something, so a failed attempt
        // leaves no empty order behind.
        QVERIFY(!QFileInfo::exists(data("orders")));
        QCOMPARE(A::mode(tab), QStringLiteral("idle"));
    }

    // current + batch == limit passes, one byte more fails; every file below the folder counts.
    void size_limit_data()
    {
        QTest::addColumn<bool>("active_order");
        QTest::addColumn<qint64>("current");  // bytes of the active order; -1: limit minus the batch
        QTest::addColumn<qint64>("batch");    // bytes of the chosen tree; -1: photos only
        QTest::addColumn<qint64>("extra");    // added to current
        QTest::addColumn<QString>("message"); // empty: fits
        const QString tail = QStringLiteral("\n\nОтправьте текущий заказ и создайте новый.");
        QTest::newRow("exactly at the limit") << true << qint64(-1) << qint64(-1) << qint64(0) << QString();
        // The comparison is made in bytes and the message rounds to two decimals, so an excess of
        // one byte still reads as 3.00 and 0.00.
        QTest::newRow("one byte over") << true << qint64(-1) << qint64(-1) << qint64(1)
                                       << QStringLiteral("Заказ достигнет лимита 3.0 ГБ.\n\nТекущий: 3.00 ГБ\nПартия: 0.00 ГБ")
                                              + tail;
        // A gigabyte is 1073741824 bytes here: 2684354560 is 2.5 of them and 805306368 is 0.75.
        // Together they make 3.25, over the limit of 3.
        QTest::newRow("2.5 and 0.75 GB")
            << true << qint64(2684354560) << qint64(805306368) << qint64(0)
            << QStringLiteral("Заказ достигнет лимита 3.0 ГБ.\n\nТекущий: 2.50 ГБ\nПартия: 0.75 ГБ") + tail;
        // Three gigabytes plus one byte, nearly all of it in a video. The video would not be
        // copied, but it counts, so the batch is refused even with no active order.
        QTest::newRow("non-photo files over the limit, new order")
            << false << qint64(0) << qint64(3221225473) << qint64(0)
            << QStringLiteral("Заказ достигнет лимита 3.0 ГБ.\n\nТекущий: 0.00 ГБ\nПартия: 3.00 ГБ") + tail;
    }
    void size_limit()
    {
        QFETCH(bool, active_order);
        QFETCH(qint64, current);
        QFETCH(qint64, batch);
        QFETCH(qint64, extra);
        QFETCH(QString, message);
        make_establishment(root());
        const qint64 photos = core::get_total_size(root());
        // Fills the tree up to exactly the wanted size. What the photos and the text file already
        // take is subtracted, so the total comes out as batch.
        if (batch > 0)
            sparse(root() + "/видео/ролик.mov", batch - photos);
        const qint64 batch_size = core::get_total_size(root());
        if (active_order) {
            // For -1 the old file takes what the measured batch leaves free: with extra 0 the two
            // add up to the limit exactly, and with extra 1 they are one byte over.
            sparse(data("orders/order_004/big_order_001/old.bin"),
                   (current < 0 ? core::MAX_ORDER_SIZE - batch_size : current) + extra);
            // The marker is set by bare folder name, while the getter below returns the full path.
            core::set_current_order_folder("order_004");
        }
        const QString order = data(active_order ? "orders/order_004" : "orders/order_001");

        BigOrderTab tab;
        Boxes b;
        intake(tab, root());
        // Holds for both outcomes: a refused batch still leaves the order active, and where none
        // existed, a new one.
        QCOMPARE(core::get_current_order_folder(), std::optional<QString>(order));
        QCOMPARE(A::order_folder(tab), std::optional<QString>(order));
        if (message.isEmpty()) {
            QCOMPARE(b.last_title(), QStringLiteral("Готово"));
            // The old file already occupies big_order_001, so the new batch takes the next number.
            QVERIFY(QFileInfo::exists(order + "/big_order_002/10x15/1.1_p1.jpg"));
            QCOMPARE(A::mode(tab), QStringLiteral("view"));
            return;
        }
        QCOMPARE(b.seen.size(), 1);
        QCOMPARE(b.seen[0].icon, QMessageBox::Warning);
        QCOMPARE(b.seen[0].title, QStringLiteral("Лимит заказа"));
        QCOMPARE(b.seen[0].text, message);
        // After a refusal the tab holds nothing of the attempt, and the file list below shows that
        // no photo was copied before the check.
        QVERIFY(A::packages(tab).isEmpty());
        QVERIFY(!A::root_folder(tab));
        QVERIFY(!A::batch_dir(tab));
        QCOMPARE(testsupport::list_files(order), active_order ? QStringList{"big_order_001/old.bin"} : QStringList{});
        QCOMPARE(A::mode(tab), QStringLiteral("idle"));
    }

    // Sources vanish while the copy runs: from the start (all) or after the first pupil.
    void copy_errors_data()
    {
        QTest::addColumn<int>("lost");        // photos of the second pupil that vanish
        QTest::addColumn<bool>("from_start"); // the first pupil's photo too
        QTest::addColumn<QString>("tail");
        // The box lists at most five errors and counts the rest: 7 failures give five lines and a
        // tail of 2. The next row sits right on that bound and has no tail.
        QTest::newRow("seven") << 7 << false << QStringLiteral("\n  ... и ещё 2");
        QTest::newRow("five") << 5 << false << QString();
        QTest::newRow("every photo") << 2 << true << QString();
    }
    void copy_errors()
    {
        QFETCH(int, lost);
        QFETCH(bool, from_start);
        QFETCH(QString, tail);
        QStringList names;
        for (int i = 1; i <= lost; ++i)
            names << QStringLiteral("f%1.jpg").arg(i);
        jpegs(root() + "/Группа/Алёна/10x15", {"keep.jpg"});
        jpegs(root() + "/Группа/Борис/15" + CX + "20", names);

        BigOrderTab tab;
        Boxes b;
        ProgressWatch watch(&tab);
        bool removed = false;
        watch.step = [&](const QString &label) {
            // The first label already contains the dots, so the from_start rows remove the tree
            // before any photo is copied. Otherwise (1/2) says that the first pupil is done and
            // only the second loses its photos. The flag keeps the removal from running twice.
            if (!removed && label.contains(from_start ? QStringLiteral("...") : QStringLiteral("(1/2)")))
                removed = QDir(root()).removeRecursively();
        };
        intake(tab, root());

        // With from_start the first pupil's single photo is lost too: 2 + 1 = 3 failures and none
        // copied. In the row of seven it is 7 failures and 1 copied.
        const int failed = lost + (from_start ? 1 : 0);
        const int copied = from_start ? 0 : 1;
        QCOMPARE(b.seen.size(), 1);
        QCOMPARE(b.seen[0].icon, QMessageBox::Warning);
        QCOMPARE(b.seen[0].title, QStringLiteral("Готово с ошибками"));
        const QStringList lines = b.seen[0].text.split('\n');
        QCOMPARE(lines.mid(0, 4), (QStringList{"Найдено пакетов: 2", QStringLiteral("Скопировано файлов: %1").arg(copied),
                                               QStringLiteral("Ошибок: %1").arg(failed), ""}));
        // Skips the three counts and the blank line, then takes the listed errors, five at the
        // most.
        const QStringList error_lines = lines.mid(4, qMin(failed, 5));
        for (const QString &l : error_lines)
            QVERIFY2(l.startsWith(QStringLiteral("  • ")) && l.contains(QStringLiteral(".jpg: не удалось открыть файл: ")),
                     qPrintable(l));
        QVERIFY(error_lines.first().startsWith(from_start ? QStringLiteral("  • keep.jpg: ") : QStringLiteral("  • f1.jpg: ")));
        // Nothing may follow the last listed error but the tail, so an empty tail also proves that
        // no count is shown.
        QVERIFY(b.seen[0].text.endsWith(error_lines.last() + tail));

        // The view, and later the order, count only what reached the batch.
        QCOMPARE(A::mode(tab), QStringLiteral("view"));
        const QString totals = QStringLiteral(
                                   "Пакетов: %1, фото: %2, сумма: %3 руб\nНе скопировано фото: %4 — в заказ они не войдут")
                                   .arg(copied)
                                   .arg(copied)
                                   .arg(copied * 20)
                                   .arg(failed);
        QCOMPARE(A::total_label(tab)->text(), totals);
        const QList<QPushButton *> btns = A::floating_buttons(tab);
        // With nothing copied there is nothing to add, so the add button goes dead while clearing
        // still works.
        QCOMPARE(btns[0]->isEnabled(), !from_start);
        QVERIFY(btns[3]->isEnabled()); // clearing stays possible
        const QString order = *A::order_folder(tab);
        if (from_start) {
            // Only files are listed here. The empty batch folder itself still exists, and the
            // clear below has to remove it.
            QCOMPARE(testsupport::list_files(order), QStringList{});
            A::clear(tab);
            QVERIFY(!QFileInfo::exists(order + "/big_order_001"));
            QCOMPARE(A::mode(tab), QStringLiteral("idle"));
            return;
        }
        answer_choice(QStringLiteral("Отмена"));
        A::add(tab);
        // The second pupil was scanned but none of its photos arrived, so it gets no item, and the
        // price covers the one copied photo at 20.
        const Json items = manifest_items(order);
        QCOMPARE(items.size(), size_t(1));
        QCOMPARE(items[0]["package_name"], "Алёна");
        QCOMPARE(items[0]["quantity"], 1);
        QCOMPARE(core::load_manifest(order)["price_total"], 20);
    }

    void content_list_data()
    {
        QTest::addColumn<QString>("target"); // under the work folder; empty: cancelled
        QTest::addColumn<QString>("title");
        QTest::newRow("saved, replacing a file") << "списки/Список_вложений.txt"
                                                 << "Готово";
        QTest::newRow("missing folder") << "нет/Список_вложений.txt"
                                        << "Ошибка";
        QTest::newRow("a folder in the way") << "списки"
                                             << "Ошибка";
        QTest::newRow("cancelled") << ""
                                   << "";
    }
    void content_list()
    {
        QFETCH(QString, target);
        QFETCH(QString, title);
        make_establishment(root());
        const QByteArray old_text = "старый список";
        // Each row starts with an older list in place. The successful one has to replace it, and
        // the failing and cancelled ones have to leave its text as it was.
        testsupport::write_file(work->path() + "/списки/Список_вложений.txt", old_text);
        BigOrderTab tab;
        Boxes b;
        // Tried before any intake: the tab must say there is nothing to export before it asks
        // where to save.
        A::export_list(tab);
        QCOMPARE(b.last_title(), QStringLiteral("Пусто"));
        QCOMPARE(b.last_text(), QStringLiteral("Сначала выберите папку заведения."));
        QVERIFY(asked.isEmpty());

        intake(tab, root());
        b.seen.clear();
        save_answer = target.isEmpty() ? QString() : work->path() + "/" + target;
        A::export_list(tab);
        // The last request, because the intake above has recorded its folder dialog first.
        const FileDialogRequest &r = asked.last();
        QCOMPARE(r.kind, FileDialogRequest::SaveFile);
        QCOMPARE(r.title, QStringLiteral("Сохранить список вложений"));
        QCOMPARE(r.start, QStringLiteral("Список_вложений.txt"));
        QCOMPARE(r.filter, QStringLiteral("Текстовые файлы (*.txt)"));
        QCOMPARE(b.last_title(), title);
        QCOMPARE(A::mode(tab), QStringLiteral("view"));
        const QByteArray on_disk = testsupport::read_file(work->path() + "/списки/Список_вложений.txt");
        if (title != QStringLiteral("Готово")) {
            QCOMPARE(on_disk, old_text);
            if (!title.isEmpty())
                QVERIFY2(b.last_text().startsWith(QStringLiteral("Не удалось сохранить: ")), qPrintable(b.last_text()));
            return;
        }
        QCOMPARE(b.last_text(), QStringLiteral("Список сохранён:\n") + save_answer);
        // The second pupil's formats follow its folder listing.
        QStringList second;
        // The order of the second pupil's two formats depends on how the file system lists the
        // folder, so the expected text takes it from a scan of the same tree and does not fix it
        // here.
        const QList<core::PhotoPackage> scanned = core::scan_big_order(root());
        for (const core::PackagePosition &p : scanned[1].positions)
            second << QStringLiteral("%1 - %2шт").arg(p.format).arg(p.files.size());
        // Names are padded to the longest in their group plus two spaces. In group 1 that is 9 + 2
        // = 11, so the four letters of the first name get seven spaces. Group 2 is measured on its
        // own, 7 + 2 = 9.
        const QString text = QStringLiteral("Гр1.\nАнна       10x15 - 3шт\nКузнецова  ") + second.join(", ")
                             + QStringLiteral("\nГр2.\nСидоров  30x45 - 1шт\n");
        // The file starts with the UTF-8 byte order mark, so the comparison is made on bytes and
        // not on decoded text.
        QCOMPARE(on_disk, QByteArray("\xEF\xBB\xBF") + text.toUtf8());
    }

    // Items per pupil and format, appended after the order's earlier items; the choice box picks
    // the next tab, and the order stays active for the next batch.
    void add_to_order_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("tab_key");
        QTest::newRow("photo prints next") << "📷 Фотографии"
                                           << "photo";
        QTest::newRow("another bulk batch") << "🏫 Большая загрузка"
                                            << "big_order";
        QTest::newRow("cancelled") << "Отмена"
                                   << "orders";
    }
    void add_to_order()
    {
        QFETCH(QString, answer);
        QFETCH(QString, tab_key);
        make_establishment(root());
        MainWindow w;
        BigOrderTab &tab = *w.big_order_tab;
        // Starts away from both tabs the choice box can lead to. The cancelled row can then show
        // that the current page did not change.
        w.tabs->setCurrentWidget(static_cast<QWidget *>(w.orders_tab));
        // An order with an item and a price of its own, to show that the batch is appended and its
        // sum added, with nothing replaced.
        testsupport::write_file(data("orders/order_001/manifest.json"),
                                R"({"items": [{"type": "canvas", "quantity": 1}], "price_total": 100})");
        core::set_current_order_folder("order_001");
        Boxes b;
        intake(tab, root());
        b.seen.clear();
        // Armed before the add, which blocks in the choice box until this clicks it.
        answer_choice(answer);
        A::add(tab);
        QVERIFY(b.seen.isEmpty());

        const QString order = data("orders/order_001");
        // Scanned again for the listing order of the second pupil's formats, which the manifest
        // follows.
        const auto second = core::scan_big_order(root())[1].positions;
        Json expected = Json::array({{{"type", "canvas"}, {"quantity", 1}}});
        auto item = [](const char *format, const char *index, const char *name, int q, int unit) {
            return Json{{"type", "photo"},
                        {"folder_name", format},
                        {"format", format},
                        {"package_index", index},
                        {"package_name", name},
                        {"material", "none"},
                        {"paper_type", "fuji_glossy"},
                        {"quantity", q},
                        {"unit_price", unit},
                        {"total_price", q * unit}};
        };
        expected.push_back(item("10x15", "1.1", "Анна", 3, 20));
        for (const core::PackagePosition &p : second)
            expected.push_back(p.format == "10x15" ? item("10x15", "1.2", "Кузнецова", 4, 20)
                                                   : item("15x20", "1.2", "Кузнецова", 2, 35));
        expected.push_back(item("30x45", "2.2", "Сидоров", 1, 0));
        // Compared as text, so that a mismatch prints both lists. The order of the items counts
        // too: the earlier canvas first, then the pupils in turn.
        QCOMPARE(QString::fromStdString(manifest_items(order).dump()), QString::fromStdString(expected.dump()));
        // The earlier 100 plus 60, 80, 70 and 0 for the batch.
        QCOMPARE(core::load_manifest(order)["price_total"], 310);

        // The batch leaves the tab whichever button was pressed, even the cancel one: that box
        // only picks the next tab, and the items are in the manifest by then.
        QCOMPARE(A::mode(tab), QStringLiteral("idle"));
        QVERIFY(A::packages(tab).isEmpty() && !A::root_folder(tab) && !A::batch_dir(tab));
        QCOMPARE(A::order_folder(tab), std::optional<QString>(order));
        QCOMPARE(core::get_current_order_folder(), std::optional<QString>(order));
        QVERIFY(QFileInfo::exists(order + "/big_order_001/30x45/2.2_z.jpg"));
        // The casts give the branches one common pointer type, which the conditional operator
        // needs.
        QWidget *expected_page = tab_key == "photo"       ? static_cast<QWidget *>(w.photo_tab)
                                 : tab_key == "big_order" ? static_cast<QWidget *>(&tab)
                                                          : static_cast<QWidget *>(w.orders_tab);
        QCOMPARE(w.tabs->currentWidget(), expected_page);

        if (tab_key == "big_order") {
            // The folder of the added batch stays in the order, so a second intake must take the
            // next number and not write into it.
            intake(tab, root());
            QCOMPARE(A::batch_dir(tab), std::optional<QString>(order + "/big_order_002"));
        }
    }

    void add_refused_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::newRow("order folder gone") << "gone"
                                           << "Нет папки заказа"
                                           << "Папка заказа не найдена.";
        QTest::newRow("manifest unreadable") << "manifest"
                                             << "Ошибка"
                                             << "Не удалось записать манифест.";
    }
    void add_refused()
    {
        QFETCH(QString, fault);
        QFETCH(QString, title);
        QFETCH(QString, text);
        make_establishment(root());
        BigOrderTab tab;
        Boxes b;
        intake(tab, root());
        const QString order = *A::order_folder(tab);
        if (fault == "gone")
            QVERIFY(QDir(order).removeRecursively());
        else
            testsupport::write_file(core::manifest_path(order), "{broken");
        b.seen.clear();
        // Both flows run on the same tab. The second one meets the packages again only if the
        // first refusal left them alone.
        for (auto *flow : {&A::add, &A::send}) {
            flow(tab);
            QCOMPARE(b.seen.size(), 1);
            QCOMPARE(b.last_title(), title);
            QCOMPARE(b.last_text(), text);
            b.seen.clear();
        }
        QCOMPARE(A::mode(tab), QStringLiteral("view"));
        // The packages stay, so the user can try again without another intake.
        QCOMPARE(A::packages(tab).size(), 3);
        // A manifest that cannot be read must not be overwritten: its earlier items would be lost.
        if (fault == "manifest")
            QCOMPARE(testsupport::read_file(core::manifest_path(order)), QByteArray("{broken"));
    }

    // The batch is in the manifest before the send flow starts; a sent order leaves the tab
    // without an order, a stopped one leaves the order active.
    void send_hand_over_data()
    {
        QTest::addColumn<bool>("sent");
        QTest::newRow("sent") << true;
        QTest::newRow("cost dialog cancelled") << false;
    }
    void send_hand_over()
    {
        QFETCH(bool, sent);
        make_establishment(root());
        MainWindow w;
        BigOrderTab &tab = *w.big_order_tab;
        Boxes b;
        intake(tab, root());
        const QString order = *A::order_folder(tab);
        qint64 items_at_send = -1;
        // Takes the place of the cost dialog. It reads the manifest at the moment the dialog would
        // open, which proves that the items were written before the user is asked.
        set_dialog_hook([&](QDialog &) {
            items_at_send = qint64(manifest_items(order).size());
            return int(sent ? QDialog::Accepted : QDialog::Rejected);
        });
        QString sent_folder;
        // Stands in for the upload and does to the disk what a finished send does: the order
        // folder and the marker go. The tab has to notice that its order no longer exists.
        MainWindow::send_dialog = [&](QWidget *, const QString &folder) {
            sent_folder = folder;
            core::delete_order_folder(folder);
            core::clear_current_order_folder();
            return true;
        };
        b.seen.clear();
        A::send(tab);
        // One item per pupil and format: one for the first pupil, two for the second, one for the
        // third.
        QCOMPARE(items_at_send, qint64(4));
        QVERIFY(b.seen.isEmpty());
        QCOMPARE(A::mode(tab), QStringLiteral("idle"));
        QVERIFY(A::packages(tab).isEmpty());
        if (sent) {
            QCOMPARE(sent_folder, order);
            QVERIFY(!A::order_folder(tab));
            QVERIFY(!core::get_current_order_folder());
        } else {
            QVERIFY(sent_folder.isEmpty());
            QCOMPARE(A::order_folder(tab), std::optional<QString>(order));
            QCOMPARE(core::get_current_order_folder(), std::optional<QString>(order));
            QCOMPARE(manifest_items(order).size(), size_t(4));
        }
    }

    // Prices without an upper bound: a product or the sum that does not fit is shown as such,
    // never as a wrapped number, and the batch stays out of the order.
    void price_overflow_data()
    {
        QTest::addColumn<qint64>("p10x15");
        QTest::addColumn<qint64>("p15x20");
        QTest::addColumn<QStringList>("rows");
        // 2 to the power of 62. One such price fits a qint64, whose largest value is one less than
        // 2 to the power of 63, but twice the price does not.
        const qint64 half = qint64(1) << 62;
        // The product for the first row overflows, so it shows a dash, and the other row keeps its
        // normal price.
        QTest::newRow("two photos at a quarter of the range")
            << half << qint64(35) << QStringList{"10x15|2|— руб", "15x20|1|35 руб"};
        QTest::newRow("each line fits, their sum does not")
            << half << half << QStringList{"10x15|1|4611686018427387904 руб", "15x20|1|4611686018427387904 руб"};
    }
    void price_overflow()
    {
        QFETCH(qint64, p10x15);
        QFETCH(qint64, p15x20);
        QFETCH(QStringList, rows);
        load_prices(p10x15, p15x20);
        // Takes the photo count from the expected row, so the tree and the expectation cannot
        // drift apart: "10x15|2|— руб" gives 2 and two files.
        const int tens = rows[0].section('|', 1, 1).toInt();
        jpegs(root() + "/Группа/Анна/10x15", tens == 2 ? QStringList{"a.jpg", "b.jpg"} : QStringList{"a.jpg"});
        jpegs(root() + "/Группа/Анна/15x20", {"c.jpg"});
        BigOrderTab tab;
        Boxes b;
        intake(tab, root());
        const QString order = *A::order_folder(tab);
        QTableWidget *t = A::table(tab);
        QStringList shown;
        for (int r = 0; r < t->rowCount(); ++r)
            shown << t->item(r, 0)->text() + "|" + t->item(r, 1)->text() + "|" + t->item(r, 2)->text();
        QCOMPARE(shown, rows);
        QCOMPARE(A::total_label(tab)->text(),
                 QStringLiteral("Стоимость заказа слишком велика для расчёта: проверьте цены и количество."));

        for (auto *flow : {&A::add, &A::send}) {
            b.seen.clear();
            flow(tab);
            QCOMPARE(b.seen.size(), 1);
            QCOMPARE(b.seen[0].icon, QMessageBox::Critical);
            QCOMPARE(b.last_title(), QStringLiteral("Ошибка"));
            QCOMPARE(b.last_text(),
                     QStringLiteral("Стоимость заказа слишком велика для расчёта: проверьте цены и количество."));
        }
        // Both flows stop before the manifest is written, so not even an empty one may exist.
        QVERIFY(!QFileInfo::exists(core::manifest_path(order)));
        QCOMPARE(A::mode(tab), QStringLiteral("view"));
        // One package, because both formats belong to the same pupil.
        QCOMPARE(A::packages(tab).size(), 1);
    }

    // Clearing drops the batch folder and keeps what the order held before; the order stays
    // active while it holds another batch, and only an order left empty loses the marker.
    void clear_drops_batch_data()
    {
        QTest::addColumn<QStringList>("before");  // files of the order before the intake
        QTest::addColumn<QByteArray>("manifest"); // empty: none
        QTest::newRow("nothing else in the order") << QStringList{} << QByteArray();
        QTest::newRow("a photo batch") << QStringList{"photo_001/10x15/a.jpg"}
                                       << QByteArray(R"({"items": [{"type": "photo", "quantity": 1}], "price_total": 20})");
        QTest::newRow("a photobook") << QStringList{"book_001/001-00.jpg"}
                                     << QByteArray(R"({"items": [{"type": "book"}], "price_total": 900})");
    }
    void clear_drops_batch()
    {
        QFETCH(QStringList, before);
        QFETCH(QByteArray, manifest);
        make_establishment(root());
        const QString order = data("orders/order_002");
        // Needed for the row without files, where nothing else would create the folder.
        QDir().mkpath(order);
        for (const QString &f : before)
            QVERIFY(testsupport::make_jpeg(order + "/" + f, 16, 12));
        if (!manifest.isEmpty())
            testsupport::write_file(core::manifest_path(order), manifest);
        core::set_current_order_folder("order_002");
        // Includes the manifest where there is one, so the comparison after the clear covers it as
        // well as the photos.
        const QStringList kept = testsupport::list_files(order);
        BigOrderTab tab;
        Boxes b;
        intake(tab, root());
        QCOMPARE(A::batch_dir(tab), std::optional<QString>(order + "/big_order_001"));
        b.seen.clear();
        A::clear(tab);
        QVERIFY(b.seen.isEmpty());
        QVERIFY(!QFileInfo::exists(order + "/big_order_001"));
        QCOMPARE(testsupport::list_files(order), kept);
        QVERIFY(A::packages(tab).isEmpty() && !A::root_folder(tab) && !A::batch_dir(tab) && !A::order_folder(tab));
        QCOMPARE(A::mode(tab), QStringLiteral("idle"));
        // The tab is never shown in this test, so isVisible() would be false in any case.
        // isVisibleTo() asks whether the button would appear if the tab were.
        QVERIFY(A::folder_button(tab)->isVisibleTo(&tab));

        // The next batch joins the order while it holds one, or else starts a new order.
        const bool holds = !before.isEmpty();
        QCOMPARE(core::get_current_order_folder(), holds ? std::optional<QString>(order) : std::nullopt);
        intake(tab, root());
        // An order left empty is no longer the active one, and the next intake takes a new number,
        // 003, and does not reuse 002.
        const QString next = holds ? order : data("orders/order_003");
        QCOMPARE(A::order_folder(tab), std::optional<QString>(next));
        QCOMPARE(A::batch_dir(tab), std::optional<QString>(next + "/big_order_001"));
        answer_choice(QStringLiteral("Отмена"));
        A::add(tab);
        // The batch brings four items. An order that already had one in its manifest ends up with
        // five, so clearing has not touched that item.
        QCOMPARE(manifest_items(next).size(), size_t(holds ? 5 : 4));
    }
    // The batch of a whole school takes a while to remove: a worker does it behind its box while
    // the window's timer ticks on, and an intake asked for meanwhile starts nothing.
    void clear_removes_the_batch_in_a_worker()
    {
        make_establishment(root());
        BigOrderTab tab;
        tab.resize(1200, 800);
        tab.show();
        Boxes b;
        intake(tab, root());
        const QString batch = data("orders/order_001/big_order_001");
        QCOMPARE(testsupport::list_files(batch).size(), 10);
        b.seen.clear();
        // Emptied after the first intake, so any request found later comes from the call made
        // during the removal.
        asked.clear();
        testsupport::HeldJob held(QStringLiteral("Очистка"), QStringLiteral("Удаление партии..."));
        held.count_only_held = true;
        bool there_meanwhile = false;
        held.while_held = [&] {
            // Taken while the worker is held: the folder still exists, so the hold comes before
            // the removal and the box was up for the real work.
            there_meanwhile = QFileInfo::exists(batch);
            A::choose_folder(tab);
        };
        held.start();
        A::clear(tab);
        held.stop();

        QVERIFY(held.in_worker);
        QVERIFY(held.ticks >= testsupport::HeldJob::HELD_TICKS);
        QVERIFY(held.box_up);
        QVERIFY(there_meanwhile);
        QVERIFY(asked.isEmpty());
        QVERIFY(b.seen.isEmpty());
        QVERIFY(!tab.findChild<QProgressDialog *>());
        QVERIFY(!QFileInfo::exists(batch));
        QCOMPARE(A::mode(tab), QStringLiteral("idle"));
        QVERIFY(!A::batch_dir(tab) && A::packages(tab).isEmpty());
    }

    // Names on disk are bytes: a photo and a pupil folder whose names are not UTF-8 go into the
    // batch under their own bytes beside the others, the pupil is shown and sent by a readable
    // name, and the order's archive lists the photo under its bytes.
    void names_outside_utf8_reach_the_lab()
    {
        // Paths are built as bytes from here on, since a QString cannot carry a name that is not
        // valid UTF-8.
        const QByteArray tree = QFile::encodeName(root());
        // The order folder goes too, because the batch in it carries the same undecodable names.
        const auto remove = qScopeGuard([&] { core::remove_tree(root()), core::remove_tree(data("orders")); });
        // Plain system calls, because QFile takes its name as a QString and could not create these
        // bytes.
        auto raw = [](const QByteArray &path, const QByteArray &bytes) {
            // Makes each parent in turn: for /a/b/c.jpg that is /a and then /a/b. The search
            // starts at 1 to skip the leading slash. The result of mkdir is ignored, since it
            // fails for parents that already exist.
            for (qsizetype at = path.indexOf('/', 1); at > 0; at = path.indexOf('/', at + 1))
                ::mkdir(path.left(at).constData(), 0755);
            // With O_EXCL the open fails if the name is already there, so two names that the disk
            // treats as one would be noticed.
            const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            const bool ok = fd >= 0 && ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
            // close() comes first in the condition so that it runs even after a short write. After
            // a failed open it gets -1 and fails, which also gives false.
            return ::close(fd) == 0 && ok;
        };
        QVERIFY(raw(tree + "/Группа/Анна/10x15/IMG_\xff\xfe.jpg", "raw"));
        QVERIFY(raw(tree + "/Группа/Анна/10x15/IMG_1.jpg", "one"));
        QVERIFY(raw(tree + "/Группа/P\xe9tr/15x20/a.jpg", "petr"));

        BigOrderTab tab;
        Boxes b;
        ProgressWatch watch(&tab);
        intake(tab, root());
        QCOMPARE(b.seen.size(), 1);
        QCOMPARE(b.seen[0].title, QStringLiteral("Готово"));
        QCOMPARE(b.seen[0].text, QStringLiteral("Найдено пакетов: 2\nСкопировано файлов: 3"));
        // The byte that does not decode is shown as the replacement character. This pupil comes
        // first because a Latin P sorts before the Cyrillic letters, hence its prefix 1.1 below.
        QVERIFY(watch.labels.contains(QStringLiteral("Копирование файлов... (1/2): P\uFFFDtr")));
        // Two photos at 20 and one at 35.
        QCOMPARE(A::total_label(tab)->text(), QStringLiteral("Пакетов: 2, фото: 3, сумма: 75 руб"));

        const QByteArray batch = QFile::encodeName(*A::batch_dir(tab));
        QByteArrayList names;
        // Adding 1 to the pointer skips the slash that the path needs but the name must not have.
        // The inner parentheses matter: they build a byte array first, which is then appended. A
        // folder that cannot be listed counts as empty and shows up as missing names.
        for (const char *format : {"/10x15", "/15x20"})
            for (const core::DirEntry &e : core::list_dir(batch + format).value_or(QList<core::DirEntry>{}))
                names << format + 1 + ('/' + e.name);
        // A directory listing has no fixed order, so the names are sorted by their bytes before
        // the comparison.
        std::sort(names.begin(), names.end());
        QCOMPARE(names, (QByteArrayList{"10x15/1.2_IMG_1.jpg", "10x15/1.2_IMG_\xff\xfe.jpg", "15x20/1.1_a.jpg"}));

        answer_choice(QStringLiteral("Отмена"));
        A::add(tab);
        const QString order = *A::order_folder(tab);
        const Json items = manifest_items(order);
        QCOMPARE(items.size(), size_t(2));
        QCOMPARE(items[0]["package_name"], "P\uFFFDtr");
        // The photo with the undecodable name counts like any other: two in this pupil's item.
        QCOMPARE(items[1]["quantity"], 2);

        const QString zip = work->path() + "/order.zip";
        core::create_order_zip(order, zip);
        // The checks above have already run by now, so a machine without the tool skips only the
        // look into the archive.
        if (QStandardPaths::findExecutable("unzip").isEmpty())
            QSKIP("unzip is not installed");
        QProcess unzip;
        unzip.start("unzip", {"-l", zip});
        QVERIFY(unzip.waitForFinished(30000));
        QCOMPARE(unzip.exitCode(), 0);
        // Kept as bytes, because decoding the output would replace the very bytes being looked
        // for.
        const QByteArray listing = unzip.readAllStandardOutput();
        // Inside the archive the batch folder is called big_order1, not big_order_001 as on disk.
        QVERIFY2(listing.contains(" big_order1/10x15/1.2_IMG_\xff\xfe.jpg\n"), listing.constData());
        QVERIFY2(listing.contains(" 3 files\n"), listing.constData());
        // The listing only reads the directory of the archive. This run unpacks each entry in
        // memory and checks its checksum, so the stored data is covered as well as the name.
        unzip.start("unzip", {"-t", zip});
        QVERIFY(unzip.waitForFinished(30000));
        QCOMPARE(unzip.exitCode(), 0);
        QVERIFY(unzip.readAllStandardOutput().contains("    testing: big_order1/10x15/1.2_IMG_\xff\xfe.jpg   OK\n"));
    }
};

QTEST_MAIN(TestBigOrderTab)
#include "test_big_order_tab.moc"
