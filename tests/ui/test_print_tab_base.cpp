// What the photo print tab and the canvas tab do alike, each test run for both over a temporary
// HOME and the fake service's price lists: the two modes, the intake per format with thumbnails,
// the bottom panel's size, refused intakes and the limits, repeated camera names, adding and
// sending, clear all, failed saves rolled back, staging that fails, the work folder check, late
// thumbnails, the draft kept for the window's life, and the copies of an intake and of a send made
// under a progress box that keeps the window answering.
#include <QDirIterator>
#include <QElapsedTimer>
#include <QPushButton>
#include <QScrollArea>
#include <QSemaphore>
#include <QSignalSpy>
#include <QStackedLayout>
#include <QTabWidget>
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <memory>
#include <variant>

#include "core/canvas_session.h"
#include "core/client_config.h"
#include "core/decode_budget.h"
#include "core/fs_util.h"
#include "core/json_io.h"
#include "core/order_folder.h"
#include "core/order_manifest.h"
#include "core/photo_prices.h"
#include "core/photo_session.h"
#include "core/settings.h"
#include "base_tab_access.h"
#include "fake_service.h"
#include "fixtures.h"
#include "message_boxes.h"
#include "print_tab_access.h"
#include "print_tabs.h"
#include "progress_probe.h"
#include "service_test.h"
#include "ui/animated_widgets.h"
#include "ui/app_gate.h"
#include "ui/floating_bar.h"
#include "ui/main_window.h"

using namespace ui;
using core::Json;
using testsupport::Boxes;
using testsupport::ChosenFiles;
using testsupport::all_thumbnails_shown;
using testsupport::app_data;
using testsupport::names_in;
using testsupport::take;

using B = ui::PrintTabBaseTestAccess;
using P = ui::PhotoTabTestAccess;
using C = ui::CanvasTabTestAccess;
using Tab = ui::BaseTabTestAccess;

namespace {

// The one place that tells the kinds apart. Whatever is not "photo" counts as canvas, so a
// misspelt kind in a data row would quietly run the canvas branch instead of failing.
bool is_photo(const QString &kind) { return kind == QLatin1String("photo"); }

// Gives a tab that stands alone, without a main window, and the caller owns it. Tests that add to
// an order or send it build a whole window with print_window instead and borrow the tab from
// there.
std::unique_ptr<PrintTabBase> make_tab(const QString &kind)
{
    if (is_photo(kind))
        return std::make_unique<PhotoTab>();
    return std::make_unique<CanvasTab>();
}

// An unchecked cast: it is right only after the kind has been looked at, as the helpers below do
// with traits.kind. The same holds for canvas().
PhotoTab &photo(PrintTabBase &t) { return static_cast<PhotoTab &>(t); }
CanvasTab &canvas(PrintTabBase &t) { return static_cast<CanvasTab &>(t); }

// The order of the list matters to the tests: first() names the first button of the bottom panel,
// and several tests take first() or last() as a format that the tab is sure to offer.
QStringList formats(const QString &kind) { return is_photo(kind) ? core::PHOTO_FORMATS : core::CANVAS_FORMATS; }

// The add-to-order choice that keeps the user on this tab.
QString own_choice(const QString &kind) { return is_photo(kind) ? QStringLiteral("📷 Фотографии") : QStringLiteral("🎨 Холсты"); }

// The kind is read from the tab itself, so a caller needs no parameter and the cast cannot
// disagree with the object. The other helpers that take a tab work the same way.
QString total_text(PrintTabBase &t)
{
    return is_photo(t.traits.kind) ? P::total(photo(t))->text() : C::total(canvas(t))->text();
}

// Photos or canvases of the whole batch.
qint64 count(PrintTabBase &t)
{
    return is_photo(t.traits.kind) ? P::order(photo(t)).total_photos() : C::order(canvas(t)).total_canvases();
}

// A position stands for a format, not for an intake: taking photos twice in one format leaves one
// position with a larger count, as the test of repeated camera names shows.
qsizetype positions(PrintTabBase &t)
{
    return is_photo(t.traits.kind) ? P::order(photo(t)).positions.size() : C::order(canvas(t)).positions.size();
}

// There must be a position, since at(0) on an empty list is out of range. The tests compare
// positions() first, and a failed comparison leaves the test before this is reached.
qint64 first_count(PrintTabBase &t)
{
    return is_photo(t.traits.kind) ? P::order(photo(t)).positions.at(0).photo_count
                                   : C::order(canvas(t)).positions.at(0).photo_count;
}

QString first_format(PrintTabBase &t)
{
    return is_photo(t.traits.kind) ? P::order(photo(t)).positions.at(0).format : C::order(canvas(t)).positions.at(0).format;
}

bool batch_empty(PrintTabBase &t)
{
    return is_photo(t.traits.kind) ? P::order(photo(t)).is_empty() : C::order(canvas(t)).is_empty();
}

using Snapshot = std::variant<core::PhotoOrder, core::CanvasOrder>;
// Copies the whole order by value, so a later comparison notices a change in whatever field the
// order's equality covers, not just in the counts. The variant lets one test body hold either kind
// of order.
Snapshot snapshot(PrintTabBase &t)
{
    if (is_photo(t.traits.kind))
        return P::order(photo(t));
    return C::order(canvas(t));
}

// Reads the saved draft back from disk instead of asking the tab, so it shows whether the position
// was really written and not merely kept in memory.
qsizetype draft_positions(const QString &kind)
{
    return is_photo(kind) ? core::load_photo_order().positions.size() : core::load_canvas_order().positions.size();
}

QString draft_file(const QString &kind) { return app_data(kind + QStringLiteral("_order.json")); }

// Photos enough for the copy to take many steps, small enough to be quick.
// The tiles of the first group made so far (-1: no group yet). They are made a share of a pass at
// a time, so a loaded machine may show a group long before its last tile.
qsizetype first_group_tiles(PrintTabBase &t)
{
    const QList<PhotoGroupWidget *> gs = B::groups(t);
    return gs.isEmpty() ? -1 : gs.first()->findChildren<PhotoTileWidget *>().size();
}

// Long enough for a loaded machine to make every tile and thumbnail of a small intake.
constexpr int TILES_WAIT = 60000;

QStringList many_photos(const QString &folder, int n)
{
    QStringList names;
    for (int i = 1; i <= n; ++i)
        names.append(QStringLiteral("IMG_%1.jpg").arg(i, 4, 10, QLatin1Char('0')));
    return testsupport::make_jpegs(folder, names);
}

// The JPEG files at any depth below folder.
int jpegs_below(const QString &folder)
{
    // Searching below the folder lets one count serve both kinds, whose batches lie in differently
    // named subfolders of the order. It also finds a second copy of a batch under another name,
    // which a look into one known folder would miss.
    int n = 0;
    QDirIterator it(folder, {QStringLiteral("*.jpg")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++n;
    }
    return n;
}

} // namespace

class TestPrintTabBase : public testsupport::ServiceTest {
    Q_OBJECT
    QString src; // the user's folders

    // The window keeps the tab; the pointer returned is borrowed and must not be used after the
    // window is gone.
    static PrintTabBase *tab_of(MainWindow &w, const QString &kind)
    {
        if (is_photo(kind))
            return w.photo_tab;
        return w.canvas_tab;
    }

    // Both kinds of tab, for a test without columns of its own.
    static void kinds()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("photo") << "photo";
        QTest::newRow("canvas") << "canvas";
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Called by name because this slot hides the base's one. Qt Test would otherwise run only
        // the slot of this class, and the service handed over below would not have been through
        // the base's set-up.
        ServiceTest::initTestCase();
        QVERIFY(testsupport::start_print_tab_tests(service()));
    }
    void init()
    {
        ServiceTest::init();
        src = testsupport::start_print_tab_test(service());
    }

