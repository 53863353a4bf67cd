// The progress box of a file job: window-modal over its window, not closed by Escape, the title
// bar or a reject while the job runs, gone with its owner, and showing the last figure of a job
// even when it comes sooner than the next repaint is due. A job given to run() goes to a worker
// thread while the window's events keep going, its errors come back to the GUI thread as they were
// thrown, and it runs to its end also when the application quits meanwhile.
#include <QApplication>
#include <QMainWindow>
#include <QPointer>
#include <QProgressDialog>
#include <QSemaphore>
#include <QThread>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <stdexcept>

#include "core/error.h"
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

    // The job is held halfway in its worker until the window's own timer has seen its step on the
    // box and ticked on; Escape and a reject meanwhile leave the box up.
    void job_runs_in_a_worker_while_the_window_answers()
    {
        QMainWindow window;
        window.show();
        JobProgress job(&window, QStringLiteral("Загрузка"), QStringLiteral("Копирование фото..."));
        QPointer<QProgressDialog> box = job.dialog();
        QSemaphore held;
        int ticks = 0;
        int ticks_after_step = 0; // until the job is let go: a loaded machine may tick again before the last step shows
        bool let_go = false;
        bool box_up = true;
        QTimer timer;
        timer.setInterval(10);
        connect(&timer, &QTimer::timeout, this, [&] {
            ++ticks;
            box_up = box_up && box && box->isVisible();
            if (let_go)
                return;
            if (box && box->labelText() == QStringLiteral("Копирование фото... (3/5)") && ++ticks_after_step == 1) {
                QTest::keyClick(box, Qt::Key_Escape);
                box->reject();
            }
            // Let go once the step has shown for a while; or, should it never show, fail rather than hang.
            if (ticks_after_step == 5 || ticks == 3000) {
                let_go = true;
                held.release();
            }
        });
        timer.start();
        std::atomic<bool> in_gui_thread{true};
        const int result = job.run([&held, &in_gui_thread](const core::FileProgress &progress) {
            in_gui_thread = QThread::currentThread() == QCoreApplication::instance()->thread();
            progress(3, 5);
            held.acquire();
            progress(5, 5);
            return 42;
        });
        timer.stop();

        QCOMPARE(result, 42);
        QVERIFY(!in_gui_thread);
        QCOMPARE(ticks_after_step, 5);
        QVERIFY(box_up);
        QVERIFY(box && box->isVisible());
        QCOMPARE(box->labelText(), QStringLiteral("Копирование фото... (5/5)"));
        QCOMPARE(box->value(), 5);
        QCOMPARE(box->maximum(), 5);

        // A second step of the same box, and the helper with a box of its own.
        QCOMPARE(job.run([](const core::FileProgress &) { return QStringLiteral("да"); }), QStringLiteral("да"));
        const int n = run_file_job(&window, QStringLiteral("Очистка"), QStringLiteral("Очистка рабочей папки..."),
                                   [](const core::FileProgress &progress) {
                                       progress(1, 0);
                                       return 3;
                                   });
        QCOMPARE(n, 3);
        QCOMPARE(QApplication::activeModalWidget(), box.data());
    }

    // What a job throws in its worker is thrown again in the GUI thread, as it was, and the box
    // stays usable for the next step.
    void job_errors_come_back_as_thrown_data()
    {
        QTest::addColumn<bool>("typed");
        QTest::newRow("program's error") << true;
        QTest::newRow("library's error") << false;
    }
    void job_errors_come_back_as_thrown()
    {
        QFETCH(bool, typed);
        QMainWindow window;
        window.show();
        JobProgress job(&window, QStringLiteral("Загрузка"), QStringLiteral("Копирование фото..."));
        const QString text = QStringLiteral("Не удалось скопировать файл «001-02.jpg»");
        QString caught;
        bool as_typed = false;
        try {
            job.run([typed, text](const core::FileProgress &progress) {
                progress(1, 2);
                if (typed)
                    throw core::Error(text);
                throw std::runtime_error(text.toStdString());
            });
        } catch (const core::Error &e) {
            as_typed = true;
            caught = e.message();
        } catch (const std::exception &e) {
            caught = QString::fromUtf8(e.what());
        }
        QCOMPARE(caught, text);
        QCOMPARE(as_typed, typed);
        QVERIFY(job.dialog() && job.dialog()->isVisible());
        QCOMPARE(job.run([](const core::FileProgress &) { return 7; }), 7);
    }

    // An application asked to quit ends every event loop at once; the job still runs to its end
    // and its result comes back. Last: the quit stays asked for the rest of this program.
    void job_runs_to_its_end_when_the_application_quits()
    {
        QMainWindow window;
        window.show();
        std::atomic<bool> quit_asked{false};
        QTimer::singleShot(20, this, [&quit_asked] {
            QCoreApplication::exit(0);
            quit_asked = true;
        });
        std::atomic<bool> ended{false};
        const int result = run_file_job(&window, QStringLiteral("Загрузка"), QStringLiteral("Копирование фото..."),
                                        [&quit_asked, &ended](const core::FileProgress &) {
                                            for (int i = 0; i < 3000 && !quit_asked; ++i)
                                                QThread::msleep(10);
                                            QThread::msleep(100);
                                            ended = true;
                                            return quit_asked ? 1 : 0;
                                        });
        QVERIFY(ended);
        QCOMPARE(result, 1);
    }
};

QTEST_MAIN(TestMessage)
#include "test_message.moc"
