// The canvas tab over a temporary HOME and the fake service's canvas prices: its modes, the
// intake per format with thumbnails and the positions list, the limit of 100, repeated camera
// names, the hand-over into the order read back, clear all ending the active order, a failed
// save rolled back, the thumbnail cache emptied with the batch and the draft kept while the
// window lives.
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStackedLayout>
#include <QTabWidget>
#include <QtTest>
#include <memory>

#include "core/canvas_session.h"
#include "core/client_config.h"
#include "core/fs_util.h"
#include "core/json_io.h"
#include "core/order_folder.h"
#include "core/order_manifest.h"
#include "core/photo_prices.h"
#include "core/settings.h"
#include "base_tab_access.h"
#include "fake_service.h"
#include "service_test.h"
#include "fixtures.h"
#include "message_boxes.h"
#include "print_tabs.h"
#include "ui/animated_widgets.h"
#include "ui/app_gate.h"
#include "ui/canvas_tab.h"
#include "ui/canvas_tab_ui.h"
#include "ui/floating_bar.h"
#include "ui/main_window.h"
#include "ui/photo_group_widget.h"
#include "ui/photo_tab.h"

using namespace ui;
using core::Json;
using testsupport::Boxes;
using testsupport::ChosenFiles;
using testsupport::FakeService;

namespace ui {
class CanvasTabTestAccess {
public:
    static core::CanvasOrder &order(CanvasTab &t) { return t.order; }
    static QString mode(CanvasTab &t) { return t.mode; }
    static void pick(CanvasTab &t, const QString &fmt) { t._on_format_clicked(fmt); }
    static void add(CanvasTab &t) { t._on_add_to_order(); }
    static void send(CanvasTab &t) { t._on_send_order(); }
    static void clear(CanvasTab &t) { t._on_clear_all(); }
    static const QHash<QString, QPixmap> &cache(CanvasTab &t) { return t._thumb_cache; }
    static QLabel *total(CanvasTab &t) { return t.total_label; }
    static QStringList lines(CanvasTab &t)
    {
        QStringList out;
        for (int i = 0; i < t.positions_list->count(); ++i)
            out.append(t.positions_list->item(i)->text());
        return out;
    }
    static QList<QWidget *> floating(CanvasTab &t) { return {t.btn_add, t.btn_print, t.btn_clear_all}; }
    static QWidget *member(CanvasTab &t, const QString &name) { return t._members.value(name); }
    static QString hint(CanvasTab &t) { return t._build_hint_text(); }
    static QList<PhotoGroupWidget *> groups(CanvasTab &t)
    {
        QList<PhotoGroupWidget *> out;
        for (int i = 0; i < t.groups_layout->count(); ++i)
            if (auto *g = qobject_cast<PhotoGroupWidget *>(t.groups_layout->itemAt(i)->widget()))
                out.append(g);
        return out;
    }
};

} // namespace ui

using A = ui::CanvasTabTestAccess;
using Tab = ui::BaseTabTestAccess;

namespace {

const std::string CLIENT = "0f8fad5b-d9cb-469f-a165-70867728950e";

QString data(const QString &rel) { return QDir::homePath() + QStringLiteral("/Library/Application Support/Vellumo/") + rel; }

QStringList names_in(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

bool all_thumbnails_shown(CanvasTab &tab)
{
    const QList<PhotoGroupWidget *> gs = A::groups(tab);
    if (gs.isEmpty())
        return false;
    for (PhotoGroupWidget *g : gs)
        for (PhotoTileWidget *tile : g->findChildren<PhotoTileWidget *>())
            if (tile->pixmap().isNull())
                return false;
    return true;
}

} // namespace

class TestCanvasTab : public testsupport::ServiceTest {
    Q_OBJECT
    QString src;

    std::unique_ptr<MainWindow> window()
    {
        auto w = std::make_unique<MainWindow>();
        w->tabs->setCurrentWidget(w->canvas_tab);
        w->show();
        return w;
    }

