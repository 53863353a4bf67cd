// The floating tool bar: its size, default place, staying inside the tab and dragging by the grip.
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QtTest>

#include "ui/animated_widgets.h"
#include "ui/floating_bar.h"
#include "ui/style.h"

using namespace ui;

namespace {
// A bar of exactly w x h: margins 8 + 4 across and 4 + 4 down around one fixed block.
FloatingBar *make_bar(QWidget *parent, int w, int h)
{
    auto *bar = new FloatingBar(parent);
    auto *block = new QWidget;
    // Takes the margins off the wanted size: for 300 x 40 the block is 288 x 32. With one item in
    // the layout no spacing is added.
    block->setFixedSize(w - 12, h - 8);
    bar->addWidget(block);
    return bar;
}

// The drag tests' start: a 300 x 40 bar with a grip at (350, 370) in a 1000 x 600 tab.
FloatingBar *grippable_bar(QWidget &tab)
{
    tab.resize(1000, 600);
    FloatingBar *bar = make_bar(&tab, 300, 40);
    // The grip is a second layout item, so its width and the 4 pixels of spacing come on top of
    // the block's 300.
    bar->add_handle();
    bar->move(350, 370);
    return bar;
}

// Sends one mouse event straight to the grip, so dragging can be tested without showing a window.
// The local point is always (3, 3); only the global point changes, so the bar must work out its
// movement from that. The bar needs add_handle() first, since handle is null before it.
void grip_event(FloatingBar *bar, QEvent::Type type, const QPoint &global, Qt::MouseButton button)
{
    // Qt reports the buttons still down after the event, so a release has none held while a press
    // or move has the given one.
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
    QMouseEvent ev(type, QPointF(3, 3), QPointF(3, 3), QPointF(global), button, held, Qt::NoModifier);
    QApplication::sendEvent(bar->handle, &ev);
}
} // namespace

