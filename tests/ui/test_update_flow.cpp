// The help menu's update check: the boxes it shows, the progress dialog around the download and
// the hand-over, against the fake service with boxes answered by the recorder.
#include <QApplication>
#include <QCryptographicHash>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include "core/updater.h"
#include "message_boxes.h"
#include "service_test.h"
#include "ui/dialogs.h"
#include "ui/style.h"
#include "ui/update_flow.h"

using core::Json;
using testsupport::Boxes;
using testsupport::Reply;

// Runs the manual update check and the download-and-install step against a fake HTTP service and
// checks what the user would see. Most tests put a reply on the service, set up a recorder that
// answers message boxes, call into the ui code and then compare the recorded boxes. Packages are
// built on disk, hashed and served from the same bytes, so a digest is wrong only where a test
// changes it. The final process exit goes to a recording function, which lets a test tell a
// completed hand-over from a refused one.
Q_DECLARE_METATYPE(Json)
Q_DECLARE_METATYPE(Reply)

namespace {

// -1 means that no exit was asked for. Tests that look at it set it back first, since the value
// outlives a single test.
int g_exit_code = -1;
void record_exit(int code) { g_exit_code = code; }

// The progress dialog as it stands when a box comes up: visible or not, and its status line.
struct DialogState {
    bool visible = false;
    QString status;
};

// Takes the first progress dialog among the top-level windows. With none it returns the defaults,
// so a missing dialog and a hidden one both read as not visible.
DialogState progress_dialog_state()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *d = qobject_cast<ui::UpdateProgressDialog *>(w))
            return {d->isVisible(), d->status->text()};
    return {};
}

} // namespace

// The service comes from the base class. _tmp takes the place of the system's temporary folder,
// while _work holds the served package and the marker files that started updater scripts leave
// behind.
class TestUpdateFlow : public testsupport::ServiceTest {
    Q_OBJECT

    QTemporaryDir _tmp;
    QTemporaryDir _work;

    // Update information for a package made of the given entries, served by the fake service.
    Json offer(const QList<testsupport::ZipEntry> &entries, bool mandatory)
    {
        // Each call reuses this path and the same URL, so a new offer replaces the package behind
        // an earlier one, whose digest then no longer fits if the entries differ.
        const QString path = _work.path() + "/pkg.zip";
        QFile::remove(path);
        testsupport::make_zip(path, entries);
        const QByteArray bytes = testsupport::read_file(path);
        service().set_reply("GET", "/pkg.zip", Reply::text(bytes, 200, "application/zip"));
        return Json{{"version", "2.1.0"},
                    {"url", (service().base_url() + "/pkg.zip").toStdString()},
                    {"sha256", QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString()},
                    {"mandatory", mandatory}};
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Qt Test runs the slot of this name once, and this one hides the base class's, so the
        // base setup has to be called by hand.
        ServiceTest::initTestCase();
        // QDir::tempPath() reads TMPDIR on Unix, so temporary files placed through it land in this
        // test's own folder, which is deleted with the object.
        qputenv("TMPDIR", QFile::encodeName(_tmp.path()));
        // Set for the whole run. Exiting for real after a hand-over would end the test program
        // before its checks.
        core::_exit_after_handover = record_exit;
    }