    static void take(CanvasTab &tab, ChosenFiles &chosen, const QString &fmt, const QStringList &files)
    {
        chosen.answers.append(files);
        A::pick(tab, fmt);
    }

private Q_SLOTS:
    void initTestCase()
    {
        ServiceTest::initTestCase();
        service().set_json("GET", "/api/photo-prices", Json{{"prices", Json::array()}});
        service().set_json("GET", "/api/canvas-prices",
                          Json{{"prices", Json::array({Json{{"format", "A4"}, {"price_per_unit", 1500}},
                                                       Json{{"format", "A3"}, {"price_per_unit", 2500}},
                                                       Json{{"format", "A5"}, {"price_per_unit", 900}}})}});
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

    void idle_after_construction()
    {
        CanvasTab tab;
        tab.resize(1200, 800);
        tab.show();
        QCOMPARE(A::mode(tab), QStringLiteral("idle"));
        QCOMPARE(Tab::outer_stack(tab)->currentIndex(), 1);
        for (const QString &fmt : core::CANVAS_FORMATS) {
            QWidget *b = A::member(tab, "btn_format_" + fmt);
            QVERIFY(b && b->isVisible());
            QCOMPARE(b->objectName(), "btn_format_" + fmt);
        }
        QVERIFY(Tab::idle_background(tab)->is_running());
        QVERIFY(!Tab::floating_bar(tab)->isVisible() && !Tab::bottom_panel(tab)->isVisible() && !Tab::right_frame(tab)->isVisible());
        for (QWidget *b : A::floating(tab))
            QVERIFY(b->isHidden());
        QCOMPARE(A::total(tab)->text(), QStringLiteral("Всего: 0 папок, 0 холстов — 0 руб"));
        QCOMPARE(A::hint(tab), QStringLiteral("<div style='line-height: 1.6; font-size: 11pt;'>Выберите формат → укажите "
                                              "папку с фото.<br>Можно добавить несколько форматов в один заказ.</div>"));
    }

    void intake_per_format_data()
    {
        QTest::addColumn<QString>("fmt");
        QTest::addColumn<QString>("header");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("total");
        QTest::newRow("A5") << "A5" << "A5 (Отпуск) — 2 фото × 900 руб = 1800 руб"
                            << "1. A5 — Отпуск — 2 фото × 900 руб = 1800 руб" << "Всего: 1 папок, 2 холстов — <b>1800 руб</b>";
        QTest::newRow("A4") << "A4" << "A4 (Отпуск) — 2 фото × 1500 руб = 3000 руб"
                            << "1. A4 — Отпуск — 2 фото × 1500 руб = 3000 руб" << "Всего: 1 папок, 2 холстов — <b>3000 руб</b>";
        QTest::newRow("A3") << "A3" << "A3 (Отпуск) — 2 фото × 2500 руб = 5000 руб"
                            << "1. A3 — Отпуск — 2 фото × 2500 руб = 5000 руб" << "Всего: 1 папок, 2 холстов — <b>5000 руб</b>";
        QTest::newRow("A2 without a price") << "A2" << "A2 (Отпуск) — 2 фото × 0 руб = 0 руб"
                                            << "1. A2 — Отпуск — 2 фото × 0 руб = 0 руб" << "Всего: 1 папок, 2 холстов — <b>0 руб</b>";
    }
    void intake_per_format()
    {
        QFETCH(QString, fmt);
        QFETCH(QString, header);
        QFETCH(QString, line);
        QFETCH(QString, total);
        Boxes boxes;
        ChosenFiles chosen;
        CanvasTab tab;
        tab.resize(1200, 800);
        tab.show();
        const QStringList files = testsupport::make_jpegs(src + "/Отпуск", {"IMG_1.JPG", "IMG_2.jpeg"});
        testsupport::write_file(src + "/Отпуск/notes.txt", "x");
        take(tab, chosen, fmt, files + QStringList{src + "/Отпуск/notes.txt"});
        QCOMPARE(chosen.captions, QStringList{"Выберите фото " + fmt});
        QVERIFY(boxes.seen.isEmpty());
        QCOMPARE(A::mode(tab), QStringLiteral("view"));
        QCOMPARE(A::order(tab).total_canvases(), 2);
        QCOMPARE(A::lines(tab), QStringList{line});
        QCOMPARE(A::total(tab)->text(), total);
        QCOMPARE(names_in(data("_work/canvas/" + fmt)), (QStringList{"IMG_1.JPG", "IMG_2.jpeg"}));
        QCOMPARE(core::load_canvas_order().positions.size(), 1);
        for (QWidget *b : A::floating(tab))
            QVERIFY(b->isVisible());
        QTRY_COMPARE(A::groups(tab).size(), 1);
        QCOMPARE(A::groups(tab).first()->header->text(), header);
        QTRY_VERIFY_WITH_TIMEOUT(all_thumbnails_shown(tab), 10000);
        QCOMPARE(A::cache(tab).size(), 2);
    }

    void limit_of_one_hundred()
    {
        Boxes boxes;
        ChosenFiles chosen;
        CanvasTab tab;
        A::order(tab).positions.append({"A4", src, 98});
        const QStringList five = testsupport::make_jpegs(src + "/five", {"1.jpg", "2.jpg", "3.jpg", "4.jpg", "5.jpg"});
        take(tab, chosen, "A3", five);
        QCOMPARE(boxes.last_title(), QStringLiteral("Лимит превышен"));
        QCOMPARE(boxes.last_text(), QStringLiteral("Превышен лимит 100. Сейчас: 98, добавляется: 5."));
        QCOMPARE(A::order(tab).positions.size(), 1);
        QVERIFY(names_in(data("_work/canvas/A3")).isEmpty());
        QCOMPARE(core::get_last_dir(), src + "/five");
        take(tab, chosen, "A3", five.mid(0, 2));
        QCOMPARE(A::order(tab).total_canvases(), 100);
    }

    void second_intake_joins_its_format()
    {
        ChosenFiles chosen;
        CanvasTab tab;
        take(tab, chosen, "A3", testsupport::make_jpegs(src + "/Дача", {"IMG_0001.jpg"}));
        take(tab, chosen, "A4", testsupport::make_jpegs(src + "/Отпуск", {"IMG_0001.jpg", "IMG_0002.jpg", "IMG_0003.jpg"}));
        take(tab, chosen, "A4", testsupport::make_jpegs(src + "/Свадьба", {"IMG_0001.jpg", "IMG_0002.JPG"}));
        QCOMPARE(names_in(data("_work/canvas/A4")),
                 (QStringList{"IMG_0001.jpg", "IMG_0001_2.jpg", "IMG_0002.jpg", "IMG_0002_2.JPG", "IMG_0003.jpg"}));
        QCOMPARE(A::lines(tab), (QStringList{"1. A3 — Дача — 1 фото × 2500 руб = 2500 руб",
                                             "2. A4 — Отпуск — 5 фото × 1500 руб = 7500 руб"}));
        QTRY_COMPARE(A::groups(tab).size(), 2);
        QCOMPARE(A::groups(tab)[0]->format(), QStringLiteral("A3"));
        QCOMPARE(A::groups(tab)[1]->header->text(), QStringLiteral("A4 (Отпуск) — 5 фото × 1500 руб = 7500 руб"));
    }

    void hand_over_into_the_order()
    {
        ChosenFiles chosen;
        auto w = window();
        CanvasTab &tab = *w->canvas_tab;
        take(tab, chosen, "A4", testsupport::make_jpegs(src + "/Отпуск", {"1.jpg", "2.jpg", "3.jpg"}));
        take(tab, chosen, "A2", testsupport::make_jpegs(src + "/Дом", {"1.jpg"}));
        QTRY_VERIFY_WITH_TIMEOUT(all_thumbnails_shown(tab), 10000);
        testsupport::click_in_next_box("📷 Фотографии");
        A::add(tab);

        const QString order = data("orders/order_001");
        QCOMPARE(core::get_current_order_folder(), std::optional<QString>(order));
        QCOMPARE(names_in(order + "/canvas_001"), (QStringList{"A2", "A4"}));
        QCOMPARE(names_in(order + "/canvas_001/A4"), (QStringList{"1.jpg", "2.jpg", "3.jpg"}));
        const Json m = core::load_manifest(order);
        const Json expected = Json::parse(R"([
          {"type": "canvas", "folder_name": "A4", "format": "A4", "quantity": 3, "unit_price": 1500, "total_price": 4500},
          {"type": "canvas", "folder_name": "A2", "format": "A2", "quantity": 1, "unit_price": 0, "total_price": 0}])");
        QCOMPARE(QString::fromStdString(m["items"].dump()), QString::fromStdString(expected.dump()));
        QCOMPARE(m["price_total"], Json(4500));

        QCOMPARE(w->tabs->currentWidget(), static_cast<QWidget *>(w->photo_tab));
        QCOMPARE(A::mode(tab), QStringLiteral("idle"));
        QVERIFY(A::lines(tab).isEmpty());
        QCOMPARE(A::total(tab)->text(), QStringLiteral("Всего: 0 папок, 0 холстов — <b>0 руб</b>"));
        QVERIFY(!QFileInfo::exists(data("canvas_order.json")));
        QVERIFY(names_in(data("_work/canvas")).isEmpty());
        QVERIFY(A::cache(tab).isEmpty());

        // The next canvas batch joins the same order and stays on this tab.
        w->tabs->setCurrentWidget(w->canvas_tab);
        take(tab, chosen, "A4", testsupport::make_jpegs(src + "/Ещё", {"1.jpg"}));
        testsupport::click_in_next_box("🎨 Холсты");
        A::add(tab);
        QCOMPARE(w->tabs->currentWidget(), static_cast<QWidget *>(w->canvas_tab));
        QVERIFY(QFileInfo(order + "/canvas_002/A4/1.jpg").isFile());
        QCOMPARE(core::load_manifest(order)["price_total"], Json(6000));
    }

