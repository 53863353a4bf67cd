// The top-up dialog: every way of closing it counts as closed, and its layout holds when resized.
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include "ui/balance_dialog.h"

using namespace ui;

// Closes the top-up dialog in each of three ways and checks that open_balance_dialog() returns
// true, then builds the dialog directly to measure its layout. That call is modal and blocks, so
// the closing test queues a zero-delay timer first, and its lambda runs inside the dialog's own
// event loop. The layout test compares two sizes of one shown dialog, so it needs the window
// exposed before it reads any geometry.
class TestBalanceDialog : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void every_ending_returns_true_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("Закрыть") << "button";
        QTest::newRow("window close") << "close";
        QTest::newRow("Escape") << "escape";
    }
    void every_ending_returns_true()
    {
        QFETCH(QString, how);
        // Stays false when no modal dialog was found, so a true result that never showed a dialog
        // still fails the test.
        bool ended_by_test = false;
        QTimer::singleShot(0, [&] {
            auto *d = qobject_cast<BalanceDialog *>(QApplication::activeModalWidget());
            if (!d)
                return;
            ended_by_test = true;
            if (how == QLatin1String("button"))
                d->findChild<QPushButton *>()->click();
            else if (how == QLatin1String("close"))
                d->close();
            else
                QTest::keyClick(d, Qt::Key_Escape);
        });
        QVERIFY(open_balance_dialog());
        QVERIFY(ended_by_test);
    }

    void layout_holds_when_resized()
    {
        BalanceDialog d;
        QCOMPARE(d.windowTitle(), QStringLiteral("Пополнение баланса"));
        d.resize(480, 400);
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        QLabel *qr = nullptr, *hint = nullptr;
        for (QLabel *l : d.findChildren<QLabel *>()) {
            if (l->text() == QStringLiteral("QR будет здесь"))
                qr = l;
            if (l->text().startsWith(QStringLiteral("Для пополнения")))
                hint = l;
        }
        QVERIFY(qr && hint);
        QVERIFY(hint->wordWrap());
        QCOMPARE(d.width(), 480);
        QVERIFY(hint->height() > hint->fontMetrics().height() * 3 / 2); // wrapped onto more lines

        auto *button = d.findChild<QPushButton *>();
        QCOMPARE(button->property("class").toString(), QStringLiteral("primary"));
        // Taken at height 400. Going to 800 adds 400 pixels, and more than 300 of them must land
        // between the QR square and the button.
        const int gap_before = button->y() - qr->geometry().bottom();
        d.resize(900, 800);
        QTest::qWait(20);
        QCOMPARE(qr->size(), QSize(240, 240));
        QVERIFY(qAbs(qr->geometry().center().x() - d.width() / 2) <= 2);
        QVERIFY(button->y() - qr->geometry().bottom() > gap_before + 300); // the stretch takes the height
        // The side margins take 48 pixels in all, so at 900 wide the button is 852.
        QCOMPARE(button->width(), d.width() - 48);
    }
};

QTEST_MAIN(TestBalanceDialog)
#include "test_balance_dialog.moc"
