// What only the canvas tab does, over a temporary HOME and the fake service's canvas prices: the
// positions list, the hand-over's canvas items read back, and a clear that keeps an order other
// tabs put batches into. What it shares with the photo print tab is tested for both in
// test_print_tab_base.
#include <QLabel>
#include <QListWidget>
#include <QScrollBar>
#include <QTabWidget>
#include <QtTest>
#include <memory>

#include "core/canvas_session.h"
#include "core/client_config.h"
#include "core/json_io.h"
#include "core/order_folder.h"
#include "core/order_manifest.h"
#include "core/photo_prices.h"
#include "fake_service.h"
#include "fixtures.h"
#include "message_boxes.h"
#include "print_tab_access.h"
#include "print_tabs.h"
#include "service_test.h"
#include "ui/app_gate.h"
#include "ui/main_window.h"

using namespace ui;
using core::Json;
using testsupport::Boxes;
using testsupport::ChosenFiles;
using testsupport::all_thumbnails_shown;
using testsupport::app_data;
using testsupport::names_in;
using testsupport::take;

using A = ui::CanvasTabTestAccess;
using B = ui::PrintTabBaseTestAccess;

// Each test gets a fresh source folder in src, fills the tab through take, and then checks the
// tab's lines, the files on disk and the order manifest. The two access helpers reach into the
// tab: A for what is particular to canvas, B for what the print tabs share.
class TestCanvasTab : public testsupport::ServiceTest {
    Q_OBJECT
    QString src;

private Q_SLOTS:
    void initTestCase()
    {
        // This slot hides the base one of the same name, so the base setup has to be called by
        // hand, and before service() is used. The same goes for init below.
        ServiceTest::initTestCase();
        QVERIFY(testsupport::start_print_tab_tests(service()));
    }
    void init()
    {
        ServiceTest::init();
        src = testsupport::start_print_tab_test(service());
    }

    void second_intake_joins_its_format()
    {
        ChosenFiles chosen;
        CanvasTab tab;
        take(tab, chosen, "A3", testsupport::make_jpegs(src + "/Дача", {"IMG_0001.jpg"}));
        take(tab, chosen, "A4", testsupport::make_jpegs(src + "/Отпуск", {"IMG_0001.jpg", "IMG_0002.jpg", "IMG_0003.jpg"}));
        take(tab, chosen, "A4", testsupport::make_jpegs(src + "/Свадьба", {"IMG_0001.jpg", "IMG_0002.JPG"}));
        // Three files and then two share one A4 folder, so clashing names get "_2" before the
        // suffix. IMG_0002.JPG clashes with IMG_0002.jpg although the case differs, and it keeps
        // its own capital suffix.
        QCOMPARE(names_in(app_data("_work/canvas/A4")),
                 (QStringList{"IMG_0001.jpg", "IMG_0001_2.jpg", "IMG_0002.jpg", "IMG_0002_2.JPG", "IMG_0003.jpg"}));
        // The A4 line keeps the name of the folder taken first, and its count covers both intakes:
        // 3 + 2 = 5 photos, 5 × 1500 = 7500.
        QCOMPARE(A::lines(tab),
                 (QStringList{"1. A3 — Дача — 1 фото × 2500 руб = 2500 руб", "2. A4 — Отпуск — 5 фото × 1500 руб = 7500 руб"}));
        // The groups may appear after take returns, so the test waits for both before indexing
        // them.
        QTRY_COMPARE(B::groups(tab).size(), 2);
        QCOMPARE(B::groups(tab)[0]->format(), QStringLiteral("A3"));
        QCOMPARE(B::groups(tab)[1]->header->text(), QStringLiteral("A4 (Отпуск) — 5 фото × 1500 руб = 7500 руб"));
    }