    void clear_all_ends_the_active_order()
    {
        Boxes boxes;
        ChosenFiles chosen;
        CanvasTab tab;
        testsupport::write_file(data("orders/order_001/manifest.json"), R"({"items": [], "price_total": 0})");
        core::set_current_order_folder("order_001");
        testsupport::make_jpegs(data("_work/photo/10x15"), {"keep.jpg"});

        // Nothing to clear: no question, the marker stays.
        A::clear(tab);
        QVERIFY(boxes.seen.isEmpty());
        take(tab, chosen, "A4", testsupport::make_jpegs(src, {"1.jpg"}));

        boxes.answer = QMessageBox::No;
        A::clear(tab);
        QCOMPARE(boxes.last_title(), QStringLiteral("Очистить заказ?"));
        QCOMPARE(boxes.last_text(), QStringLiteral("Будет удалено 1 позиц. Продолжить?"));
        QCOMPARE(A::order(tab).positions.size(), 1);
        QVERIFY(core::get_current_order_folder().has_value());

        boxes.answer = QMessageBox::Yes;
        A::clear(tab);
        QVERIFY(A::order(tab).is_empty());
        QCOMPARE(A::mode(tab), QStringLiteral("idle"));
        QVERIFY(!QFileInfo::exists(data("canvas_order.json")));
        QVERIFY(names_in(data("_work/canvas")).isEmpty());
        QVERIFY(QFileInfo::exists(data("_work/photo/10x15/keep.jpg")));
        QVERIFY(!core::get_current_order_folder());
        QVERIFY(QFileInfo::exists(data("orders/order_001/manifest.json")));
        QTRY_VERIFY(A::groups(tab).isEmpty());
        // The next batch starts the next order folder.
        QCOMPARE(core::create_order_folder(), std::optional<QString>(data("orders/order_002")));
    }

