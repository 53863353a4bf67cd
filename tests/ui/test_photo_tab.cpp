// What only the photo print tab does, over a temporary HOME and the fake service's price lists: paper
// and mount, their defaults, the draft and the manifest items they reach. What it shares with the
// canvas tab is tested for both in test_print_tab_base.
#include <QLabel>
#include <QRadioButton>
#include <QTabWidget>
#include <QtTest>
#include <memory>

#include "core/client_config.h"
#include "core/json_io.h"
#include "core/order_folder.h"
#include "core/order_manifest.h"
#include "core/photo_prices.h"
#include "core/photo_session.h"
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
using testsupport::ChosenFiles;
using testsupport::all_thumbnails_shown;
using testsupport::app_data;
using testsupport::names_in;
using testsupport::take;

using A = ui::PhotoTabTestAccess;
using B = ui::PrintTabBaseTestAccess;

class TestPhotoTab : public testsupport::ServiceTest {
    Q_OBJECT
    QString src; // the user's folders

private Q_SLOTS:
    void initTestCase()
    {
        // A slot of the same name hides the base's one, so the base's set-up is called by hand,
        // and first, since its service is used right after.
        ServiceTest::initTestCase();
        QVERIFY(testsupport::start_print_tab_tests(service()));
    }
    void init()
    {
        ServiceTest::init();
        src = testsupport::start_print_tab_test(service());
    }

    void glossy_without_mount_at_first()
    {
        PhotoTab tab;
        QVERIFY(A::radio(tab, "fuji_glossy")->isChecked());
        QVERIFY(A::radio(tab, "none")->isChecked());
        // The order already holds a paper before any click. A checked radio button alone would not
        // be enough, as the manifest takes its paper type from the order.
        QCOMPARE(A::order(tab).paper_type, std::optional<QString>("fuji_glossy"));
    }

    void options_reach_draft_and_manifest()
    {
        ChosenFiles chosen;
        auto w = testsupport::print_window("photo");
        PhotoTab &tab = *w->photo_tab;
        take(tab, chosen, "10x15", testsupport::make_jpegs(src + "/a", {"1.jpg", "2.jpg", "3.jpg"}));
        take(tab, chosen, "20x30", testsupport::make_jpegs(src + "/b", {"1.jpg", "2.jpg"}));
        QTRY_COMPARE(B::groups(tab).size(), 2);

        A::radio(tab, "fuji_lustre")->click();
        QCOMPARE(A::order(tab).paper_type, std::optional<QString>("fuji_lustre"));
        QCOMPARE(core::load_photo_order().paper_type, std::optional<QString>("fuji_lustre"));
        // A QPointer turns null when its widget is deleted, so after a pass of the event loop it
        // shows whether the group was replaced. A change of mount is different: it changes the
        // unit prices in the headers.
        QPointer<PhotoGroupWidget> first = B::groups(tab).first();
        QCoreApplication::processEvents();
        QVERIFY(first); // the paper rebuilds nothing

        A::radio(tab, "foam")->click();
        QCOMPARE(core::load_photo_order().material, QStringLiteral("foam"));
        // With foam the unit prices are 90 and 200: 3 × 90 = 270 and 2 × 200 = 400, together 670,
        // the same sum the manifest must carry later.
        QCOMPARE(A::total(tab)->text(), QStringLiteral("Всего: 5 фото — 670 руб"));
        QCOMPARE(B::groups(tab)[0]->header->text(), QStringLiteral("10x15 (a) — 3 фото × 90 руб = 270 руб"));
        QCOMPARE(B::groups(tab)[1]->header->text(), QStringLiteral("20x30 (b) — 2 фото × 200 руб = 400 руб"));

        // Lustre back to glossy as the draft's paper for the manifest.
        A::radio(tab, "fuji_glossy")->click();
        // The click is armed before the add, because the add opens a modal box and does not return
        // until it is answered. This choice is also what makes the canvas tab current afterwards.
        testsupport::click_in_next_box("🎨 Холсты");
        B::add(tab);

        const QString order = app_data("orders/order_001");
        QCOMPARE(core::get_current_order_folder(), std::optional<QString>(order));
        QCOMPARE(names_in(order + "/photo_001"), (QStringList{"10x15 пенокартон", "20x30 пенокартон"}));
        QCOMPARE(names_in(order + "/photo_001/10x15 пенокартон"), (QStringList{"1.jpg", "2.jpg", "3.jpg"}));
        const Json m = core::load_manifest(order);
        const Json expected = Json::parse(R"([
          {"type": "photo", "folder_name": "10x15 пенокартон", "format": "10x15", "material": "foam",
           "paper_type": "fuji_glossy", "quantity": 3, "unit_price": 90, "total_price": 270},
          {"type": "photo", "folder_name": "20x30 пенокартон", "format": "20x30", "material": "foam",
           "paper_type": "fuji_glossy", "quantity": 2, "unit_price": 200, "total_price": 400}])");
        // Both sides are dumped to text so that a mismatch prints the two lists in the test log.
        QCOMPARE(QString::fromStdString(m["items"].dump()), QString::fromStdString(expected.dump()));
        QCOMPARE(m["price_total"], Json(670));

