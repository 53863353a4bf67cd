// The send dialog and its upload worker against the fake service: the refusals before an upload,
// the progress by stage, the clean-up after a sent order, a failed part with a retry, the closing
// guard, the entry's own refusals, and one order of a photobook and a photo print batch sent from
// the main window's send flow and read back from the parts the service received.
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableWidget>
#include <QtTest>

#include <atomic>
#include <memory>

#include "core/client_config.h"
#include "core/order_folder.h"
#include "core/order_manifest.h"
#include "fake_service.h"
#include "fixtures.h"
#include "held_job.h"
#include "service_test.h"
#include "message_boxes.h"
#include "ui/app_gate.h"
#include "ui/main_window.h"
#include "ui/order_calc_dialog.h"
#include "ui/order_send_dialog.h"
#include "ui/orders_tab.h"

#include "checkout_access.h"

using CA = ui::OrderCalcDialogTestAccess;
using SA = ui::OrderSendDialogTestAccess;
using TA = ui::OrdersTabTestAccess;
using core::Json;
using testsupport::Boxes;
using testsupport::RecordedRequest;
using testsupport::Reply;
using ui::OrderSendDialog;
using ui::OrderUploadWorker;

namespace {

// This id goes into the client record that init() saves and into BALANCE_PATH just below. Both
// constants are built at start-up in the order they stand in, so CLIENT has to stay above
// BALANCE_PATH: the other way round the path would be made from a string not yet constructed.
const std::string CLIENT = "0f8fad5b-d9cb-469f-a165-70867728950e";
const QByteArray BALANCE_PATH = QByteArray("/api/client/") + QByteArray::fromStdString(CLIENT);
// Milliseconds allowed for a whole upload. The waits that use it end as soon as their condition
// holds, so the large value costs time in a failing run and not in a passing one.
constexpr int UPLOAD_WAIT = 60000;

// A pending order of three equally large files and a manifest; returns its folder.
QString make_order(const Json &manifest)
{
    // create_order_folder() gives an optional that is dereferenced unchecked, so the helper takes
    // for granted that a folder can be made. The current order is set by the folder's bare name,
    // not by its path, hence the fileName() call.
    const QString folder = *core::create_order_folder();
    core::set_current_order_folder(QFileInfo(folder).fileName());
    // Each file holds 3000 bytes of its own first letter, 9000 in all. The archive steps the tests
    // expect come from these sizes: 3000/9000, 6000/9000, 9000/9000. A change in count or size
    // here breaks those lists and the bar values 13, 26 and 40.
    for (const char *name : {"a.jpg", "b.jpg", "c.jpg"})
        testsupport::write_file(folder + "/photo_001/10x15 фото/" + name, QByteArray(3000, name[0]));
    // The manifest lies beside the photo folder but is not part of the 9000 bytes the archive
    // stage counts, so its length can change without moving the expected progress.
    core::save_manifest(folder, manifest);
    return folder;
}

// One photo item priced at the given total, which is repeated as the order's price_total. The unit
// price is an integer division, so pass a total divisible by 3, as the tests do with 0, 300 and
// 900, to keep the item consistent with itself.
Json photo_manifest(qint64 total)
{
    return {{"items", Json::array({{{"type", "photo"},
                                    {"folder_name", "10x15 фото"},
                                    {"format", "10x15"},
                                    {"material", "none"},
                                    {"paper_type", "fuji_glossy"},
                                    {"quantity", 3},
                                    {"unit_price", total / 3},
                                    {"total_price", total}}})},
            {"price_total", total}};
}

// The box after a finish that got no answer, up to its details.
const QString NO_ANSWER = QStringLiteral(
    "Заказ передан на сервер, но ответа о его приёме не пришло.\n\n"
    "Лаборатория могла получить заказ. Прежде чем отправлять его снова, проверьте вкладку «Мои заказы».\n\n"
    "Папка заказа сохранена. «Повторить» сначала проверит, есть ли заказ на сервере, и отправит его заново, "
    "только если его там нет.\n\nПодробности: ");

// Reduces the recorded boxes to their titles in the order they came up. Comparing the whole list
// with one expected title proves both which box appeared and that no second one did.
QStringList titles(const Boxes &b)
{
    QStringList t;
    for (const ui::MessageRequest &r : b.seen)
        t << r.title;
    return t;
}

} // namespace

// Every test starts from the state init() leaves: a saved client, a balance of 5000 and a service
// that accepts an upload from end to end. A test then replaces just the route or record it is
// about, drives the real dialog through its test access, and judges the result by the boxes, the
// order folder and the requests the service recorded.
class TestOrderSendDialog : public testsupport::ServiceTest {
    Q_OBJECT

    void serve_upload()
    {
        // The default answers of a successful upload. The finish reply's size has nothing to do
        // with the 9000 bytes of test photos: 67213312 / 1048576 is 64.1, so a box that says 64.1
        // МБ shows the service's figure and not a local one.
        service().set_json("POST", "/api/upload/init", Json{{"upload_id", "u-1"}});
        service().set_json("POST", "/api/upload/chunk", Json{{"ok", true}});
        service().set_json("POST", "/api/upload/finish", Json{{"order_id", 77}, {"size_bytes", 67213312}});
    }

private Q_SLOTS:
    // Runs before each test and each data row. The base set-up comes first because the lines after
    // it use the service. The recorded requests are cleared last, so tests that count requests or
    // take the first one start from an empty list.
    void init()
    {
        ServiceTest::init();
        core::save_client_data({{"client_id", CLIENT}, {"fio", "Иванова <Анна>"}});
        service().set_json("GET", BALANCE_PATH, {{"balance", 5000}, {"status", "new"}});
        serve_upload();
        service().clear_requests();
    }
    void cleanup()
    {
        // QtTest calls this after a failed check too. Hooks set by the tests can hold references
        // to their local variables, so one left in place would reach into a finished test when the
        // next dialog opens.
        ui::set_dialog_hook({});
        ServiceTest::cleanup();
    }