    void check_outcomes_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("icon");
        QTest::newRow("same version") << Reply::json(Json{{"version", "2.0.0"}}) << "Обновлений нет"
                                      << "У вас последняя версия: 2.0.0." << int(QMessageBox::Information);
        // The body is not JSON, but the expected reason names the HTTP status, so the status has
        // to be judged before the body is parsed.
        QTest::newRow("failed check") << Reply::text("oops", 503) << "Проверка обновлений не удалась"
                                      << "Не удалось проверить обновления.\n\nПричина: сервер ответил ошибкой HTTP 503 "
                                         "Service Unavailable"
                                      << int(QMessageBox::Warning);
    }

    void check_outcomes()
    {
        QFETCH(Reply, reply);
        QFETCH(QString, title);
        QFETCH(QString, text);
        QFETCH(int, icon);
        service().set_reply("GET", "/api/check-update", reply);
        // The recorder must exist before the check starts, because a real modal box would wait for
        // a click that never comes.
        Boxes boxes;
        QWidget parent;
        ui::run_manual_update_check(&parent);
        QCOMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.last_title(), title);
        QCOMPARE(boxes.last_text(), text);
        QCOMPARE(int(boxes.seen[0].icon), icon);
    }

    void offer_postponed_data()
    {
        QTest::addColumn<bool>("mandatory");
        QTest::addColumn<int>("choice");
        QTest::addColumn<QString>("text");
        const QString plain = "Доступна новая версия 2.1.0.\nТекущая: 2.0.0.";
        // The choice is an index into the box's buttons: 1 is "Отложить", and -1 stands for
        // closing the box without picking one. Both must lead to the same result.
        QTest::newRow("postponed") << false << 1 << plain;
        QTest::newRow("closed") << false << -1 << plain;
        QTest::newRow("mandatory postponed") << true << 1 << plain + "\n\nЭто обновление рекомендуется установить.";
    }

    void offer_postponed()
    {
        QFETCH(bool, mandatory);
        QFETCH(int, choice);
        QFETCH(QString, text);
        // offer() also puts the package itself on the service, so a download started by mistake
        // would succeed and show up in the request list.
        service().set_reply("GET", "/api/check-update", Reply::json(offer({{"a.txt", "a"}}, mandatory)));
        Boxes boxes;
        boxes.choice = choice;
        ui::run_manual_update_check(nullptr);
        QCOMPARE(boxes.seen.size(), 1);
        const ui::MessageRequest &box = boxes.seen[0];
        QCOMPARE(box.title, QString("Доступно обновление"));
        QCOMPARE(box.text, text);
        QCOMPARE(box.icon, QMessageBox::Information);
        QCOMPARE(box.choices.size(), 2);
        QCOMPARE(box.choices[0].text, QString("Обновить сейчас"));
        QCOMPARE(box.choices[0].role, QMessageBox::AcceptRole);
        QCOMPARE(box.choices[0].css_class, QString("primary"));
        QCOMPARE(box.choices[1].text, QString("Отложить"));
        QCOMPARE(box.choices[1].role, QMessageBox::RejectRole);
        QVERIFY(box.choices[1].css_class.isEmpty());
        QCOMPARE(box.default_choice, 0);
        // Postponing must not fetch anything: the package address was never asked for.
        QVERIFY(service().requests_to("/pkg.zip").isEmpty());
    }

    // The offer as the help menu really shows it, in both themes: "Обновить сейчас" is the default
    // button, in the primary style, and no button is narrower than its caption asks for. The box
    // fixes its size when shown, and the style sheet's min-width used to stand in for the
    // caption's need, so the default button was cut to «новить сейч» under the shorter text.
    // Escape postpones.
    void offer_box_shows_whole_buttons_data()
    {
        QTest::addColumn<bool>("mandatory");
        QTest::addColumn<QString>("theme");
        for (const bool mandatory : {false, true})
            for (const char *theme : {"dark", "light"})
                QTest::addRow("%s, %s", mandatory ? "mandatory" : "plain", theme) << mandatory << QString(theme);
    }

    // No recorder is set up here, so a real modal box opens and blocks the call. The poll timer
    // fires inside the box's own event loop, measures the buttons and closes it.
    void offer_box_shows_whole_buttons()
    {
        QFETCH(bool, mandatory);
        QFETCH(QString, theme);
        ui::apply_theme(qApp, theme);
        // Theme and style sheet belong to the whole application. The guard resets them even when a
        // failed check returns early, so later tests do not inherit them.
        auto plain_style = qScopeGuard([] {
            ui::set_current_theme(QStringLiteral("dark"));
            qApp->setStyleSheet(QString());
        });
        service().set_reply("GET", "/api/check-update", Reply::json(offer({{"a.txt", "a"}}, mandatory)));
        struct Shown {
            int width = 0, asks = 0;
            bool is_default = false;
            QString css_class;
        };
        // A QMap keeps its keys sorted, so the later comparison does not depend on button order:
        // "Обновить" comes before "Отложить" because "б" sorts before "т".
        QMap<QString, Shown> shown;
        QTimer poll;
        poll.setInterval(5);
        connect(&poll, &QTimer::timeout, this, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            // Ticks before the box is visible do nothing, and neither do ticks after the buttons
            // were recorded.
            if (!box || !box->isVisible() || !shown.isEmpty())
                return;
            // Lets pending layout and style events run first, so the widths are the final ones.
            QCoreApplication::processEvents();
            for (QAbstractButton *b : box->buttons())
                shown[b->text()] = {b->width(), b->sizeHint().width(), b == box->defaultButton(),
                                    b->property("class").toString()};
            // Ends the box's event loop; without it the call under test would not return.
            QTest::keyClick(box, Qt::Key_Escape);
        });
        poll.start();
        ui::run_manual_update_check(nullptr);
        poll.stop();
        QCOMPARE(shown.keys(), (QStringList{"Обновить сейчас", "Отложить"}));
        for (auto it = shown.cbegin(); it != shown.cend(); ++it)
            QVERIFY2(it->width >= it->asks,
                     qPrintable(QString("«%1» is %2 px wide, its caption asks for %3").arg(it.key()).arg(it->width).arg(it->asks)));
        QVERIFY(shown["Обновить сейчас"].is_default);
        QCOMPARE(shown["Обновить сейчас"].css_class, QString("primary"));
        QVERIFY(!shown["Отложить"].is_default);
        QVERIFY(service().requests_to("/pkg.zip").isEmpty());
    }

    // Each failure after "Обновить сейчас" gets its box; the progress dialog is already hidden
    // before the box of a failed download and still shows "Установка..." behind the box of a
    // refused hand-over, and it is gone afterwards either way.
    void update_failures_data()
    {
        QTest::addColumn<bool>("mandatory");
        QTest::addColumn<bool>("wrong_digest");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("dialog_behind");
        // Only the start of the text is fixed, since a folder that varies between runs follows it.
        // The test therefore compares with startsWith.
        const QString no_updater = "Не удалось установить обновление:\n\nupdater.exe не найден в ";
        QTest::newRow("wrong digest") << false << true << "Обновление не установлено"
                                      << "Не удалось загрузить обновление.\n\nПричина: SHA-256 не совпал." << false;
        QTest::newRow("wrong digest, mandatory") << true << true << "Обновление не установлено"
                                                 << "Не удалось загрузить обновление.\n\nПричина: SHA-256 не совпал." << false;
        QTest::newRow("no updater") << false << false << "Ошибка обновления" << no_updater << true;
        QTest::newRow("no updater, mandatory")
            << true << false << "Критическое обновление не установлено" << no_updater << true;
    }

    void update_failures()
    {
        QFETCH(bool, mandatory);
        QFETCH(bool, wrong_digest);
        QFETCH(QString, title);
        QFETCH(QString, text);
        QFETCH(bool, dialog_behind);
        // The package is valid but has no updater.exe, so with the right digest the download
        // succeeds and the failure comes only at the hand-over.
        Json info = offer({{"readme.txt", "no updater here"}}, mandatory);
        // 64 hex digits are the length of a SHA-256, so the value is well formed and fails on
        // comparison, not on its format.
        if (wrong_digest)
            info["sha256"] = std::string(64, '0');
        service().set_reply("GET", "/api/check-update", Reply::json(info));
        Boxes boxes;
        boxes.choice = 0;
        DialogState at_box;
        // This hook fills boxes.seen itself and also notes the progress dialog at that moment.
        // Each box overwrites at_box, so after the run it describes the last one, the failure.
        ui::set_message_hook([&](const ui::MessageRequest &r) {
            boxes.seen.append(r);
            at_box = progress_dialog_state();
            return QMessageBox::Ok;
        });
        g_exit_code = -1;
        ui::run_manual_update_check(nullptr);
        // The offer comes first and the failure second.
        QCOMPARE(boxes.seen.size(), 2);
        QCOMPARE(boxes.last_title(), title);
        QVERIFY2(boxes.last_text().startsWith(text), qPrintable(boxes.last_text()));
        if (wrong_digest)
            QVERIFY(boxes.last_text().endsWith("\n\nПриложение продолжит работу в текущей версии (2.0.0)."));
        else if (mandatory)
            QVERIFY(boxes.last_text().endsWith("\n\nПерезапустите приложение."));
        // Only the mandatory update without an updater gets the warning icon; the other three rows
        // expect the critical one.
        QCOMPARE(boxes.seen.last().icon, mandatory && !wrong_digest ? QMessageBox::Warning : QMessageBox::Critical);
        QCOMPARE(at_box.visible, dialog_behind);
        if (dialog_behind)
            QCOMPARE(at_box.status, QString("Установка..."));
        QVERIFY(!progress_dialog_state().visible);
        QCOMPARE(g_exit_code, -1);
    }

    // A package nested 10,000 folders deep is refused with the download's box, at any limit of
    // open files, and leaves nothing that would stop the next update from installing.
    void deep_package_is_refused_with_a_box_data()
    {
        QTest::addColumn<int>("open_files");
        QTest::addColumn<bool>("as_link");
        // One limit lies above the 10,000 levels and one below, so holding one open descriptor per
        // level would be possible in the first case and fail in the second.
        for (const int limit : {20000, 1024})
            for (const bool link : {false, true})
                QTest::addRow("%s 10,000 folders deep, %d open files", link ? "link" : "file", limit) << limit << link;
    }

    void deep_package_is_refused_with_a_box()
    {
        QFETCH(int, open_files);
        QFETCH(bool, as_link);
        const QString deep = QStringLiteral("d/").repeated(10000);
        // A proper updater.exe is included, so the nesting is the one reason left to refuse the
        // package.
        const Json hostile = offer({{"updater.exe", "#!/bin/sh\n", 0755},
                                    as_link ? testsupport::ZipEntry{deep + "l", {}, 0, "../f.txt"}
                                            : testsupport::ZipEntry{deep + "f.txt", "deep"}},
                                   false);
        // The limit object lives to the end of the method, so the sound update further down is
        // installed under it too.
        testsupport::OpenFileLimit limit{ulong(open_files)};
        if (!limit.ok())
            QSKIP("the hard limit of open files is lower than this row needs");
        Boxes boxes;
        g_exit_code = -1;
        // Calls the download step directly, without the check and its offer, so the refusal is the
        // only box expected.
        QVERIFY(!ui::_show_progress_and_apply(qApp, hostile));
        QCOMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.last_title(), QString("Обновление не установлено"));
        QVERIFY2(boxes.last_text().startsWith("Не удалось загрузить обновление.\n\nПричина: Ошибка распаковки: "
                                              "слишком глубокая вложенность папок (больше 128): d/d/d/"),
                 qPrintable(boxes.last_text()));
        QVERIFY(boxes.last_text().endsWith("\n\nПриложение продолжит работу в текущей версии (2.0.0)."));
        // The entry's path alone has over 20,000 characters, so this holds only if the message
        // shortens it.
        QVERIFY(boxes.last_text().size() < 400);
        QCOMPARE(boxes.seen[0].icon, QMessageBox::Critical);
        QVERIFY(!QFileInfo::exists(core::update_work_dir() + "/new"));
        QCOMPARE(g_exit_code, -1);

        const QString record = _work.path() + "/started_after_deep.txt";
        QFile::remove(record);
        const QByteArray r = record.toUtf8();
        // The script writes to a .tmp file and then renames it, so the record appears only once it
        // is complete.
        const Json sound = offer(
            {{"updater.exe", "#!/bin/sh\necho \"$@\" > '" + r + ".tmp' && mv '" + r + ".tmp' '" + r + "'\n", 0755}}, false);
        QVERIFY(ui::_show_progress_and_apply(qApp, sound));
        // Still the one box from the refused package: the second update showed none.
        QCOMPARE(boxes.seen.size(), 1);
        QCOMPARE(g_exit_code, 0);
        // The updater runs as a separate process and may finish after the call returns, hence the
        // wait of up to 30 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record), 30000);
    }

    // The whole way: the dialog shows the download's bytes, the updater program is started and
    // the result is true.
    void update_hands_over()
    {
        const QString record = _work.path() + "/started.txt";
        const QByteArray r = record.toUtf8();
        const QByteArray script = "#!/bin/sh\necho \"$@\" > '" + r + ".tmp' && mv '" + r + ".tmp' '" + r + "'\n";
        const Json info = offer({{"updater.exe", script, 0755}, {"big.bin", QByteArray(300000, 'b')}}, false);
        QList<int> bar_values;
        QTimer probe;
        connect(&probe, &QTimer::timeout, [&] {
            for (QWidget *w : QApplication::topLevelWidgets())
                if (auto *d = qobject_cast<ui::UpdateProgressDialog *>(w); d && d->isVisible())
                    bar_values << d->progress->value();
        });
        // With interval 0 the probe fires whenever the event loop has nothing else to do, so it
        // samples the bar only while the download keeps that loop running.
        probe.start(0);
        Boxes boxes;
        g_exit_code = -1;
        QVERIFY(ui::_show_progress_and_apply(qApp, info));
        probe.stop();
        QVERIFY(boxes.seen.isEmpty());
        QCOMPARE(g_exit_code, 0);
        QVERIFY(!bar_values.isEmpty());
        // The last value seen while the dialog was still visible, so the bar has to reach 100
        // before it is hidden.
        QCOMPARE(bar_values.last(), 100);
        QVERIFY(!progress_dialog_state().visible);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record), 30000);
        // The script echoes its arguments, so the record shows the command line the updater was
        // given.
        QVERIFY(testsupport::read_file(record).startsWith("--target "));
    }
};

// With the widgets module in use this macro creates a QApplication, which the dialogs need. The
// moc file is included because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestUpdateFlow)
#include "test_update_flow.moc"
