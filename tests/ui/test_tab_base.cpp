/*
 * Checks the frame that BaseTab builds for the program's tabs: hook order, starting state, saved
 * settings, photo preview, keys, resizing, idle backdrop and closing. A RecordingTab subclass
 * builds itself in its constructor and notes what its hooks saw, and the Tab alias reads the
 * frame's inner fields. Tests drive a real tab through selections, clicks, resizes and closes,
 * then compare widgets or the settings file on disk. That file is the state shared between tabs,
 * so a test that needs saved values has to write them before it constructs the tab. Where a result
 * depends on real geometry or visibility, the window must be exposed first.
 */
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QSet>
#include <QSplitter>
#include <QStackedLayout>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/json_io.h"
#include "core/settings.h"
#include "base_tab_access.h"
#include "fixtures.h"
#include "ui/animated_widgets.h"
#include "ui/floating_bar.h"
#include "ui/photo_delegate.h"
#include "ui/tab_base.h"

using namespace ui;

using Tab = ui::BaseTabTestAccess;

namespace {

// A tab that records what its hooks saw, in the order they were called.
class RecordingTab : public BaseTab {
public:
    // build() is called here and not left to the base constructor, because virtual calls reach
    // these overrides only once the RecordingTab part exists. The member initialisers have run by
    // then, so the hooks can append to calls and store their widgets.
    explicit RecordingTab(bool own_content = false) : own_content(own_content) { build(); }

    const bool own_content; // set before the frame is built, read by a hook
    QStringList calls;
    QList<int> clones;
    QLabel *own_area = nullptr;
    QPushButton *bottom_button = nullptr;
    bool accept_keys = false;
    QList<int> keys;
    int rebuilds = 0;

    // Besides its name, the hook appends a complaint when the frame is in the wrong state.
    // hooks_run_once_in_order compares the whole list, so one extra string fails it and says which
    // rule was broken.
    QWidget *_build_content_area() override
    {
        calls << QStringLiteral("content_area");
        // What exists at this point, and what not yet.
        if (!model || !view || !_photo_delegate || !left_widget || !left_layout)
            calls << QStringLiteral("missing early field");
        // Pins the other half of the order: an override of this hook runs before the panels, the
        // preview and the idle page exist, so it must not use them.
        if (bottom_panel || floating_bar || right_frame || preview || idle_widget)
            calls << QStringLiteral("late field too early");
        if (own_content) {
            own_area = new QLabel(QStringLiteral("таблица"));
            return own_area;
        }
        return BaseTab::_build_content_area();
    }
    // The button is created without a parent. Adding it to the given layout is what puts it inside
    // bottom_panel, which the start-page test checks.
    void _build_bottom_panel(QHBoxLayout *layout) override
    {
        calls << QStringLiteral("bottom_panel");
        bottom_button = new QPushButton(QStringLiteral("Добавить"));
        layout->addWidget(bottom_button);
    }
    // The own_content variant returns an empty string, which covers a tab with no hint: its label
    // must then be empty.
    QString _build_hint_text() override
    {
        calls << QStringLiteral("hint_text");
        return own_content ? QString() : QStringLiteral("<b>Подсказка</b>");
    }
    void _build_idle_content(QVBoxLayout *layout) override
    {
        calls << QStringLiteral("idle_content");
        if (layout != idle_layout)
            calls << QStringLiteral("wrong idle layout");
    }
    void _build_options_zone() override
    {
        calls << QStringLiteral("options_zone");
        // By this hook the tree must be whole, with both pages in the outer stack: main splitter
        // and idle widget.
        if (!zone_calc_layout || !idle_widget || !outer_stack || outer_stack->count() != 2)
            calls << QStringLiteral("tree incomplete");
    }
    void _build_floating_buttons() override
    {
        calls << QStringLiteral("floating_buttons");
        floating_bar->addWidget(new QPushButton(QStringLiteral("Отправить")));
        floating_bar->add_handle();
    }
    void _on_clone_signal(int book_num) override { clones << book_num; }
    // Counts the call and still runs the base version, so the counting does not replace the real
    // rebuild.
    void _rebuild_view() override
    {
        ++rebuilds;
        BaseTab::_rebuild_view();
    }

protected:
    // The key is recorded before the choice, so keys shows what arrived whether or not the tab
    // takes it. Accepting is how the tab claims a key; otherwise the base class decides.
    void keyPressEvent(QKeyEvent *event) override
    {
        keys << event->key();
        if (accept_keys)
            event->accept();
        else
            BaseTab::keyPressEvent(event);
    }
};

// QVERIFY returns from the enclosing function on failure, so the helper has to be void. The
// failure still counts against the running test.
void write_settings(const QByteArray &json) { QVERIFY(testsupport::write_file(core::SETTINGS_FILE(), json)); }

core::Json read_settings() { return core::read_json_object(core::SETTINGS_FILE()); }

// One key of settings.json as compact JSON text; "null" when absent.
QByteArray saved(const char *key)
{
    // The object is kept in a local because the iterator points into it; searching a temporary
    // would leave the iterator dangling before dump(). A string value keeps its JSON quotes, so a
    // saved light comes back as "light" with the quotes included.
    const core::Json data = read_settings();
    const auto it = data.find(key);
    return QByteArray::fromStdString(it == data.end() ? std::string("null") : it->dump());
}

} // namespace