    // A folder name wider than the list: each line fits the list's width, painted with the name
    // shortened in its middle; the counts and the price stay whole, and the item keeps the line.
    void long_folder_name_fits_the_list()
    {
        ChosenFiles chosen;
        auto w = testsupport::print_window("canvas");
        CanvasTab &tab = *w->canvas_tab;
        const QString name = QStringLiteral("Свадьба Ивановых в парке Горького летом две тысячи двадцать шестого года");
        take(tab, chosen, "A4", testsupport::make_jpegs(src + "/" + name, {"1.jpg", "2.jpg"}));
        auto *list = tab.findChild<QListWidget *>(QStringLiteral("positionsList"));
        QVERIFY(list);
        QTRY_VERIFY(list->isVisible());
        // Lets pending layout events run, so that the widths measured below are the final ones.
        QCoreApplication::processEvents();
        const QString head = QStringLiteral("1. A4 — ");
        const QString tail = QStringLiteral(" — 2 фото × 1500 руб = 3000 руб");
        const QString line = head + name + tail;
        QCOMPARE(A::lines(tab), QStringList{line});
        // Guards the test itself: if the full line fitted the list, the checks after it would
        // prove nothing about shortening.
        QVERIFY(list->fontMetrics().horizontalAdvance(line) > list->viewport()->width());
        QCOMPARE(list->horizontalScrollBar()->maximum(), 0);
        // QRect::right() is the last column inside the rectangle, so it must stay strictly below
        // the viewport width.
        QVERIFY(list->visualItemRect(list->item(0)).right() < list->viewport()->width());
        QCOMPARE(list->item(0)->toolTip(), line);

        const QFontMetrics fm = list->fontMetrics();
        // The room is measured from a sample with a shortened name, which makes the result
        // independent of the font. It holds the head, the tail and about a dozen characters of the
        // name.
        const int room = fm.horizontalAdvance(head + tail + QStringLiteral("Свадьба…года"));
        // The two numbers give the name's start and length within the line; only that stretch may
        // be cut.
        const QString shown = fit_position_line(line, int(head.size()), int(name.size()), fm, room);
        QVERIFY2(fm.horizontalAdvance(shown) <= room, qPrintable(shown));
        // The beginning of the name survives, the price part is untouched, and U+2026 stands where
        // the middle was removed.
        QVERIFY2(shown.startsWith(head + QStringLiteral("Сва")) && shown.endsWith(tail) && shown.contains(QChar(0x2026)),
                 qPrintable(shown));
        // The boundary case: room exactly as wide as the line leaves it unchanged.
        QCOMPARE(fit_position_line(line, int(head.size()), int(name.size()), fm, fm.horizontalAdvance(line)), line);
    }

    void hand_over_into_the_order()
    {
        ChosenFiles chosen;
        auto w = testsupport::print_window("canvas");
        CanvasTab &tab = *w->canvas_tab;
        take(tab, chosen, "A4", testsupport::make_jpegs(src + "/Отпуск", {"1.jpg", "2.jpg", "3.jpg"}));
        take(tab, chosen, "A2", testsupport::make_jpegs(src + "/Дом", {"1.jpg"}));
        QTRY_VERIFY_WITH_TIMEOUT(all_thumbnails_shown(tab), 10000);
        // The click is set up before add, because the box it answers comes up during that call.
        // The button picked decides which tab is current afterwards.
        testsupport::click_in_next_box("📷 Фотографии");
        B::add(tab);

        const QString order = app_data("orders/order_001");
        QCOMPARE(core::get_current_order_folder(), std::optional<QString>(order));
        QCOMPARE(names_in(order + "/canvas_001"), (QStringList{"A2", "A4"}));
        QCOMPARE(names_in(order + "/canvas_001/A4"), (QStringList{"1.jpg", "2.jpg", "3.jpg"}));
        const Json m = core::load_manifest(order);
        // Items follow the order of intake, A4 before A2. A2 is handed over with a price of 0, so
        // the order total is 3 × 1500 = 4500.
        const Json expected = Json::parse(R"([
          {"type": "canvas", "folder_name": "A4", "format": "A4", "quantity": 3, "unit_price": 1500, "total_price": 4500},
          {"type": "canvas", "folder_name": "A2", "format": "A2", "quantity": 1, "unit_price": 0, "total_price": 0}])");
        // Comparing the dumped text makes a mismatch print both lists.
        QCOMPARE(QString::fromStdString(m["items"].dump()), QString::fromStdString(expected.dump()));
        QCOMPARE(m["price_total"], Json(4500));