    // One row per outcome. The refusal's expected text is put together from the route, the HTTP
    // status and the reply's "detail" field, so it also pins how the worker words a refused
    // finish.
    void worker_reports_stages_then_one_outcome_data()
    {
        QTest::addColumn<Reply>("finish");
        QTest::addColumn<QString>("error"); // empty: the upload succeeds
        QTest::newRow("sent") << Reply::json(Json{{"order_id", 5}}) << QString();
        QTest::newRow("finish refused") << Reply::json(Json{{"detail", "нет денег"}}, 402)
                                        << QStringLiteral("/api/upload/finish: HTTP 402: нет денег");
    }
    void worker_reports_stages_then_one_outcome()
    {
        QFETCH(Reply, finish);
        QFETCH(QString, error);
        service().set_reply("POST", "/api/upload/finish", finish);
        const QString folder = make_order(photo_manifest(300));
        // The name is set on a copy of the manifest that is not saved back. Finding it in the
        // finish request therefore proves that the worker sends the info it was handed and does
        // not read the file again.
        Json info = core::load_manifest(folder);
        info["order_name"] = "Лето";
        info["comment"] = nullptr;
        OrderUploadWorker worker(folder, QString::fromStdString(CLIENT), "Анна", info);
        // The worker lives on this function's stack, so it must not have a parent that would also
        // delete it.
        QVERIFY(!worker.parent());
        // Filled by lambdas whose receiver lives in the test's thread, so the text is appended
        // while the wait below runs the event loop, and no lock is needed. The list and the flag
        // are declared before the receiver and so outlive its connections.
        QStringList events;
        bool ended = false;
        // The worker's signals are queued to this row's own receiver: one still on its way when a
        // check fails goes with it instead of landing in the next row.
        QObject receiver;
        connect(&worker, &OrderUploadWorker::progress, &receiver,
                [&](const QString &s, qint64 d, qint64 t) { events << QStringLiteral("%1 %2/%3").arg(s).arg(d).arg(t); });
        connect(&worker, &OrderUploadWorker::finished_ok, &receiver,
                [&](const Json &r) { events << "ok " + QString::fromStdString(r.dump()); });
        connect(&worker, &OrderUploadWorker::finished_err, &receiver, [&](const QString &m) { events << "err " + m; });
        // The thread's own end is queued after everything the worker sent.
        connect(&worker, &QThread::finished, &receiver, [&] { ended = true; });
        // Declared last, so it runs first on the way out, also when a failed check returns early.
        // A QThread must not be destroyed while it runs, and the worker and the variables its
        // signals reach are all destroyed after this wait.
        const auto waited = qScopeGuard([&] { worker.wait(); });
        worker.start();
        QTRY_VERIFY_WITH_TIMEOUT(ended, UPLOAD_WAIT);
        // Guards the indexing below. The shortest complete run has six events: three archive
        // steps, one split, one upload and the outcome. A successful run has seven, because it
        // adds the finish stage.
        QVERIFY2(events.size() >= 6, qPrintable(events.join('\n')));
        QCOMPARE(events.mid(0, 3), (QStringList{"archive 3000/9000", "archive 6000/9000", "archive 9000/9000"}));
        // Just the stage's name is checked, so the split counts may change without breaking the
        // row. The upload line after it does fix that this small order goes out as a single part.
        QVERIFY(events[3].startsWith("split "));
        QCOMPARE(events[4], QStringLiteral("upload 1/1"));
        // The finish stage is reported once the service has accepted the order. A refusal goes
        // from "upload 1/1" straight to the error, and each run ends in exactly one outcome, which
        // is why the rest of the list is compared whole.
        if (error.isEmpty()) {
            QCOMPARE(events.mid(5), (QStringList{"finish 1/1", R"(ok {"order_id":5})"}));
        } else {
            QCOMPARE(events.mid(5), QStringList{"err " + error});
        }
        const Json sent = *service().requests_to("/api/upload/finish")[0].json();
        QCOMPARE(sent["order_name"], Json("Лето"));
        QCOMPARE(sent["price_total"], Json(300));
        QVERIFY(QFileInfo::exists(folder + "/manifest.json")); // the worker never touches the order
    }

    // The bar shares its range among the stages and cuts fractions off. Archive fills 0 to 40:
    // 1000000 of 3000000 is 13.3, shown as 13. Split fills 40 to 50: 2 of 3 is 46.7, shown as 46.
    // The upload rows fit 45 points from 50 on: 2 of 7 is 62.9, shown as 62. The last part jumps
    // to 98, leaving the rest for the finish's answer.
    void progress_maps_stages_to_bar_and_status_data()
    {
        QTest::addColumn<QString>("stage");
        QTest::addColumn<qint64>("done");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<int>("bar");
        QTest::addColumn<QString>("status");
        QTest::newRow("archive third") << "archive" << qint64(1000000) << qint64(3000000) << 13
                                       << "📦 Архивация: 976.6 КБ / 2.9 МБ";
        QTest::newRow("archive all") << "archive" << qint64(5) << qint64(5) << 40 << "📦 Архивация: 5 Б / 5 Б";
        // A total of 0 must not be divided by. The bar goes to 0 and not to the stage's end, and
        // the status still shows both amounts.
        QTest::newRow("archive of nothing") << "archive" << qint64(0) << qint64(0) << 0 << "📦 Архивация: 0 Б / 0 Б";
        // 3221225472 is exactly 3 * 1024^3 and more than a signed 32-bit int holds. The row fails
        // if the amounts are narrowed, or if the share is worked out in 32 bits, on the way to the
        // bar or the text.
        QTest::newRow("archive past 32 bits")
            << "archive" << qint64(3221225472LL) << qint64(3221225472LL) << 40 << "📦 Архивация: 3.00 ГБ / 3.00 ГБ";
        QTest::newRow("split two thirds") << "split" << qint64(2) << qint64(3) << 46 << "✂️ Разбивка: 66%";
        QTest::newRow("split all") << "split" << qint64(3) << qint64(3) << 50 << "✂️ Разбивка: 100%";
        QTest::newRow("upload 2 of 7") << "upload" << qint64(2) << qint64(7) << 62 << "⬆️ Загрузка 2 из 7";
        QTest::newRow("upload 6 of 7") << "upload" << qint64(6) << qint64(7) << 88 << "⬆️ Загрузка 6 из 7";
        // The last part is posted: what is left is the lab's wait before it answers the finish.
        QTest::newRow("upload 7 of 7") << "upload" << qint64(7) << qint64(7) << 98 << "🔄 Финализация...";
        QTest::newRow("upload 1 of 1") << "upload" << qint64(1) << qint64(1) << 98 << "🔄 Финализация...";
        QTest::newRow("finish") << "finish" << qint64(1) << qint64(1) << 98 << "🔄 Финализация...";
        // Stage names are matched with their case, so "Upload" is unknown and both the bar and the
        // status keep the values the test put there first.
        QTest::newRow("unknown stage") << "Upload" << qint64(1) << qint64(1) << 7 << "before";
    }
    void progress_maps_stages_to_bar_and_status()
    {
        QFETCH(QString, stage);
        QFETCH(qint64, done);
        QFETCH(qint64, total);
        QFETCH(int, bar);
        QFETCH(QString, status);
        OrderSendDialog d(nullptr, make_order(photo_manifest(300)));
        // Marker values that no known stage in the table produces. They show that an unknown stage
        // writes nothing, and that "archive of nothing" really sets 0 instead of leaving a fresh
        // bar as it was.
        SA::progress(d)->setValue(7);
        SA::status_label(d)->setText("before");
        // The handler is called directly, without a worker or a service request, so each row tests
        // the mapping alone.
        SA::on_progress(d, stage, done, total);
        QCOMPARE(SA::progress(d)->value(), bar);
        QCOMPARE(SA::status_label(d)->text(), status);
    }

    // The summary is compared as one string: client, items by kind, size and sum. The 9000 bytes
    // of photos round to 0.0 МБ, and one photo item of quantity 3 counts as "фото: 3" but as a
    // single position.
    void form_and_summary()
    {
        const QString folder = make_order(photo_manifest(900));
        OrderSendDialog d(nullptr, folder);
        QCOMPARE(d.windowTitle(), QStringLiteral("Отправка заказа"));
        QCOMPARE(SA::order_name_edit(d)->maxLength(), 200);
        QVERIFY(SA::btn_send(d)->isDefault());
        QCOMPARE(SA::status_label(d)->text(), QStringLiteral("Готов к отправке"));
        QCOMPARE(SA::status_label(d)->textFormat(), Qt::PlainText);
        // The client's name is escaped: the summary is rich text.
        QCOMPARE(SA::info_label(d)->text(),
                 QStringLiteral("<b>Клиент:</b> Иванова &lt;Анна&gt;<br><b>Позиций:</b> 1 (книг: 0, "
                                "фото: 3, холстов: 0)<br><b>Размер:</b> 0.0 МБ<br><b>Сумма:</b> 900 руб"));
        // Without a client record the dialog can still be built and shows a placeholder for the
        // client. The missing registration is refused later, when the user presses send.
        core::clear_client_data();
        OrderSendDialog anonymous(nullptr, folder);
        QVERIFY(SA::info_label(anonymous)->text().startsWith(QStringLiteral("<b>Клиент:</b> — (нет регистрации)<br>")));
    }