// Qt Test runs the private slots as tests, feeds a test from the slot of the same name ending in
// _data, and calls init and cleanup around each test and each data row.
class TestTabBase : public QObject {
    Q_OBJECT
    testsupport::TempHome *_home = nullptr;
    // Lives as long as the test object, unlike _home, so pictures made for one test or row remain
    // for the next.
    QTemporaryDir _dir;

    // Makes a picture once per name. A second call with the same name returns the existing file
    // whatever size or orientation it asks for, so a different picture needs a different name.
    QString jpeg(const QString &name, int w, int h, int orientation = 0)
    {
        const QString path = _dir.filePath(name);
        if (!QFile::exists(path))
            testsupport::make_jpeg(path, w, h, Qt::red, orientation);
        return path;
    }

private Q_SLOTS:
    // A fresh home for each row is what lets tests start without a settings file; the "no file"
    // row depends on it.
    void init() { _home = new testsupport::TempHome(); }
    // Runs after a failed test too, where an early return would skip any clean-up written at the
    // end of the test itself.
    void cleanup()
    {
        delete _home;
        _home = nullptr;
    }

    void hooks_run_once_in_order()
    {
        RecordingTab tab;
        QCOMPARE(tab.calls, (QStringList{"content_area", "bottom_panel", "hint_text", "idle_content", "options_zone",
                                         "floating_buttons"}));
        // The constructor has already built the tab, so this is the second call. A hook run again
        // would push the list past six entries.
        tab.build(); // a second build changes nothing
        QCOMPARE(tab.calls.size(), 6);
        QVERIFY(Tab::_build_items(tab).isEmpty());
    }

