// The photo print tab over a temporary HOME and the fake service's price lists: its two modes,
// the intake of JPEG files per format with thumbnails, the limits, repeated camera names, paper
// and mount in the draft and the manifest, the hand-over into the order, clear all, failed saves
// rolled back, the work folder check, late thumbnails and the draft kept for the window's life.
#include <QButtonGroup>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QStackedLayout>
#include <QTabWidget>
#include <QtTest>
#include <memory>

#include "core/client_config.h"
#include "core/fs_util.h"
#include "core/json_io.h"
#include "core/order_folder.h"
#include "core/order_manifest.h"
#include "core/photo_prices.h"
#include "core/photo_session.h"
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
#include "ui/floating_bar.h"
#include "ui/main_window.h"
#include "ui/photo_group_widget.h"
#include "ui/photo_tab.h"
#include "ui/photo_tab_ui.h"

using namespace ui;
using core::Json;
using testsupport::Boxes;
using testsupport::ChosenFiles;
using testsupport::FakeService;

namespace ui {
class PhotoTabTestAccess {
public:
    static core::PhotoOrder &order(PhotoTab &t) { return t.order; }
    static QString mode(PhotoTab &t) { return t.mode; }
    static void pick(PhotoTab &t, const QString &fmt) { t._on_format_clicked(fmt); }
    static void pick_bottom(PhotoTab &t, const QString &fmt) { t._on_bottom_folder_clicked(fmt); }
    static void add(PhotoTab &t) { t._on_add_to_order(); }
    static void send(PhotoTab &t) { t._on_send_order(); }
    static void clear(PhotoTab &t) { t._on_clear_all(); }
    static void cleanup(PhotoTab &t) { t._do_send_cleanup(); }
    static void start_thumbnails(PhotoTab &t, const QStringList &files) { t._start_thumbnails(files); }
    static QPointer<PrintThumbnailLoader> loader(PhotoTab &t) { return t._loader.get(); }
    static const QHash<QString, QPixmap> &cache(PhotoTab &t) { return t._thumb_cache; }
    static QLabel *total(PhotoTab &t) { return t.total_label; }
    static QRadioButton *radio(PhotoTab &t, const QString &key)
    {
        const QMap<QString, QRadioButton *> m{{"fuji_glossy", t.rb_glossy}, {"fuji_lustre", t.rb_lustre},
                                              {"none", t.rb_none},           {"foam", t.rb_foam},
                                              {"plastic", t.rb_plastic},     {"vinyl", t.rb_vinyl}};
        return m.value(key);
    }
    static QList<QWidget *> floating(PhotoTab &t) { return {t.btn_add_order, t.btn_send_print, t.btn_clear_all}; }
    static QList<FolderPulseButton *> bottom(PhotoTab &t)
    {
        QList<FolderPulseButton *> out;
        for (const auto &p : t._bottom_buttons)
            out.append(p.second);
        return out;
    }
    static QWidget *member(PhotoTab &t, const QString &name) { return t._members.value(name); }
    // The group widgets in the content column, top to bottom.
    static QList<PhotoGroupWidget *> groups(PhotoTab &t)
    {
        QList<PhotoGroupWidget *> out;
        for (int i = 0; i < t.groups_layout->count(); ++i)
            if (auto *g = qobject_cast<PhotoGroupWidget *>(t.groups_layout->itemAt(i)->widget()))
                out.append(g);
        return out;
    }
};

} // namespace ui

using A = ui::PhotoTabTestAccess;
using Tab = ui::BaseTabTestAccess;

namespace {

const std::string CLIENT = "0f8fad5b-d9cb-469f-a165-70867728950e";

QString data(const QString &rel) { return QDir::homePath() + QStringLiteral("/Library/Application Support/Vellumo/") + rel; }

QStringList names_in(const QString &folder)
{
    QStringList n = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    return n;
}

Json photo_price(const char *format, const char *material, int price)
{
    return Json{{"format", format}, {"material", material}, {"price_per_unit", price}};
}

// After the deferred rebuild, every tile of every group shows its thumbnail.
bool all_thumbnails_shown(PhotoTab &tab)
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
        A::pick(tab, fmt);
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