    void refusals_before_the_upload_data()
    {
        // Three meanings share this column: "-" removes the client record, an empty value keeps
        // the one from init(), and anything else is JSON that replaces it.
        QTest::addColumn<QByteArray>("record"); // "-": no client record
        QTest::addColumn<Reply>("balance");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QMessageBox::Icon>("icon");
        const Reply rich = Reply::json(Json{{"balance", 5000}, {"status", "new"}});
        // Shared by the rows with a balance of 100 against the order's 900. Those rows differ in
        // the status alone, so the same text shows that a missing, null or empty status is handled
        // like "new".
        const QString short_of = QStringLiteral(
            "Ваш баланс: 100 ₽.\nСтоимость заказа: 900 ₽.\n\nПополните баланс и попробуйте снова.");
        QTest::newRow("no client record") << QByteArray("-") << rich << "Ошибка"
                                          << "Нет данных клиента. Зарегистрируйтесь заново." << QMessageBox::Critical;
        QTest::newRow("no client_id") << QByteArray(R"({"fio": "Анна"})") << rich << "Ошибка"
                                      << "В client.json нет client_id" << QMessageBox::Critical;
        // A balance that could not be fetched stops the order instead of counting as 0 or as
        // enough. It has its own text, so the user is told to check the connection and not to add
        // money.
        QTest::newRow("balance not loaded") << QByteArray() << Reply::text("down", 503) << "Ошибка"
                                            << "Не удалось загрузить баланс. Проверьте соединение." << QMessageBox::Warning;
        QTest::newRow("new client short of money") << QByteArray() << Reply::json(Json{{"balance", 100}, {"status", "new"}})
                                                   << "Недостаточно средств" << short_of << QMessageBox::Warning;
        QTest::newRow("no status counts as new") << QByteArray() << Reply::json(Json{{"balance", 100}})
                                                 << "Недостаточно средств" << short_of << QMessageBox::Warning;
        QTest::newRow("null status counts as new") << QByteArray() << Reply::json(Json{{"balance", 100}, {"status", nullptr}})
                                                   << "Недостаточно средств" << short_of << QMessageBox::Warning;
        QTest::newRow("empty status counts as new") << QByteArray() << Reply::json(Json{{"balance", 100}, {"status", ""}})
                                                    << "Недостаточно средств" << short_of << QMessageBox::Warning;
        // An empty but valid reply is not a failed load: the balance counts as 0 and the status as
        // new, so 0 against 900 ends as a lack of money.
        QTest::newRow("no balance counts as 0")
            << QByteArray() << Reply::json(Json::object()) << "Недостаточно средств"
            << "Ваш баланс: 0 ₽.\nСтоимость заказа: 900 ₽.\n\nПополните баланс и попробуйте снова."
            << QMessageBox::Warning;
    }
    void refusals_before_the_upload()
    {
        QFETCH(QByteArray, record);
        QFETCH(Reply, balance);
        QFETCH(QString, title);
        QFETCH(QString, text);
        QFETCH(QMessageBox::Icon, icon);
        if (record == "-")
            core::clear_client_data();
        else if (!record.isEmpty())
            core::save_client_data(*core::json_parse(record));
        service().set_reply("GET", BALANCE_PATH, balance);
        const QString folder = make_order(photo_manifest(900));
        OrderSendDialog d(nullptr, folder);
        Boxes boxes;
        // click() runs the handler before it returns, and the refusal is shown inside it. That is
        // why the box is checked at once, with no wait.
        SA::btn_send(d)->click();
        QCOMPARE(titles(boxes), QStringList{title});
        QCOMPARE(boxes.seen[0].text, text);
        QCOMPARE(boxes.seen[0].icon, icon);
        // After a refusal the dialog must be usable again: both buttons enabled and the send
        // button back to its first caption, not the retry one. The status line keeps
        // "Подготовка...", the text set when the attempt began.
        QVERIFY(SA::btn_send(d)->isEnabled() && SA::btn_cancel(d)->isEnabled());
        QCOMPARE(SA::btn_send(d)->text(), QStringLiteral("📤 Отправить заказ"));
        QCOMPARE(SA::status_label(d)->text(), QStringLiteral("Подготовка..."));
        // No worker and no init request means the refusal came before anything was archived or
        // sent.
        QVERIFY(!SA::worker(d));
        QVERIFY(service().requests_to("/api/upload/init").isEmpty());
        // The client record is read once: a record written now changes nothing.
        core::save_client_data({{"client_id", CLIENT}});
        SA::btn_send(d)->click();
        QCOMPARE(boxes.seen.size(), 2);
        QCOMPARE(boxes.seen[1].text, text);
    }

    // The balance is held against the total for new clients, and the refusal needs it to be
    // strictly lower: 900 against 900 passes. A client with another status passes even at -5000.
    // In the last row the missing status counts as new, and 0 is not below 0.
    void balance_rule_lets_these_through_data()
    {
        QTest::addColumn<Json>("balance");
        QTest::addColumn<qint64>("total");
        QTest::newRow("new, balance equal to the total") << Json{{"balance", 900}, {"status", "new"}} << qint64(900);
        QTest::newRow("other status in debt") << Json{{"balance", -5000}, {"status", "vip"}} << qint64(900);
        QTest::newRow("nothing to pay") << Json{{"balance", 0}} << qint64(0);
    }
    void balance_rule_lets_these_through()
    {
        QFETCH(Json, balance);
        QFETCH(qint64, total);
        service().set_json("GET", BALANCE_PATH, balance);
        OrderSendDialog d(nullptr, make_order(photo_manifest(total)));
        Boxes boxes;
        SA::btn_send(d)->click();
        QTRY_VERIFY_WITH_TIMEOUT(d.sent_ok(), UPLOAD_WAIT);
        QCOMPARE(titles(boxes), QStringList{"Отправлено"});
    }