    // Batches other tabs put into the order keep it active through a clear: the next canvas
    // batch joins them instead of starting an order of its own.
    void clear_all_keeps_an_order_with_batches()
    {
        Boxes boxes;
        ChosenFiles chosen;
        auto w = window();
        CanvasTab &tab = *w->canvas_tab;
        const QString order = data("orders/order_001");
        QVERIFY(testsupport::make_jpeg(order + "/photo_001/10x15/a.jpg"));
        testsupport::write_file(core::manifest_path(order),
                                R"({"items": [{"type": "photo", "folder_name": "10x15", "quantity": 1}], "price_total": 20})");
        core::set_current_order_folder("order_001");
        take(tab, chosen, "A4", testsupport::make_jpegs(src + "/Отпуск", {"1.jpg"}));
        boxes.answer = QMessageBox::Yes;
        A::clear(tab);
        QCOMPARE(boxes.last_title(), QStringLiteral("Очистить заказ?"));
        QVERIFY(A::order(tab).is_empty());
        QCOMPARE(core::get_current_order_folder(), std::optional<QString>(order));
        QVERIFY(QFileInfo(order + "/photo_001/10x15/a.jpg").isFile());

        take(tab, chosen, "A3", testsupport::make_jpegs(src + "/Дача", {"1.jpg"}));
        testsupport::click_in_next_box("🎨 Холсты");
        A::add(tab);
        QVERIFY(QFileInfo(order + "/canvas_001/A3/1.jpg").isFile());
        const Json m = core::load_manifest(order);
        QCOMPARE(m["items"].size(), size_t(2));
        QCOMPARE(m["price_total"], Json(2520));
        QVERIFY(!QFileInfo::exists(data("orders/order_002")));
    }