    void idle_after_construction()
    {
        PhotoTab tab;
        tab.resize(1200, 800);
        tab.show();
        QCOMPARE(A::mode(tab), QStringLiteral("idle"));
        QCOMPARE(Tab::outer_stack(tab)->currentIndex(), 1);
        for (const QString &fmt : core::PHOTO_FORMATS) {
            QWidget *b = A::member(tab, "btn_format_" + fmt);
            QVERIFY(b && b->isVisible());
            QCOMPARE(b->objectName(), "btn_format_" + fmt);
            QCOMPARE(b->size(), QSize(180, 200));
        }
        QVERIFY(Tab::idle_background(tab)->is_running());
        QVERIFY(!Tab::floating_bar(tab)->isVisible());
        QVERIFY(!Tab::bottom_panel(tab)->isVisible());
        QVERIFY(!Tab::right_frame(tab)->isVisible());
        // Add, send, clear, then the grip, left to right, all three hidden.
        const QList<QWidget *> bar = A::floating(tab);
        QLayout *row = Tab::floating_bar(tab)->layout();
        QCOMPARE(row->count(), 4);
        for (int i = 0; i < bar.size(); ++i)
            QCOMPARE(row->indexOf(bar[i]), i);
        QCOMPARE(row->indexOf(Tab::floating_bar(tab)->handle), 3);
        for (QWidget *b : bar)
            QVERIFY(b->isHidden());
        QVERIFY(A::radio(tab, "fuji_glossy")->isChecked());
        QVERIFY(A::radio(tab, "none")->isChecked());
        QCOMPARE(A::order(tab).paper_type, std::optional<QString>("fuji_glossy"));
        QCOMPARE(A::total(tab)->text(), QStringLiteral("Всего: 0 фото — 0 руб"));
        QCOMPARE(A::bottom(tab).size(), 4);
        QCOMPARE(A::bottom(tab).first()->objectName(), QStringLiteral("btn_bottom_format_10x15"));
    }

    void intake_per_format_data()
    {
        QTest::addColumn<QString>("fmt");
        QTest::addColumn<QString>("header");
        QTest::addColumn<QString>("total");
        QTest::newRow("10x15") << "10x15" << "10x15 (Фото) — 3 фото × 30 руб = 90 руб" << "Всего: 3 фото — 90 руб";
        QTest::newRow("15x20 without a price") << "15x20" << "15x20 (Фото) — 3 фото × 0 руб = 0 руб" << "Всего: 3 фото — 0 руб";
        QTest::newRow("20x30") << "20x30" << "20x30 (Фото) — 3 фото × 60 руб = 180 руб" << "Всего: 3 фото — 180 руб";
        QTest::newRow("30x45") << "30x45" << "30x45 (Фото) — 3 фото × 0 руб = 0 руб" << "Всего: 3 фото — 0 руб";
    }
    void intake_per_format()
    {
        QFETCH(QString, fmt);
        QFETCH(QString, header);
        QFETCH(QString, total);
        Boxes boxes;
        ChosenFiles chosen;
        PhotoTab tab;
        tab.resize(1200, 800);
        tab.show();
        QStringList files = testsupport::make_jpegs(src, {"b.jpg", "A.JPG", "c.JpEg"});
        testsupport::write_file(src + "/d.png", "png");
        take(tab, chosen, fmt, files + QStringList{src + "/d.png"});

        QCOMPARE(chosen.captions, QStringList{"Выберите фото " + fmt});
        QCOMPARE(chosen.dirs, QStringList{QDir::homePath()});
        QCOMPARE(chosen.filters, QStringList{"Изображения (*.jpg *.jpeg *.JPG *.JPEG)"});
        QVERIFY(boxes.seen.isEmpty());
        QCOMPARE(core::get_last_dir(), src);
        QCOMPARE(A::mode(tab), QStringLiteral("view"));
        QCOMPARE(A::total(tab)->text(), total);
        QCOMPARE(names_in(data("_work/photo/" + fmt)), (QStringList{"A.JPG", "b.jpg", "c.JpEg"}));
        QCOMPARE(A::order(tab).positions.size(), 1);
        QCOMPARE(A::order(tab).positions[0].photo_count, 3);
        // The draft already holds the position.
        QCOMPARE(core::load_photo_order().positions.size(), 1);

        QTRY_COMPARE(A::groups(tab).size(), 1);
        PhotoGroupWidget *g = A::groups(tab).first();
        QCOMPARE(g->header->text(), header);
        QCOMPARE(g->columns(), 3);
        QTRY_VERIFY_WITH_TIMEOUT(all_thumbnails_shown(tab), 10000);
        QCOMPARE(A::cache(tab).size(), 3);
        // Tiles stand by lower-case name and show the staged copies.
        const QString staged = data("_work/photo/" + fmt + "/");
        QVERIFY(g->tile_by_path(staged + "A.JPG"));
        QVERIFY(g->tile_by_path(staged + "c.JpEg"));
        QVERIFY(!g->tile_by_path(files[0]));

        // A click on a tile shows the picture in the preview.
        QTest::mouseClick(g->tile_by_path(staged + "b.jpg"), Qt::LeftButton);
        QVERIFY(!Tab::preview(tab)->pixmap().isNull());
    }