        QCOMPARE(w->tabs->currentWidget(), static_cast<QWidget *>(w->photo_tab));
        testsupport::verify_batch_gone(tab);
        // A failed check inside verify_batch_gone returns only from that helper, so the test has
        // to stop itself here.
        if (QTest::currentTestFailed())
            return;
        QVERIFY(A::lines(tab).isEmpty());
        QCOMPARE(A::total(tab)->text(), QStringLiteral("Всего: 0 папок, 0 холстов — <b>0 руб</b>"));

        // The next canvas batch joins the same order and stays on this tab.
        w->tabs->setCurrentWidget(w->canvas_tab);
        take(tab, chosen, "A4", testsupport::make_jpegs(src + "/Ещё", {"1.jpg"}));
        testsupport::click_in_next_box("🎨 Холсты");
        B::add(tab);
        QCOMPARE(w->tabs->currentWidget(), static_cast<QWidget *>(w->canvas_tab));
        // The second batch gets a folder of its own, canvas_002, even though it has the same
        // format as part of the first.
        QVERIFY(QFileInfo(order + "/canvas_002/A4/1.jpg").isFile());
        // The new batch adds to the stored total: 4500 + 1500 = 6000.
        QCOMPARE(core::load_manifest(order)["price_total"], Json(6000));
    }

    // Batches other tabs put into the order keep it active through a clear: the next canvas
    // batch joins them instead of starting an order of its own.
    void clear_all_keeps_an_order_with_batches()
    {
        Boxes boxes;
        ChosenFiles chosen;
        auto w = testsupport::print_window("canvas");
        CanvasTab &tab = *w->canvas_tab;
        const QString order = app_data("orders/order_001");
        QVERIFY(testsupport::make_jpeg(order + "/photo_001/10x15/a.jpg"));
        // Stands in for a photo batch already handed over: one file on disk and a manifest with
        // one item and a total of 20.
        testsupport::write_file(core::manifest_path(order),
                                R"({"items": [{"type": "photo", "folder_name": "10x15", "quantity": 1}], "price_total": 20})");
        // The order is set by its folder name, while the getter checked below returns the full
        // path.
        core::set_current_order_folder("order_001");
        take(tab, chosen, "A4", testsupport::make_jpegs(src + "/Отпуск", {"1.jpg"}));
        // The answer must be in place before clear, which asks for confirmation before it empties
        // the batch.
        boxes.answer = QMessageBox::Yes;
        B::clear(tab);
        QCOMPARE(boxes.last_title(), QStringLiteral("Очистить заказ?"));
        // Clearing empties only this tab's unfinished batch. The active order and the photo files
        // in it stay.
        QVERIFY(A::order(tab).is_empty());
        QCOMPARE(core::get_current_order_folder(), std::optional<QString>(order));
        QVERIFY(QFileInfo(order + "/photo_001/10x15/a.jpg").isFile());

        take(tab, chosen, "A3", testsupport::make_jpegs(src + "/Дача", {"1.jpg"}));
        testsupport::click_in_next_box("🎨 Холсты");
        B::add(tab);
        // Batch folders are numbered by type, so the first canvas batch is canvas_001 beside
        // photo_001.
        QVERIFY(QFileInfo(order + "/canvas_001/A3/1.jpg").isFile());
        const Json m = core::load_manifest(order);
        QCOMPARE(m["items"].size(), size_t(2));
        // The photo batch's 20 is kept and one A3 canvas at 2500 is added, giving 2520.
        QCOMPARE(m["price_total"], Json(2520));
        QVERIFY(!QFileInfo::exists(app_data("orders/order_002")));
    }
};

QTEST_MAIN(TestCanvasTab)
#include "test_canvas_tab.moc"
