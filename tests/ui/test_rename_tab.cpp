// The photobook tab through a job: intake, preparation, the page keys in both keyboard layouts
// with the undo of each, cover copies, finishing, cloning, statistics, restart, the session
// file that a rename mode takes up, and the copies of an intake and a save made under a progress
// box that keeps the window answering.
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <algorithm>
#include <atomic>

#include <unistd.h>

#include "held_job.h"
#include "progress_probe.h"
#include "rename_tab_access.h"
#include "ui/main_window.h"

using namespace testsupport;
using ui::RenameTab;

Q_DECLARE_METATYPE(testsupport::Layout)

class TestRenameTab : public QObject {
    Q_OBJECT

    // Intake of eight unprepared pages, accepted preparation, then rename mode.
    void _into_rename_mode(TabFixture &f, int pages = 8)
    {
        f.intake(make_pages(f.src(), numbered(QStringLiteral("стр "), pages)));
        QCOMPARE(A::mode(f.tab), QStringLiteral("view"));
        f.click("btn_rename");
        QCOMPARE(A::mode(f.tab), QStringLiteral("rename"));
    }

private Q_SLOTS:
    void a_new_tab_is_idle()
    {
        TabFixture f;
        QCOMPARE(A::mode(f.tab), QStringLiteral("idle"));
        QVERIFY(!A::source(f.tab) && !A::target(f.tab));
        QVERIFY(Tab::floating_bar(f.tab)->isHidden());
        for (const char *b : {"btn_sort", "btn_rename", "btn_finish", "btn_send", "btn_add", "btn_repeat", "btn_back"})
            QVERIFY2(A::button(f.tab, QString::fromLatin1(b))->isHidden(), b);
        QCOMPARE(A::combo_format(f.tab)->count(), 0);
        QVERIFY(A::stats_label(f.tab)->isHidden());
        QVERIFY(A::thickness(f.tab)->isHidden());
        QVERIFY(Tab::hint(f.tab)->text().contains(QStringLiteral("<b>Пробел</b> &nbsp;&mdash;&nbsp; обложка")));
        // Construction makes no folder and no session.
        QVERIFY(!QFileInfo::exists(f.work()));
        QVERIFY(!QFileInfo::exists(core::SESSION_FILE()));
        QVERIFY(f.boxes.seen.isEmpty());
    }