    void view_layout_and_bar()
    {
        ChosenFiles chosen;
        PhotoTab tab;
        tab.resize(1200, 800);
        tab.show();
        take(tab, chosen, "10x15", testsupport::make_jpegs(src, {"1.jpg"}));
        QCOMPARE(Tab::outer_stack(tab)->currentIndex(), 0);
        QVERIFY(Tab::right_frame(tab)->isVisible() && Tab::zone_calc(tab)->isVisible() && Tab::bottom_panel(tab)->isVisible());
        QVERIFY(!Tab::idle_widget(tab)->isVisible());
        QVERIFY(!Tab::idle_background(tab)->is_running());
        for (QWidget *b : A::floating(tab))
            QVERIFY(b->isVisible());
        QCOMPARE(A::floating(tab)[0]->property("class").toString(), QStringLiteral("primary"));
        QCOMPARE(A::floating(tab)[2]->property("class").toString(), QStringLiteral("tertiary"));
        for (const QString &fmt : core::PHOTO_FORMATS)
            QVERIFY(!A::member(tab, "btn_format_" + fmt)->isVisible());

        // The bar is centred for the width it has with its buttons, also after a drag.
        auto centred = [&] {
            const FloatingBar *bar = Tab::floating_bar(tab);
            return bar->x() == std::max(0, (tab.width() - bar->width()) / 2) &&
                   bar->y() == std::max(0, int(tab.height() * 0.65) - bar->height() / 2);
        };
        QVERIFY(Tab::floating_bar(tab)->width() > A::floating(tab)[0]->width() + A::floating(tab)[1]->width());
        QVERIFY(centred());
        Tab::floating_bar(tab)->move(5, 5);
        chosen.answers.append(testsupport::make_jpegs(src + "/more", {"2.jpg"}));
        A::pick_bottom(tab, "20x30");
        QCOMPARE(chosen.captions.last(), QStringLiteral("Выберите фото 20x30"));
        QVERIFY(centred());
    }

    void bottom_panel_follows_height_data()
    {
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("panel");
        QTest::addColumn<int>("icon");
        QTest::newRow("500") << 500 << 80 << 40;
        QTest::newRow("850") << 850 << 102 << 51;
        QTest::newRow("1000") << 1000 << 120 << 60;
        QTest::newRow("1400 caps the icon") << 1400 << 168 << 80;
    }
    void bottom_panel_follows_height()
    {
        QFETCH(int, height);
        QFETCH(int, panel);
        QFETCH(int, icon);
        ChosenFiles chosen;
        PhotoTab tab;
        tab.resize(1200, 700);
        tab.show();
        // Hidden on the idle page: a resize changes nothing.
        const QSize before = A::bottom(tab).first()->size();
        tab.resize(1200, height);
        QCOMPARE(A::bottom(tab).first()->size(), before);
        take(tab, chosen, "10x15", testsupport::make_jpegs(src, {"1.jpg"}));
        QCOMPARE(Tab::bottom_panel(tab)->height(), panel);
        for (FolderPulseButton *b : A::bottom(tab))
            QCOMPARE(b->size(), QSize(icon + 20, panel - 10));
    }