    void idle_after_construction_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("total");
        QTest::addColumn<QString>("hint");
        QTest::newRow("photo") << "photo"
                               << "Всего: 0 фото — 0 руб"
                               << "<div style='line-height: 1.6; font-size: 11pt;'>Выберите формат → укажите файлы.<br>"
                                  "Можно добавить несколько форматов в один заказ.<br><b>Бумага</b> и <b>основание</b> — "
                                  "в правой панели.</div>";
        QTest::newRow("canvas") << "canvas"
                                << "Всего: 0 папок, 0 холстов — 0 руб"
                                << "<div style='line-height: 1.6; font-size: 11pt;'>Выберите формат → укажите "
                                   "папку с фото.<br>Можно добавить несколько форматов в один заказ.</div>";
    }
    void idle_after_construction()
    {
        QFETCH(QString, kind);
        QFETCH(QString, total);
        QFETCH(QString, hint);
        const auto owned = make_tab(kind);
        PrintTabBase &tab = *owned;
        tab.resize(1200, 800);
        // isVisible() is false for any child of a window that is not shown, so without this the
        // visibility checks below would fail, or pass for the wrong reason.
        tab.show();
        QCOMPARE(B::mode(tab), QStringLiteral("idle"));
        // Page 1 of the outer stack is the idle page with the large format buttons, page 0 the
        // view with the groups; the layout test further down checks for 0 after an intake.
        QCOMPARE(Tab::outer_stack(tab)->currentIndex(), 1);
        for (const QString &fmt : formats(kind)) {
            // The buttons are looked up by a name made from the format, for example
            // btn_format_10x15. Renaming a member or adding a format without its button gives no
            // widget here and fails the next check.
            QWidget *b = B::member(tab, "btn_format_" + fmt);
            QVERIFY(b && b->isVisible());
            QCOMPARE(b->objectName(), "btn_format_" + fmt);
            QCOMPARE(b->size(), QSize(180, 200));
        }
        QVERIFY(Tab::idle_background(tab)->is_running());
        QVERIFY(!Tab::floating_bar(tab)->isVisible());
        QVERIFY(!Tab::bottom_panel(tab)->isVisible());
        QVERIFY(!Tab::right_frame(tab)->isVisible());
        // Add, send, clear, then the grip, left to right, all three hidden; the switcher finds them
        // under the tab's own member names.
        const QList<QWidget *> bar = is_photo(kind) ? P::floating(photo(tab)) : C::floating(canvas(tab));
        QCOMPARE(B::floating(tab), bar);
        QLayout *row = Tab::floating_bar(tab)->layout();
        // Three buttons and the grip make exactly four layout items, so a stretch or a spacer
        // added to the bar would be noticed here as well.
        QCOMPARE(row->count(), 4);
        for (int i = 0; i < bar.size(); ++i)
            QCOMPARE(row->indexOf(bar[i]), i);
        QCOMPARE(row->indexOf(Tab::floating_bar(tab)->handle), 3);
        for (QWidget *b : bar)
            QVERIFY(b->isHidden());
        QCOMPARE(total_text(tab), total);
        QCOMPARE(B::hint(tab), hint);
        QCOMPARE(B::bottom(tab).size(), 4);
        QCOMPARE(B::bottom(tab).first()->objectName(), "btn_bottom_format_" + formats(kind).first());
    }

    void intake_per_format_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("fmt");
        QTest::addColumn<QString>("folder");     // below the user's folders
        QTest::addColumn<QStringList>("names");  // as chosen
        QTest::addColumn<QString>("other");      // chosen too, not a JPEG
        QTest::addColumn<QStringList>("staged"); // by name
        QTest::addColumn<QString>("header");
        QTest::addColumn<QString>("total");
        QTest::addColumn<QString>("line"); // of the canvas positions list
        // The extensions differ in case on purpose, and b.jpg is chosen before A.JPG: all three
        // must be taken, while d.png, chosen along with them, is left out without a message box.
        const QStringList photos{"b.jpg", "A.JPG", "c.JpEg"};
        const QStringList photos_staged{"A.JPG", "b.jpg", "c.JpEg"};
        // The header names the folder the photos came from, then count, unit price and sum: 3 × 30
        // = 90. With a single position the total label shows the same 90.
        QTest::newRow("photo 10x15") << "photo"
                                     << "10x15"
                                     << "" << photos << "d.png" << photos_staged << "10x15 (Фото) — 3 фото × 30 руб = 90 руб"
                                     << "Всего: 3 фото — 90 руб"
                                     << "";
        // A format without a price is still taken in and counted. Its unit price reads 0, so the
        // total stays at 0 with three photos in the batch instead of the intake being refused.
        QTest::newRow("photo 15x20 without a price")
            << "photo"
            << "15x20"
            << "" << photos << "d.png" << photos_staged << "15x20 (Фото) — 3 фото × 0 руб = 0 руб"
            << "Всего: 3 фото — 0 руб"
            << "";
        QTest::newRow("photo 20x30") << "photo"
                                     << "20x30"
                                     << "" << photos << "d.png" << photos_staged << "20x30 (Фото) — 3 фото × 60 руб = 180 руб"
                                     << "Всего: 3 фото — 180 руб"
                                     << "";
        QTest::newRow("photo 30x45") << "photo"
                                     << "30x45"
                                     << "" << photos << "d.png" << photos_staged << "30x45 (Фото) — 3 фото × 0 руб = 0 руб"
                                     << "Всего: 3 фото — 0 руб"
                                     << "";
        const QStringList canvases{"IMG_1.JPG", "IMG_2.jpeg"};
        // Canvas rows also check the list of positions, and their total counts folders and
        // canvases separately: one folder, two canvases, 2 × 900 = 1800.
        QTest::newRow("canvas A5") << "canvas"
                                   << "A5"
                                   << "/Отпуск" << canvases << "notes.txt" << canvases
                                   << "A5 (Отпуск) — 2 фото × 900 руб = 1800 руб"
                                   << "Всего: 1 папок, 2 холстов — <b>1800 руб</b>"
                                   << "1. A5 — Отпуск — 2 фото × 900 руб = 1800 руб";
        QTest::newRow("canvas A4") << "canvas"
                                   << "A4"
                                   << "/Отпуск" << canvases << "notes.txt" << canvases
                                   << "A4 (Отпуск) — 2 фото × 1500 руб = 3000 руб"
                                   << "Всего: 1 папок, 2 холстов — <b>3000 руб</b>"
                                   << "1. A4 — Отпуск — 2 фото × 1500 руб = 3000 руб";
        QTest::newRow("canvas A3") << "canvas"
                                   << "A3"
                                   << "/Отпуск" << canvases << "notes.txt" << canvases
                                   << "A3 (Отпуск) — 2 фото × 2500 руб = 5000 руб"
                                   << "Всего: 1 папок, 2 холстов — <b>5000 руб</b>"
                                   << "1. A3 — Отпуск — 2 фото × 2500 руб = 5000 руб";
        QTest::newRow("canvas A2 without a price")
            << "canvas"
            << "A2"
            << "/Отпуск" << canvases << "notes.txt" << canvases << "A2 (Отпуск) — 2 фото × 0 руб = 0 руб"
            << "Всего: 1 папок, 2 холстов — <b>0 руб</b>"
            << "1. A2 — Отпуск — 2 фото × 0 руб = 0 руб";
    }
    void intake_per_format()
    {
        QFETCH(QString, kind);
        QFETCH(QString, fmt);
        QFETCH(QString, folder);
        QFETCH(QStringList, names);
        QFETCH(QString, other);
        QFETCH(QStringList, staged);
        QFETCH(QString, header);
        QFETCH(QString, total);
        QFETCH(QString, line);
        Boxes boxes;
        ChosenFiles chosen;
        const auto owned = make_tab(kind);
        PrintTabBase &tab = *owned;
        tab.resize(1200, 800);
        tab.show();
        const QString from = src + folder;
        const QStringList files = testsupport::make_jpegs(from, names);
        testsupport::write_file(from + "/" + other, "x");
        take(tab, chosen, fmt, files + QStringList{from + "/" + other});

        QCOMPARE(chosen.captions, QStringList{"Выберите фото " + fmt});
        // With no folder remembered yet the dialog opens in the home folder. After the intake the
        // folder of the chosen files is the remembered one, which the check of get_last_dir below
        // confirms.
        QCOMPARE(chosen.dirs, QStringList{QDir::homePath()});
        QCOMPARE(chosen.filters, QStringList{"Изображения (*.jpg *.jpeg *.JPG *.JPEG)"});
        QVERIFY(boxes.seen.isEmpty());
        QCOMPARE(core::get_last_dir(), from);
        QCOMPARE(B::mode(tab), QStringLiteral("view"));
        QCOMPARE(total_text(tab), total);
        if (!is_photo(kind))
            QCOMPARE(C::lines(canvas(tab)), QStringList{line});
        QCOMPARE(names_in(app_data("_work/" + kind + "/" + fmt)), staged);
        QCOMPARE(positions(tab), 1);
        // The number of JPEG files and not of chosen files: the other file was in the answer too,
        // yet adds nothing to the position or to the batch.
        QCOMPARE(first_count(tab), names.size());
        QCOMPARE(count(tab), names.size());
        // The draft already holds the position.
        QCOMPARE(draft_positions(kind), 1);
        for (QWidget *b : B::floating(tab))
            QVERIFY(b->isVisible());

        // The position is there as soon as the intake returns, but the group widgets are built in
        // later passes of the event loop, so they have to be waited for.
        QTRY_COMPARE(B::groups(tab).size(), 1);
        PhotoGroupWidget *g = B::groups(tab).first();
        QCOMPARE(g->header->text(), header);
        QCOMPARE(g->columns(), 3);
        // The tile count is waited for before the thumbnails. Asked too early,
        // all_thumbnails_shown could be satisfied by the few tiles made so far while the rest are
        // still to come.
        QTRY_COMPARE_WITH_TIMEOUT(first_group_tiles(tab), names.size(), TILES_WAIT);
        QTRY_VERIFY_WITH_TIMEOUT(all_thumbnails_shown(tab), TILES_WAIT);
        QCOMPARE(B::cache(tab).size(), names.size());
        // Tiles stand by lower-case name and show the staged copies.
        const QString work = app_data("_work/" + kind + "/" + fmt + "/");
        for (const QString &n : staged)
            QVERIFY(g->tile_by_path(work + n));
        // The staged copy is the tile's identity. A tile found under the user's own path would
        // mean that the view depends on files which may be moved or deleted after the intake.
        QVERIFY(!g->tile_by_path(files[0]));

        // A click on a tile shows the picture in the preview.
        QTest::mouseClick(g->tile_by_path(work + names.first()), Qt::LeftButton);
        // The picture reaches the preview some time after the click, so the check waits for it
        // instead of reading the label at once.
        QTRY_VERIFY_WITH_TIMEOUT(!Tab::preview(tab)->pixmap().isNull(), 20000);
    }

    void view_layout_and_bar_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::newRow("photo") << "photo"
                               << "10x15"
                               << "20x30";
        QTest::newRow("canvas") << "canvas"
                                << "A4"
                                << "A3";
    }
    // Follows the switch from the idle page to the view: which parts appear, which disappear, that
    // the idle animation stops, and that the floating bar is placed again at each of two intakes.
    void view_layout_and_bar()
    {
        QFETCH(QString, kind);
        QFETCH(QString, first);
        QFETCH(QString, second);
        ChosenFiles chosen;
        const auto owned = make_tab(kind);
        PrintTabBase &tab = *owned;
        tab.resize(1200, 800);
        tab.show();
        take(tab, chosen, first, testsupport::make_jpegs(src, {"1.jpg"}));
        QCOMPARE(Tab::outer_stack(tab)->currentIndex(), 0);
        QVERIFY(Tab::right_frame(tab)->isVisible() && Tab::zone_calc(tab)->isVisible() && Tab::bottom_panel(tab)->isVisible());
        QVERIFY(!Tab::idle_widget(tab)->isVisible());
        QVERIFY(!Tab::idle_background(tab)->is_running());
        for (QWidget *b : B::floating(tab))
            QVERIFY(b->isVisible());
        QCOMPARE(B::floating(tab)[0]->property("class").toString(), QStringLiteral("primary"));
        QCOMPARE(B::floating(tab)[2]->property("class").toString(), QStringLiteral("tertiary"));
        for (const QString &fmt : formats(kind))
            QVERIFY(!B::member(tab, "btn_format_" + fmt)->isVisible());

        // The bar is centred for the width it has with its buttons, also after a drag.
        auto centred = [&] {
            // Centred across, and with its middle at 65 per cent of the height. In a tab of
            // 1200x800, a bar of 400x60 belongs at x = (1200 - 400) / 2 = 400 and y = 520 - 30 =
            // 490. The lower bound of 0 keeps a bar wider than the tab from starting left of its
            // edge.
            const FloatingBar *bar = Tab::floating_bar(tab);
            return bar->x() == std::max(0, (tab.width() - bar->width()) / 2)
                   && bar->y() == std::max(0, int(tab.height() * 0.65) - bar->height() / 2);
        };
        // Makes sure the bar has already grown to hold its buttons. Centring with the width it had
        // while they were hidden would satisfy the formula and then go wrong as soon as the layout
        // widened the bar.
        QVERIFY(Tab::floating_bar(tab)->width() > B::floating(tab)[0]->width() + B::floating(tab)[1]->width());
        QVERIFY(centred());
        // Stands for a drag by the user: the bar leaves the centre, and the next intake has to
        // bring it back.
        Tab::floating_bar(tab)->move(5, 5);
        // The answer has to be queued before the pick, because the file dialog is asked and
        // answered inside that call.
        chosen.answers.append(testsupport::make_jpegs(src + "/more", {"2.jpg"}));
        B::pick_bottom(tab, second);
        QCOMPARE(chosen.captions.last(), "Выберите фото " + second);
        QVERIFY(centred());
    }

    // The rows fit a panel of 12 per cent of the tab's height, at least 80, with an icon of half
    // the panel, at most 80. At 850 that is 102 and 51; at 500 the 60 is raised to 80; at 1400 the
    // panel is 168 and the icon's 84 is cut to 80.
    void bottom_panel_follows_height_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("panel");
        QTest::addColumn<int>("icon");
        for (const char *kind : {"photo", "canvas"}) {
            QTest::addRow("%s 500", kind) << kind << 500 << 80 << 40;
            QTest::addRow("%s 850", kind) << kind << 850 << 102 << 51;
            QTest::addRow("%s 1000", kind) << kind << 1000 << 120 << 60;
            QTest::addRow("%s 1400 caps the icon", kind) << kind << 1400 << 168 << 80;
        }
    }
    void bottom_panel_follows_height()
    {
        QFETCH(QString, kind);
        QFETCH(int, height);
        QFETCH(int, panel);
        QFETCH(int, icon);
        ChosenFiles chosen;
        const auto owned = make_tab(kind);
        PrintTabBase &tab = *owned;
        tab.resize(1200, 700);
        tab.show();
        // Hidden on the idle page: a resize changes nothing.
        const QSize before = B::bottom(tab).first()->size();
        tab.resize(1200, height);
        QCOMPARE(B::bottom(tab).first()->size(), before);
        take(tab, chosen, formats(kind).first(), testsupport::make_jpegs(src, {"1.jpg"}));
        QCOMPARE(Tab::bottom_panel(tab)->height(), panel);
        // The button is 20 wider than its icon and 10 lower than the panel. For a tab 850 high
        // that gives 51 + 20 = 71 by 102 - 10 = 92.
        for (FolderPulseButton *b : B::bottom(tab))
            QCOMPARE(b->size(), QSize(icon + 20, panel - 10));
    }

    void refused_intakes_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("refusal");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        // Tells how far a refused intake got: true where the chosen folder is remembered although
        // nothing was added. That is so for the limit alone; a cancelled dialog, a choice without
        // JPEG files and files from two folders leave the remembered folder as it was.
        QTest::addColumn<bool>("folder_kept");
        for (const char *kind : {"photo", "canvas"}) {
            QTest::addRow("%s cancelled", kind) << kind << "cancel"
                                                << ""
                                                << "" << false;
            QTest::addRow("%s no jpeg", kind) << kind << "png"
                                              << "Нет файлов"
                                              << "Выбрано 0 JPG/JPEG." << false;
            QTest::addRow("%s two folders", kind) << kind << "two"
                                                  << "Разные папки"
                                                  << "Все выбранные файлы должны быть из одной папки." << false;
        }
        // 2990 + 11 = 3001 is one photo over the limit of 3000, and 98 + 5 = 103 is over the limit
        // of 100 canvases. The seeded count is in another format, so the limit must be taken over
        // the whole batch and not per format.
        QTest::newRow("photo limit") << "photo"
                                     << "limit"
                                     << "Лимит превышен"
                                     << "Превышен лимит 3000 фото. Сейчас: 2990, добавляется: 11." << true;
        QTest::newRow("canvas limit") << "canvas"
                                      << "limit"
                                      << "Лимит превышен"
                                      << "Превышен лимит 100. Сейчас: 98, добавляется: 5." << true;
    }
    void refused_intakes()
    {
        QFETCH(QString, kind);
        QFETCH(QString, refusal);
        QFETCH(QString, title);
        QFETCH(QString, text);
        QFETCH(bool, folder_kept);
        Boxes boxes;
        ChosenFiles chosen;
        const auto owned = make_tab(kind);
        PrintTabBase &tab = *owned;
        // Ten photos or two canvases short of the limit, in another format.
        const QString fmt = is_photo(kind) ? QStringLiteral("10x15") : QStringLiteral("A3");
        if (is_photo(kind)) {
            const QString bulk = testsupport::make_jpegs(src + "/bulk", {"x.jpg"}).first();
            // One path repeated 2990 times fills the order without making thousands of files. It
            // goes straight into the order, past the intake, so the tab stays idle and nothing is
            // staged for it.
            P::order(photo(tab)).add_position("20x30", QStringList(2990, bulk));
        } else {
            C::order(canvas(tab)).positions.append({"A4", src, 98});
        }
        // Taken after the seeding, so the later comparison shows that the refused intake changed
        // nothing in the order, not that the order is empty.
        const Snapshot before = snapshot(tab);
        const int adding = is_photo(kind) ? 11 : 5;
        const int room = is_photo(kind) ? 10 : 2;
        // Left empty for the cancelled row: a file dialog that is closed without a choice gives an
        // empty list.
        QStringList answer;
        if (refusal == "png") {
            testsupport::write_file(src + "/a.png", "png");
            answer = {src + "/a.png"};
        } else if (refusal == "two") {
            answer = testsupport::make_jpegs(src + "/one", {"a.jpg"}) + testsupport::make_jpegs(src + "/two", {"b.jpg"});
        } else if (refusal == "limit") {
            QStringList names;
            for (int i = 0; i < adding; ++i)
                names.append(QString("IMG_%1.jpg").arg(i));
            answer = testsupport::make_jpegs(src + "/more", names);
        }
        take(tab, chosen, fmt, answer);
        QCOMPARE(boxes.last_title(), title);
        QCOMPARE(boxes.last_text(), text);
        QVERIFY(snapshot(tab) == before);
        QCOMPARE(positions(tab), 1);
        QCOMPARE(B::mode(tab), QStringLiteral("idle"));
        // The refusal must come before the copy. Files staged for an intake that was then turned
        // down would stay in the work folder without a position that owns them.
        QVERIFY(names_in(app_data("_work/" + kind + "/" + fmt)).isEmpty());
        QCOMPARE(core::get_last_dir(), folder_kept ? src + "/more" : QDir::homePath());
        if (refusal == "limit") {
            // What is left reaches the limit exactly.
            take(tab, chosen, fmt, answer.mid(0, room));
            // The limit itself is allowed: 2990 + 10 = 3000 and 98 + 2 = 100 both go through, so
            // the test fails if the comparison becomes "reaches" instead of "exceeds".
            QCOMPARE(count(tab), is_photo(kind) ? 3000 : 100);
            QCOMPARE(names_in(app_data("_work/" + kind + "/" + fmt)).size(), room);
        }
    }

    void repeated_camera_names_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("fmt");
        QTest::addColumn<QString>("header");
        QTest::addColumn<QString>("batch");
        QTest::addColumn<int>("price");
        QTest::newRow("photo") << "photo"
                               << "10x15"
                               << "10x15 (Свадьба) — 4 фото × 30 руб = 120 руб"
                               << "photo_001/10x15 фото" << 120;
        QTest::newRow("canvas") << "canvas"
                                << "A4"
                                << "A4 (Свадьба) — 4 фото × 1500 руб = 6000 руб"
                                << "canvas_001/A4" << 6000;
    }
    void repeated_camera_names()
    {
        QFETCH(QString, kind);
        QFETCH(QString, fmt);
        QFETCH(QString, header);
        QFETCH(QString, batch);
        QFETCH(int, price);
        ChosenFiles chosen;
        auto w = testsupport::print_window(kind);
        PrintTabBase &tab = *tab_of(*w, kind);
        take(tab, chosen, fmt, testsupport::make_jpegs(src + "/Свадьба", {"IMG_0001.jpg", "IMG_0002.jpg"}));
        // The second folder repeats one name exactly and the other in a different case. Both count
        // as taken, so that neither photo replaces the other on a file system that ignores case.
        take(tab, chosen, fmt, testsupport::make_jpegs(src + "/Отпуск", {"IMG_0001.jpg", "img_0002.JPG"}));
        // The later file gets the suffix _2 before its extension and otherwise keeps its own
        // spelling, hence img_0002_2.JPG. The files staged first keep their names.
        QCOMPARE(names_in(app_data("_work/" + kind + "/" + fmt)),
                 (QStringList{"IMG_0001.jpg", "IMG_0001_2.jpg", "IMG_0002.jpg", "img_0002_2.JPG"}));
        QCOMPARE(positions(tab), 1);
        QCOMPARE(first_count(tab), 4);
        QTRY_COMPARE(B::groups(tab).size(), 1);
        // The group still carries the name of the first folder after photos from a second one have
        // joined it, and its count and sum cover both: four in all.
        QCOMPARE(B::groups(tab).first()->header->text(), header);

        testsupport::click_in_next_box(own_choice(kind));
        B::add(tab);
        QCOMPARE(names_in(app_data("orders/order_001/" + batch)).size(), 4);
        const Json m = core::load_manifest(app_data("orders/order_001"));
        // The manifest has one item of four and not two items of two. The price follows from it: 4
        // × 30 = 120 for photos and 4 × 1500 = 6000 for canvases.
        QCOMPARE(m["items"][0]["quantity"], Json(4));
        QCOMPARE(m["price_total"], Json(price));
    }

    void add_cancelled_and_send_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("fmt");
        QTest::addColumn<int>("price");
        QTest::newRow("photo") << "photo"
                               << "10x15" << 30;
        QTest::newRow("canvas") << "canvas"
                                << "A5" << 900;
    }
    void add_cancelled_and_send()
    {
        QFETCH(QString, kind);
        QFETCH(QString, fmt);
        QFETCH(int, price);
        Boxes boxes;
        ChosenFiles chosen;
        auto w = testsupport::print_window(kind);
        PrintTabBase &tab = *tab_of(*w, kind);
        // An empty tab goes straight to the send flow.
        B::send(tab);
        QCOMPARE(boxes.last_title(), QStringLiteral("Нет заказа"));

        take(tab, chosen, fmt, testsupport::make_jpegs(src, {"1.jpg"}));
        // Cancelling the choice has to stop the add before it touches the disk: no order folder
        // appears and the batch stays in view, ready for the send below.
        testsupport::click_in_next_box("Отмена");
        B::add(tab);
        QVERIFY(!QFileInfo::exists(app_data("orders/order_001")));
        QCOMPARE(B::mode(tab), QStringLiteral("view"));

        // Send saves first, then the flow finds the order and asks for its cost.
        int dialogs = 0;
        // The hook answers dialogs in place of a user and counts them. Without it the cost dialog
        // would wait for input and the test would hang.
        set_dialog_hook([&](QDialog &) {
            ++dialogs;
            return int(QDialog::Rejected);
        });
        B::send(tab);
        // Put back to a plain refusal because the hook above refers to the local counter, which is
        // gone when the test ends while the hook would live on.
        set_dialog_hook([](QDialog &) { return int(QDialog::Rejected); });
        QCOMPARE(dialogs, 1);
        // The tab is idle although the dialog was refused: the batch had been saved into the order
        // before the dialog came, so turning down the send does not bring it back.
        QCOMPARE(B::mode(tab), QStringLiteral("idle"));
        const Json m = core::load_manifest(app_data("orders/order_001"));
        QCOMPARE(m["items"].size(), 1u);
        QCOMPARE(m["price_total"], Json(price));
    }

    void clear_all_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("answer");
        QTest::addColumn<QString>("question");
        // This is where the two tabs differ: after a confirmed clear the photo tab leaves the
        // current order as it is, while the canvas tab drops the marker if the order has no
        // batches. The questions differ too, one counting photos and the other positions, so two
        // files read as 2 and as 1.
        QTest::addColumn<bool>("ends_order"); // a confirmed clear ends an active order without batches
        const QString photos = QStringLiteral("Будет удалено 2 фото.\n\nПродолжить?");
        const QString canvases = QStringLiteral("Будет удалено 1 позиц. Продолжить?");
        QTest::newRow("photo no") << "photo" << int(QMessageBox::No) << photos << false;
        QTest::newRow("photo yes") << "photo" << int(QMessageBox::Yes) << photos << false;
        QTest::newRow("canvas no") << "canvas" << int(QMessageBox::No) << canvases << true;
        QTest::newRow("canvas yes") << "canvas" << int(QMessageBox::Yes) << canvases << true;
    }
    void clear_all()
    {
        QFETCH(QString, kind);
        QFETCH(int, answer);
        QFETCH(QString, question);
        QFETCH(bool, ends_order);
        Boxes boxes;
        ChosenFiles chosen;
        const auto owned = make_tab(kind);
        PrintTabBase &tab = *owned;
        // The order has no items, yet its total is 5. That odd value shows later that the manifest
        // was left as written and not replaced by a new one with a total of 0.
        testsupport::write_file(app_data("orders/order_004/manifest.json"), R"({"items": [], "price_total": 5})");
        core::set_current_order_folder("order_004");
        // A file in the other tab's work folder. Clearing one tab must empty its own part of the
        // shared _work folder and leave this one in place.
        const QString other = app_data(is_photo(kind) ? "_work/canvas/A4" : "_work/photo/10x15");
        testsupport::make_jpegs(other, {"keep.jpg"});

        // Nothing to clear: no question, the marker stays.
        B::clear(tab);
        QVERIFY(boxes.seen.isEmpty());
        QVERIFY(core::get_current_order_folder().has_value());

        boxes.answer = QMessageBox::StandardButton(answer);
        take(tab, chosen, formats(kind).first(), testsupport::make_jpegs(src, {"1.jpg", "2.jpg"}));
        B::clear(tab);
        QCOMPARE(boxes.last_title(), QStringLiteral("Очистить заказ?"));
        QCOMPARE(boxes.last_text(), question);
        QCOMPARE(boxes.seen.last().buttons, QMessageBox::Yes | QMessageBox::No);
        const bool yes = answer == QMessageBox::Yes;
        QCOMPARE(batch_empty(tab), yes);
        QCOMPARE(positions(tab), yes ? 0 : 1);
        QCOMPARE(B::mode(tab), yes ? QStringLiteral("idle") : QStringLiteral("view"));
        // The draft goes together with the batch. If it stayed after a confirmed clear, the next
        // start would bring back photos whose staged copies are gone.
        QCOMPARE(QFileInfo::exists(draft_file(kind)), !yes);
        QCOMPARE(names_in(app_data("_work/" + kind)).isEmpty(), yes);
        QVERIFY(QFileInfo::exists(other + "/keep.jpg"));
        QVERIFY(QFileInfo::exists(app_data("orders/order_004/manifest.json")));
        QCOMPARE(core::load_manifest(app_data("orders/order_004"))["price_total"], Json(5));
        if (yes && ends_order) {
            QVERIFY(!core::get_current_order_folder());
            // The group widgets disappear in a later pass of the event loop, after the clear has
            // already returned.
            QTRY_VERIFY(B::groups(tab).isEmpty());
            // The next batch starts the next order folder.
            QCOMPARE(core::create_order_folder(), std::optional<QString>(app_data("orders/order_005")));
        } else {
            QCOMPARE(core::get_current_order_folder(), std::optional<QString>(app_data("orders/order_004")));
        }
    }

    // Three ways for a save to fail: the order's manifest cannot be parsed, the staged photos are
    // gone before they can be copied, or the marker of the current order cannot be written. After
    // each the batch must be whole again and nothing half made may be left in the orders folder.
    void failed_save_is_rolled_back_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("order_kept"); // the order folder existed before the save
        QTest::addColumn<bool>("by_add");     // through the add button, else the send button
        for (const char *kind : {"photo", "canvas"}) {
            QTest::addRow("%s manifest unreadable", kind) << kind << "manifest" << true << false;
            QTest::addRow("%s staged folder missing", kind) << kind << "staged" << false << false;
            QTest::addRow("%s marker cannot be set", kind) << kind << "marker" << false << false;
        }
        QTest::newRow("canvas staged folder missing, add") << "canvas"
                                                           << "staged" << false << true;
    }
    void failed_save_is_rolled_back()
    {
        QFETCH(QString, kind);
        QFETCH(QString, fault);
        QFETCH(bool, order_kept);
        QFETCH(bool, by_add);
        Boxes boxes;
        ChosenFiles chosen;
        auto w = testsupport::print_window(kind);
        PrintTabBase &tab = *tab_of(*w, kind);
        const QString fmt = formats(kind).first();
        take(tab, chosen, fmt, testsupport::make_jpegs(src, {"1.jpg", "2.jpg"}));
        if (fault == "manifest") {
            testsupport::write_file(app_data("orders/order_001/manifest.json"), "{broken");
            core::set_current_order_folder("order_001");
        } else if (fault == "staged") {
            core::remove_tree(app_data("_work/" + kind + "/" + fmt));
        } else {
            // A directory with the marker's name: a file cannot be written in its place, so the
            // save fails at the marker whatever rights the test runs with.
            QDir().mkpath(app_data("orders/current.txt"));
        }
        // Taken after the fault is set up and before the save, so it holds the batch that the
        // rollback has to give back.
        const Snapshot before = snapshot(tab);

        int dialogs = 0;
        set_dialog_hook([&](QDialog &) {
            ++dialogs;
            return int(QDialog::Rejected);
        });
        if (by_add) {
            // The add button asks where to go next and needs an armed click. The send button saves
            // without that question, so no click is armed for it, as it could hit another box.
            testsupport::click_in_next_box(own_choice(kind));
            B::add(tab);
        } else {
            B::send(tab);
        }
        set_dialog_hook([](QDialog &) { return int(QDialog::Rejected); });
        QCOMPARE(boxes.last_title(), QStringLiteral("Ошибка"));
        QCOMPARE(boxes.last_text(), QStringLiteral("Не удалось сохранить партию в заказ."));
        // The send flow must not begin after a failed save. A dialog here would ask the user to go
        // on with an order that lacks the batch on the screen.
        QCOMPARE(dialogs, 0);
        QVERIFY(snapshot(tab) == before);
        QCOMPARE(count(tab), 2);
        QCOMPARE(B::mode(tab), QStringLiteral("view"));
        QVERIFY(QFileInfo::exists(draft_file(kind)));
        QVERIFY(!QFileInfo::exists(app_data("orders/order_001/" + kind + "_001")));
        // The rollback removes the order folder only if this save created it. An order that was
        // there before stays, even when its manifest cannot be read.
        QCOMPARE(QFileInfo::exists(app_data("orders/order_001")), order_kept);
        if (order_kept) {
            // Compared byte for byte: a manifest that cannot be read is kept as it is, since
            // writing a fresh one over it would lose the record of earlier batches.
            QCOMPARE(testsupport::read_file(app_data("orders/order_001/manifest.json")), QByteArray("{broken"));
            QCOMPARE(core::get_current_order_folder(), std::optional<QString>(app_data("orders/order_001")));
        } else {
            // In the marker case a directory of this name remains from the set-up, so the first
            // check asks just for a file. In the staged case nothing at all may be left under the
            // name.
            QVERIFY(!QFileInfo(app_data("orders/current.txt")).isFile());
            if (fault != "marker")
                QVERIFY(!QFileInfo::exists(app_data("orders/current.txt")));
        }
    }

    void staging_that_fails_adds_nothing_data() { kinds(); }
    void staging_that_fails_adds_nothing()
    {
        QFETCH(QString, kind);
        Boxes boxes;
        ChosenFiles chosen;
        const auto owned = make_tab(kind);
        PrintTabBase &tab = *owned;
        const QString fmt = formats(kind).first();
        // A file where the format's work folder belongs.
        testsupport::write_file(app_data("_work/" + kind + "/" + fmt), "x");
        take(tab, chosen, fmt, testsupport::make_jpegs(src, {"1.jpg"}));
        QCOMPARE(boxes.last_title(), QStringLiteral("Ошибка"));
        // Only the start is compared, because the rest of the message depends on the reason for
        // the failed copy.
        QVERIFY(boxes.last_text().startsWith(QStringLiteral("Не удалось скопировать: ")));
        QCOMPARE(boxes.seen.last().icon, QMessageBox::Critical);
        QVERIFY(batch_empty(tab));
        QCOMPARE(B::mode(tab), QStringLiteral("idle"));
        QVERIFY(!QFileInfo::exists(draft_file(kind)));
    }

    void work_folder_left_full_refuses_intake_data() { kinds(); }
    void work_folder_left_full_refuses_intake()
    {
        QFETCH(QString, kind);
        Boxes boxes;
        // Agrees to the question that the clear below asks; the error about the work folder comes
        // after it and is therefore the last box seen.
        boxes.answer = QMessageBox::Yes;
        ChosenFiles chosen;
        const auto owned = make_tab(kind);
        PrintTabBase &tab = *owned;
        const QString fmt = formats(kind).first();
        take(tab, chosen, fmt, testsupport::make_jpegs(src, {"1.jpg"}));
        // A folder chain that cannot be removed stays behind after the reset.
        if (!testsupport::make_deep_chain(app_data("_work/" + kind + "/" + fmt)))
            QSKIP("this file system cannot make a file unremovable (no immutable flag for root)");
        B::clear(tab);
        QCOMPARE(boxes.last_title(), QStringLiteral("Ошибка"));
        QVERIFY(boxes.last_text().startsWith(QStringLiteral("Не удалось очистить рабочую папку:")));

        // The number of captions is the number of file dialogs opened so far, so an unchanged
        // count proves that the intake was refused before the user was asked to choose.
        const int asked = chosen.captions.size();
        take(tab, chosen, fmt, testsupport::make_jpegs(src + "/next", {"2.jpg"}));
        QCOMPARE(chosen.captions.size(), asked); // refused before the dialog
        QVERIFY(batch_empty(tab));

        testsupport::remove_deep_chain(app_data("_work/" + kind + "/" + fmt));
        // No new answer is queued here. The one left over from the refused intake is still
        // waiting, so this pick receives 2.jpg and the batch ends with one photo.
        B::pick(tab, fmt);
        QCOMPARE(chosen.captions.size(), asked + 1);
        QCOMPARE(count(tab), 1);
    }

    // A new loading while the old one's decodes wait for memory: the interface thread does not
    // wait for the old loader, which ends while the memory is still taken, and only the new
    // files' thumbnails arrive.
    void a_new_loading_does_not_wait_for_the_old_loader_data() { kinds(); }
    void a_new_loading_does_not_wait_for_the_old_loader()
    {
        QFETCH(QString, kind);
        const auto owned = make_tab(kind);
        PrintTabBase &tab = *owned;
        QStringList old_names, new_names;
        for (int i = 0; i < 30; ++i)
            old_names << QStringLiteral("old_%1.jpg").arg(i);
        for (int i = 0; i < 4; ++i)
            new_names << QStringLiteral("new_%1.jpg").arg(i);
        const QStringList old_files = testsupport::make_jpegs(src + "/old", old_names);
        const QStringList new_files = testsupport::make_jpegs(src + "/new", new_names);
        core::DecodeBudget &budget = core::decode_budget();
        // Taking the whole budget makes every decode wait, which gives the test an old loader that
        // is certainly stuck and not one that happens to be slow.
        QVERIFY(budget.acquire(budget.total()));
        // A failed check returns from the test at once. Without the guard the budget would stay
        // taken and the decodes of later tests would wait for it.
        auto give_back = qScopeGuard([&] { budget.release(budget.total()); });
        B::start_thumbnails(tab, old_files);
        QPointer<PrintThumbnailLoader> old_loader = B::loader(tab);
        // Waits until a decode of the old files is really blocked. Starting the new loading
        // earlier might meet an old loader that has not begun, which would prove nothing.
        QVERIFY(QTest::qWaitFor([&] { return budget.waiting() > 0; }, 10000));

        QElapsedTimer t;
        t.start();
        B::start_thumbnails(tab, new_files);
        // The old code waited 2 s for the old loader, which never ended.
        QVERIFY2(t.elapsed() < 2000, qPrintable(QStringLiteral("the new loading took %1 ms to start").arg(t.elapsed())));
        // The budget is still taken at this point, so the old loader can only have ended by giving
        // up its wait. The QPointer turns null once the loader has been deleted.
        QTRY_VERIFY_WITH_TIMEOUT(old_loader.isNull(), 10000);
        QVERIFY(B::cache(tab).isEmpty());

        // The guard is disarmed before the release by hand, otherwise the same amount would be
        // given back a second time at the end of the test.
        give_back.dismiss();
        budget.release(budget.total());
        // Exactly four entries: a thumbnail that came late from one of the thirty old files would
        // raise the count.
        QTRY_COMPARE_WITH_TIMEOUT(B::cache(tab).size(), new_files.size(), 20000);
        for (const QString &f : new_files)
            QVERIFY(B::cache(tab).contains(f));
    }

    void thumbnails_of_a_cleaned_batch_are_dropped_data() { kinds(); }
    void thumbnails_of_a_cleaned_batch_are_dropped()
    {
        QFETCH(QString, kind);
        ChosenFiles chosen;
        const auto owned = make_tab(kind);
        PrintTabBase &tab = *owned;
        const QString fmt = formats(kind).first();
        take(tab, chosen, fmt, testsupport::make_jpegs(src, {"1.jpg", "2.jpg"}));
        // The intake's own loading has to finish first, so that what is queued later belongs to
        // the loader started by hand.
        QTRY_VERIFY_WITH_TIMEOUT(B::cache(tab).size() == 2, TILES_WAIT);
        const QString work = app_data("_work/" + kind + "/" + fmt + "/");
        const QStringList staged{work + "1.jpg", work + "2.jpg"};
        // A loader whose thumbnails are still queued when the batch goes.
        B::start_thumbnails(tab, staged);
        QPointer<PrintThumbnailLoader> loader = B::loader(tab);
        QVERIFY(loader);
        // wait() blocks this thread without running its event loop. The thumbnails the loader has
        // sent are therefore still in the queue, undelivered, when the cleanup comes.
        QVERIFY(loader->wait(TILES_WAIT));
        B::cleanup(tab);
        QVERIFY(B::cache(tab).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!loader, TILES_WAIT); // it deleted itself after its thread ended
        QCoreApplication::processEvents();
        // By now the queue has been worked off, so the late thumbnails have arrived and been
        // turned away. The check right after the cleanup could not show that, as nothing had been
        // delivered yet.
        QVERIFY(B::cache(tab).isEmpty());
    }

    void draft_kept_for_the_window_life_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("fmt");
        // The %1 is filled with the user's folder in the test body. The two kinds need different
        // text because a photo position lists files while a canvas position holds a folder and a
        // count.
        QTest::addColumn<QString>("stray"); // a draft position of a format the tab does not take
        QTest::addColumn<QString>("total"); // the label as built
        QTest::newRow("photo") << "photo"
                               << "20x30"
                               << R"({"format": "13x18", "files": ["%1/1.jpg"]})"
                               << "Всего: 0 фото — 0 руб";
        QTest::newRow("canvas") << "canvas"
                                << "A3"
                                << R"({"format": "A1", "folder": "%1", "photo_count": 3})"
                                << "Всего: 0 папок, 0 холстов — 0 руб";
    }
    void draft_kept_for_the_window_life()
    {
        QFETCH(QString, kind);
        QFETCH(QString, fmt);
        QFETCH(QString, stray);
        QFETCH(QString, total);
        ChosenFiles chosen;
        {
            const auto first = make_tab(kind);
            // The scope ends the first tab before the draft is edited, so the edit cannot be
            // overwritten by a tab that is still alive.
            take(*first, chosen, fmt, testsupport::make_jpegs(src, {"1.jpg", "2.jpg"}));
        }
        // A draft position of a format this tab does not take is dropped.
        Json draft = core::read_json_object(draft_file(kind));
        draft["positions"].push_back(Json::parse(stray.arg(src).toStdString()));
        testsupport::write_file(draft_file(kind), core::json_dump(draft));

        const auto again = make_tab(kind);
        // The position is back, yet the tab opens on its idle page and the label still shows
        // zeros: the restored draft is kept for the next intake and not put on the screen.
        QCOMPARE(B::mode(*again), QStringLiteral("idle"));
        QCOMPARE(positions(*again), 1);
        QCOMPARE(first_format(*again), fmt);
        QCOMPARE(first_count(*again), 2);
        QCOMPARE(total_text(*again), total);
        if (!is_photo(kind))
            QVERIFY(C::lines(canvas(*again)).isEmpty());
    }

    // The staging copy runs under a window-modal progress box that keeps repainting and counting
    // the photos, so the window answers throughout; a click on the format or the send button
    // meanwhile starts nothing, the groups an earlier intake left to build wait for the copy (no
    // tile of a file half copied), and every chosen photo is staged once.
    void intake_copies_under_a_progress_box_data() { kinds(); }
    void intake_copies_under_a_progress_box()
    {
        QFETCH(QString, kind);
        Boxes boxes;
        ChosenFiles chosen;
        auto w = testsupport::print_window(kind);
        PrintTabBase &tab = *tab_of(*w, kind);
        const QString fmt = formats(kind).first();
        // Leaves a group still to be built, since groups come in later passes of the loop. The
        // next intake starts before those passes, which is what the check of groups_meanwhile
        // needs.
        take(tab, chosen, fmt, testsupport::make_jpegs(src + "/first", {"first.jpg"}));
        const QStringList files = many_photos(src, 24);
        // Two answers for one expected dialog: should the click made during the copy open a second
        // one, it would be answered and counted instead of leaving the test stuck.
        chosen.answers = {files, files};
        testsupport::ProgressProbe probe;
        probe.meanwhile = [&] {
            QTest::mouseClick(B::member(tab, QStringLiteral("btn_format_") + fmt), Qt::LeftButton);
            B::send(tab);
        };
        qsizetype groups_meanwhile = 0;
        // Keeps the largest number of groups seen while the box was up, so even a group that
        // appeared briefly and went away again would be caught.
        probe.each = [&] { groups_meanwhile = std::max(groups_meanwhile, B::groups(tab).size()); };
        probe.start();
        B::pick(tab, fmt);
        probe.stop();

        QVERIFY(!probe.samples.isEmpty());
        // Counted by the probe next to its samples; a value above zero would break the claim that
        // the copy's own box is what the user sees throughout.
        QCOMPARE(probe.other_passes, 0);
        for (const testsupport::ProgressProbe::Sample &s : probe.samples) {
            QVERIFY(s.window_modal);
            QVERIFY2(s.label.startsWith(QStringLiteral("Копирование фото...")), qPrintable(s.label));
        }
        const QList<int> values = probe.values(QStringLiteral("Копирование фото..."));
        // Half of the 24 steps is enough, because several photos may be copied between two looks
        // of the probe. The order and the last value are checked exactly all the same.
        QVERIFY2(values.size() >= files.size() / 2, qPrintable(QString::number(values.size())));
        QVERIFY(std::is_sorted(values.cbegin(), values.cend()));
        QCOMPARE(probe.samples.last().label, QStringLiteral("Копирование фото... (24/24)"));
        QCOMPARE(values.last(), 24);
        QVERIFY(probe.paints > 1);
        QVERIFY(!qobject_cast<QProgressDialog *>(QApplication::activeModalWidget()));

        // One dialog from the first intake and one from this pick; a third would come from the
        // click made during the copy.
        QCOMPARE(chosen.captions.size(), 2);
        QVERIFY(boxes.seen.isEmpty());
        // 24 new photos and the one from the first intake. A second run of the same files would
        // have added copies with a suffix and raised the count.
        QCOMPARE(names_in(app_data("_work/" + kind + "/" + fmt)).size(), files.size() + 1);
        QCOMPARE(count(tab), files.size() + 1);
        QCOMPARE(B::mode(tab), QStringLiteral("view"));
        QCOMPARE(groups_meanwhile, 0);
        QTRY_COMPARE(B::groups(tab).size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(first_group_tiles(tab), files.size() + 1, TILES_WAIT);
    }

    // At the send click the batch is copied into the order and the work folder emptied under the
    // progress box, which is gone before the send flow's first dialog; a second send meanwhile
    // saves nothing twice.
    void send_click_copies_under_a_progress_box_data() { kinds(); }
    void send_click_copies_under_a_progress_box()
    {
        QFETCH(QString, kind);
        Boxes boxes;
        ChosenFiles chosen;
        auto w = testsupport::print_window(kind);
        PrintTabBase &tab = *tab_of(*w, kind);
        take(tab, chosen, formats(kind).first(), many_photos(src, 24));
        // Waits until the group exists, so that the send does not start with the building of the
        // view still ahead of it.
        QTRY_COMPARE(B::groups(tab).size(), 1);

        int dialogs = 0;
        bool box_under_dialog = false;
        set_dialog_hook([&](QDialog &) {
            ++dialogs;
            // Looks at the moment the dialog opens, the only time at which a progress box left
            // standing over or under it can be noticed.
            box_under_dialog = qobject_cast<QProgressDialog *>(QApplication::activeModalWidget()) != nullptr;
            return int(QDialog::Rejected);
        });
        testsupport::ProgressProbe probe;
        probe.meanwhile = [&] { B::send(tab); };
        probe.start();
        B::send(tab);
        probe.stop();
        set_dialog_hook([](QDialog &) { return int(QDialog::Rejected); });

        const QList<int> saving = probe.values(QStringLiteral("Сохранение партии в заказ..."));
        // At least half of the 24 steps must have been seen; the probe may miss some between two
        // looks, but the last one has to be there.
        QVERIFY2(saving.size() >= 12, qPrintable(QString::number(saving.size())));
        QCOMPARE(saving.last(), 24);
        QVERIFY(probe.saw(QStringLiteral("Очистка рабочей папки...")));
        QCOMPARE(probe.other_passes, 0);
        QCOMPARE(dialogs, 1);
        QVERIFY(!box_under_dialog);
        QVERIFY(boxes.seen.isEmpty());

        const Json m = core::load_manifest(app_data("orders/order_001"));
        QCOMPARE(m["items"].size(), 1u);
        // 24 and not 48: the send clicked during the copy must not have saved the same batch
        // again.
        QCOMPARE(jpegs_below(app_data("orders/order_001")), 24);
        testsupport::verify_batch_gone(tab);
    }

    // A rebuild of many tiles is spread over passes of the loop (polished a share at a time, their
    // thumbnails put on a share at a time) and ends as a small one does: every group shown with
    // all its tiles polished, shown, in name order and with their thumbnails, also when a second
    // format comes while the first's tiles are still being made.
    void a_large_rebuild_ends_as_a_small_one_does()
    {
        Boxes boxes;
        ChosenFiles chosen;
        auto w = testsupport::print_window(QStringLiteral("photo"));
        PrintTabBase &tab = *w->photo_tab;
        take(tab, chosen, QStringLiteral("10x15"), many_photos(src + "/a", 1500));
        // One pass lets the rebuild of the first format begin, so the second intake arrives while
        // there is work left to do.
        QCoreApplication::processEvents();
        chosen.answers.append(many_photos(src + "/b", 300));
        B::pick_bottom(tab, QStringLiteral("20x30"));
        QVERIFY(boxes.seen.isEmpty());

        QTRY_COMPARE(B::groups(tab).size(), 2);
        QTRY_VERIFY_WITH_TIMEOUT(all_thumbnails_shown(tab), 60000);
        const QList<PhotoGroupWidget *> groups = B::groups(tab);
        QTRY_VERIFY(groups[0]->isVisible() && groups[1]->isVisible());
        const QList<int> sizes{1500, 300};
        for (int g = 0; g < 2; ++g) {
            // findChildren returns direct children in the order they were added, so comparing this
            // list with its sorted copy also checks that the tiles were made in name order.
            const QList<PhotoTileWidget *> tiles = groups[g]->findChildren<PhotoTileWidget *>();
            QCOMPARE(tiles.size(), sizes[g]);
            QStringList names;
            for (PhotoTileWidget *t : tiles) {
                // Qt sets this attribute when the style has been applied to a widget. A tile
                // without it would still have the look and the size hints of an unstyled one.
                QVERIFY(t->testAttribute(Qt::WA_WState_Polished));
                QVERIFY(t->isVisible());
                names.append(QFileInfo(t->path()).fileName());
            }
            QStringList sorted = names;
            sorted.sort();
            QCOMPARE(names, sorted);
        }
    }

    // Tiles are made a share at a time: what overtakes a rebuild half made (a second format, a
    // rebuild of its own, a clear and a new intake) leaves every group with all its tiles in their
    // cells in name order, each with its thumbnail, the empty cells after them, and no tile of the
    // replaced groups anywhere in the tab.
    void a_rebuild_overtaken_halfway_ends_whole_data()
    {
        QTest::addColumn<QString>("then");
        QTest::addColumn<QStringList>("formats"); // the groups at the end, top to bottom
        QTest::newRow("second format") << "second format" << QStringList{"10x15", "20x30"};
        QTest::newRow("rebuilt") << "rebuilt" << QStringList{"10x15"};
        QTest::newRow("cleared and taken again") << "cleared" << QStringList{"10x15"};
    }
    void a_rebuild_overtaken_halfway_ends_whole()
    {
        QFETCH(QString, then);
        QFETCH(QStringList, formats);
        constexpr int FIRST = 1500;
        Boxes boxes;
        boxes.answer = QMessageBox::Yes;
        ChosenFiles chosen;
        auto w = testsupport::print_window(QStringLiteral("photo"));
        PhotoTab &tab = *w->photo_tab;
        take(tab, chosen, QStringLiteral("10x15"), many_photos(src + "/a", FIRST));
        auto tiles_made = [&tab] {
            const QList<PhotoGroupWidget *> gs = B::groups(tab);
            return gs.isEmpty() ? -1 : int(gs.first()->findChildren<PhotoTileWidget *>().size());
        };
        QElapsedTimer waited;
        waited.start();
        // Runs single passes of the loop until some but not all of the 1500 tiles exist, which is
        // the state the test is about. The time limit ends the wait if that state is not met, and
        // the check below then fails with the count reached.
        while ((tiles_made() <= 0 || tiles_made() == FIRST) && waited.elapsed() < 30000)
            QCoreApplication::processEvents();
        QVERIFY2(tiles_made() > 0 && tiles_made() < FIRST, qPrintable(QString::number(tiles_made())));

        if (then == QLatin1String("second format")) {
            chosen.answers.append(many_photos(src + "/b", 300));
            B::pick_bottom(tab, QStringLiteral("20x30"));
        } else if (then == QLatin1String("rebuilt")) {
            P::radio(tab, QStringLiteral("foam"))->click(); // a material change rebuilds the view
        } else {
            // The new intake has 300 files instead of 1500, so tiles left from the first one would
            // show up in the counts at the end.
            B::clear(tab);
            QCOMPARE(B::mode(tab), QStringLiteral("idle"));
            take(tab, chosen, QStringLiteral("10x15"), many_photos(src + "/c", 300));
        }
        QVERIFY(boxes.seen.size() == (then == QLatin1String("cleared") ? 1 : 0));

        QTRY_COMPARE(B::groups(tab).size(), formats.size());
        // Tiles are still being made a share at a time: the ones made so far may all have their
        // thumbnails before the rest of the group exists.
        auto every_tile_made = [&] {
            // The groups are fetched anew at each call, because a rebuild may replace them while
            // the test is waiting and an older pointer would then be dangling.
            const QList<PhotoGroupWidget *> gs = B::groups(tab);
            for (int g = 0; g < gs.size() && g < formats.size(); ++g)
                if (gs[g]->findChildren<PhotoTileWidget *>().size()
                    != names_in(app_data("_work/photo/" + formats[g])).size())
                    return false;
            return true;
        };
        QTRY_VERIFY_WITH_TIMEOUT(every_tile_made() && all_thumbnails_shown(tab), 60000);
        // Read only after the waiting is over; a list taken earlier could hold groups that the
        // rebuild has since replaced.
        const QList<PhotoGroupWidget *> groups = B::groups(tab);
        QTRY_VERIFY(groups.first()->isVisible() && groups.last()->isVisible());
        int total = 0;
        for (int g = 0; g < groups.size(); ++g) {
            PhotoGroupWidget *group = groups[g];
            QCOMPARE(group->format(), formats[g]);
            const QStringList names = names_in(app_data("_work/photo/" + formats[g]));
            QVERIFY(!names.isEmpty());
            const int c = group->columns();
            for (int i = 0; i < names.size(); ++i) {
                // Cells are filled row by row: with 3 columns the tile at index 4 belongs in row 4
                // / 3 = 1 and column 4 % 3 = 1. A missing item gives a null tile, which the next
                // check reports with the file name.
                QLayoutItem *cell = group->grid->itemAtPosition(i / c, i % c);
                auto *tile = cell ? qobject_cast<PhotoTileWidget *>(cell->widget()) : nullptr;
                QVERIFY2(tile, qPrintable(names[i]));
                QCOMPARE(QFileInfo(tile->path()).fileName(), names[i]);
                QCOMPARE(group->tile_by_path(tile->path()), tile);
                QVERIFY(!tile->pixmap().isNull());
                QVERIFY(tile->testAttribute(Qt::WA_WState_Polished));
                QVERIFY(tile->isVisible());
            }
            // The last row is filled up with empty cells, so the count is rounded up to whole
            // rows: 10 names in 3 columns make (10 + 2) / 3 = 4 rows and 12 cells, two of them
            // empty.
            const int cells = int((names.size() + c - 1) / c) * c;
            QCOMPARE(group->grid->count(), cells);
            total += int(names.size());
        }
        // The replaced groups' tiles are deleted over the next passes.
        QTRY_COMPARE_WITH_TIMEOUT(int(tab.findChildren<PhotoTileWidget *>().size()), total, TILES_WAIT);
    }

    // The copy runs in a worker thread: held there halfway, it leaves the window's own timer
    // ticking on under the box, a click on the format button or send meanwhile starts nothing, and
    // once let go every chosen photo is staged and in the draft.
    void intake_copy_runs_off_the_window_thread_data() { kinds(); }
    void intake_copy_runs_off_the_window_thread()
    {
        QFETCH(QString, kind);
        Boxes boxes;
        ChosenFiles chosen;
        auto w = testsupport::print_window(kind);
        PrintTabBase &tab = *tab_of(*w, kind);
        const QString fmt = formats(kind).last();
        const QStringList files = many_photos(src, 6);
        chosen.answers = {files, files};
        // Starts at zero, so the copy stops at its third photo and stays there until the timer
        // gives the one permit.
        QSemaphore held;
        // Starts as true so that a hook that was not called at all fails the check below. It is
        // atomic because the copying thread writes it and the test reads it.
        std::atomic<bool> in_gui_thread{true};
        set_job_step_hook([&](qint64 done, qint64) {
            in_gui_thread = QThread::currentThread() == QCoreApplication::instance()->thread();
            if (done == 3)
                held.acquire();
        });
        int ticks_held = 0;
        bool box_up = true;
        QTimer timer;
        timer.setInterval(10);
        // The pick does not return until the copy is over, so this timer can tick only through the
        // event loop that runs under the progress box. That it ticks at all while the copy is held
        // is the proof that the window stays alive.
        connect(&timer, &QTimer::timeout, this, [&] {
            auto *box = qobject_cast<QProgressDialog *>(QApplication::activeModalWidget());
            // Only ticks that find the box at step 3 of 6 are counted, so the five ticks all fall
            // in the time when the copy is known to be held.
            if (!box || !box->labelText().startsWith(QStringLiteral("Копирование фото... (3/6)")))
                return;
            box_up = box_up && box->isVisible();
            if (++ticks_held == 2) {
                QTest::mouseClick(B::member(tab, QStringLiteral("btn_format_") + fmt), Qt::LeftButton);
                B::send(tab);
            }
            // Tested for equality so that the permit is given once, even if later ticks still see
            // the old step.
            if (ticks_held == 5)
                held.release();
        });
        timer.start();
        B::pick(tab, fmt);
        timer.stop();
        // The hook refers to the local semaphore and flag, so it has to be taken away before they
        // go out of scope.
        set_job_step_hook({});

        QVERIFY(!in_gui_thread);
        // The box may still show the held step for a tick or two after it is let go.
        QVERIFY2(ticks_held >= 5, qPrintable(QString::number(ticks_held)));
        QVERIFY(box_up);
        QVERIFY(!QApplication::activeModalWidget());
        // A single dialog, the one of this pick: the click on the format button during the copy
        // has not opened another, although an answer was ready for it.
        QCOMPARE(chosen.captions.size(), 1);
        QVERIFY(boxes.seen.isEmpty());
        QCOMPARE(names_in(app_data("_work/" + kind + "/" + fmt)).size(), files.size());
        QCOMPARE(count(tab), files.size());
        QCOMPARE(draft_positions(kind), 1);
        QCOMPARE(B::mode(tab), QStringLiteral("view"));
        QTRY_COMPARE(B::groups(tab).size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(first_group_tiles(tab), files.size(), TILES_WAIT);
    }
};

QTEST_MAIN(TestPrintTabBase)
#include "test_print_tab_base.moc"