    void starts_on_the_main_page_with_everything_hidden()
    {
        RecordingTab tab;
        QCOMPARE(Tab::outer_stack(tab)->currentIndex(), 0);
        QCOMPARE(Tab::outer_stack(tab)->currentWidget(), tab.main_splitter);
        // Page 0 is the main splitter and page 1 the idle page; later tests switch between them by
        // these indexes.
        QCOMPARE(Tab::outer_stack(tab)->widget(1), Tab::idle_widget(tab));
        QVERIFY(Tab::idle_widget(tab)->isHidden());
        QVERIFY(Tab::floating_bar(tab)->isHidden());
        // The bar's parent is the tab itself, not one of the stack's pages, so it does not belong
        // to either page.
        QCOMPARE(Tab::floating_bar(tab)->parentWidget(), &tab);
        QVERIFY(Tab::bottom_panel(tab)->isHidden());
        QCOMPARE(tab.bottom_button->parentWidget(), Tab::bottom_panel(tab));
        QVERIFY(!Tab::idle_background(tab)->is_running());
        QCOMPARE(Tab::idle_stack(tab)->stackingMode(), QStackedLayout::StackAll);
        // StackAll shows all layers at once and the current one is raised, so the idle content has
        // to be current to lie above its background.
        QCOMPARE(Tab::idle_stack(tab)->currentWidget(), Tab::idle_content(tab));
        QCOMPARE(Tab::model(tab)->rowCount(), 0);
        QVERIFY(!Tab::loader(tab) && !Tab::progress(tab) && Tab::_preview_source(tab).isNull());
        QCOMPARE(Tab::preview(tab)->text(), QStringLiteral("Превью"));
        QCOMPARE(Tab::preview(tab)->objectName(), QStringLiteral("previewLabel"));
        QCOMPARE(Tab::preview(tab)->property("class").toString(), QStringLiteral("preview"));
        QCOMPARE(Tab::hint(tab)->text(), QStringLiteral("<b>Подсказка</b>"));
        QCOMPARE(Tab::hint(tab)->textInteractionFlags(), Qt::NoTextInteraction);
        QCOMPARE(Tab::hint_toggle(tab)->text(), QStringLiteral("Подсказки"));
        QCOMPARE(Tab::hint_toggle(tab)->property("class").toString(), QStringLiteral("collapseHeader"));
        QCOMPARE(Tab::right_frame(tab)->objectName(), QStringLiteral("rightPanel"));
        QCOMPARE(Tab::right_frame(tab)->minimumWidth(), 380);
        QCOMPARE(tab.main_splitter->widget(0), Tab::left_widget(tab));
        QCOMPARE(tab.main_splitter->widget(1), Tab::right_frame(tab));
        QCOMPARE(Tab::right_splitter(tab)->widget(0), Tab::zone_preview(tab));
        QCOMPARE(Tab::right_splitter(tab)->widget(1), Tab::zone_calc(tab));
        QCOMPARE(Tab::right_splitter(tab)->widget(2), Tab::zone_hint(tab));
        QVERIFY(!tab.main_splitter->childrenCollapsible() && !Tab::right_splitter(tab)->childrenCollapsible());

        // The tile list as the tiles need it.
        QListView *v = Tab::view(tab);
        QCOMPARE(Tab::content_area(tab), v);
        QCOMPARE(v->model(), Tab::model(tab));
        QCOMPARE(v->itemDelegate(), Tab::_photo_delegate(tab));
        QCOMPARE(v->viewMode(), QListView::IconMode);
        QCOMPARE(v->movement(), QListView::Static);
        QCOMPARE(v->flow(), QListView::LeftToRight);
        QCOMPARE(v->resizeMode(), QListView::Adjust);
        QVERIFY(v->isWrapping());
        QCOMPARE(v->spacing(), 4);
        // With uniform sizes Qt would take one item's size for the whole list, which does not suit
        // a model that mixes file tiles with separators.
        QVERIFY(!v->uniformItemSizes());
        QCOMPARE(v->selectionMode(), QAbstractItemView::SingleSelection);
        QCOMPARE(v->editTriggers(), QAbstractItemView::NoEditTriggers);
        QVERIFY(!v->dragEnabled() && !v->acceptDrops());
        QCOMPARE(v->minimumWidth(), 400);
    }

    // A tab may replace the tile list with its own widget. The view is then left without a parent,
    // but the model, the delegate and the selection must go on working through it.
    void other_content_area_keeps_a_working_view()
    {
        RecordingTab tab(true);
        QCOMPARE(Tab::content_area(tab), tab.own_area);
        QCOMPARE(tab.own_area->parentWidget(), Tab::left_widget(tab));
        QVERIFY(!Tab::view(tab)->parent());
        QCOMPARE(Tab::view(tab)->model(), Tab::model(tab));
        QVERIFY(Tab::hint(tab)->text().isEmpty());
        // Still connected: the delegate's clone button and the current-row preview.
        Q_EMIT Tab::_photo_delegate(tab)->clone_clicked(4);
        QCOMPARE(tab.clones, QList<int>{4});
        const QString path = jpeg("other.jpg", 400, 300);
        Tab::model(tab)->set_items({TileItem::file(path, QStringLiteral("other.jpg"), false)});
        Tab::view(tab)->setCurrentIndex(Tab::model(tab)->index(0, 0));
        // The 400 x 300 picture is doubled to 800 x 600. The wait keeps processing events for up
        // to 20 seconds, so the preview need not be ready when the selection returns.
        QTRY_COMPARE_WITH_TIMEOUT(Tab::_preview_source(tab).size(), QSize(800, 600), 20000);
    }

