// The photo print tab's own part over a temporary HOME and the fake service's price lists: paper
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

using A = ui::PhotoTabTestAccess;
using B = ui::PrintTabBaseTestAccess;

namespace {

const std::string CLIENT = "0f8fad5b-d9cb-469f-a165-70867728950e";

QString data(const QString &rel) { return QDir::homePath() + QStringLiteral("/Library/Application Support/Vellumo/") + rel; }

QStringList names_in(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

Json photo_price(const char *format, const char *material, int price)
{
    return Json{{"format", format}, {"material", material}, {"price_per_unit", price}};
}

} // namespace

class TestPhotoTab : public testsupport::ServiceTest {
    Q_OBJECT
    QString src;  // the user's folders

    // A main window, so the tab can hand over and switch.
    std::unique_ptr<MainWindow> window()
    {
        auto w = std::make_unique<MainWindow>();
        w->tabs->setCurrentWidget(w->photo_tab);
        w->resize(1400, 900);
        w->show();
        return w;
    }

    // One accepted intake of the named files from folder for fmt.
    static void take(PhotoTab &tab, ChosenFiles &chosen, const QString &fmt, const QStringList &files)
    {
        chosen.answers.append(files);
        B::pick(tab, fmt);
    }

private Q_SLOTS:
    void initTestCase()
    {
        ServiceTest::initTestCase();
        service().set_json("GET", "/api/photo-prices",
                          Json{{"prices", Json::array({photo_price("10x15", "none", 30), photo_price("10x15", "foam", 90),
                                                       photo_price("20x30", "none", 60), photo_price("20x30", "foam", 200),
                                                       photo_price("10x15", "vinyl", 120)})}});
        service().set_json("GET", "/api/canvas-prices", Json{{"prices", Json::array()}});
        QVERIFY(core::load_photo_prices(5, true).has_value());
        set_dialog_hook([](QDialog &) { return int(QDialog::Rejected); });
    }
    void init()
    {
        ServiceTest::init();
        core::save_client_data({{"client_id", CLIENT}, {"fio", "Иванова Анна Петровна"}});
        service().set_json("GET", QByteArray("/api/client/") + QByteArray::fromStdString(CLIENT), {{"balance", 100}});
        src = home().path() + QStringLiteral("/Фото");
    }

    void glossy_without_mount_at_first()
    {
        PhotoTab tab;
        QVERIFY(A::radio(tab, "fuji_glossy")->isChecked());
        QVERIFY(A::radio(tab, "none")->isChecked());
        QCOMPARE(A::order(tab).paper_type, std::optional<QString>("fuji_glossy"));
    }

    void options_reach_draft_and_manifest()
    {
        ChosenFiles chosen;
        auto w = window();
        PhotoTab &tab = *w->photo_tab;
        take(tab, chosen, "10x15", testsupport::make_jpegs(src + "/a", {"1.jpg", "2.jpg", "3.jpg"}));
        take(tab, chosen, "20x30", testsupport::make_jpegs(src + "/b", {"1.jpg", "2.jpg"}));
        QTRY_COMPARE(B::groups(tab).size(), 2);

        A::radio(tab, "fuji_lustre")->click();
        QCOMPARE(A::order(tab).paper_type, std::optional<QString>("fuji_lustre"));
        QCOMPARE(core::load_photo_order().paper_type, std::optional<QString>("fuji_lustre"));
        QPointer<PhotoGroupWidget> first = B::groups(tab).first();
        QCoreApplication::processEvents();
        QVERIFY(first);  // the paper rebuilds nothing

        A::radio(tab, "foam")->click();
        QCOMPARE(core::load_photo_order().material, QStringLiteral("foam"));
        QCOMPARE(A::total(tab)->text(), QStringLiteral("Всего: 5 фото — 670 руб"));
        QCOMPARE(B::groups(tab)[0]->header->text(), QStringLiteral("10x15 (a) — 3 фото × 90 руб = 270 руб"));
        QCOMPARE(B::groups(tab)[1]->header->text(), QStringLiteral("20x30 (b) — 2 фото × 200 руб = 400 руб"));

        // Lustre back to glossy as the draft's paper for the manifest.
        A::radio(tab, "fuji_glossy")->click();
        testsupport::click_in_next_box("🎨 Холсты");
        B::add(tab);

        const QString order = data("orders/order_001");
        QCOMPARE(core::get_current_order_folder(), std::optional<QString>(order));
        QCOMPARE(names_in(order + "/photo_001"), (QStringList{"10x15 пенокартон", "20x30 пенокартон"}));
        QCOMPARE(names_in(order + "/photo_001/10x15 пенокартон"), (QStringList{"1.jpg", "2.jpg", "3.jpg"}));
        const Json m = core::load_manifest(order);
        const Json expected = Json::parse(R"([
          {"type": "photo", "folder_name": "10x15 пенокартон", "format": "10x15", "material": "foam",
           "paper_type": "fuji_glossy", "quantity": 3, "unit_price": 90, "total_price": 270},
          {"type": "photo", "folder_name": "20x30 пенокартон", "format": "20x30", "material": "foam",
           "paper_type": "fuji_glossy", "quantity": 2, "unit_price": 200, "total_price": 400}])");
        QCOMPARE(QString::fromStdString(m["items"].dump()), QString::fromStdString(expected.dump()));
        QCOMPARE(m["price_total"], Json(670));

        // The tab is empty and idle; the canvas tab is current; the mount stays for the next batch.
        QCOMPARE(w->tabs->currentWidget(), static_cast<QWidget *>(w->canvas_tab));
        QCOMPARE(B::mode(tab), QStringLiteral("idle"));
        QVERIFY(A::order(tab).is_empty());
        QCOMPARE(A::order(tab).material, QStringLiteral("foam"));
        QCOMPARE(A::total(tab)->text(), QStringLiteral("Всего: 0 фото — 0 руб"));
        QVERIFY(!QFileInfo::exists(data("photo_order.json")));
        QVERIFY(names_in(data("_work/photo")).isEmpty());
        QVERIFY(B::cache(tab).isEmpty());

        // The next photo batch joins the same order.
        w->tabs->setCurrentWidget(w->photo_tab);
        take(tab, chosen, "10x15", testsupport::make_jpegs(src + "/c", {"9.jpg"}));
        testsupport::click_in_next_box("📷 Фотографии");
        B::add(tab);
        QCOMPARE(w->tabs->currentWidget(), static_cast<QWidget *>(w->photo_tab));
        QVERIFY(QFileInfo(order + "/photo_002/10x15 пенокартон/9.jpg").isFile());
        QCOMPARE(core::load_manifest(order)["price_total"], Json(760));
    }

    void options_kept_in_the_draft()
    {
        ChosenFiles chosen;
        {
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
        testsupport::write_file(data("photo_order.json"),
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