    void failed_save_is_rolled_back()
    {
        Boxes boxes;
        ChosenFiles chosen;
        auto w = window();
        CanvasTab &tab = *w->canvas_tab;
        take(tab, chosen, "A4", testsupport::make_jpegs(src, {"1.jpg"}));
        core::remove_tree(data("_work/canvas/A4"));
        testsupport::click_in_next_box("🎨 Холсты");
        A::add(tab);
        QCOMPARE(boxes.last_text(), QStringLiteral("Не удалось сохранить партию в заказ."));
        QCOMPARE(A::mode(tab), QStringLiteral("view"));
        QCOMPARE(A::order(tab).total_canvases(), 1);
        QVERIFY(!QFileInfo::exists(data("orders/order_001")));
        QVERIFY(!QFileInfo::exists(data("orders/current.txt")));
    }

    void send_saves_first()
    {
        ChosenFiles chosen;
        auto w = window();
        CanvasTab &tab = *w->canvas_tab;
        take(tab, chosen, "A5", testsupport::make_jpegs(src, {"1.jpg"}));
        int dialogs = 0;
        set_dialog_hook([&](QDialog &) { ++dialogs; return int(QDialog::Rejected); });
        A::send(tab);
        set_dialog_hook([](QDialog &) { return int(QDialog::Rejected); });
        QCOMPARE(dialogs, 1);
        QCOMPARE(A::mode(tab), QStringLiteral("idle"));
        QCOMPARE(core::load_manifest(data("orders/order_001"))["price_total"], Json(900));
    }

    void draft_kept_for_the_window_life()
    {
        ChosenFiles chosen;
        {
            CanvasTab first;
            take(first, chosen, "A3", testsupport::make_jpegs(src, {"1.jpg", "2.jpg"}));
        }
        Json draft = core::read_json_object(data("canvas_order.json"));
        draft["positions"].push_back(Json{{"format", "A1"}, {"folder", src.toStdString()}, {"photo_count", 3}});
        testsupport::write_file(data("canvas_order.json"), core::json_dump(draft));

        CanvasTab again;
        QCOMPARE(A::mode(again), QStringLiteral("idle"));
        QCOMPARE(A::order(again).positions.size(), 1);
        QCOMPARE(A::order(again).positions[0].format, QStringLiteral("A3"));
        QCOMPARE(A::order(again).positions[0].photo_count, 2);
        QVERIFY(A::lines(again).isEmpty());
    }
};

QTEST_MAIN(TestCanvasTab)
#include "test_canvas_tab.moc"