    void saved_state_is_restored_data()
    {
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<QList<int>>("sizes"); // empty: the 70/30 split
        QTest::addColumn<bool>("expanded");
        QTest::newRow("no file") << QByteArray() << QList<int>{} << true;
        QTest::newRow("saved sizes") << QByteArray(R"({"splitter_sizes": [900, 500]})") << QList<int>{900, 500} << true;
        // This row and the next three show what makes a saved split unusable: a zero, a negative
        // number, or a count other than two. Each must give the default split, not an error.
        QTest::newRow("one side collapsed") << QByteArray(R"({"splitter_sizes": [900, 0]})") << QList<int>{} << true;
        QTest::newRow("negative") << QByteArray(R"({"splitter_sizes": [-5, 300]})") << QList<int>{} << true;
        QTest::newRow("one value") << QByteArray(R"({"splitter_sizes": [900]})") << QList<int>{} << true;
        QTest::newRow("three values") << QByteArray(R"({"splitter_sizes": [9, 5, 3]})") << QList<int>{} << true;
        QTest::newRow("hints collapsed") << QByteArray(R"({"hint_collapsed": true})") << QList<int>{} << false;
        QTest::newRow("hints expanded") << QByteArray(R"({"hint_collapsed": false})") << QList<int>{} << true;
        QTest::newRow("not an object") << QByteArray("[1, 2]") << QList<int>{} << true;
        QTest::newRow("damaged") << QByteArray("{\"hint_collapsed\": tru") << QList<int>{} << true;
    }
    void saved_state_is_restored()
    {
        QFETCH(QByteArray, settings);
        QFETCH(QList<int>, sizes);
        QFETCH(bool, expanded);
        // Sizes are read after the window is exposed, when the splitter has its real width. If
        // exposure fails the list is empty, and the size check below stops the test before it
        // indexes got. At a width of 1426 a 30% share is about 427 px, above the right side's 380
        // px minimum; on a 1200 px splitter it would be 360 px and the minimum would upset the
        // ratio.
        const auto shown_sizes = [](RecordingTab &tab) {
            tab.resize(1426, 800);
            tab.show();
            return QTest::qWaitForWindowExposed(&tab) ? tab.main_splitter->sizes() : QList<int>{};
        };
        // Measured before any settings are written, so it holds the sizes of a tab with nothing
        // saved. Rows with unusable values must match it exactly.
        QList<int> fallback;
        {
            RecordingTab plain; // no settings file yet
            fallback = shown_sizes(plain);
        }
        if (!settings.isEmpty())
            write_settings(settings);
        RecordingTab tab;
        const QList<int> got = shown_sizes(tab);
        QCOMPARE(got.size(), 2);
        if (sizes.isEmpty()) {
            QCOMPARE(got, fallback);
            // Split on the width the splitter really got, not on an unshown widget's default.
            const double share = double(got[0]) / (got[0] + got[1]);
            QVERIFY2(qAbs(share - 0.7) < 0.01, qPrintable(QString::number(share)));
        } else {
            // The saved split, scaled by the splitter to the width it got.
            const double share = double(got[0]) / (got[0] + got[1]);
            // Only the ratio is compared, since the real width differs from the saved sum. For 900
            // and 500 the share is about 0.643, far enough from 0.7 that the 0.01 tolerance cannot
            // confuse a restored split with the default.
            QVERIFY2(qAbs(share - double(sizes[0]) / (sizes[0] + sizes[1])) < 0.01, qPrintable(QString::number(share)));
        }
        QCOMPARE(Tab::hint_toggle(tab)->isChecked(), expanded);
        QCOMPARE(Tab::hint(tab)->isHidden(), !expanded);
        QCOMPARE(Tab::hint_toggle(tab)->arrowType(), expanded ? Qt::DownArrow : Qt::RightArrow);
        // Building reads the settings and never writes them.
        QCOMPARE(QFile::exists(core::SETTINGS_FILE()), !settings.isEmpty());
        // Holds for the damaged and non-object rows as well: the file must stay as it was, byte
        // for byte, and not be replaced by defaults.
        if (!settings.isEmpty())
            QCOMPARE(testsupport::read_file(core::SETTINGS_FILE()), settings);
    }