        // The tab is empty and idle; the canvas tab is current; the mount stays for the next batch.
        QCOMPARE(w->tabs->currentWidget(), static_cast<QWidget *>(w->canvas_tab));
        testsupport::verify_batch_gone(tab);
        // A failed check inside the helper leaves only the helper, so the test has to stop itself
        // here.
        if (QTest::currentTestFailed())
            return;
        QVERIFY(A::order(tab).is_empty());
        QCOMPARE(A::order(tab).material, QStringLiteral("foam"));
        QCOMPARE(A::total(tab)->text(), QStringLiteral("Всего: 0 фото — 0 руб"));

        // The next photo batch joins the same order.
        w->tabs->setCurrentWidget(w->photo_tab);
        take(tab, chosen, "10x15", testsupport::make_jpegs(src + "/c", {"9.jpg"}));
        testsupport::click_in_next_box("📷 Фотографии");
        B::add(tab);
        QCOMPARE(w->tabs->currentWidget(), static_cast<QWidget *>(w->photo_tab));
        QVERIFY(QFileInfo(order + "/photo_002/10x15 пенокартон/9.jpg").isFile());
        // One more photo at the foam price kept from the first batch: 670 + 90 = 760.
        QCOMPARE(core::load_manifest(order)["price_total"], Json(760));
    }

    void options_kept_in_the_draft()
    {
        ChosenFiles chosen;
        {
            // The inner scope destroys the first tab, so the second can learn the choices from the
            // saved draft only.
            PhotoTab first;
            take(first, chosen, "20x30", testsupport::make_jpegs(src, {"1.jpg", "2.jpg"}));
            A::radio(first, "fuji_lustre")->click();
            A::radio(first, "vinyl")->click();
        }
        PhotoTab again;
        QVERIFY(A::radio(again, "fuji_lustre")->isChecked());
        QVERIFY(A::radio(again, "vinyl")->isChecked());
    }

    void unknown_options_fall_back()
    {
        // Written before the tab is built, since the tab takes its options from the draft during
        // construction. The unknown values must be replaced in the order as well as on the
        // buttons, or they would go on to the manifest.
        testsupport::write_file(app_data("photo_order.json"),
                                R"({"paper_type": "kodak", "material": "wood", "positions": []})");
        PhotoTab tab;
        QVERIFY(A::radio(tab, "fuji_glossy")->isChecked());
        QVERIFY(A::radio(tab, "none")->isChecked());
        QCOMPARE(A::order(tab).paper_type, std::optional<QString>("fuji_glossy"));
        QCOMPARE(A::order(tab).material, QStringLiteral("none"));
    }
};

QTEST_MAIN(TestPhotoTab)
#include "test_photo_tab.moc"