    void full_send_cleans_up_and_reports()
    {
        const QString folder = make_order(photo_manifest(900));
        OrderSendDialog d(nullptr, folder);
        d.show();
        QList<QPair<int, QString>> steps;
        // valueChanged fires only when the value really changes. The upload of the single part and
        // the finish stage both set 98, so together they add one step to the list, not two.
        connect(SA::progress(d), &QProgressBar::valueChanged, this, [&](int v) {
            steps.append({v, SA::status_label(d)->text()});
        });
        // The spy is attached before the click, since the accepted signal is what ends the wait
        // further down and must not be missed.
        QSignalSpy accepted(&d, &QDialog::accepted);
        // The name is sent without its outer blanks, and a comment of blanks alone is sent as
        // null, not as an empty or blank string. Both are checked in the finish request at the
        // end.
        SA::order_name_edit(d)->setText("  Лето в деревне  ");
        SA::comment_edit(d)->setPlainText("   ");
        Boxes boxes;
        SA::btn_send(d)->click();
        // The click returns with the upload still to run in the worker. Both buttons must be
        // locked by then, so that a second click cannot start another upload of the same order.
        QVERIFY(!SA::btn_send(d)->isEnabled() && !SA::btn_cancel(d)->isEnabled());
        QCOMPARE(SA::btn_send(d)->text(), QStringLiteral("Отправка..."));
        QTRY_COMPARE_WITH_TIMEOUT(accepted.size(), 1, UPLOAD_WAIT);

        QList<int> bars;
        QStringList stages;
        for (const auto &[v, text] : steps) {
            bars << v;
            // Keeps the icon and the first word and drops the amounts: "📦 Архивация: 2.9 КБ / 8.8
            // КБ" becomes "📦 Архивация:". Steps of the same stage then fall together, and the list
            // shows the order of the stages.
            const QString stage = text.section(QLatin1Char(' '), 0, 1);
            if (stages.isEmpty() || stages.last() != stage)
                stages << stage;
        }
        // The one part posted is the last: the bar goes to 98 at once, and stays there for the
        // finish's answer.
        QCOMPARE(bars, (QList<int>{13, 26, 40, 50, 98, 100}));
        // The bar moves before the status line, so each step sees the line of the step before.
        QCOMPARE(stages, (QStringList{"Подготовка...", "📦 Архивация:", "✂️ Разбивка:", "🔄 Финализация..."}));
        QCOMPARE(SA::status_label(d)->text(), QStringLiteral("✅ Заказ №77 отправлен"));
        QCOMPARE(SA::status_label(d)->styleSheet(), QStringLiteral("color: #27ae60; font-weight: bold;"));
        QCOMPARE(titles(boxes), QStringList{"Отправлено"});
        QCOMPARE(boxes.seen[0].text, QStringLiteral("Заказ успешно отправлен!\n\nНомер заказа: 77\nРазмер: 64.1 МБ"));
        QVERIFY(d.sent_ok());
        // A sent order leaves neither its folder nor the file that names the current order, so it
        // cannot be picked up and sent a second time.
        QVERIFY(!QFileInfo::exists(folder));
        QVERIFY(!QFileInfo::exists(core::get_orders_root() + "/current.txt"));

        const Json finish = *service().requests_to("/api/upload/finish")[0].json();
        QCOMPARE(finish["order_name"], Json("Лето в деревне"));
        QCOMPARE(finish["comment"], Json());
        QVERIFY(!testsupport::read_file(folder + "/manifest.json").contains("order_name"));
    }

    // Once the last part is posted the lab puts the order together before it answers, minutes for
    // a big one: the dialog says so at 98 % for the whole wait, and the answer ends it as ever.
    void finish_wait_is_shown_as_finishing()
    {
        // The client must outwait the held answer however busy the machine is.
        const testsupport::ScopedEnv long_finish("VELLUMO_FINISH_TIMEOUT_MS", "300000");
        // The handler gets copies of these shared pointers. It stays registered in the service
        // after this function returns, so it must not refer to the function's locals.
        auto answer = std::make_shared<QSemaphore>();
        auto asked = std::make_shared<std::atomic<bool>>(false);
        // The handler first reports that the finish has arrived, then holds its answer until the
        // test releases it. The wait has a limit, so a lost release cannot block it for good.
        // Number 78 differs from the default 77, so the final text shows which answer was used.
        service().set_handler("POST", "/api/upload/finish", [=](const RecordedRequest &) {
            *asked = true;
            (void)answer->tryAcquire(1, UPLOAD_WAIT);
            return Reply::json(Json{{"order_id", 78}, {"size_bytes", 9000}});
        });
        // Lets the handler go when a check fails before the release further down. On a passing run
        // this is a second release, which nobody waits for.
        const auto let_go = qScopeGuard([=] { answer->release(); });
        const QString folder = make_order(photo_manifest(900));
        OrderSendDialog d(nullptr, folder);
        d.show();
        QSignalSpy accepted(&d, &QDialog::accepted);
        Boxes boxes;
        SA::btn_send(d)->click();
        QTRY_VERIFY_WITH_TIMEOUT(asked->load(), UPLOAD_WAIT);
        // The service may have the finish request before the dialog has handled the progress
        // queued by the worker, so seeing the request is not enough and the label gets a wait of
        // its own.
        QTRY_COMPARE_WITH_TIMEOUT(SA::status_label(d)->text(), QStringLiteral("🔄 Финализация..."), 20000);
        QCOMPARE(SA::progress(d)->value(), 98);
        QVERIFY(accepted.isEmpty() && boxes.seen.isEmpty() && !d.sent_ok());
        QVERIFY(!SA::btn_send(d)->isEnabled() && !SA::btn_cancel(d)->isEnabled());
        // While the answer is open the order must stay on disk: if the finish fails now, this
        // folder is what a retry is sent from.
        QVERIFY(QFileInfo::exists(folder + "/manifest.json"));

        answer->release();
        QTRY_COMPARE_WITH_TIMEOUT(accepted.size(), 1, UPLOAD_WAIT);
        QCOMPARE(titles(boxes), QStringList{"Отправлено"});
        QCOMPARE(SA::status_label(d)->text(), QStringLiteral("✅ Заказ №78 отправлен"));
        QCOMPARE(SA::progress(d)->value(), 100);
    }

    // The sent order's folder is removed in a worker behind its box while the window's timer ticks
    // on, the dialog already saying the order is sent; the box of the sent order comes once, after
    // the folder is gone.
    void sent_folder_goes_in_a_worker_before_the_box()
    {
        const QString folder = make_order(photo_manifest(900));
        OrderSendDialog d(nullptr, folder);
        d.show();
        QSignalSpy accepted(&d, &QDialog::accepted);
        QStringList shown;
        QList<bool> gone_at_box;
        // A hook of its own in place of Boxes, because the test has to know whether the folder
        // still exists at the very moment each box appears.
        ui::set_message_hook([&](const ui::MessageRequest &r) {
            shown << r.title;
            gone_at_box << !QFileInfo::exists(folder);
            return QMessageBox::Ok;
        });
        const auto unhook = qScopeGuard([] { ui::set_message_hook({}); });
        // Tied to the box with this title and text, so a change to either wording in the dialog
        // has to be repeated here. It must be started before the click, or the clean-up could pass
        // before it is watched.
        testsupport::HeldJob held(QStringLiteral("Очистка"), QStringLiteral("Удаление папки отправленного заказа..."));
        QString status_meanwhile;
        bool there_meanwhile = false;
        // -1 is a count the list cannot have. If while_held did not run, the later comparison with
        // 0 fails instead of passing by accident.
        qsizetype shown_meanwhile = -1;
        held.while_held = [&] {
            status_meanwhile = SA::status_label(d)->text();
            there_meanwhile = QFileInfo::exists(folder);
            shown_meanwhile = shown.size();
        };
        held.start();
        SA::btn_send(d)->click();
        QTRY_COMPARE_WITH_TIMEOUT(accepted.size(), 1, UPLOAD_WAIT);
        held.stop();

        QVERIFY(held.in_worker);
        QVERIFY(held.ticks >= testsupport::HeldJob::HELD_TICKS);
        QVERIFY(held.box_up);
        // Taken while the removal is held back: the dialog already says the order is sent, the
        // folder is still there and no message has been shown. The order of these steps is the
        // point of the test.
        QCOMPARE(status_meanwhile, QStringLiteral("✅ Заказ №77 отправлен"));
        QVERIFY(there_meanwhile);
        QCOMPARE(shown_meanwhile, 0);
        QCOMPARE(shown, QStringList{"Отправлено"});
        QCOMPARE(gone_at_box, QList<bool>{true});
        QVERIFY(d.sent_ok());
        QVERIFY(!QFileInfo::exists(core::get_orders_root() + "/current.txt"));
    }