    void hint_toggle_click_flips_and_saves()
    {
        write_settings(R"({"theme": "light"})");
        RecordingTab tab;
        tab.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
        QVERIFY(Tab::hint(tab)->isVisible());
        QTest::mouseClick(Tab::hint_toggle(tab), Qt::LeftButton);
        QVERIFY(!Tab::hint(tab)->isVisible());
        QCOMPARE(Tab::hint_toggle(tab)->arrowType(), Qt::RightArrow);
        // The saved key is the inverse of the button's state: an unchecked toggle means
        // hint_collapsed is true. It is read straight after the click, so saving must not wait for
        // the tab to close.
        QCOMPARE(saved("hint_collapsed"), "true");
        QTest::mouseClick(Tab::hint_toggle(tab), Qt::LeftButton);
        QVERIFY(Tab::hint(tab)->isVisible());
        QCOMPARE(Tab::hint_toggle(tab)->arrowType(), Qt::DownArrow);
        QCOMPARE(saved("hint_collapsed"), "false");
        QCOMPARE(saved("theme"), "\"light\""); // other settings survive

        // The next tab starts the way the last click left it.
        QTest::mouseClick(Tab::hint_toggle(tab), Qt::LeftButton);
        RecordingTab next;
        QVERIFY(!Tab::hint_toggle(next)->isChecked());
        QVERIFY(Tab::hint(next)->isHidden());
    }

    void preview_follows_the_current_file_tile()
    {
        RecordingTab tab;
        const QString big = jpeg("big.jpg", 4000, 3000);
        const QString small = jpeg("small.jpg", 400, 300);
        const QString turned = jpeg("turned.jpg", 400, 300, 6);
        const QString broken = _dir.filePath("broken.jpg");
        QVERIFY(testsupport::write_file(broken, "not a jpeg"));
        // Rows in order: 0 big, 1 separator, 2 small, 3 placeholder, 4 broken, 5 turned, 6 a file
        // tile with an empty path. The selections below use these numbers.
        Tab::model(tab)->set_items({TileItem::file(big, "big.jpg", false), TileItem::separator(),
                                    TileItem::file(small, "small.jpg", false), TileItem::placeholder(),
                                    TileItem::file(broken, "broken.jpg", false), TileItem::file(turned, "turned.jpg", false),
                                    TileItem::file(QString(), "nameless.jpg", false)});
        const auto select = [&](int row) { Tab::view(tab)->setCurrentIndex(Tab::model(tab)->index(row, 0)); };

        select(0);
        QTRY_COMPARE_WITH_TIMEOUT(Tab::_preview_source(tab).size(), QSize(800, 600), 20000);
        // The cache key identifies the pixmap's contents, so an equal key shows that the preview
        // was left alone, which an equal size would not prove.
        const qint64 big_key = Tab::_preview_source(tab).cacheKey();
        for (int row : {1, 3, 6}) { // separator, placeholder, no path
            select(row);
            QCOMPARE(Tab::_preview_source(tab).cacheKey(), big_key);
        }
        // An unreadable photo is named, and the earlier one is not passed off as it. The name may
        // wrap anywhere (zero-width spaces between its letters).
        select(4);
        QTRY_VERIFY_WITH_TIMEOUT(
            Tab::preview(tab)->text().remove(QChar(0x200B)).startsWith(QStringLiteral("broken.jpg\n")), 20000);
        QVERIFY(Tab::_preview_source(tab).isNull());
        // Comes after the broken photo on purpose of the check: the source is null by now, so the
        // 800 x 600 awaited here cannot be the one left over from big.jpg.
        select(2);
        QTRY_COMPARE_WITH_TIMEOUT(Tab::_preview_source(tab).size(), QSize(800, 600), 20000); // enlarged to the box
        select(5);
        // The file is stored as 400 x 300 with orientation 6, a quarter turn, so upright it is 300
        // x 400 and doubles to 600 x 800.
        QTRY_COMPARE_WITH_TIMEOUT(Tab::_preview_source(tab).size(), QSize(600, 800), 20000); // upright
    }