    void refused_intakes_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("folder_kept");
        QTest::newRow("cancelled") << "cancel" << "" << "" << false;
        QTest::newRow("no jpeg") << "png" << "Нет файлов" << "Выбрано 0 JPG/JPEG." << false;
        QTest::newRow("two folders") << "two" << "Разные папки" << "Все выбранные файлы должны быть из одной папки." << false;
        QTest::newRow("limit") << "limit" << "Лимит превышен" << "Превышен лимит 3000 фото. Сейчас: 2990, добавляется: 11." << true;
    }
    void refused_intakes()
    {
        QFETCH(QString, kind);
        QFETCH(QString, title);
        QFETCH(QString, text);
        QFETCH(bool, folder_kept);
        Boxes boxes;
        ChosenFiles chosen;
        PhotoTab tab;
        const QString bulk = testsupport::make_jpegs(src + "/bulk", {"x.jpg"}).first();
        A::order(tab).add_position("20x30", QStringList(2990, bulk));
        const core::PhotoOrder before = A::order(tab);
        QStringList answer;
        if (kind == "png") {
            testsupport::write_file(src + "/a.png", "png");
            answer = {src + "/a.png"};
        } else if (kind == "two") {
            answer = testsupport::make_jpegs(src + "/one", {"a.jpg"}) + testsupport::make_jpegs(src + "/two", {"b.jpg"});
        } else if (kind == "limit") {
            QStringList names;
            for (int i = 0; i < 11; ++i)
                names.append(QString("IMG_%1.jpg").arg(i));
            answer = testsupport::make_jpegs(src + "/eleven", names);
        }
        take(tab, chosen, "10x15", answer);
        QCOMPARE(boxes.last_title(), title);
        QCOMPARE(boxes.last_text(), text);
        QVERIFY(A::order(tab) == before);
        QCOMPARE(A::mode(tab), QStringLiteral("idle"));
        QVERIFY(names_in(data("_work/photo/10x15")).isEmpty());
        QCOMPARE(core::get_last_dir(), folder_kept ? src + "/eleven" : QDir::homePath());
        if (kind == "limit") {
            // Ten more reach the limit exactly.
            take(tab, chosen, "10x15", answer.mid(0, 10));
            QCOMPARE(A::order(tab).total_photos(), 3000);
            QCOMPARE(names_in(data("_work/photo/10x15")).size(), 10);
        }
    }

    void repeated_camera_names()
    {
        ChosenFiles chosen;
        auto w = window();
        PhotoTab &tab = *w->photo_tab;
        take(tab, chosen, "10x15", testsupport::make_jpegs(src + "/Свадьба", {"IMG_0001.jpg", "IMG_0002.jpg"}));
        take(tab, chosen, "10x15", testsupport::make_jpegs(src + "/Отпуск", {"IMG_0001.jpg", "img_0002.JPG"}));
        QCOMPARE(names_in(data("_work/photo/10x15")),
                 (QStringList{"IMG_0001.jpg", "IMG_0001_2.jpg", "IMG_0002.jpg", "img_0002_2.JPG"}));
        QCOMPARE(A::order(tab).positions.size(), 1);
        QCOMPARE(A::order(tab).positions[0].photo_count, 4);
        QTRY_COMPARE(A::groups(tab).size(), 1);
        QCOMPARE(A::groups(tab).first()->header->text(), QStringLiteral("10x15 (Свадьба) — 4 фото × 30 руб = 120 руб"));

        testsupport::click_in_next_box("📷 Фотографии");
        A::add(tab);
        const QString batch = data("orders/order_001/photo_001/10x15 фото");
        QCOMPARE(names_in(batch).size(), 4);
        const Json m = core::load_manifest(data("orders/order_001"));
        QCOMPARE(m["items"][0]["quantity"], Json(4));
        QCOMPARE(m["price_total"], Json(120));
    }

    void options_reach_draft_and_manifest()
    {
        ChosenFiles chosen;
        auto w = window();
        PhotoTab &tab = *w->photo_tab;
        take(tab, chosen, "10x15", testsupport::make_jpegs(src + "/a", {"1.jpg", "2.jpg", "3.jpg"}));
        take(tab, chosen, "20x30", testsupport::make_jpegs(src + "/b", {"1.jpg", "2.jpg"}));
        QTRY_COMPARE(A::groups(tab).size(), 2);

        A::radio(tab, "fuji_lustre")->click();
        QCOMPARE(A::order(tab).paper_type, std::optional<QString>("fuji_lustre"));
        QCOMPARE(core::load_photo_order().paper_type, std::optional<QString>("fuji_lustre"));
        QPointer<PhotoGroupWidget> first = A::groups(tab).first();
        QCoreApplication::processEvents();
        QVERIFY(first);  // the paper rebuilds nothing

        A::radio(tab, "foam")->click();
        QCOMPARE(core::load_photo_order().material, QStringLiteral("foam"));
        QCOMPARE(A::total(tab)->text(), QStringLiteral("Всего: 5 фото — 670 руб"));
        QCOMPARE(A::groups(tab)[0]->header->text(), QStringLiteral("10x15 (a) — 3 фото × 90 руб = 270 руб"));
        QCOMPARE(A::groups(tab)[1]->header->text(), QStringLiteral("20x30 (b) — 2 фото × 200 руб = 400 руб"));

        // Lustre back to glossy as the draft's paper for the manifest.
        A::radio(tab, "fuji_glossy")->click();
        testsupport::click_in_next_box("🎨 Холсты");
        A::add(tab);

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
        QCOMPARE(A::mode(tab), QStringLiteral("idle"));
        QVERIFY(A::order(tab).is_empty());
        QCOMPARE(A::order(tab).material, QStringLiteral("foam"));
        QCOMPARE(A::total(tab)->text(), QStringLiteral("Всего: 0 фото — 0 руб"));
        QVERIFY(!QFileInfo::exists(data("photo_order.json")));
        QVERIFY(names_in(data("_work/photo")).isEmpty());
        QVERIFY(A::cache(tab).isEmpty());

        // The next photo batch joins the same order.
        w->tabs->setCurrentWidget(w->photo_tab);
        take(tab, chosen, "10x15", testsupport::make_jpegs(src + "/c", {"9.jpg"}));
        testsupport::click_in_next_box("📷 Фотографии");
        A::add(tab);
        QCOMPARE(w->tabs->currentWidget(), static_cast<QWidget *>(w->photo_tab));
        QVERIFY(QFileInfo(order + "/photo_002/10x15 пенокартон/9.jpg").isFile());
        QCOMPARE(core::load_manifest(order)["price_total"], Json(760));
    }

    void add_cancelled_and_send()
    {
        Boxes boxes;
        ChosenFiles chosen;
        auto w = window();
        PhotoTab &tab = *w->photo_tab;
        // An empty tab goes straight to the send flow.
        A::send(tab);
        QCOMPARE(boxes.last_title(), QStringLiteral("Нет заказа"));

        take(tab, chosen, "10x15", testsupport::make_jpegs(src, {"1.jpg"}));
        testsupport::click_in_next_box("Отмена");
        A::add(tab);
        QVERIFY(!QFileInfo::exists(data("orders/order_001")));
        QCOMPARE(A::mode(tab), QStringLiteral("view"));

        // Send saves first, then the flow finds the order and asks for its cost.
        int dialogs = 0;
        set_dialog_hook([&](QDialog &) { ++dialogs; return int(QDialog::Rejected); });
        A::send(tab);
        set_dialog_hook([](QDialog &) { return int(QDialog::Rejected); });
        QCOMPARE(dialogs, 1);
        QCOMPARE(A::mode(tab), QStringLiteral("idle"));
        QCOMPARE(core::load_manifest(data("orders/order_001"))["items"].size(), 1u);
    }

    void clear_all_data()
    {
        QTest::addColumn<int>("answer");
        QTest::newRow("no") << int(QMessageBox::No);
        QTest::newRow("yes") << int(QMessageBox::Yes);
    }
    void clear_all()
    {
        QFETCH(int, answer);
        Boxes boxes;
        boxes.answer = QMessageBox::StandardButton(answer);
        ChosenFiles chosen;
        PhotoTab tab;
        testsupport::write_file(data("orders/order_004/manifest.json"), R"({"items": [], "price_total": 5})");
        core::set_current_order_folder("order_004");
        testsupport::make_jpegs(data("_work/canvas/A4"), {"keep.jpg"});
        take(tab, chosen, "10x15", testsupport::make_jpegs(src, {"1.jpg", "2.jpg"}));
        A::clear(tab);
        QCOMPARE(boxes.last_title(), QStringLiteral("Очистить заказ?"));
        QCOMPARE(boxes.last_text(), QStringLiteral("Будет удалено 2 фото.\n\nПродолжить?"));
        QCOMPARE(boxes.seen.last().buttons, QMessageBox::Yes | QMessageBox::No);
        const bool yes = answer == QMessageBox::Yes;
        QCOMPARE(A::order(tab).is_empty(), yes);
        QCOMPARE(A::mode(tab), yes ? QStringLiteral("idle") : QStringLiteral("view"));
        QCOMPARE(QFileInfo::exists(data("photo_order.json")), !yes);
        QCOMPARE(names_in(data("_work/photo")).isEmpty(), yes);
        QVERIFY(QFileInfo::exists(data("_work/canvas/A4/keep.jpg")));
        QCOMPARE(core::get_current_order_folder(), std::optional<QString>(data("orders/order_004")));
        QCOMPARE(core::load_manifest(data("orders/order_004"))["price_total"], Json(5));
    }

    void failed_save_is_rolled_back_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("order_kept");  // the order folder existed before the save
        QTest::newRow("manifest unreadable") << "manifest" << true;
        QTest::newRow("staged folder missing") << "staged" << false;
        QTest::newRow("marker cannot be set") << "marker" << false;
    }
    void failed_save_is_rolled_back()
    {
        QFETCH(QString, fault);
        QFETCH(bool, order_kept);
        Boxes boxes;
        ChosenFiles chosen;
        auto w = window();
        PhotoTab &tab = *w->photo_tab;
        take(tab, chosen, "10x15", testsupport::make_jpegs(src, {"1.jpg", "2.jpg"}));
        if (fault == "manifest") {
            testsupport::write_file(data("orders/order_001/manifest.json"), "{broken");
            core::set_current_order_folder("order_001");
        } else if (fault == "staged") {
            core::remove_tree(data("_work/photo/10x15"));
        } else {
            QDir().mkpath(data("orders/current.txt"));
        }
        const core::PhotoOrder before = A::order(tab);

        int dialogs = 0;
        set_dialog_hook([&](QDialog &) { ++dialogs; return int(QDialog::Rejected); });
        A::send(tab);
        set_dialog_hook([](QDialog &) { return int(QDialog::Rejected); });
        QCOMPARE(boxes.last_title(), QStringLiteral("Ошибка"));
        QCOMPARE(boxes.last_text(), QStringLiteral("Не удалось сохранить партию в заказ."));
        QCOMPARE(dialogs, 0);
        QVERIFY(A::order(tab) == before);
        QCOMPARE(A::mode(tab), QStringLiteral("view"));
        QVERIFY(QFileInfo::exists(data("photo_order.json")));
        QVERIFY(!QFileInfo::exists(data("orders/order_001/photo_001")));
        QCOMPARE(QFileInfo::exists(data("orders/order_001")), order_kept);
        if (order_kept) {
            QCOMPARE(testsupport::read_file(data("orders/order_001/manifest.json")), QByteArray("{broken"));
            QCOMPARE(core::get_current_order_folder(), std::optional<QString>(data("orders/order_001")));
        } else {
            QVERIFY(!QFileInfo(data("orders/current.txt")).isFile());
        }
    }

    void staging_that_fails_adds_nothing()
    {
        Boxes boxes;
        ChosenFiles chosen;
        PhotoTab tab;
        // A file where the format's work folder belongs.
        testsupport::write_file(data("_work/photo/10x15"), "x");
        take(tab, chosen, "10x15", testsupport::make_jpegs(src, {"1.jpg"}));
        QCOMPARE(boxes.last_title(), QStringLiteral("Ошибка"));
        QVERIFY(boxes.last_text().startsWith(QStringLiteral("Не удалось скопировать: ")));
        QCOMPARE(boxes.seen.last().icon, QMessageBox::Critical);
        QVERIFY(A::order(tab).is_empty());
        QCOMPARE(A::mode(tab), QStringLiteral("idle"));
        QVERIFY(!QFileInfo::exists(data("photo_order.json")));
    }

    void work_folder_left_full_refuses_intake()
    {
        Boxes boxes;
        boxes.answer = QMessageBox::Yes;
        ChosenFiles chosen;
        PhotoTab tab;
        take(tab, chosen, "10x15", testsupport::make_jpegs(src, {"1.jpg"}));
        // A folder chain too deep to be removed by its full paths stays behind after the reset.
        QVERIFY(testsupport::make_deep_chain(data("_work/photo/10x15")));
        A::clear(tab);
        QCOMPARE(boxes.last_title(), QStringLiteral("Ошибка"));
        QVERIFY(boxes.last_text().startsWith(QStringLiteral("Не удалось очистить рабочую папку:")));

        const int asked = chosen.captions.size();
        take(tab, chosen, "10x15", testsupport::make_jpegs(src + "/next", {"2.jpg"}));
        QCOMPARE(chosen.captions.size(), asked);  // refused before the dialog
        QVERIFY(A::order(tab).is_empty());

        testsupport::remove_deep_chain(data("_work/photo/10x15"));
        A::pick(tab, "10x15");
        QCOMPARE(chosen.captions.size(), asked + 1);
        QCOMPARE(A::order(tab).total_photos(), 1);
    }

    void thumbnails_of_a_cleaned_batch_are_dropped()
    {
        ChosenFiles chosen;
        PhotoTab tab;
        take(tab, chosen, "10x15", testsupport::make_jpegs(src, {"1.jpg", "2.jpg"}));
        QTRY_VERIFY(A::cache(tab).size() == 2);
        const QStringList staged{data("_work/photo/10x15/1.jpg"), data("_work/photo/10x15/2.jpg")};
        // A loader whose thumbnails are still queued when the batch goes.
        A::start_thumbnails(tab, staged);
        QPointer<PrintThumbnailLoader> loader = A::loader(tab);
        QVERIFY(loader);
        loader->wait(10000);
        A::cleanup(tab);
        QVERIFY(A::cache(tab).isEmpty());
        QTRY_VERIFY(!loader);  // it deleted itself after its thread ended
        QCoreApplication::processEvents();
        QVERIFY(A::cache(tab).isEmpty());
    }

    void draft_kept_for_the_window_life()
    {
        ChosenFiles chosen;
        {
            PhotoTab first;
            take(first, chosen, "20x30", testsupport::make_jpegs(src, {"1.jpg", "2.jpg"}));
            A::radio(first, "fuji_lustre")->click();
            A::radio(first, "vinyl")->click();
        }
        // A draft position of a format this tab does not print is dropped.
        Json draft = core::read_json_object(data("photo_order.json"));
        draft["positions"].push_back(Json{{"format", "13x18"}, {"files", Json::array({(src + "/1.jpg").toStdString()})}});
        testsupport::write_file(data("photo_order.json"), core::json_dump(draft));

        PhotoTab again;
        QCOMPARE(A::mode(again), QStringLiteral("idle"));
        QCOMPARE(A::order(again).positions.size(), 1);
        QCOMPARE(A::order(again).positions[0].format, QStringLiteral("20x30"));
        QCOMPARE(A::order(again).positions[0].photo_count, 2);
        QVERIFY(A::radio(again, "fuji_lustre")->isChecked());
        QVERIFY(A::radio(again, "vinyl")->isChecked());
        QCOMPARE(A::total(again)->text(), QStringLiteral("Всего: 0 фото — 0 руб"));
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
