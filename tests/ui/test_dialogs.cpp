// The device dialogs of the account gate and the update progress dialog.
#include <QApplication>
#include <QKeySequence>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QtTest>

#include "ui/dialogs.h"
#include "ui/style.h"

using namespace ui;

namespace {
// Gathers the text of each QLabel below the widget, at any depth and whether shown or not, so
// tests can look for captions the dialogs don't expose as members. Callers use contains(), which
// compares whole strings, so line breaks and double spaces must match exactly.
QStringList label_texts(QWidget *w)
{
    QStringList out;
    for (QLabel *l : w->findChildren<QLabel *>())
        out << l->text();
    return out;
}

// 6 + 52 + 6 = 64 characters. The two ends differ from the zeros between them, so a wrongly cut
// mask shows up at once.
const QString LONG_HWID = QStringLiteral("9f3a0c") + QString(52, QLatin1Char('0')) + QStringLiteral("e1b27d");
} // namespace

// Checks the three dialogs from outside: a test builds its own dialog, drives it by clicks or
// calls, then reads its public widgets and result. No dialog is shared between tests; what they do
// share is the application theme. A slot ending in _data supplies the rows for the slot of the
// same name without the suffix.
class TestDialogs : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs once before the tests. The button colour and the 10 and 14 pt font checks further down
    // depend on the application sheet being in place.
    void initTestCase() { apply_theme(qApp, QStringLiteral("dark")); }

    // ---------------------------------------------------------------- HwidLimitDialog

    void limit_dialog_without_entries()
    {
        HwidLimitDialog dialog;
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Лимит компьютеров"));
        QCOMPARE(dialog.minimumWidth(), 520);
        QVERIFY(dialog.isModal());
        QVERIFY(dialog.radios().isEmpty());
        QVERIFY(label_texts(&dialog).contains(QStringLiteral("⚠️  Достигнут лимит 3 компьютера")));
        QVERIFY(label_texts(&dialog).contains(
            QStringLiteral("К этому аккаунту уже привязаны 3 компьютера.\nВыберите ОДИН, который нужно отвязать:")));
        QCOMPARE(dialog.btn_cancel->text(), QStringLiteral("Отмена"));
        QCOMPARE(dialog.btn_unbind->text(), QStringLiteral("Отвязать выбранное"));
        // With no radio to read a choice from, the button must not accept. A fresh QDialog already
        // has the result Rejected (0), so the next check says the click left it there.
        dialog.btn_unbind->click();
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QVERIFY(!dialog.selected_hwid.has_value());
    }

    // The expected labels start with "2." because the test puts the row's entry second in the
    // list.
    void limit_dialog_radio_labels_data()
    {
        QTest::addColumn<QString>("hwid");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("label");
        // Six characters from each end with an ellipsis between them: 64 characters become 13.
        QTest::newRow("long id masked") << LONG_HWID << "Studio"
                                        << "2. Studio  (9f3a0c…e1b27d)";
        // 14 is the greatest length still shown whole; the next row, one character longer, loses
        // its middle "GHI".
        QTest::newRow("14 chars whole") << "ABCDEFGHIJKLMN"
                                        << "Mac"
                                        << "2. Mac  (ABCDEFGHIJKLMN)";
        QTest::newRow("15 chars masked") << "ABCDEFGHIJKLMNO"
                                         << "Mac"
                                         << "2. Mac  (ABCDEF…JKLMNO)";
        // An empty host name is replaced by a general word, and in the next row an empty id by a
        // dash, so a label never has a blank part.
        QTest::newRow("no host") << "abc"
                                 << ""
                                 << "2. Компьютер  (abc)";
        QTest::newRow("no id") << ""
                               << "Studio"
                               << "2. Studio  (—)";
        QTest::newRow("markup host") << "abc"
                                     << "<b>Studio</b>"
                                     << "2. <b>Studio</b>  (abc)";
        // Qt buttons take a single ampersand as the mark of a shortcut letter and draw a doubled
        // one as one sign. Both the host and the id need the doubling.
        QTest::newRow("ampersand host") << "R&D"
                                        << "Tom & Jerry"
                                        << "2. Tom && Jerry  (R&&D)";
    }
    void limit_dialog_radio_labels()
    {
        QFETCH(QString, hwid);
        QFETCH(QString, host);
        QFETCH(QString, label);
        HwidLimitDialog dialog({{QStringLiteral("first"), QStringLiteral("Office")}, {hwid, host}});
        QCOMPARE(dialog.radios().size(), 2);
        QCOMPARE(dialog.radios().at(1)->text(), label);
        QVERIFY(QKeySequence::mnemonic(dialog.radios().at(1)->text()).isEmpty()); // shown as typed, no shortcut
        // The mask itself is 6 + 1 + 6 = 13 characters for a long id, one dash for an empty id,
        // and the id unchanged otherwise. "R&D" stays at 3 here although its label reads "R&&D",
        // so the doubling belongs to the label and not to mask_hwid.
        QCOMPARE(mask_hwid(hwid).size(), hwid.size() > 14 ? 13 : qMax<qsizetype>(1, hwid.size()));
    }

    void limit_dialog_choice_data()
    {
        QTest::addColumn<int>("pick"); // 0: leave the first radio on
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("selected"); // "<none>" for no value
        // The first radio is on from the start, so pressing the button without picking anything
        // unbinds the first entry.
        QTest::newRow("first at once") << 0 << "unbind" << int(QDialog::Accepted) << "aaa-111";
        QTest::newRow("second") << 2 << "unbind" << int(QDialog::Accepted) << "bbb-222";
        // An entry with an empty id can still be chosen. The result is then a present but empty
        // string, which callers must keep apart from no value at all.
        QTest::newRow("entry without id") << 3 << "unbind" << int(QDialog::Accepted) << "";
        // A radio picked before cancelling or closing must leave no trace: selected_hwid is filled
        // only when the unbind button is used.
        QTest::newRow("cancel") << 2 << "cancel" << int(QDialog::Rejected) << "<none>";
        QTest::newRow("window closed") << 2 << "close" << int(QDialog::Rejected) << "<none>";
    }
    void limit_dialog_choice()
    {
        QFETCH(int, pick);
        QFETCH(QString, action);
        QFETCH(int, result);
        QFETCH(QString, selected);
        // Four entries, one more than the limit named in the heading, show that the list is not
        // cut at three. The third lacks an id and the fourth a host name.
        HwidLimitDialog dialog({{QStringLiteral("aaa-111"), QStringLiteral("Office")},
                                {QStringLiteral("bbb-222"), QStringLiteral("Home")},
                                {QString(), QStringLiteral("Old")},
                                {QStringLiteral("ddd-444"), QString()}});
        QCOMPARE(dialog.radios().size(), 4);
        QVERIFY(dialog.radios().at(0)->isChecked());
        dialog.show();
        // The clicks below aim at the middle of a widget, so the window has to be laid out and on
        // screen first.
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // pick counts from 1, so 2 means radios().at(1); 0 sends no click.
        if (pick > 0)
            QTest::mouseClick(dialog.radios().at(pick - 1), Qt::LeftButton);
        if (action == QLatin1String("unbind"))
            QTest::mouseClick(dialog.btn_unbind, Qt::LeftButton);
        else if (action == QLatin1String("cancel"))
            QTest::mouseClick(dialog.btn_cancel, Qt::LeftButton);
        else
            dialog.close();
        QCOMPARE(dialog.result(), result);
        QVERIFY(!dialog.isVisible());
        if (selected == QLatin1String("<none>"))
            QVERIFY(!dialog.selected_hwid.has_value());
        else
            QCOMPARE(dialog.selected_hwid.value_or(QStringLiteral("<none>")), selected);
    }

    void limit_dialog_main_button_is_primary()
    {
        HwidLimitDialog dialog({{QStringLiteral("aaa"), QStringLiteral("Office")}});
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog.btn_unbind->property("class").toString(), QStringLiteral("primary"));
        // The cancel button must not carry the property at all; isValid() is false only when it
        // was never set.
        QVERIFY(!dialog.btn_cancel->property("class").isValid());
        // Samples the face halfway across and 3 pixels below the top edge, clear of the vertically
        // centred caption, so the colour read is the fill.
        QCOMPARE(dialog.btn_unbind->grab().toImage().pixelColor(dialog.btn_unbind->width() / 2, 3), QColor("#1473e6"));
        QVERIFY(dialog.btn_unbind->minimumWidth() == 220 && dialog.btn_unbind->minimumHeight() == 36);
    }

    // ---------------------------------------------------------------- HwidMismatchDialog

    void mismatch_dialog()
    {
        HwidMismatchDialog dialog;
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Ошибка привязки"));
        QCOMPARE(dialog.minimumWidth(), 480);
        QVERIFY(dialog.isModal());
        QVERIFY(label_texts(&dialog).contains(QStringLiteral("⚠️  Дорогой друг!")));
        QCOMPARE(dialog.contact_label->text(), QStringLiteral("📞  ") + ADMIN_CONTACT_PHONE);
        // The flags are compared as a whole: the number can be selected with the mouse to copy it,
        // and no other interaction is on.
        QCOMPARE(dialog.contact_label->textInteractionFlags(), Qt::TextInteractionFlags(Qt::TextSelectableByMouse));
        QCOMPARE(dialog.btn_close->text(), QStringLiteral("Закрыть"));
        QCOMPARE(dialog.btn_close->property("class").toString(), QStringLiteral("primary"));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTest::mouseClick(dialog.btn_close, Qt::LeftButton);
        // The only button tested here accepts, although its caption says close, so callers can't
        // read Accepted as consent to something.
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
    }

    void headings_keep_their_size_data()
    {
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<QString>("heading");
        QTest::newRow("device limit") << "limit"
                                      << "⚠️  Достигнут лимит 3 компьютера";
        QTest::newRow("mismatch") << "mismatch"
                                  << "⚠️  Дорогой друг!";
        // QTest needs the streamed value to have exactly the column's type; the outer QString
        // ensures that even if string concatenation yields a builder object.
        QTest::newRow("mismatch contact") << "mismatch" << QString(QStringLiteral("📞  ") + ADMIN_CONTACT_PHONE);
    }
    void headings_keep_their_size()
    {
        // The application sheet sets 10 pt for widgets; a heading must still draw at 14 pt.
        QFETCH(QString, dialog);
        QFETCH(QString, heading);
        std::unique_ptr<QDialog> d;
        if (dialog == QLatin1String("limit"))
            d = std::make_unique<HwidLimitDialog>();
        else
            d = std::make_unique<HwidMismatchDialog>();
        d->show();
        // Style sheet fonts are settled when a widget is polished, which showing the dialog brings
        // about. Read earlier, the label could still report its unstyled font.
        QVERIFY(QTest::qWaitForWindowExposed(d.get()));
        QLabel *label = nullptr;
        for (QLabel *l : d->findChildren<QLabel *>())
            if (l->text() == heading)
                label = l;
        // Stays null when no label has exactly the heading's text; stopping here keeps the lines
        // below from dereferencing it.
        QVERIFY(label);
        QCOMPARE(label->font().pointSize(), 14);
        QVERIFY(label->font().bold());
        // A label without a style of its own, for comparison in the same dialog. It is declared
        // after d, so it is destroyed first and leaves its parent before the dialog deletes its
        // children.
        QLabel plain(QStringLiteral("x"), d.get());
        // This label is never shown, so it must be polished by hand to pick up the sheet's 10 pt.
        plain.ensurePolished();
        QCOMPARE(plain.font().pointSize(), 10);
        QVERIFY(label->fontMetrics().height() > plain.fontMetrics().height());
    }

    // ---------------------------------------------------------------- UpdateProgressDialog

    void update_dialog_texts_data()
    {
        QTest::addColumn<bool>("mandatory");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("header");
        QTest::addColumn<QString>("note");
        QTest::newRow("ordinary") << false << "2.1.0"
                                  << "Обновление"
                                  << "🚀  Обновление до версии 2.1.0"
                                  << "Приложение обновляется.\nПосле завершения оно автоматически перезапустится.";
        QTest::newRow("mandatory") << true << "2.1.0"
                                   << "Критическое обновление"
                                   << "⚠️  Критическое обновление до версии 2.1.0"
                                   << "Критическое обновление. Не закрывайте приложение.\n"
                                      "После завершения оно автоматически перезапустится.";
        // A version that isn't a number goes into the header as it stands.
        QTest::newRow("unknown version") << false << "?"
                                         << "Обновление"
                                         << "🚀  Обновление до версии ?"
                                         << "Приложение обновляется.\nПосле завершения оно автоматически перезапустится.";
    }
    void update_dialog_texts()
    {
        QFETCH(bool, mandatory);
        QFETCH(QString, version);
        QFETCH(QString, title);
        QFETCH(QString, header);
        QFETCH(QString, note);
        UpdateProgressDialog dialog(version, nullptr, mandatory);
        QCOMPARE(dialog.mandatory, mandatory);
        QCOMPARE(dialog.windowTitle(), title);
        QCOMPARE(dialog.header->text(), header);
        // Plain text keeps a version string from being read as markup.
        QCOMPARE(dialog.header->textFormat(), Qt::PlainText);
        QVERIFY(label_texts(&dialog).contains(note));
        // CustomizeWindowHint turns off the default title bar buttons and only the title is asked
        // for again, so the window offers no close button. The absence of any QPushButton below
        // completes this.
        QCOMPARE(dialog.windowFlags(), Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
        QCOMPARE(dialog.minimumWidth(), 440);
        QCOMPARE(dialog.progress->value(), 0);
        QCOMPARE(dialog.progress->maximum(), 100);
        QCOMPARE(dialog.status->text(), QStringLiteral("Подготовка..."));
        QVERIFY(dialog.findChildren<QPushButton *>().isEmpty());
    }

    void update_dialog_progress_data()
    {
        // 64-bit columns, because the "3 GiB" row exceeds what an int holds (2147483647). The
        // values are cast so that their type matches the column.
        QTest::addColumn<qint64>("done");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<int>("bar");
        QTest::addColumn<QString>("status");
        QTest::newRow("quarter") << qint64(5242880) << qint64(20971520) << 25 << "Загрузка: 5.0 / 20.0 МБ (25%)";
        // 2 / 3 is 66.67 %, shown as 66: the percentage is cut, not rounded.
        QTest::newRow("truncated") << qint64(2) << qint64(3) << 66 << "Загрузка: 0.0 / 0.0 МБ (66%)";
        // 157286 / 1048576 is just under 15 %, so it is cut to 14, and 0.14999 MB is printed as
        // 0.1.
        QTest::newRow("tenth") << qint64(157286) << qint64(1048576) << 14 << "Загрузка: 0.1 / 1.0 МБ (14%)";
        QTest::newRow("complete") << qint64(1048576) << qint64(1048576) << 100 << "Загрузка: 1.0 / 1.0 МБ (100%)";
        QTest::newRow("3 GiB") << qint64(2684354560) << qint64(3221225472) << 83 << "Загрузка: 2560.0 / 3072.0 МБ (83%)";
        // The text reports 150 %, but QProgressBar ignores a value outside its range of 0 to 100,
        // so the bar keeps its starting 0.
        QTest::newRow("above total") << qint64(300) << qint64(200) << 0 << "Загрузка: 0.0 / 0.0 МБ (150%)";
        // A total of zero or less leaves both bar and text untouched, which also avoids a division
        // by zero.
        QTest::newRow("zero total") << qint64(10) << qint64(0) << 0 << "Подготовка...";
        QTest::newRow("negative total") << qint64(10) << qint64(-5) << 0 << "Подготовка...";
    }
    void update_dialog_progress()
    {
        QFETCH(qint64, done);
        QFETCH(qint64, total);
        QFETCH(int, bar);
        QFETCH(QString, status);
        UpdateProgressDialog dialog(QStringLiteral("2.1.0"));
        dialog.set_progress(done, total);
        QCOMPARE(dialog.progress->value(), bar);
        QCOMPARE(dialog.status->text(), status);
    }

    void update_dialog_keeps_last_values()
    {
        UpdateProgressDialog dialog(QStringLiteral("2.1.0"));
        dialog.set_progress(5242880, 20971520);
        // An unusable total after a good one must not reset the display: the 25 % from 5 of 20 MB
        // stays.
        dialog.set_progress(7, 0);
        QCOMPARE(dialog.progress->value(), 25);
        QCOMPARE(dialog.status->text(), QStringLiteral("Загрузка: 5.0 / 20.0 МБ (25%)"));
        // Replaces the text alone; the bar keeps its value for the installing phase.
        dialog.set_status(QStringLiteral("Установка..."));
        QCOMPARE(dialog.status->text(), QStringLiteral("Установка..."));
        QCOMPARE(dialog.progress->value(), 25);
    }

    // Tries the ways a user or a caller might dismiss the dialog: a close event, the Escape key
    // and reject(). Progress under way changes nothing. The owner has to call hide() to take it
    // off the screen.
    void update_dialog_refuses_every_close()
    {
        UpdateProgressDialog dialog(QStringLiteral("2.1.0"), nullptr, true);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        dialog.close();
        QVERIFY(dialog.isVisible());
        // QDialog turns Escape into reject(), so refusing the close event alone would not be
        // enough.
        QTest::keyClick(&dialog, Qt::Key_Escape);
        QVERIFY(dialog.isVisible());
        dialog.reject();
        QVERIFY(dialog.isVisible());
        dialog.set_progress(1, 2);
        dialog.close();
        QVERIFY(dialog.isVisible());
        dialog.hide();
        QVERIFY(!dialog.isVisible());
    }
};

QTEST_MAIN(TestDialogs)
#include "test_dialogs.moc"