    void preview_fits_its_label_data()
    {
        QTest::addColumn<QSize>("label");
        QTest::addColumn<QSize>("shown");
        // Both small labels expect 200 x 150, more than their own height, so the picture stops
        // shrinking there. The roomy label scales by the tighter side: 1000/800 is 1.25 and
        // 900/600 is 1.5, so 1.25 gives 1000 x 750.
        QTest::newRow("wide label") << QSize(300, 100) << QSize(200, 150);
        QTest::newRow("tiny label") << QSize(50, 40) << QSize(200, 150);
        QTest::newRow("roomy label") << QSize(1000, 900) << QSize(1000, 750);
    }
    void preview_fits_its_label()
    {
        QFETCH(QSize, label);
        QFETCH(QSize, shown);
        RecordingTab tab;
        // With a null source the call must leave the placeholder text in place.
        Tab::_update_preview_scaled(tab); // nothing to show yet
        QCOMPARE(Tab::preview(tab)->text(), QStringLiteral("Превью"));
        Tab::model(tab)->set_items({TileItem::file(jpeg("fit.jpg", 4000, 3000), "fit.jpg", false)});
        Tab::view(tab)->setCurrentIndex(Tab::model(tab)->index(0, 0));
        QTRY_VERIFY_WITH_TIMEOUT(!Tab::_preview_source(tab).isNull(), 20000);
        // Without this the label's own minimum could keep it from shrinking to sizes such as 50 x
        // 40.
        Tab::preview(tab)->setMinimumSize(0, 0);
        // A resize of the preview zone lays the label out anew and fits the picture again.
        Tab::zone_preview(tab)->resize(label + QSize(8, 8));
        // The tab is not shown, and Qt holds back resize events for hidden widgets, so the event
        // is sent by hand. The zone was made 8 px larger than the label each way to allow for its
        // layout: 308 x 108 leaves 300 x 100.
        QResizeEvent ev(Tab::zone_preview(tab)->size(), Tab::zone_preview(tab)->size());
        QCoreApplication::sendEvent(Tab::zone_preview(tab), &ev);
        QCOMPARE(Tab::preview(tab)->size(), label);
        QCOMPARE(Tab::preview(tab)->pixmap().size(), shown);
        // The source keeps its full size whatever the label shows, so a later, larger label is not
        // fitted from an already reduced picture.
        QCOMPARE(Tab::_preview_source(tab).size(), QSize(800, 600));
    }

    void list_keys_reach_the_tab_first_data()
    {
        QTest::addColumn<bool>("tab_accepts");
        QTest::addColumn<int>("current_after");
        QTest::newRow("default handling: the list moves") << false << 1;
        QTest::newRow("tab takes the key: the list stays") << true << 0;
    }
    void list_keys_reach_the_tab_first()
    {
        QFETCH(bool, tab_accepts);
        QFETCH(int, current_after);
        RecordingTab tab;
        tab.accept_keys = tab_accepts;
        tab.resize(1400, 800);
        tab.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
        TileItems items;
        // Only the rows matter here; the test makes no pictures for these paths.
        for (int i = 0; i < 4; ++i)
            items << TileItem::file(QStringLiteral("/nowhere/%1.jpg").arg(i), QStringLiteral("%1.jpg").arg(i), false);
        Tab::model(tab)->set_items(items);
        Tab::view(tab)->setCurrentIndex(Tab::model(tab)->index(0, 0));
        Tab::view(tab)->setFocus();
        QTest::keyClick(Tab::view(tab), Qt::Key_Right);
        // Exactly one entry: the tab sees a key sent to the list, and sees it once, even when the
        // list goes on to handle it.
        QCOMPARE(tab.keys, QList<int>{Qt::Key_Right});
        QCOMPARE(Tab::view(tab)->currentIndex().row(), current_after);
    }

