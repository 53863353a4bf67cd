// The add-to-order choice box: its four answers, cancel, Escape, closing and the Return key, and
// its buttons whole on a screen too narrow for them in one row.
#include <QApplication>
#include <QFile>
#include <QScreen>
#include <QTemporaryDir>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <algorithm>
#include <functional>

#include "ui/add_alert.h"

using namespace ui;

namespace {
// Runs act on the box once it is up inside show_add_alert's own event loop.
void when_box_shows(std::function<void(QMessageBox *)> act)
{
    // Has to be armed before show_add_alert, which blocks: the modal loop inside that call
    // delivers the ticks. A tick that finds no visible message box does nothing and waits 5 ms for
    // the next.
    auto *poll = new QTimer;
    poll->setInterval(5);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, act] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        // Stopped before act runs, because an act may spin the event loop itself, as
        // buttons_fit_the_screen does, and a further tick would call it again. The timer is still
        // inside its own timeout signal here, so it is deleted later rather than at once.
        poll->stop();
        poll->deleteLater();
        act(box);
    });
    poll->start();
}

// Matches the whole caption, emoji included, and gives nullptr when no button carries it.
QPushButton *button_with_text(QMessageBox *box, const QString &text)
{
    for (QAbstractButton *b : box->buttons())
        if (b->text() == text)
            return qobject_cast<QPushButton *>(b);
    return nullptr;
}
} // namespace