// Places bars in tabs of known size and compares exact coordinates, relative to the tab. Most drag
// tests feed made-up events to the grip through grip_event; one sends real input through the
// window to check the delivery as well. Bars made by the helpers belong to their tab, which
// deletes them when the test ends.
class TestFloatingBar : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void construction()
    {
        QWidget tab;
        FloatingBar bar(&tab);
        QCOMPARE(bar.objectName(), QStringLiteral("floatingBar"));
        // A plain QWidget subclass draws a style sheet background only with this attribute, and
        // themed_face depends on it.
        QVERIFY(bar.testAttribute(Qt::WA_StyledBackground));
        QCOMPARE(bar.sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
        QCOMPARE(bar.layout()->contentsMargins(), QMargins(8, 4, 4, 4));
        QCOMPARE(bar.layout()->spacing(), 4);
        // The grip exists only after add_handle(), so code using handle must allow for null.
        QVERIFY(!bar.handle);
        QCOMPARE(bar.pos(), QPoint(0, 0));

        bar.addWidget(new QPushButton(QStringLiteral("Имя")));
        bar.add_handle();
        QCOMPARE(bar.handle->text(), QStringLiteral("✥"));
        QCOMPARE(bar.handle->toolTip(), QStringLiteral("Перетащить панель"));
        QCOMPARE(bar.handle->cursor().shape(), Qt::SizeAllCursor);
        // The grip goes at the end of the layout. Adding it after the other controls therefore
        // keeps it rightmost.
        QCOMPARE(bar.layout()->itemAt(bar.layout()->count() - 1)->widget(), bar.handle);
        QCOMPARE(bar.handle->parentWidget(), &bar);
    }

    void default_position_data()
    {
        QTest::addColumn<QSize>("parent");
        QTest::addColumn<QSize>("bar");
        QTest::addColumn<QPoint>("pos");
        // (1000 - 300) / 2 = 350 across. The heights in these rows fit 0.65 of the tab's height
        // less half the bar's: 390 - 20 = 370.
        QTest::newRow("centred") << QSize(1000, 600) << QSize(300, 40) << QPoint(350, 370);
        // 701 / 2 = 350.5 is cut to 350.
        QTest::newRow("half pixel dropped") << QSize(1001, 600) << QSize(300, 40) << QPoint(350, 370);
        // Centring would give (250 - 300) / 2 = -25; a negative coordinate becomes 0, so the left
        // end of the bar stays visible.
        QTest::newRow("wider than parent") << QSize(250, 600) << QSize(300, 40) << QPoint(0, 370);
        QTest::newRow("odd wider than parent") << QSize(251, 600) << QSize(300, 40) << QPoint(0, 370);
        QTest::newRow("height truncated") << QSize(1000, 601) << QSize(300, 41) << QPoint(350, 370);
        QTest::newRow("low parent") << QSize(1000, 50) << QSize(300, 40) << QPoint(350, 12);
        QTest::newRow("tiny parent") << QSize(10, 10) << QSize(300, 40) << QPoint(0, 0);
    }
    void default_position()
    {
        QFETCH(QSize, parent);
        QFETCH(QSize, bar);
        QFETCH(QPoint, pos);
        QWidget tab;
        tab.resize(parent);
        FloatingBar *b = make_bar(&tab, bar.width(), bar.height());
        b->set_default_position();
        // The bar is never shown here, yet it must have its full size by now, because centring
        // with any other width would give a wrong x.
        QCOMPARE(b->size(), bar);
        QCOMPARE(b->pos(), pos);
    }

    void without_parent_nothing_moves()
    {
        // With no parent there is nothing to centre in or stay within, so both calls must leave
        // the position alone and not touch a null parent.
        FloatingBar bar(nullptr);
        bar.move(40, 50);
        bar.set_default_position();
        bar.keep_inside_parent();
        QCOMPARE(bar.pos(), QPoint(40, 50));
    }

    void keep_inside_parent_data()
    {
        QTest::addColumn<QSize>("parent");
        QTest::addColumn<QPoint>("start");
        QTest::addColumn<QPoint>("pos");
        // The furthest allowed corner is (1000 - 300, 520 - 40) = (700, 480), so both coordinates
        // are pulled back.
        QTest::newRow("shrunk parent") << QSize(1000, 520) << QPoint(900, 500) << QPoint(700, 480);
        QTest::newRow("still fits") << QSize(1000, 600) << QPoint(120, 80) << QPoint(120, 80);
        // Both limits are negative here, -100 and -10. The lower bound of 0 has to win.
        QTest::newRow("parent smaller than bar") << QSize(200, 30) << QPoint(50, 20) << QPoint(0, 0);
    }
    void keep_inside_parent()
    {
        QFETCH(QSize, parent);
        QFETCH(QPoint, start);
        QFETCH(QPoint, pos);
        QWidget tab;
        tab.resize(parent);
        FloatingBar *bar = make_bar(&tab, 300, 40);
        bar->move(start);
        bar->keep_inside_parent();
        QCOMPARE(bar->pos(), pos);
    }

    void drag_by_grip()
    {
        QWidget tab;
        FloatingBar *bar = grippable_bar(tab);
        // Read from the bar and not assumed to be 300 x 40, as the grip takes room too; the far
        // corner below depends on it.
        const QSize size = bar->size();

        grip_event(bar, QEvent::MouseButtonPress, QPoint(500, 300), Qt::LeftButton);
        QVERIFY(bar->is_dragging());
        // The pointer moved by (20, 10) from the press, so the bar goes from (350, 370) to (370,
        // 380).
        grip_event(bar, QEvent::MouseMove, QPoint(520, 310), Qt::LeftButton);
        QCOMPARE(bar->pos(), QPoint(370, 380));
        // Far outside, the bar stops flush with the tab's bottom right corner, and on the next
        // move at its top left, while the drag goes on.
        grip_event(bar, QEvent::MouseMove, QPoint(2000, 2000), Qt::LeftButton);
        QCOMPARE(bar->pos(), QPoint(1000 - size.width(), 600 - size.height()));
        grip_event(bar, QEvent::MouseMove, QPoint(-500, -500), Qt::LeftButton);
        QCOMPARE(bar->pos(), QPoint(0, 0));
        grip_event(bar, QEvent::MouseButtonRelease, QPoint(-500, -500), Qt::LeftButton);
        QVERIFY(!bar->is_dragging());
        // After the release, a move must be ignored even though this event still reports the left
        // button as held.
        grip_event(bar, QEvent::MouseMove, QPoint(600, 400), Qt::LeftButton);
        QCOMPARE(bar->pos(), QPoint(0, 0));
    }

    void other_buttons_do_not_drag_data()
    {
        QTest::addColumn<int>("button");
        QTest::newRow("right") << int(Qt::RightButton);
        QTest::newRow("middle") << int(Qt::MiddleButton);
    }
    void other_buttons_do_not_drag()
    {
        QFETCH(int, button);
        QWidget tab;
        FloatingBar *bar = grippable_bar(tab);
        // A press with another button must not start a drag, so the move after it finds nothing to
        // follow and the bar stays at its start.
        grip_event(bar, QEvent::MouseButtonPress, QPoint(500, 300), Qt::MouseButton(button));
        QVERIFY(!bar->is_dragging());
        grip_event(bar, QEvent::MouseMove, QPoint(520, 310), Qt::MouseButton(button));
        QCOMPARE(bar->pos(), QPoint(350, 370));
    }

    // Another button pressed mid-drag leaves the drag going; its release ends it.
    void other_button_release_ends_drag()
    {
        QWidget tab;
        FloatingBar *bar = grippable_bar(tab);
        grip_event(bar, QEvent::MouseButtonPress, QPoint(500, 300), Qt::LeftButton);
        grip_event(bar, QEvent::MouseButtonPress, QPoint(500, 300), Qt::RightButton);
        // Measured from the left press at (500, 300), this is (10, 5), which gives (360, 375).
        grip_event(bar, QEvent::MouseMove, QPoint(510, 305), Qt::LeftButton);
        QCOMPARE(bar->pos(), QPoint(360, 375));
        // Any button's release finishes the drag, so the later move to (600, 400) has no effect.
        grip_event(bar, QEvent::MouseButtonRelease, QPoint(510, 305), Qt::RightButton);
        QVERIFY(!bar->is_dragging());
        grip_event(bar, QEvent::MouseMove, QPoint(600, 400), Qt::LeftButton);
        QCOMPARE(bar->pos(), QPoint(360, 375));
    }

    void oversized_bar_stays_at_origin()
    {
        QWidget tab;
        tab.resize(200, 30);
        FloatingBar *bar = make_bar(&tab, 300, 40);
        bar->add_handle();
        bar->move(40, 10);
        bar->keep_inside_parent();
        QCOMPARE(bar->pos(), QPoint(0, 0));
        // The bar is larger than the tab both ways, so a drag of (50, 30) has no room and is held
        // at the origin.
        grip_event(bar, QEvent::MouseButtonPress, QPoint(100, 100), Qt::LeftButton);
        grip_event(bar, QEvent::MouseMove, QPoint(150, 130), Qt::LeftButton);
        QCOMPARE(bar->pos(), QPoint(0, 0));
    }

    void double_click_second_press_drags()
    {
        QWidget tab;
        FloatingBar *bar = grippable_bar(tab);
        grip_event(bar, QEvent::MouseButtonPress, QPoint(500, 300), Qt::LeftButton);
        grip_event(bar, QEvent::MouseButtonRelease, QPoint(500, 300), Qt::LeftButton);
        // Qt delivers the second press of a quick pair as a double click event in place of a
        // press. If the grip ignored it, a drag begun that way would do nothing; here (10, 20) is
        // added to (350, 370).
        grip_event(bar, QEvent::MouseButtonDblClick, QPoint(500, 300), Qt::LeftButton);
        grip_event(bar, QEvent::MouseMove, QPoint(510, 320), Qt::LeftButton);
        QCOMPARE(bar->pos(), QPoint(360, 390));
    }

    // A real press on the grip through the window: the grip's events never reach the tab.
    void grip_press_through_window()
    {
        QWidget tab;
        tab.resize(800, 500);
        FloatingBar *bar = make_bar(&tab, 200, 40);
        bar->add_handle();
        bar->move(100, 100);
        bar->show();
        tab.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
        // The tab is the window itself, so its coordinates are also those the window events below
        // need.
        const QPoint grip = bar->handle->mapTo(&tab, bar->handle->rect().center());
        QTest::mousePress(tab.windowHandle(), Qt::LeftButton, Qt::NoModifier, grip);
        QVERIFY(bar->is_dragging());
        // The bar is well inside the 800 x 500 tab, so the full (30, 20) applies without being
        // limited.
        QTest::mouseMove(tab.windowHandle(), grip + QPoint(30, 20));
        QCOMPARE(bar->pos(), QPoint(130, 120));
        QTest::mouseRelease(tab.windowHandle(), Qt::LeftButton, Qt::NoModifier, grip + QPoint(30, 20));
        QVERIFY(!bar->is_dragging());
    }

    void grows_to_the_right_and_keeps_place()
    {
        QWidget tab;
        tab.resize(1000, 600);
        auto *bar = new FloatingBar(&tab);
        auto *first = new QPushButton(QStringLiteral("Имя"));
        auto *hidden = new QPushButton(QStringLiteral("Проверить"));
        // Hidden explicitly before it joins the layout, so showing the bar does not reveal it and
        // it takes no room until its own show().
        hidden->hide();
        bar->addWidget(first);
        bar->addWidget(hidden);
        bar->add_handle();
        tab.show();
        bar->show();
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
        bar->move(200, 300);
        const int narrow = bar->width();
        hidden->show();
        // Showing a child only posts a layout request; the bar gets its new width once the event
        // loop has handled it.
        QCoreApplication::processEvents();
        QVERIFY(bar->width() > narrow);
        QCOMPARE(bar->pos(), QPoint(200, 300));
        // Hiding and showing again must not bring back the default place.
        bar->hide();
        bar->show();
        QCOMPARE(bar->pos(), QPoint(200, 300));
    }

    void themed_face_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QColor>("border");
        QTest::addColumn<QColor>("fill");
        QTest::newRow("dark") << "dark" << QColor("#3a3a3a") << QColor(37, 37, 37, 200);
        QTest::newRow("light") << "light" << QColor("#c8c8c8") << QColor(240, 240, 240, 220);
    }
    void themed_face()
    {
        QFETCH(QString, theme);
        QFETCH(QColor, border);
        QFETCH(QColor, fill);
        // The theme belongs to the whole application, so the test puts "dark" back at its end for
        // those that follow.
        apply_theme(qApp, theme);
        QWidget tab;
        tab.resize(600, 300);
        FloatingBar *bar = make_bar(&tab, 300, 40);
        QImage img(bar->size(), QImage::Format_ARGB32_Premultiplied);
        // Starting from full transparency, the alpha read back is the bar's own and not mixed with
        // a background.
        img.fill(Qt::transparent);
        // Empty render flags leave out the child widgets and the window background, so only the
        // bar's own face is drawn.
        bar->render(&img, QPoint(), QRegion(), QWidget::RenderFlags());
        QCOMPARE(img.pixelColor(0, 20), border);
        // Halfway down and 4 pixels in: past the border at x = 0 and still inside the left margin
        // of 8.
        const QColor face = img.pixelColor(4, 20);
        QCOMPARE(face.alpha(), fill.alpha());
        // Premultiplied storage rounds the colour channels, so a small difference is allowed;
        // alpha is stored as it is and compared exactly.
        QVERIFY(qAbs(face.red() - fill.red()) <= 2);
        apply_theme(qApp, QStringLiteral("dark"));
    }

    // The tabs' folder buttons paint themselves (no QAbstractButton): the bar's default place
    // keeps off them all the same.
    void default_place_keeps_off_a_folder_button()
    {
        QWidget tab;
        tab.resize(1000, 600);
        auto *folder = new FolderPulseButton(0, &tab);
        // Covers x 350 to 649 and y 360 to 419, right across the (350, 370) the bar would take in
        // an empty tab.
        folder->setGeometry(350, 360, 300, 60);
        FloatingBar *bar = make_bar(&tab, 300, 40);
        tab.show();
        bar->show();
        bar->set_default_position();
        QVERIFY(!bar->geometry().intersects(folder->geometry()));
    }

    // Controls that show after the bar was placed (a rebuilt view's groups): judged again, the
    // bar keeps off them; once the user has dragged it, it stays where it was put.
    void refresh_judges_again_unless_dragged()
    {
        QWidget tab;
        tab.resize(1000, 600);
        FloatingBar *bar = make_bar(&tab, 300, 40);
        bar->add_handle();
        tab.show();
        bar->show();
        bar->set_default_position();
        // The place in an empty tab, kept as the reference for the checks below.
        const QPoint first = bar->pos();
        auto *label = new QLabel(QStringLiteral("10x15 (Свадьба) — 5 фото × 30 руб = 150 руб"), &tab);
        label->setGeometry(300, 360, 400, 60);
        label->show();
        bar->refresh_default_position();
        QVERIFY(!bar->geometry().intersects(label->geometry()));

        label->hide();
        // A hidden label no longer counts as an obstacle, so the bar returns to exactly the same
        // spot.
        bar->set_default_position();
        QCOMPARE(bar->pos(), first);
        // A complete drag marks the place as the user's choice. From then on
        // refresh_default_position() leaves the bar alone, even with the label showing under it
        // again.
        grip_event(bar, QEvent::MouseButtonPress, QPoint(500, 300), Qt::LeftButton);
        grip_event(bar, QEvent::MouseMove, QPoint(520, 310), Qt::LeftButton);
        grip_event(bar, QEvent::MouseButtonRelease, QPoint(520, 310), Qt::LeftButton);
        QCOMPARE(bar->pos(), first + QPoint(20, 10));
        label->show();
        bar->refresh_default_position();
        QCOMPARE(bar->pos(), first + QPoint(20, 10));
    }
};

QTEST_MAIN(TestFloatingBar)
#include "test_floating_bar.moc"