    void readiness_check_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QStringList>("problems");
        QTest::newRow("empty") << QStringList() << QStringList();
        QTest::newRow("ready") << QStringList{"001-00.jpg", "001-01.jpg", "001-02.JPEG", "002-00.jpg", "002-01.jpeg"}
                               << QStringList();
        QTest::newRow("shared spreads belong to no book")
            << QStringList{"000-01.jpg", "000-02.jpg", "001-00.jpg", "001-01.jpg"} << QStringList();
        QTest::newRow("cover only") << QStringList{"001-00.jpg"} << QStringList{"Книга 001: обложка без разворотов"};
        QTest::newRow("cover texts before gap texts")
            << QStringList{"002-00.jpg", "002-02.jpg", "001-01.jpg"}
            << QStringList{"Книга 001: развороты без обложки", "Книга 002: пропущен разворот 01"};
        QTest::newRow("five bad names") << QStringList{"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg"}
                                        << QStringList{"5 файлов с неверными именами: a.jpg, b.jpg, c.jpg и ещё 2"};
        QTest::newRow("near misses are bad names")
            << QStringList{"1-01.jpg", "001-1.jpg", "001-001.jpg"}
            << QStringList{"3 файлов с неверными именами: 1-01.jpg, 001-1.jpg, 001-001.jpg"};
        QTest::newRow("bad names hide nothing")
            << QStringList{"IMG_1.jpg", "003-00.jpg"}
            << QStringList{"1 файлов с неверными именами: IMG_1.jpg", "Книга 003: обложка без разворотов"};
    }
    void readiness_check()
    {
        QFETCH(QStringList, names);
        QFETCH(QStringList, problems);
        const auto [ok, found] = A::scan(names);
        QCOMPARE(found, problems);
        QCOMPARE(ok, problems.isEmpty());
    }

    void plural_forms_data()
    {
        QTest::addColumn<QList<int>>("numbers");
        QTest::addColumn<QString>("form");
        QTest::newRow("one") << QList<int>{1, 21, 101} << QStringLiteral("книга");
        QTest::newRow("few") << QList<int>{2, 3, 4, 22, 104, -2} << QStringLiteral("книги");
        QTest::newRow("many") << QList<int>{0, 5, 11, 12, 14, 19, 111, 1000} << QStringLiteral("книг");
    }
    void plural_forms()
    {
        QFETCH(QList<int>, numbers);
        QFETCH(QString, form);
        for (int n : numbers)
            QCOMPARE(RenameTab::_plural(n, QStringLiteral("книга"), QStringLiteral("книги"), QStringLiteral("книг")), form);
    }

    // The whole road of a job, every key in each layout, each naming step taken back once and
    // done again, the left-over page and the finishing questions.
    void whole_job_data()
    {
        QTest::addColumn<Layout>("layout");
        QTest::newRow("latin layout") << Layout::Latin;
        QTest::newRow("russian layout") << Layout::Russian;
        QTest::newRow("native code only") << Layout::NativeOnly;
    }
    void whole_job()
    {
        QFETCH(Layout, layout);
        TabFixture f;
        const QStringList pages = make_pages(f.src(), numbered(QStringLiteral("стр "), 8));
        f.intake(pages);
        // One files dialog, started in the last folder (home when none is stored yet).
        QCOMPARE(f.asked.size(), 1);
        QCOMPARE(f.asked[0].kind, ui::FileDialogRequest::OpenFiles);
        QCOMPARE(f.asked[0].title, QStringLiteral("Выберите файлы для работы"));
        QCOMPARE(f.asked[0].start, QDir::homePath());
        QCOMPARE(f.asked[0].filter, QStringLiteral("Изображения (*.jpg *.jpeg)"));
        QCOMPARE(f.titles(), QStringList{QStringLiteral("Требуется подготовка")});
        QCOMPARE(A::mode(f.tab), QStringLiteral("view"));
        QVERIFY(A::prepared(f.tab));
        QCOMPARE(jpegs(f.work()), (QStringList{"1.jpg", "2.jpg", "3.jpg", "4.jpg", "5.jpg", "6.jpg", "7.jpg", "8.jpg"}));
        QCOMPARE(read_file(f.work() + "/1.jpg"), read_file(pages[0]));
        QVERIFY(!A::button(f.tab, "btn_rename")->isHidden());
        QCOMPARE(A::button(f.tab, "btn_rename")->text(), QStringLiteral("  Переименовать"));

        f.click("btn_rename");
        QCOMPARE(A::mode(f.tab), QStringLiteral("rename"));
        QCOMPARE(f.boxes.seen.size(), 1); // a prepared job enters rename mode without a question
        QCOMPARE(A::button(f.tab, "btn_back")->text(), QStringLiteral("  Выйти без сохранения"));
        QCOMPARE(f.current_name(), QStringLiteral("1.jpg"));
        // The thumbnail box closes once the pages are read; the keys then keep the focus on the tiles.
        QTRY_VERIFY_WITH_TIMEOUT(!Tab::progress(f.tab), 20000);
        f.tab.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&f.tab));

        struct Step {
            char key;
            int position;     // for Q
            const char *page; // what the current page becomes
        };
        const Step steps[] = {
            {' ', 0, "001-00.jpg"}, {'q', 1, "000-01.jpg"}, {'z', 0, "001-02.jpg"}, {' ', 0, "002-00.jpg"},
            {'z', 0, "002-02.jpg"}, {'z', 0, "002-03.jpg"}, {'q', 0, "end.jpg"},
        };
        int row = 0;
        for (const Step &s : steps) {
            const QString page = QString::fromLatin1(s.page);
            QCOMPARE(f.current().row(), row);
            const QString source = f.current_name();
            for (int round = 0; round < 2; ++round) {
                IntAnswer position(s.position);
                press(f.tab, s.key, layout);
                QVERIFY2(QFileInfo::exists(f.work() + "/" + page), s.page);
                QCOMPARE(Tab::model(f.tab)->index(row).data(ui::ROLE_NAME).toString(), page);
                QVERIFY(Tab::model(f.tab)->index(row).data(ui::ROLE_IS_RENAMED).toBool());
                QCOMPARE(f.current().row(), row + 1);
                QVERIFY(Tab::view(f.tab)->hasFocus());
                QVERIFY(!A::finished(f.tab));
                if (round == 1)
                    break;
                // Undo brings the tile back to its page and selects it.
                press(f.tab, 'x', layout);
                QVERIFY2(!QFileInfo::exists(f.work() + "/" + page), s.page);
                QCOMPARE(Tab::model(f.tab)->index(row).data(ui::ROLE_NAME).toString(), source);
                QVERIFY(!Tab::model(f.tab)->index(row).data(ui::ROLE_IS_RENAMED).toBool());
                QCOMPARE(f.current().row(), row);
                QCOMPARE(A::next_row(f.tab), row);
            }
            ++row;
        }
        QCOMPARE(f.boxes.seen.size(), 1);
        // Every step reached the session file.
        const core::Json stored = *core::load_session();
        QCOMPARE(stored["state"]["book_counter"].get<int>(), 2);
        QCOMPARE(stored["state"]["history"].size(), size_t(7));

        // One page is left: finishing asks before deleting anything, and No keeps every page.
        f.boxes.answer = QMessageBox::No;
        f.click("btn_finish");
        QCOMPARE(f.boxes.last_title(), QStringLiteral("Непереименованные файлы"));
        QVERIFY(f.boxes.last_text().contains(QStringLiteral("Непереименованных файлов: 1.")));
        QVERIFY(QFileInfo::exists(f.work() + "/8.jpg"));
        QVERIFY(QFileInfo::exists(f.work() + "/1.jpg"));
        QCOMPARE(A::mode(f.tab), QStringLiteral("rename"));

        // Yes to it and No to the copy question still deletes nothing.
        int asked = 0;
        ui::set_message_hook([&](const ui::MessageRequest &r) {
            f.boxes.seen.append(r);
            return ++asked == 1 ? QMessageBox::Yes : QMessageBox::No;
        });
        f.click("btn_finish");
        QCOMPARE(f.boxes.last_title(), QStringLiteral("Завершить?"));
        QVERIFY(f.boxes.last_text().startsWith(QStringLiteral("Будет создано копий: примерно 4.")));
        QVERIFY(QFileInfo::exists(f.work() + "/8.jpg"));
        QCOMPARE(A::mode(f.tab), QStringLiteral("rename"));

        f.boxes.answer = QMessageBox::Yes;
        ui::set_message_hook([&](const ui::MessageRequest &r) {
            f.boxes.seen.append(r);
            return QMessageBox::Yes;
        });
        const qsizetype before = f.boxes.seen.size();
        QTest::keyClick(Tab::view(f.tab), Qt::Key_Return, Qt::ControlModifier);
        QCOMPARE(f.boxes.seen.size(), before + 2);
        QCOMPARE(A::mode(f.tab), QStringLiteral("view"));
        QVERIFY(A::finished(f.tab));
        QCOMPARE(jpegs(f.work()), (QStringList{"001-00.jpg", "001-01.jpg", "001-02.jpg", "001-03.jpg", "002-00.jpg",
                                               "002-01.jpg", "002-02.jpg", "002-03.jpg", "002-04.jpg"}));
        // The shared spread went into both books, the end page after each book's last spread.
        QCOMPARE(read_file(f.work() + "/001-01.jpg"), read_file(pages[1]));
        QCOMPARE(read_file(f.work() + "/002-01.jpg"), read_file(pages[1]));
        QCOMPARE(read_file(f.work() + "/002-04.jpg"), read_file(pages[6]));
        QCOMPARE(A::stats_label(f.tab)->text(),
                 QStringLiteral("<b>Всего обложек:</b> 2<br><b>Всего разворотов:</b> 7<br><br>3 разворота — 1 "
                                "книга<br>4 разворота — 1 книга<br><br><b>Всего книг:</b> 2"));
        QVERIFY(!A::stats_label(f.tab)->isHidden());
        QVERIFY(!Tab::zone_calc(f.tab)->isHidden());
        QVERIFY(!A::button(f.tab, "btn_add")->isHidden());
        QVERIFY(A::button(f.tab, "btn_finish")->isHidden());
        QCOMPARE(Tab::model(f.tab)->get_mode(), QStringLiteral("grouped"));
        // The session file is written last, with the finished folder.
        QVERIFY(core::load_session()->value("finished", false));
    }

    // Right after «Переименовать» in the main window the keyboard is on the tiles: the first
    // Ctrl+Return and the first Space act, sent where the window's keys go.
    void first_keys_in_rename_mode_act()
    {
        TempHome home;
        Boxes boxes;
        boxes.answer = QMessageBox::Yes;
        ui::MainWindow w;
        RenameTab &tab = *w.rename_tab;
        w.tabs->setCurrentWidget(&tab);
        w.resize(1400, 850);
        w.show();
        w.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        const QStringList pages = make_pages(home.path() + "/job", numbered(QStringLiteral("стр "), 4));
        ui::set_open_files_hook([&pages](const ui::FileDialogRequest &) { return pages; });
        QTest::mouseClick(A::idle_icon(tab), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!Tab::progress(tab), 20000);
        QTest::mouseClick(A::button(tab, "btn_rename"), Qt::LeftButton);
        QCOMPARE(A::mode(tab), QStringLiteral("rename"));
        // The thumbnail box comes and goes; then the tiles hold the keyboard.
        QTRY_VERIFY_WITH_TIMEOUT(!Tab::progress(tab), 20000);
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(Tab::view(tab)));

        const qsizetype before = boxes.seen.size();
        QTest::keyClick(w.windowHandle(), Qt::Key_Return, Qt::ControlModifier);
        QCOMPARE(boxes.seen.size(), before + 1);
        QCOMPARE(boxes.last_title(), QStringLiteral("Нечего копировать"));
        QTest::keyClick(w.windowHandle(), Qt::Key_Space);
        QVERIFY(QFileInfo::exists(home.data_dir() + "/_work/books/001-00.jpg"));
        ui::set_open_files_hook({});
    }

    void keys_outside_rename_mode_are_swallowed()
    {
        TabFixture f;
        f.intake(make_pages(f.src(), numbered(QStringLiteral("p"), 3)));
        QCOMPARE(A::mode(f.tab), QStringLiteral("view"));
        const qsizetype boxes = f.boxes.seen.size();
        for (char k : {' ', 'z', 'q', 'o', 'x'}) {
            press(f.tab, k);
        }
        QCOMPARE(jpegs(f.work()), (QStringList{"1.jpg", "2.jpg", "3.jpg"}));
        QCOMPARE(f.boxes.seen.size(), boxes);
        // A consumed key never reaches the tile list.
        QKeyEvent z(QEvent::KeyPress, Qt::Key_Z, Qt::NoModifier, platform::native_code_of(platform::LayoutKey::Z), 0, 0,
                    QStringLiteral("z"));
        QApplication::sendEvent(Tab::view(f.tab), &z);
        QVERIFY(z.isAccepted());
    }

    void native_codes_of_other_keys_do_nothing_data()
    {
        QTest::addColumn<quint32>("code");
        QTest::addColumn<QString>("text");
        // On X11 the PC scan codes of Z and O are other keys (44 is J, 24 is Q's keycode).
        QTest::newRow("scan code 44") << quint32(44) << QString();
        QTest::newRow("unknown code") << quint32(200) << QString();
        QTest::newRow("other letter") << quint32(0) << QStringLiteral("a");
        QTest::newRow("two letters") << quint32(0) << QStringLiteral("zz");
    }
    void native_codes_of_other_keys_do_nothing()
    {
        QFETCH(quint32, code);
        QFETCH(QString, text);
        TabFixture f;
        _into_rename_mode(f, 3);
        f.select(1);
        QKeyEvent ev(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, code, code, 0, text);
        QApplication::sendEvent(Tab::view(f.tab), &ev);
        QCOMPARE(jpegs(f.work()), (QStringList{"1.jpg", "2.jpg", "3.jpg"}));
        QVERIFY(A::state(f.tab).history.isEmpty());
    }

    void refusals_of_the_naming_keys()
    {
        TabFixture f;
        _into_rename_mode(f, 4);
        // A spread before any cover: the engine's refusal.
        press(f.tab, 'z');
        QCOMPARE(f.boxes.last_title(), QStringLiteral("Ошибка"));
        QCOMPARE(f.boxes.last_text(), QStringLiteral("Сначала отметьте обложку (Пробел)"));
        press(f.tab, ' ');
        // A renamed tile: the box, then the selection goes to next_row.
        f.select(0);
        press(f.tab, 'z');
        QCOMPARE(f.boxes.last_title(), QStringLiteral("Уже переименован"));
        QCOMPARE(f.current().row(), A::next_row(f.tab));
        // A page name that is already taken.
        testsupport::write_file(f.work() + "/002-00.jpg", "x");
        f.select(1);
        press(f.tab, ' ');
        QCOMPARE(f.boxes.last_title(), QStringLiteral("Конфликт имён"));
        QVERIFY(f.boxes.last_text().startsWith(QStringLiteral("Файл 002-00.jpg уже существует в целевой папке.")));
        QVERIFY(!f.current().data(ui::ROLE_IS_RENAMED).toBool());
        QCOMPARE(f.current().row(), 1);
        // Q asks for the position first; a cancel does nothing.
        {
            IntAnswer cancel(5, false);
            press(f.tab, 'q');
        }
        QVERIFY(!QFileInfo::exists(f.work() + "/000-05.jpg"));
    }

    void cover_copies_for_a_print_run()
    {
        TabFixture f;
        _into_rename_mode(f, 4);
        {
            IntAnswer books(3);
            press(f.tab, 'o', Layout::Russian);
        }
        QCOMPARE(f.boxes.last_title(), QStringLiteral("Готово"));
        QVERIFY(f.boxes.last_text().startsWith(QStringLiteral("Создано 3 копий обложки: copy1.jpg ... copy3.jpg")));
        QCOMPARE(jpegs(f.work()), (QStringList{"2.jpg", "3.jpg", "4.jpg", "copy1.jpg", "copy2.jpg", "copy3.jpg"}));
        // A second duplication is refused while copies lie there.
        press(f.tab, 'o');
        QCOMPARE(f.boxes.last_title(), QStringLiteral("Размножение уже есть"));

        // Undo asks for all copies at once; No keeps them.
        f.boxes.answer = QMessageBox::No;
        press(f.tab, 'x');
        QCOMPARE(f.boxes.last_title(), QStringLiteral("Откатить размножение?"));
        QCOMPARE(f.boxes.last_text(), QStringLiteral("Будет удалено 3 копий обложки.\n\nПродолжить?"));
        QCOMPARE(jpegs(f.work()).size(), 6);
        // Yes takes them back, and the cover page gets its own name again.
        f.boxes.answer = QMessageBox::Yes;
        press(f.tab, 'x');
        QCOMPARE(f.boxes.last_text(), QStringLiteral("Удалено копий: 3."));
        QCOMPARE(jpegs(f.work()), (QStringList{"1.jpg", "2.jpg", "3.jpg", "4.jpg"}));
        QVERIFY(A::state(f.tab).cover_duplicates.isEmpty());

        // A print run of two: both copies become covers, each with one spread, then finished.
        f.select(f.row_of("1.jpg"));
        {
            IntAnswer books(2);
            press(f.tab, 'o');
        }
        f.select(f.row_of("copy1.jpg"));
        press(f.tab, ' ');
        f.select(f.row_of("2.jpg"));
        press(f.tab, 'z');
        f.select(f.row_of("copy2.jpg"));
        press(f.tab, ' ');
        f.select(f.row_of("3.jpg"));
        press(f.tab, 'z');
        // After the first book, duplication is refused with the book count.
        press(f.tab, 'o');
        QCOMPARE(f.boxes.last_title(), QStringLiteral("Нельзя размножить"));
        QVERIFY(f.boxes.last_text().startsWith(QStringLiteral("В сессии уже 2 книги.")));

        const qsizetype before = f.boxes.seen.size();
        A::finish(f.tab);
        // 4.jpg is the one page no key reached; the used copies do not count.
        QCOMPARE(f.boxes.seen.at(before).title, QStringLiteral("Непереименованные файлы"));
        QVERIFY(f.boxes.seen.at(before).text.contains(QStringLiteral("Непереименованных файлов: 1.")));
        QCOMPARE(f.boxes.last_title(), QStringLiteral("Завершено"));
        QCOMPARE(jpegs(f.work()), (QStringList{"001-00.jpg", "001-01.jpg", "002-00.jpg", "002-01.jpg"}));
        QCOMPARE(read_file(f.work() + "/001-00.jpg"), read_file(f.work() + "/002-00.jpg"));
        QCOMPARE(A::mode(f.tab), QStringLiteral("view"));
        QVERIFY(A::state(f.tab).cover_duplicates.isEmpty());
    }

    void finishing_refusals()
    {
        TabFixture f;
        _into_rename_mode(f, 3);
        A::finish(f.tab);
        QCOMPARE(f.boxes.last_title(), QStringLiteral("Нечего копировать"));
        QCOMPARE(jpegs(f.work()).size(), 3);
        // A shared spread whose copy would meet a page of the book: the conflict is named and the
        // folder keeps every page.
        press(f.tab, ' ');
        {
            IntAnswer pos(2);
            press(f.tab, 'q');
        }
        testsupport::write_file(f.work() + "/001-02.jpg", "taken");
        A::finish(f.tab);
        QCOMPARE(f.boxes.last_title(), QStringLiteral("Конфликт имён"));
        QCOMPARE(f.boxes.last_text(), QStringLiteral("Файл 001-02.jpg уже существует.\nИсправьте конфликт и повторите."));
        QCOMPARE(jpegs(f.work()), (QStringList{"000-02.jpg", "001-00.jpg", "001-02.jpg", "1.jpg", "2.jpg", "3.jpg"}));
        QCOMPARE(A::mode(f.tab), QStringLiteral("rename"));
    }

    // A page that no key reached and whose name is not UTF-8 is counted in the question, since
    // finishing deletes it too; No keeps it, Yes lets it go with the other one.
    void finishing_asks_about_pages_named_outside_utf8()
    {
        TabFixture f;
        _into_rename_mode(f, 3);
        press(f.tab, ' ');
        press(f.tab, 'z');
        const QByteArray odd = QFile::encodeName(f.work()) + "/IMG_\xff\xfe.jpg";
        QVERIFY(testsupport::write_file_raw(odd, "odd"));

        f.boxes.answer = QMessageBox::No;
        A::finish(f.tab);
        QCOMPARE(f.boxes.last_title(), QStringLiteral("Непереименованные файлы"));
        QVERIFY2(f.boxes.last_text().contains(QStringLiteral("Непереименованных файлов: 2.")),
                 qPrintable(f.boxes.last_text()));
        QCOMPARE(::access(odd.constData(), F_OK), 0);
        QCOMPARE(A::mode(f.tab), QStringLiteral("rename"));

        f.boxes.answer = QMessageBox::Yes;
        A::finish(f.tab);
        QCOMPARE(A::mode(f.tab), QStringLiteral("view"));
        QCOMPARE(::access(odd.constData(), F_OK), -1);
        QCOMPARE(jpegs(f.work()), (QStringList{"001-00.jpg", "001-01.jpg"}));
    }

    void clone_and_undo_in_the_finished_view()
    {
        TabFixture f;
        _into_rename_mode(f, 4);
        press(f.tab, ' ');
        press(f.tab, 'z');
        press(f.tab, 'z');
        press(f.tab, ' ');
        A::finish(f.tab); // no shared pages: finished without copying
        QCOMPARE(A::mode(f.tab), QStringLiteral("view"));
        QVERIFY(A::finished(f.tab));

        Q_EMIT Tab::_photo_delegate(f.tab)->clone_clicked(1);
        QCOMPARE(jpegs(f.work()), (QStringList{"001-00.jpg", "001-01.jpg", "001-02.jpg", "002-00.jpg", "003-00.jpg",
                                               "003-01.jpg", "003-02.jpg"}));
        QCOMPARE(read_file(f.work() + "/003-02.jpg"), read_file(f.work() + "/001-02.jpg"));
        QCOMPARE(A::state(f.tab).book_counter, 3);
        QVERIFY(A::stats_label(f.tab)->text().contains(QStringLiteral("<b>Всего книг:</b> 3")));
        // Saved in the finished view too.
        const core::Json clones = (*core::load_session())["state"]["cloned_books"];
        QCOMPARE(clones.size(), size_t(1));
        QCOMPARE(clones[0]["new_book"].get<int>(), 3);
        QCOMPARE(clones[0]["files"].size(), size_t(3));

        press(f.tab, 'x');
        QCOMPARE(jpegs(f.work()), (QStringList{"001-00.jpg", "001-01.jpg", "001-02.jpg", "002-00.jpg"}));
        QCOMPARE(A::state(f.tab).book_counter, 2);
        QVERIFY(A::stats_label(f.tab)->text().contains(QStringLiteral("<b>Всего книг:</b> 2")));
        QVERIFY((*core::load_session())["state"]["cloned_books"].empty());
        // With no clone left, X in the view does nothing.
        press(f.tab, 'x');
        QCOMPARE(jpegs(f.work()).size(), 4);
    }

    void no_clone_past_book_999()
    {
        TabFixture f;
        f.intake(make_pages(f.src(), {"998-00.jpg", "998-01.jpg", "999-00.jpg", "999-01.jpg"}));
        QCOMPARE(A::mode(f.tab), QStringLiteral("prepared_view"));
        Q_EMIT Tab::_photo_delegate(f.tab)->clone_clicked(998);
        QCOMPARE(f.boxes.last_title(), QStringLiteral("Клонирование"));
        QCOMPARE(jpegs(f.work()).size(), 4);
        QVERIFY(A::state(f.tab).cloned_books.empty());
    }

    void restart_stages_the_chosen_pages_again()
    {
        TabFixture f;
        const QStringList pages = make_pages(f.src(), numbered(QStringLiteral("p"), 3));
        make_pages(f.src(), {"not chosen.jpg"});
        f.intake(pages);
        f.click("btn_rename");
        press(f.tab, ' ');
        QVERIFY(QFileInfo::exists(core::SESSION_FILE()));
        f.click("btn_repeat");
        QCOMPARE(f.boxes.last_title(), QStringLiteral("Начать заново?"));
        QCOMPARE(A::mode(f.tab), QStringLiteral("view"));
        // The chosen pages are back in the work folder, numbered; the rest of the folder is not.
        QCOMPARE(jpegs(f.work()), (QStringList{"1.jpg", "2.jpg", "3.jpg"}));
        QCOMPARE(read_file(f.work() + "/3.jpg"), read_file(pages[2]));
        QCOMPARE(Tab::model(f.tab)->rowCount(), 3);
        QVERIFY(!QFileInfo::exists(core::SESSION_FILE()));
        QVERIFY(A::state(f.tab).history.isEmpty());
        // And the job goes on from there.
        f.click("btn_rename");
        QCOMPARE(A::mode(f.tab), QStringLiteral("rename"));
        press(f.tab, ' ');
        QVERIFY(QFileInfo::exists(f.work() + "/001-00.jpg"));
    }

    void back_from_rename_mode_removes_the_work()
    {
        TabFixture f;
        _into_rename_mode(f, 2);
        press(f.tab, ' ');
        f.boxes.answer = QMessageBox::No;
        f.click("btn_back");
        QCOMPARE(f.boxes.last_title(), QStringLiteral("Выйти?"));
        QCOMPARE(A::mode(f.tab), QStringLiteral("rename"));
        f.boxes.answer = QMessageBox::Yes;
        f.click("btn_back");
        QCOMPARE(A::mode(f.tab), QStringLiteral("idle"));
        QVERIFY(!QFileInfo::exists(f.work()));
        QVERIFY(!QFileInfo::exists(core::SESSION_FILE()));
        QVERIFY(!Tab::loader(f.tab) || !Tab::loader(f.tab)->isRunning());
    }

    void dropping_the_work_runs_in_a_worker_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("mode_after");
        QTest::addColumn<QStringList>("work_after");
        const QStringList restaged{"1.jpg", "2.jpg", "3.jpg", "4.jpg", "5.jpg", "6.jpg"};
        QTest::newRow("restart") << "restart" << "view" << restaged;
        QTest::newRow("back") << "back" << "idle" << QStringList{};
    }

    // The work folder of a rename session thrown away goes in a worker behind a box while the
    // window's timer ticks; what follows sees it gone, as before.
    void dropping_the_work_runs_in_a_worker()
    {
        QFETCH(QString, action);
        QFETCH(QString, mode_after);
        QFETCH(QStringList, work_after);
        TabFixture f;
        f.intake(make_pages(f.src(), numbered(QStringLiteral("p"), 6)));
        f.click("btn_rename");
        press(f.tab, ' ');
        QVERIFY(QFileInfo::exists(f.work() + "/001-00.jpg"));

        testsupport::HeldJob held(QStringLiteral("Очистка"), QStringLiteral("Очистка рабочей папки"));
        bool kept_while_held = true;
        held.while_held = [&] { kept_while_held = kept_while_held && QFileInfo::exists(core::SESSION_FILE()); };
        f.boxes.answer = QMessageBox::Yes;
        held.start();
        f.click(action == QLatin1String("restart") ? "btn_repeat" : "btn_back");
        held.stop();

        QVERIFY(held.in_worker);
        QVERIFY2(held.ticks >= testsupport::HeldJob::HELD_TICKS, qPrintable(QString::number(held.ticks)));
        QVERIFY(held.box_up);
        QVERIFY(kept_while_held); // the session file goes only after the folder
        QVERIFY(!QApplication::activeModalWidget());
        QCOMPARE(A::mode(f.tab), mode_after);
        QCOMPARE(jpegs(f.work()), work_after);
        QVERIFY(!QFileInfo::exists(f.work() + "/001-00.jpg"));
    }

    // A session file is outside input: paths it names outside the work folder, or under names the
    // tab never makes, must not be deleted by an undo.
    void session_paths_outside_the_work_folder_are_dropped()
    {
        TabFixture f;
        f.intake(make_pages(f.src(), numbered(QStringLiteral("p"), 2)));
        const QString victim = f.home.path() + "/keep.jpg";
        const QString odd = f.work() + "/notes.jpg";
        testsupport::write_file(victim, "precious");
        testsupport::write_file(odd, "mine");
        core::Json st = core::RenameState().to_dict();
        st["book_counter"] = 1;
        st["history"] = core::Json::array({core::Json::array({core::s8(f.work() + "/1.jpg"), core::s8(victim)})});
        st["cover_duplicates"] = core::Json::array({core::s8(victim), core::s8(odd)});
        st["cloned_books"] = core::Json::array(
            {core::Json{{"source_book", 1}, {"new_book", 2}, {"files", core::Json::array({core::s8(victim), core::s8(odd)})}}});
        core::save_session(f.src(), *A::target(f.tab), st, false, true, QStringLiteral("sid"));

        f.click("btn_rename");
        QCOMPARE(A::mode(f.tab), QStringLiteral("rename"));
        QVERIFY(A::state(f.tab).cover_duplicates.isEmpty());
        QVERIFY(A::state(f.tab).history.isEmpty());
        for (int i = 0; i < 3; ++i)
            press(f.tab, 'x');
        QCOMPARE(read_file(victim), QByteArray("precious"));
        QCOMPARE(read_file(odd), QByteArray("mine"));
    }

    void every_intake_is_a_new_session()
    {
        TabFixture f;
        const QStringList ready = make_pages(f.src(), {"001-00.jpg", "001-01.jpg"});
        f.intake(ready);
        QCOMPARE(A::mode(f.tab), QStringLiteral("prepared_view"));
        const QString first = core::jstr((*core::load_session())["session_id"]);
        QVERIFY(!first.isEmpty());
        f.click("btn_back");
        QCOMPARE(A::mode(f.tab), QStringLiteral("idle"));
        QVERIFY(QFileInfo::exists(core::SESSION_FILE())); // going back keeps it
        f.intake(ready);
        const QString second = core::jstr((*core::load_session())["session_id"]);
        QVERIFY(!second.isEmpty());
        QVERIFY(first != second);
    }

    void intake_refusals()
    {
        TabFixture f;
        // Cancel: nothing changes.
        f.intake({});
        QCOMPARE(A::mode(f.tab), QStringLiteral("idle"));
        QVERIFY(!A::source(f.tab));
        // Files of two folders.
        const QStringList a = make_pages(f.src() + "/a", {"1.jpg"});
        const QStringList b = make_pages(f.src() + "/b", {"2.jpg"});
        f.intake(a + b);
        QCOMPARE(f.boxes.last_title(), QStringLiteral("Разные папки"));
        QVERIFY(!QFileInfo::exists(f.work()));
        // Seven problems: five lines and a count; declining returns to idle with the copies staged.
        const QStringList bad = make_pages(f.src() + "/c", {"001-00.jpg", "003-00.jpg", "005-00.jpg", "007-00.jpg",
                                                            "009-00.jpg", "011-00.jpg", "x.jpg", "notes.txt"});
        f.intake(bad, QMessageBox::No);
        QCOMPARE(f.boxes.last_title(), QStringLiteral("Требуется подготовка"));
        QVERIFY(f.boxes.last_text().startsWith(QStringLiteral("Обнаружены проблемы:\n\n• 2 файлов с неверными именами: "
                                                              "x.jpg, notes.txt\n")));
        QVERIFY(f.boxes.last_text().endsWith(QStringLiteral("• ... и ещё 2\n\nДля продолжения необходима подготовка.")));
        QCOMPARE(f.boxes.last_text().count(QStringLiteral("• ")), 6);
        QCOMPARE(A::mode(f.tab), QStringLiteral("idle"));
        QCOMPARE(jpegs(f.work()).size(), 7);
        QVERIFY(!QFileInfo::exists(f.work() + "/notes.txt"));
    }

    // The pages of an intake are staged, and the books saved into the order, under a window-modal
    // progress box that keeps repainting and counting; a click on the folder button meanwhile
    // opens no second intake, and every page reaches the work folder and the order.
    void intake_and_save_copy_under_a_progress_box()
    {
        TabFixture f;
        QStringList names;
        for (int sp = 0; sp < 24; ++sp)
            names.append(QStringLiteral("001-%1.jpg").arg(sp, 2, 10, QLatin1Char('0')));
        const QStringList pages = make_pages(f.src(), names);
        ProgressProbe probe;
        probe.meanwhile = [&] { QTest::mouseClick(A::idle_icon(f.tab), Qt::LeftButton); };
        probe.start();
        f.intake(pages);
        probe.stop();

        const QList<int> staged = probe.values(QStringLiteral("Копирование фото..."));
        QVERIFY2(staged.size() >= 12, qPrintable(QString::number(staged.size())));
        QVERIFY(std::is_sorted(staged.cbegin(), staged.cend()));
        QCOMPARE(staged.last(), 24);
        for (const ProgressProbe::Sample &s : probe.samples)
            QVERIFY(s.window_modal);
        QVERIFY(probe.paints > 1);
        QCOMPARE(f.asked.size(), 1);
        QCOMPARE(jpegs(f.work()), names);
        QCOMPARE(A::mode(f.tab), QStringLiteral("prepared_view"));

        ProgressProbe saving;
        saving.start();
        QVERIFY(A::save_to_order(f.tab));
        saving.stop();
        const QList<int> copied = saving.values(QStringLiteral("Сохранение партии в заказ..."));
        QVERIFY2(copied.size() >= 12, qPrintable(QString::number(copied.size())));
        QCOMPARE(copied.last(), 24);
        QCOMPARE(saving.other_passes, 0);
        QCOMPARE(jpegs(f.home.data_dir() + QStringLiteral("/orders/order_001/book_001")), names);

        // The work folder emptied after a send goes under the same kind of box.
        ProgressProbe removing;
        removing.start();
        f.tab._cleanup_rename_after_send();
        removing.stop();
        QVERIFY(removing.saw(QStringLiteral("Очистка рабочей папки...")));
        QVERIFY(jpegs(f.work()).isEmpty());
    }

    // The pages are staged in a worker thread; a page that cannot be written there (its name taken
    // in the work folder meanwhile) stops the staging with the message the copy gave, as before.
    void staging_error_in_the_worker_is_shown()
    {
        TabFixture f;
        const QStringList pages = make_pages(f.src(), {"001-00.jpg", "001-01.jpg", "001-02.jpg"});
        const QString taken = f.work() + QStringLiteral("/001-01.jpg");
        std::atomic<bool> in_gui_thread{true};
        ui::set_job_step_hook([&](qint64 done, qint64 total) {
            in_gui_thread = QThread::currentThread() == QCoreApplication::instance()->thread();
            if (done == 1 && total == 3) {
                QFile f(taken);
                (void)f.open(QIODevice::WriteOnly);
            }
        });
        f.intake(pages);
        ui::set_job_step_hook({});

        QVERIFY(!in_gui_thread);
        QCOMPARE(f.boxes.seen.size(), 1);
        QCOMPARE(f.boxes.seen[0].icon, QMessageBox::Critical);
        QCOMPARE(f.boxes.last_title(), QStringLiteral("Ошибка"));
        QVERIFY2(f.boxes.last_text().startsWith(QStringLiteral("Не удалось скопировать файл ")), qPrintable(f.boxes.last_text()));
        QVERIFY(f.boxes.last_text().contains(QStringLiteral("001-01.jpg")));
        QCOMPARE(A::mode(f.tab), QStringLiteral("idle"));
        QVERIFY(!QApplication::activeModalWidget());
    }
};

QTEST_MAIN(TestRenameTab)
#include "test_rename_tab.moc"