// show_add_alert does not return while its box is up, so each call is preceded by when_box_shows
// with an action that ends the box; without one the test would hang.
class TestAddAlert : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void box_contents()
    {
        QString title, text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QList<QPair<QString, QMessageBox::ButtonRole>> buttons;
        QString default_text;
        QWidget tab;
        // The box is described into locals here and compared after the call. Capturing them by
        // reference holds because the call blocks until the box has been rejected.
        when_box_shows([&](QMessageBox *box) {
            title = box->windowTitle();
            text = box->text();
            icon = box->icon();
            for (const char *caption : {"📷 Фотографии", "🎨 Холсты", "📚 Фотокниги", "🏫 Большая загрузка", "Отмена"}) {
                QPushButton *b = button_with_text(box, QString::fromUtf8(caption));
                // A missing button is recorded as InvalidRole, so it fails the role checks below
                // instead of crashing on a null pointer.
                buttons.append({QString::fromUtf8(caption), b ? box->buttonRole(b) : QMessageBox::InvalidRole});
            }
            default_text = box->defaultButton() ? box->defaultButton()->text() : QString();
            QCOMPARE(box->parentWidget(), &tab);
            box->reject();
        });
        show_add_alert(&tab);
        QCOMPARE(title, QStringLiteral("Добавить в заказ"));
        QCOMPARE(text, QStringLiteral("Что добавляем к заказу?"));
        QCOMPARE(icon, QMessageBox::Question);
        QCOMPARE(default_text, QStringLiteral("📷 Фотографии"));
        // The indexes follow the caption list above: 0 to 3 are the answers, 4 is the cancel
        // button.
        for (int i = 0; i < 4; ++i)
            QCOMPARE(buttons[i].second, QMessageBox::AcceptRole);
        QCOMPARE(buttons[4].second, QMessageBox::RejectRole);
    }

    void answers_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("answer"); // "" for none
        QTest::newRow("photo") << "📷 Фотографии"
                               << "photo";
        QTest::newRow("canvas") << "🎨 Холсты"
                                << "canvas";
        QTest::newRow("books") << "📚 Фотокниги"
                               << "books";
        QTest::newRow("big order") << "🏫 Большая загрузка"
                                   << "big_order";
        QTest::newRow("cancel") << "Отмена"
                                << "";
        // Actions in angle brackets are key presses or a window close, told apart in answers();
        // the other rows name the button to click. Return gives "photo" because that button is the
        // default one.
        QTest::newRow("return key") << "<return>"
                                    << "photo";
        QTest::newRow("escape key") << "<escape>"
                                    << "";
        QTest::newRow("window closed") << "<close>"
                                       << "";
    }
    void answers()
    {
        QFETCH(QString, action);
        QFETCH(QString, answer);
        QWidget tab;
        when_box_shows([action](QMessageBox *box) {
            if (action == QLatin1String("<return>"))
                QTest::keyClick(box, Qt::Key_Return);
            else if (action == QLatin1String("<escape>"))
                QTest::keyClick(box, Qt::Key_Escape);
            else if (action == QLatin1String("<close>"))
                box->close();
            else
                button_with_text(box, action)->click();
        });
        const std::optional<QString> result = show_add_alert(&tab);
        QCOMPARE(result.value_or(QString()), answer);
        // The line above folds "no answer" into an empty string; this one tells a missing answer
        // from an empty one.
        QCOMPARE(result.has_value(), !answer.isEmpty());
    }

    // On a 1366×768 screen at 125 % (1093 px) the box may be 613 px wide: its buttons stand in a
    // column there, each inside the box and none over another; on a wide screen they keep their row.
    void buttons_fit_the_screen_data()
    {
        QTest::addColumn<QString>("screen");
        QTest::addColumn<bool>("column");
        QTest::newRow("1093 px") << QStringLiteral("narrow") << true;
        QTest::newRow("1920 px") << QStringLiteral("wide") << false;
    }
    void buttons_fit_the_screen()
    {
        QFETCH(QString, screen);
        QFETCH(bool, column);
        const auto screens = QGuiApplication::screens();
        const auto it = std::find_if(screens.begin(), screens.end(), [&](QScreen *s) { return s->name() == screen; });
        // The names come from the screen file that main writes for the offscreen platform, so
        // under another platform the row is skipped rather than failed.
        if (it == screens.end())
            QSKIP("the platform offers no such screen");
        QWidget tab;
        tab.setScreen(*it);
        // Screen positions are desktop coordinates: the narrow screen starts at x = 1920, so the
        // tab moves there before it is shown.
        tab.move((*it)->geometry().topLeft());
        tab.resize(800, 500);
        tab.show();
        // Faults are gathered and checked after the call, since a failing QVERIFY would leave the
        // lambda before reject() and keep the modal loop running. It also reports all of them at
        // once.
        QStringList faults;
        bool stacked = false;
        when_box_shows([&](QMessageBox *box) {
            // Lets pending layout and resize events through, so that the positions read below are
            // the final ones.
            QCoreApplication::processEvents();
            const QList<QAbstractButton *> buttons = box->buttons();
            for (QAbstractButton *b : buttons) {
                // Mapped into the box's coordinates, because a button's own geometry is relative
                // to its direct parent, which need not be the box.
                const QRect r(b->mapTo(box, QPoint(0, 0)), b->size());
                if (!box->rect().contains(r))
                    faults << b->text() + QStringLiteral(" outside the box");
                for (QAbstractButton *o : buttons)
                    if (o != b && r.intersects(QRect(o->mapTo(box, QPoint(0, 0)), o->size())))
                        faults << b->text() + QStringLiteral(" over ") + o->text();
            }
            // In a column the first and last buttons share their left edge; in a row they cannot.
            stacked = buttons.first()->mapTo(box, QPoint(0, 0)).x() == buttons.last()->mapTo(box, QPoint(0, 0)).x();
            box->reject();
        });
        QVERIFY(!show_add_alert(&tab).has_value());
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QStringLiteral("; "))));
        QCOMPARE(stacked, column);
    }

    // Each call builds a fresh box: an earlier answer does not carry over.
    void no_state_between_calls()
    {
        QWidget tab;
        when_box_shows([](QMessageBox *box) { button_with_text(box, QStringLiteral("🎨 Холсты"))->click(); });
        QCOMPARE(show_add_alert(&tab).value_or(QString()), QStringLiteral("canvas"));
        when_box_shows([](QMessageBox *box) { QTest::keyClick(box, Qt::Key_Escape); });
        QVERIFY(!show_add_alert(&tab).has_value());
    }
};

// Two screens: a 1920×1080 one and the 1093×614 that a 1366×768 laptop at 125 % leaves.
int main(int argc, char *argv[])
{
    // Declared before the application so that it is destroyed after it, and the screen file stays
    // in place for the whole run.
    QTemporaryDir dir;
    if (!dir.isValid())
        qFatal("no temporary folder: %s", qPrintable(dir.errorString()));
    // Only the plain value is extended. A platform string that already has parameters, or names
    // another platform, is left as it was set.
    if (qEnvironmentVariable("QT_QPA_PLATFORM") == QLatin1String("offscreen")) {
        QFile config(dir.filePath(QStringLiteral("screens.json")));
        if (config.open(QIODevice::WriteOnly)
            && config.write(R"({"screens": [
                {"name": "wide", "x": 0, "y": 0, "width": 1920, "height": 1080, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},
                {"name": "narrow", "x": 1920, "y": 0, "width": 1093, "height": 614, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})")
                   > 0) {
            // Closing flushes the text to disk. The variable must be set before QApplication is
            // built, since the platform plugin is chosen and configured there.
            config.close();
            qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + config.fileName().toUtf8());
        }
    }
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestAddAlert test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_add_alert.moc"
