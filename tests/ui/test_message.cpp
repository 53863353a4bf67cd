// The progress box of a file job in the GUI thread: window-modal over its window, not closed by
// Escape, the title bar or a reject while the job runs, gone with its owner, and showing the
// last figure of a job even when it comes sooner than the next repaint is due.
#include <QApplication>
#include <QMainWindow>
#include <QPointer>
#include <QProgressDialog>
#include <QtTest>

#include "ui/message.h"

using namespace ui;

class TestMessage : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void job_box_stays_up_until_the_job_ends()
    {
        QMainWindow window;
        window.show();
        QPointer<QProgressDialog> box;
        {
            JobProgress job(&window, QStringLiteral("Загрузка"), QStringLiteral("Копирование фото..."));
            box = job.dialog();
            QVERIFY(box && box->isVisible());
            QCOMPARE(box->windowModality(), Qt::WindowModal);
            QCOMPARE(QApplication::activeModalWidget(), box.data());
            QVERIFY(window.windowHandle() && box->windowHandle());

            QTest::keyClick(box, Qt::Key_Escape);
            QVERIFY(!box->close());
            box->reject();
            QCoreApplication::processEvents();
            QVERIFY(box->isVisible());

            // The last figure shows at once; earlier ones wait for their turn.
            job.tick(3, 5);
            job.tick(5, 5);
            QCOMPARE(box->labelText(), QStringLiteral("Копирование фото... (5/5)"));
            QCOMPARE(box->value(), 5);
            QCOMPARE(box->maximum(), 5);

            job.set_label(QStringLiteral("Очистка рабочей папки..."));
            job.tick(1, 0);
            QCOMPARE(box->labelText(), QStringLiteral("Очистка рабочей папки..."));
            QCOMPARE(box->maximum(), 0); // busy: a removal does not know its total
            QVERIFY(box->isVisible());
        }
        QVERIFY(!box);
        QVERIFY(!QApplication::activeModalWidget());
    }
};

QTEST_MAIN(TestMessage)
#include "test_message.moc"