    // A finish reply without fields still counts as a success. The number becomes "?" and the size
    // 0 Б, so a reply with missing fields does not turn an accepted order into an error that
    // invites a second sending.
    void reply_without_number_or_size()
    {
        service().set_json("POST", "/api/upload/finish", Json::object());
        core::save_client_data({{"client_id", CLIENT}}); // no fio: the archive is named for "client"
        OrderSendDialog d(nullptr, make_order(photo_manifest(900)));
        Boxes boxes;
        SA::btn_send(d)->click();
        QTRY_VERIFY_WITH_TIMEOUT(d.sent_ok(), UPLOAD_WAIT);
        QCOMPARE(SA::status_label(d)->text(), QStringLiteral("✅ Заказ №? отправлен"));
        QCOMPARE(boxes.last_text(), QStringLiteral("Заказ успешно отправлен!\n\nНомер заказа: ?\nРазмер: 0 Б"));
        const QString filename = QString::fromStdString((*service().requests_to("/api/upload/init")[0].json())["filename"]);
        QVERIFY2(filename.startsWith("client_"), qPrintable(filename));
    }

    void failed_part_then_a_new_upload_on_retry()
    {
        std::atomic<int> chunk_calls{0};
        // The first chunk request gets a 500 and those after it are accepted. The order goes out
        // as one part, so the first attempt fails on its first request for a part and the retry
        // gets through.
        service().set_handler("POST", "/api/upload/chunk", [&](const RecordedRequest &) {
            return ++chunk_calls == 1 ? Reply::text("disk full", 500) : Reply::json(Json{{"ok", true}});
        });
        const QString folder = make_order(photo_manifest(900));
        OrderSendDialog d(nullptr, folder);
        d.show();
        Boxes boxes;
        SA::order_name_edit(d)->setText("первая");
        SA::btn_send(d)->click();
        // Taken right after the click, while the worker exists. A QPointer turns null when its
        // object is deleted, so it can later prove that the worker is gone without touching freed
        // memory.
        QPointer<OrderUploadWorker> first = SA::worker(d).get();
        QTRY_COMPARE_WITH_TIMEOUT(boxes.seen.size(), 1, UPLOAD_WAIT);
        QCOMPARE(boxes.seen[0].title, QStringLiteral("Ошибка отправки"));
        QCOMPARE(boxes.seen[0].icon, QMessageBox::Critical);
        // A failed part is worded "Server error 500: ...", while a refused finish names its route
        // and says "HTTP". The user sees the service's own text in both cases.
        QCOMPARE(boxes.seen[0].text, QStringLiteral("Не удалось отправить заказ:\n\nServer error 500: disk full"));
        QCOMPARE(SA::progress(d)->value(), 0);
        QCOMPARE(SA::status_label(d)->text(), QStringLiteral("❌ Ошибка отправки"));
        QCOMPARE(SA::status_label(d)->styleSheet(), QStringLiteral("color: #e74c3c; font-weight: bold;"));
        QVERIFY(SA::btn_send(d)->isEnabled() && SA::btn_cancel(d)->isEnabled());
        QCOMPARE(SA::btn_send(d)->text(), QStringLiteral("📤 Повторить"));
        QVERIFY(!d.sent_ok());
        QVERIFY(QFileInfo::exists(folder + "/manifest.json"));
        // A failed sending leaves the order active and its manifest in place, so the user can
        // retry here or come back to it later.
        QCOMPARE(core::get_current_order_folder(), std::optional<QString>(folder));
        QTRY_VERIFY(first.isNull()); // a finished worker goes away by itself

        // A new name before the retry: the single finish request must carry it, which shows that
        // the form is read again at each attempt and not kept from the first.
        SA::order_name_edit(d)->setText("вторая");
        SA::btn_send(d)->click();
        QTRY_VERIFY_WITH_TIMEOUT(d.sent_ok(), UPLOAD_WAIT);
        QCOMPARE(service().requests_to("/api/upload/init").size(), 2); // a new upload, not a resumed one
        const auto finishes = service().requests_to("/api/upload/finish");
        QCOMPARE(finishes.size(), 1);
        QCOMPARE((*finishes[0].json())["order_name"], Json("вторая"));
        QVERIFY(!QFileInfo::exists(folder));
    }