    void resize_follows_the_column_count_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::newRow("grouped rebuilds") << "grouped";
        QTest::newRow("flat only stores") << "flat";
    }
    void resize_follows_the_column_count()
    {
        QFETCH(QString, mode);
        RecordingTab tab;
        Tab::model(tab)->set_mode(mode);
        tab.resize(1200, 700);
        tab.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
        // Taken after showing, because the first layout may itself cause rebuilds that are not
        // under test.
        int rebuilds = tab.rebuilds;
        QSet<int> seen;
        // Mixes small steps with large jumps and ends by shrinking again, so column counts are
        // checked in both directions.
        for (int width : {1300, 1320, 3600, 3640, 1300}) {
            const int before = Tab::model(tab)->columns();
            tab.resize(width, 700);
            QCoreApplication::processEvents();
            // The expected count comes from the viewport's real width, since the list gets only
            // part of the tab.
            const int cols = columns_for_width(Tab::view(tab)->viewport()->width());
            seen << cols;
            QCOMPARE(Tab::model(tab)->columns(), cols);
            // A rebuild is due only when the count changed and the mode is grouped, and then just
            // once. The model's column count must be current in both modes.
            const bool expect_rebuild = cols != before && mode == QLatin1String("grouped");
            QCOMPARE(tab.rebuilds, rebuilds + (expect_rebuild ? 1 : 0));
            rebuilds = tab.rebuilds;
        }
        QVERIFY(seen.size() >= 2); // the widths did cross a bound
    }

    void resize_keeps_the_bar_inside()
    {
        RecordingTab tab;
        tab.resize(1200, 800);
        tab.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
        Tab::floating_bar(tab)->show();
        // This position lies inside 1200 x 800 but outside the 600 x 400 that follows, so the
        // resize has to move the bar.
        Tab::floating_bar(tab)->move(1100, 760);
        tab.resize(600, 400);
        QCoreApplication::processEvents();
        QVERIFY(QRect(QPoint(0, 0), tab.size()).contains(Tab::floating_bar(tab)->geometry()));
        // Over the page, not beneath it.
        QWidget *on_top = tab.childAt(Tab::floating_bar(tab)->geometry().center());
        // childAt gives the innermost widget at the point, which may be a button on the bar, so a
        // descendant counts as well.
        QVERIFY(on_top == Tab::floating_bar(tab) || Tab::floating_bar(tab)->isAncestorOf(on_top));
    }

    void idle_backdrop_runs_only_while_seen()
    {
        RecordingTab tab;
        Tab::outer_stack(tab)->setCurrentIndex(1);
        Tab::_update_idle_animation(tab); // the tab itself is not shown
        QVERIFY(!Tab::idle_background(tab)->is_running());
        tab.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
        // Now the idle page is current and the tab is shown, so the same call that did nothing
        // before must start the backdrop.
        Tab::_update_idle_animation(tab);
        QVERIFY(Tab::idle_background(tab)->is_running());
        tab.hide();
        QVERIFY(Tab::idle_background(tab)->is_running()); // follows only when asked
        Tab::_update_idle_animation(tab);
        QVERIFY(!Tab::idle_background(tab)->is_running());
    }

    void close_keeps_saved_sizes_of_a_splitter_never_shown()
    {
        // A tab closed while its start page hides the splitter leaves the saved split alone.
        write_settings(R"({"splitter_sizes": [11, 22]})");
        RecordingTab tab;
        // The page is switched before the tab is first shown, so the splitter gets no real layout
        // and its sizes would be meaningless to save.
        Tab::outer_stack(tab)->setCurrentIndex(1);
        tab.resize(1600, 800);
        tab.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
        QVERIFY(!tab.main_splitter->isVisible());
        QVERIFY(!tab.splitter_shown());
        tab.close();
        QCOMPARE(saved("splitter_sizes"), "[11,22]");
    }

    void close_saves_two_positive_splitter_sizes()
    {
        // The left side is at least 400 px wide, so 11 and 22 cannot be real sizes. Finding them
        // after a close means nothing was saved.
        write_settings(R"({"splitter_sizes": [11, 22]})");
        {
            RecordingTab tab;
            tab.resize(1600, 800);
            tab.show();
            QVERIFY(QTest::qWaitForWindowExposed(&tab));
            tab.main_splitter->setSizes({900, 500});
            // Read back because the splitter scales the requested 900 and 500 to the width it has;
            // the file must hold the real figures.
            const QList<int> sizes = tab.main_splitter->sizes();
            QVERIFY(sizes[0] > 0 && sizes[1] > 0);
            tab.close();
            QCOMPARE(saved("splitter_sizes"), QStringLiteral("[%1,%2]").arg(sizes[0]).arg(sizes[1]).toUtf8());
        }
        // Puts the marker values back, so the second half does not depend on what the first one
        // saved.
        write_settings(R"({"splitter_sizes": [11, 22]})");
        RecordingTab tab;
        tab.resize(1600, 800);
        tab.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
        // A hidden pane has size 0 in a splitter. Such a pair would be rejected on the next start,
        // so closing must keep the earlier split.
        Tab::right_frame(tab)->hide(); // one side at 0 px
        QCoreApplication::processEvents();
        QCOMPARE(tab.main_splitter->sizes().at(1), 0);
        tab.close();
        QCOMPARE(saved("splitter_sizes"), "[11,22]");
    }
};

// QTEST_MAIN supplies the application object the widgets need. The .moc include below it is
// required because a Q_OBJECT class is defined in this .cpp and not in a header.
QTEST_MAIN(TestTabBase)
#include "test_tab_base.moc"