    // Failures at three points: while building the archive, while sending a part and at the
    // finish. The first two reasons are beginnings, because the text after them is left open.
    // Errno 20 is "not a directory", which fits a file standing where the temporary folder should
    // be.
    void failures_keep_the_whole_order_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("reason"); // what the box says after the lead-in
        QTest::newRow("chunk reply cut off") << "drop"
                                             << "Network error: ";
        QTest::newRow("no room for the archive") << "tmpdir"
                                                 << "[Errno 20] ";
        QTest::newRow("finish refused") << "finish"
                                        << "/api/upload/finish: HTTP 503: занято";
    }
    void failures_keep_the_whole_order()
    {
        QFETCH(QString, failure);
        QFETCH(QString, reason);
        const QString folder = make_order(photo_manifest(900));
        // Kept as raw bytes, so the later comparison also catches a manifest that was rewritten
        // with the same content in another layout, or with the form's name added.
        const QByteArray manifest_before = testsupport::read_file(folder + "/manifest.json");
        const QByteArray old_tmp = qgetenv("TMPDIR");
        // A temporary folder of this test alone: other tests running at once leave their own
        // archives in the shared one.
        QTemporaryDir own_tmp;
        QVERIFY2(own_tmp.isValid(), qPrintable(own_tmp.errorString()));
        QVERIFY(own_tmp.isValid());
        qputenv("TMPDIR", QFile::encodeName(own_tmp.path()));
        if (failure == "drop") {
            Reply cut = Reply::json(Json{{"ok", true}, {"padding", std::string(4000, 'x')}});
            cut.drop = true;
            service().set_reply("POST", "/api/upload/chunk", cut);
        } else if (failure == "tmpdir") {
            // A file where the temporary folder should go: the archive has nowhere to be written.
            const QString blocker = QDir::homePath() + "/not_a_folder";
            testsupport::write_file(blocker, "x");
            qputenv("TMPDIR", QFile::encodeName(blocker));
        } else {
            service().set_json("POST", "/api/upload/finish", Json{{"detail", "занято"}}, 503);
        }
        OrderSendDialog d(nullptr, folder);
        Boxes boxes;
        SA::btn_send(d)->click();
        QTRY_COMPARE_WITH_TIMEOUT(boxes.seen.size(), 1, UPLOAD_WAIT);
        // isNull() tells a variable that was not set from one set to an empty value. Writing back
        // an empty TMPDIR where there was none would change the environment for the tests that
        // follow.
        if (old_tmp.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", old_tmp);
        QCOMPARE(boxes.seen[0].title, QStringLiteral("Ошибка отправки"));
        const QString lead = QStringLiteral("Не удалось отправить заказ:\n\n");
        QVERIFY2(boxes.seen[0].text.startsWith(lead + reason), qPrintable(boxes.seen[0].text));
        QVERIFY(!d.sent_ok());
        QCOMPARE(SA::btn_send(d)->text(), QStringLiteral("📤 Повторить"));
        QCOMPARE(testsupport::read_file(folder + "/manifest.json"), manifest_before);
        for (const char *name : {"a.jpg", "b.jpg", "c.jpg"})
            QCOMPARE(QFileInfo(folder + "/photo_001/10x15 фото/" + name).size(), 3000);
        QCOMPARE(core::get_current_order_folder(), std::optional<QString>(folder));
        // A failed upload must also remove its own working folder, or each failed attempt would
        // leave another copy of the photos on the user's disk.
        QVERIFY(QDir(own_tmp.path()).entryList({"vellumo_order_*"}, QDir::Dirs | QDir::Hidden).isEmpty());
    }

    // The service's history for a finish that stores the order or not: an earlier order of the
    // same name and total is always there, the new one once stored is set.
    void serve_history(const std::shared_ptr<std::atomic<bool>> &stored, const std::shared_ptr<std::atomic<int>> &status)
    {
        // The handler reads both values at each request, so a test can change what the history
        // says after it has been registered, for example between a failed finish and the retry.
        service().set_handler("GET", "/api/my-orders", [stored, status](const RecordedRequest &) {
            if (*status != 200)
                return Reply::text("down", *status);
            // The earlier order has the same name and total as the one being sent. A matching name
            // and price alone therefore cannot prove that the new order arrived: the "not stored"
            // row fails if order 1000 is taken for it.
            Json orders = Json::array({{{"order_id", 1000}, {"order_name", "Лето"}, {"price_total", 900}}});
            if (*stored)
                orders.insert(orders.begin(),
                              Json{{"order_id", 1001}, {"order_name", "Лето"}, {"price_total", 900}, {"size_bytes", 8106258168LL}});
            return Reply::json(Json{{"orders", orders}, {"total_orders", orders.size()}});
        });
    }

    // What decides the result is whether the order can be found in the history, not how the answer
    // was lost. Found, it counts as sent. Not found, or with the history unreadable, it stays open
    // and the user is warned.
    void finish_without_answer_asks_the_history_data()
    {
        QTest::addColumn<QString>("finish"); // "late": answered after the time-out; "hang up": never answered
        QTest::addColumn<bool>("stores");
        QTest::addColumn<int>("history_status");
        QTest::newRow("stored, answered too late") << "late" << true << 200;
        QTest::newRow("stored, connection closed") << "hang up" << true << 200;
        QTest::newRow("not stored") << "hang up" << false << 200;
        QTest::newRow("history not readable") << "hang up" << true << 503;
    }
    void finish_without_answer_asks_the_history()
    {
        QFETCH(QString, finish);
        QFETCH(bool, stores);
        QFETCH(int, history_status);
        // The client gives up after 1000 ms while the "late" row answers after 3000, so the reply
        // exists but comes 2 seconds too late to be used.
        const testsupport::ScopedEnv short_finish("VELLUMO_FINISH_TIMEOUT_MS", "1000");
        auto stored = std::make_shared<std::atomic<bool>>(false);
        serve_history(stored, std::make_shared<std::atomic<int>>(history_status));
        service().set_handler("POST", "/api/upload/finish", [=](const RecordedRequest &) {
            *stored = stores;
            Reply r = Reply::json(Json{{"order_id", 1001}, {"size_bytes", 8106258168LL}});
            if (finish == "late")
                r.delay_ms = 3000;
            else
                r.hang_up = true;
            return r;
        });
        const QString folder = make_order(photo_manifest(900));
        OrderSendDialog d(nullptr, folder);
        Boxes boxes;
        SA::order_name_edit(d)->setText("Лето");
        SA::btn_send(d)->click();
        QTRY_COMPARE_WITH_TIMEOUT(boxes.seen.size(), 1, UPLOAD_WAIT);
        // The finish is posted once. Repeating it without knowing the first result could create
        // the same order twice.
        QCOMPARE(service().requests_to("/api/upload/finish").size(), 1);
        if (stores && history_status == 200) {
            QCOMPARE(titles(boxes), QStringList{"Отправлено"});
            // With the connection closed no reply reached the client, so number 1001 and this size
            // can come just from the history entry.
            QCOMPARE(boxes.seen[0].text, QStringLiteral("Заказ успешно отправлен!\n\nНомер заказа: 1001\nРазмер: ")
                                             + OrderSendDialog::_fmt_size(8106258168LL));
            QCOMPARE(SA::status_label(d)->text(), QStringLiteral("✅ Заказ №1001 отправлен"));
            QVERIFY(d.sent_ok());
            QVERIFY(!QFileInfo::exists(folder));
            QCOMPARE(core::get_current_order_folder(), std::optional<QString>());
            return;
        }
        // "Not in the history" gets the same warning as "history not readable" and is not reported
        // as a plain failure, because the service may still store the order after it was asked.
        QCOMPARE(titles(boxes), QStringList{"Нет ответа сервера"});
        QCOMPARE(boxes.seen[0].icon, QMessageBox::Warning);
        QVERIFY2(boxes.seen[0].text.startsWith(NO_ANSWER) && boxes.seen[0].text.size() > NO_ANSWER.size(),
                 qPrintable(boxes.seen[0].text));
        QCOMPARE(SA::status_label(d)->text(), QStringLiteral("⚠️ Нет ответа сервера"));
        QCOMPARE(SA::progress(d)->value(), 0);
        QVERIFY(SA::btn_send(d)->isEnabled() && SA::btn_cancel(d)->isEnabled());
        QCOMPARE(SA::btn_send(d)->text(), QStringLiteral("📤 Повторить"));
        QVERIFY(!d.sent_ok());
        QVERIFY(QFileInfo::exists(folder + "/manifest.json"));
        QCOMPARE(core::get_current_order_folder(), std::optional<QString>(folder));
    }

    // After an unanswered finish the next attempt starts by asking the history. Stored: finish up
    // without a new upload. Unreadable: stay undecided and upload nothing. Not there: upload again
    // from the start.
    void retry_after_no_answer_asks_the_history_first_data()
    {
        QTest::addColumn<QString>("meanwhile"); // what the service did after the unanswered finish
        QTest::addColumn<bool>("new_dialog");   // the first dialog closed, the order sent from a new one
        QTest::newRow("stored it after all") << "stored" << false;
        QTest::newRow("stored it, sent from a new dialog") << "stored" << true;
        QTest::newRow("history not readable") << "down" << false;
        QTest::newRow("holds nothing") << "nothing" << false;
    }
    void retry_after_no_answer_asks_the_history_first()
    {
        QFETCH(QString, meanwhile);
        QFETCH(bool, new_dialog);
        auto stored = std::make_shared<std::atomic<bool>>(false);
        auto status = std::make_shared<std::atomic<int>>(200);
        serve_history(stored, status);
        Reply gone = Reply::json(Json::object());
        gone.hang_up = true;
        service().set_reply("POST", "/api/upload/finish", gone);
        const QString folder = make_order(photo_manifest(900));
        // Held by pointer so that one row can destroy the first dialog completely before it
        // creates the second from the same folder.
        auto first = std::make_unique<OrderSendDialog>(nullptr, folder);
        Boxes boxes;
        SA::order_name_edit(*first)->setText("Лето");
        SA::btn_send(*first)->click();
        QTRY_COMPARE_WITH_TIMEOUT(boxes.seen.size(), 1, UPLOAD_WAIT);
        QCOMPARE(titles(boxes), QStringList{"Нет ответа сервера"});

        if (meanwhile == "stored") {
            *stored = true;
            // The order was billed: a balance check first would refuse the retry.
            service().set_json("GET", BALANCE_PATH, {{"balance", 0}, {"status", "new"}});
        } else if (meanwhile == "down") {
            *status = 500;
        } else {
            // The retry is answered with its own number, 1002, so it can be told from the 1001 the
            // history would give.
            service().set_json("POST", "/api/upload/finish", Json{{"order_id", 1002}, {"size_bytes", 3000}});
        }
        std::unique_ptr<OrderSendDialog> second;
        if (new_dialog) {
            // The order folder outlives the cancelled dialog. The second dialog must still know
            // that a finish went unanswered, so that knowledge cannot live in the first dialog
            // object alone.
            SA::btn_cancel(*first)->click();
            QVERIFY(first->result() == QDialog::Rejected);
            first.reset();
            second = std::make_unique<OrderSendDialog>(nullptr, folder);
        }
        OrderSendDialog &d = new_dialog ? *second : *first;
        // The name in the form is changed, yet the stored row must still be found under "Лето".
        // The search has to go by the name the unanswered finish carried and not by what the form
        // says now.
        SA::order_name_edit(d)->setText("Лето, второй раз");
        SA::btn_send(d)->click();
        QTRY_COMPARE_WITH_TIMEOUT(boxes.seen.size(), 2, UPLOAD_WAIT);
        // Counts the init requests of both attempts. The first attempt accounts for one, so 1
        // means the retry uploaded nothing and 2 means the order went again.
        const qsizetype uploads = service().requests_to("/api/upload/init").size();
        if (meanwhile == "stored") {
            QCOMPARE(uploads, 1);
            QCOMPARE(boxes.seen[1].title, QStringLiteral("Отправлено"));
            QVERIFY2(boxes.seen[1].text.startsWith(QStringLiteral("Заказ успешно отправлен!\n\nНомер заказа: 1001\n")),
                     qPrintable(boxes.seen[1].text));
            QVERIFY(d.sent_ok());
            QVERIFY(!QFileInfo::exists(folder));
        } else if (meanwhile == "down") {
            QCOMPARE(uploads, 1);
            QCOMPARE(boxes.seen[1].title, QStringLiteral("Нет ответа сервера"));
            QCOMPARE(boxes.seen[1].text, NO_ANSWER + QStringLiteral("список заказов с сервера получить не удалось"));
            QCOMPARE(SA::btn_send(d)->text(), QStringLiteral("📤 Повторить"));
            QVERIFY(SA::btn_send(d)->isEnabled() && SA::btn_cancel(d)->isEnabled());
            // The history check must not leave a running worker behind: the buttons are free
            // again, and a worker still at work would block closing.
            QVERIFY(!SA::worker(d) || !SA::worker(d)->isRunning());
            QVERIFY(!d.sent_ok());
            QVERIFY(QFileInfo::exists(folder + "/manifest.json"));
        } else {
            QCOMPARE(uploads, 2); // nothing there: the order goes again
            QCOMPARE(boxes.seen[1].title, QStringLiteral("Отправлено"));
            QVERIFY(boxes.seen[1].text.startsWith(QStringLiteral("Заказ успешно отправлен!\n\nНомер заказа: 1002\n")));
            // Index 1 is the second finish request, index 0 being the one that got no answer. A
            // true resend takes the form's new name.
            QCOMPARE((*service().requests_to("/api/upload/finish")[1].json())["order_name"], Json("Лето, второй раз"));
            QVERIFY(!QFileInfo::exists(folder));
        }
    }

    void refuses_to_close_while_the_upload_runs()
    {
        // The lambda is called on the spot to build the reply. Its delay of 1500 ms keeps the
        // worker busy at the first request, so the three attempts to close below fall within the
        // upload.
        service().set_reply("POST", "/api/upload/init", [] {
            Reply r = Reply::json(Json{{"upload_id", "u-1"}});
            r.delay_ms = 1500;
            return r;
        }());
        // The finish is refused on purpose: a success would close the dialog, and the last step
        // needs it still open to show that it can be closed again.
        service().set_json("POST", "/api/upload/finish", Json{{"detail", "later"}}, 500);
        OrderSendDialog d(nullptr, make_order(photo_manifest(900)));
        d.show();
        Boxes boxes;
        SA::btn_send(d)->click();
        QVERIFY(SA::worker(d) && SA::worker(d)->isRunning());
        // Three ways out of the dialog: the Escape key, closing the window and a direct reject().
        // Each must be stopped with exactly one box, so three titles are expected.
        QTest::keyClick(&d, Qt::Key_Escape);
        d.close();
        d.reject();
        QCOMPARE(titles(boxes), (QStringList{"Идёт отправка", "Идёт отправка", "Идёт отправка"}));
        QCOMPARE(boxes.seen[0].text, QStringLiteral("Дождитесь завершения отправки."));
        QVERIFY(d.isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(boxes.seen.size(), 4, UPLOAD_WAIT);
        QCOMPARE(boxes.seen[3].text, QStringLiteral("Не удалось отправить заказ:\n\n/api/upload/finish: HTTP 500: later"));
        // The error box can come before the worker has been let go, so this gets a wait. Escape is
        // pressed after it, when no worker is left to stop the closing.
        QTRY_VERIFY(!SA::worker(d));
        QSignalSpy rejected(&d, &QDialog::rejected);
        QTest::keyClick(&d, Qt::Key_Escape); // after the failure it closes
        QCOMPARE(rejected.size(), 1);
    }

    void entry_refusals_data()
    {
        QTest::addColumn<QString>("which");
        QTest::addColumn<QString>("title");
        QTest::newRow("no active order") << "none"
                                         << "Нет заказа";
        QTest::newRow("folder missing") << "missing"
                                        << "Папка заказа не найдена";
        QTest::newRow("no manifest") << "no manifest"
                                     << "Пустой заказ";
        QTest::newRow("no items") << "no items"
                                  << "Пустой заказ";
    }
    void entry_refusals()
    {
        QFETCH(QString, which);
        QFETCH(QString, title);
        std::optional<QString> folder;
        // A path inside the test's home that is not created, so the entry gets a folder name that
        // leads nowhere.
        const QString missing = home().path() + "/nowhere/order_009";
        if (which == "missing")
            folder = missing;
        if (which == "no manifest" || which == "no items") {
            folder = *core::create_order_folder();
            core::set_current_order_folder(QFileInfo(*folder).fileName());
            if (which == "no items")
                core::save_manifest(*folder, Json{{"items", Json::array()}, {"price_total", 0}});
            folder = std::nullopt; // the active order is looked up
        }
        int dialogs = 0;
        // Counts the dialogs about to be opened. The comma expression raises the counter and then
        // gives Rejected as the dialog's result. The count must stay 0, as each refusal comes
        // before the send dialog is shown.
        ui::set_dialog_hook([&](QDialog &) { return ++dialogs, int(QDialog::Rejected); });
        Boxes boxes;
        QVERIFY(!ui::open_order_send_dialog(nullptr, folder));
        QCOMPARE(titles(boxes), QStringList{title});
        QCOMPARE(dialogs, 0);
        if (which == "missing")
            QCOMPARE(boxes.seen[0].text, QStringLiteral("Папка ") + missing + QStringLiteral(" не существует."));
    }

    // The same order is used twice. Cancelling must return false and keep the order, or the second
    // call would have nothing to send. The first call passes no folder and so finds the order
    // through the current one, the second names it.
    void entry_returns_the_dialogs_outcome()
    {
        const QString folder = make_order(photo_manifest(900));
        Boxes boxes;
        ui::set_dialog_hook([](QDialog &d) {
            auto &send = dynamic_cast<OrderSendDialog &>(d);
            SA::btn_cancel(send)->click();
            return send.result();
        });
        QVERIFY(!ui::open_order_send_dialog(nullptr));
        ui::set_dialog_hook([](QDialog &d) {
            auto &send = dynamic_cast<OrderSendDialog &>(d);
            // The spy exists before the click, so the finished signal cannot slip by. Its wait()
            // runs the event loop, which the worker's queued signals need in order to reach the
            // dialog.
            QSignalSpy done(&send, &QDialog::finished);
            SA::btn_send(send)->click();
            done.wait(UPLOAD_WAIT);
            return send.result();
        });
        QVERIFY(ui::open_order_send_dialog(nullptr, folder));
        QVERIFY(!QFileInfo::exists(folder));
    }

    void photobook_and_photo_print_order_end_to_end()
    {
        ui::MainWindow w; // its start-up clean-ups run before the order exists

        // The photobook batch: one book of a cover and two spreads, in the lab's page names.
        const QString order = *core::create_order_folder();
        core::set_current_order_folder(QFileInfo(order).fileName());
        for (const char *page : {"001-00.jpg", "001-01.jpg", "001-02.jpg"})
            QVERIFY(testsupport::make_jpeg(order + "/book_001/" + page, 80, 40, Qt::blue));
        // append_items() takes the items and the amount to add to the order. The two batches, 2500
        // here and 80 below, make the 2580 that the cost dialog, the finish request and the
        // history are checked against.
        QVERIFY(core::append_items(order,
                                   Json::array({{{"type", "book"},
                                                 {"folder_name", "book_001"},
                                                 {"format", "21x21"},
                                                 {"books_count", 1},
                                                 {"spreads_count", 2},
                                                 {"package", "medium"},
                                                 {"lamination_type", "matte"},
                                                 {"spread_type", "glossy"},
                                                 {"material", "1mm"},
                                                 {"unit_price", 2500},
                                                 {"total_price", 2500}}}),
                                   2500));
        // The photo print batch: two prints on lustre paper.
        const QString photos = *core::next_photo_folder(order);
        for (const char *name : {"sea.jpg", "sun.jpg"})
            QVERIFY(testsupport::make_jpeg(photos + "/10x15 фото/" + name, 60, 40, Qt::green));
        QVERIFY(core::append_items(order,
                                   Json::array({{{"type", "photo"},
                                                 {"folder_name", "10x15 фото"},
                                                 {"format", "10x15"},
                                                 {"material", "none"},
                                                 {"paper_type", "fuji_lustre"},
                                                 {"quantity", 2},
                                                 {"unit_price", 40},
                                                 {"total_price", 80}}}),
                                   80));
        core::Json stale = core::load_manifest(order);
        stale["price_total"] = 1; // the cost dialog must put the right total in its place
        core::save_manifest(order, stale);

        service().set_json("GET", "/api/my-orders",
                           Json{{"orders", Json::array({{{"order_id", 77},
                                                         {"order_name", "Выпускной"},
                                                         {"date", "2026-05-01T10:00:00Z"},
                                                         {"price_total", 2580}}})}});
        QStringList calc_sections;
        // One hook serves both dialogs of the flow, which come one after the other. The cost
        // dialog is recognised by its type, its section titles and total are noted, and its send
        // button is pressed. The next dialog must then be the send dialog, since the reference
        // cast throws on anything else.
        ui::set_dialog_hook([&](QDialog &d) {
            if (auto *calc = qobject_cast<ui::OrderCalcDialog *>(&d)) {
                for (QGroupBox *box : calc->findChildren<QGroupBox *>())
                    calc_sections << box->title();
                calc_sections << CA::total_label(*calc)->text();
                CA::btn_send(*calc)->click();
                return calc->result();
            }
            auto &send = dynamic_cast<OrderSendDialog &>(d);
            SA::order_name_edit(send)->setText("Выпускной");
            QSignalSpy done(&send, &QDialog::finished);
            SA::btn_send(send)->click();
            done.wait(UPLOAD_WAIT);
            return send.result();
        });
        Boxes boxes;
        QVERIFY(w._open_order_flow());
        QCOMPARE(calc_sections, (QStringList{"📚 Фотокниги", "📷 Фотопечать", "ИТОГО: 2 580 ₽"}));
        QCOMPARE(titles(boxes), QStringList{"Отправлено"});
        QVERIFY(!QFileInfo::exists(order));

        const auto inits = service().requests_to("/api/upload/init");
        QCOMPARE(inits.size(), 1);
        const Json init = *inits[0].json();
        QCOMPARE(init["client_id"], Json(CLIENT));
        const auto chunks = service().requests_to("/api/upload/chunk");
        // The number of parts announced at the start must equal the number really posted.
        QCOMPARE(qsizetype(init["total_chunks"].get<int>()), chunks.size());
        const QString zip = home().path() + "/received.zip";
        QFile out(zip);
        QVERIFY(out.open(QIODevice::WriteOnly));
        // The parts are joined in the order they arrived, and each index must equal its position.
        // Without that check, parts sent out of order would show up merely as an unreadable
        // archive.
        for (qsizetype i = 0; i < chunks.size(); ++i) {
            QCOMPARE(chunks[i].part("chunk_index")->data, QByteArray::number(i));
            out.write(chunks[i].part("chunk")->data);
        }
        out.close();
        const auto entries = testsupport::zip_entries(zip);
        QVERIFY(entries);
        // Folder names change on the way into the archive: book_001 becomes book1, with page 00,
        // the cover, in a subfolder of its own, and the photo folder's name gains a suffix. The
        // manifest is not among the entries.
        QCOMPARE(entries->keys(), (QStringList{"book1/001-01.jpg", "book1/001-02.jpg", "book1/2р/001-00.jpg",
                                               "photo1_фото_мат/10x15 фото/sea.jpg", "photo1_фото_мат/10x15 фото/sun.jpg"}));

        const Json finish = *service().requests_to("/api/upload/finish")[0].json();
        // 2500 + 80 = 2580 and not the stale 1 written before, so the corrected total reached the
        // service. The items keep the order in which the batches were added.
        QCOMPARE(finish["price_total"], Json(2580));
        QCOMPARE(finish["order_name"], Json("Выпускной"));
        QCOMPARE(finish["items"].size(), size_t(2));
        QCOMPARE(finish["items"][0]["type"], Json("book"));
        QCOMPARE(finish["items"][1]["type"], Json("photo"));

        // The sent order shows in the history once the tab is opened.
        w.tabs->setCurrentWidget(w.orders_tab);
        QTRY_VERIFY_WITH_TIMEOUT(!TA::syncing(*w.orders_tab), 30000);
        // The cell is checked first, because item() returns null for an empty cell and the next
        // line would dereference it.
        QVERIFY(TA::table(*w.orders_tab)->item(0, 0));
        QCOMPARE(TA::table(*w.orders_tab)->item(0, 0)->text(), QStringLiteral("№77 · Выпускной"));
    }
};

// Supplies main() with a QApplication for the widgets. The class with its Q_OBJECT macro is
// defined in this source file and not in a header, so the generated moc file has to be included
// after it.
QTEST_MAIN(TestOrderSendDialog)
#include "test_order_send_dialog.moc"
