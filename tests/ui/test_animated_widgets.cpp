// Folder pulse tiles, glinting push buttons and the flash backdrop, driven through their own ticks.
#include <QApplication>
#include <QPainter>
#include <QPainterPathStroker>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>
#include <cmath>

#include "pixels.h"
#include "ui/animated_widgets.h"
#include "ui/style.h"

using namespace ui;
using testsupport::all_clear;
using testsupport::has_colour;

namespace {
// The right half takes what the integer division leaves, so an odd size has no gap. For 96 the
// colours meet at x = 48, which the placement test relies on.
QIcon solid_icon(int size, const QColor &left, const QColor &right)
{
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.fillRect(0, 0, size / 2, size, left);
    p.fillRect(size / 2, 0, size - size / 2, size, right);
    p.end();
    return QIcon(pm);
}

// The widget's own painting on a clear canvas, without a window background behind it.
QImage shot(QWidget *w)
{
    QImage img(w->size(), QImage::Format_ARGB32_Premultiplied);
    // Starting from full transparency makes alpha 0 mean that the widget painted nothing at that
    // pixel.
    img.fill(Qt::transparent);
    w->render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
    return img.convertToFormat(QImage::Format_ARGB32);
}

// Sends a press with no release, straight to the widget, so the widget need not be shown and a
// click that follows comes from the press alone.
void press(QWidget *w, Qt::MouseButton button)
{
    QMouseEvent ev(QEvent::MouseButtonPress, QPointF(5, 5), w->mapToGlobal(QPointF(5, 5)), button, button, Qt::NoModifier);
    QApplication::sendEvent(w, &ev);
}
} // namespace

// Pulses and flashes are stepped by hand through _start_pulse, _tick and the animation's current
// time, so the expected figures do not depend on how quickly real timers fire.
class TestAnimatedWidgets : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The theme is shared by the whole process and the caption test ends on the light one, so each
    // test and each data row starts from dark again.
    void init() { set_current_theme(QStringLiteral("dark")); }

    // ---------------------------------------------------------------- FolderPulseButton

    void folder_pulse_schedule_data()
    {
        QTest::addColumn<int>("given");
        QTest::addColumn<int>("kept");
        QTest::addColumn<int>("first_ms");
        QTest::addColumn<int>("interval_ms");
        // The index is kept in 0 to 3, also for negative input: -1 becomes 3, where a bare % 4
        // would give -1. The first delay is the kept index times 500 ms, so 3 gives 1500, while
        // the intervals follow no such formula.
        QTest::newRow("0") << 0 << 0 << 0 << 7000;
        QTest::newRow("1") << 1 << 1 << 500 << 5000;
        QTest::newRow("2") << 2 << 2 << 1000 << 9000;
        QTest::newRow("3") << 3 << 3 << 1500 << 11000;
        QTest::newRow("4 wraps to 0") << 4 << 0 << 0 << 7000;
        QTest::newRow("5 wraps to 1") << 5 << 1 << 500 << 5000;
        QTest::newRow("-1 wraps to 3") << -1 << 3 << 1500 << 11000;
    }
    void folder_pulse_schedule()
    {
        QFETCH(int, given);
        QFETCH(int, kept);
        QFETCH(int, first_ms);
        QFETCH(int, interval_ms);
        FolderPulseButton tile(given);
        QCOMPARE(tile.pulse_index(), kept);
        QVERIFY(tile.first_pulse_timer()->isActive());
        QVERIFY(tile.first_pulse_timer()->isSingleShot());
        QCOMPARE(tile.first_pulse_timer()->interval(), first_ms);
        // The repeat timer stays idle until the first pulse; it is _start_pulse that arms it.
        QVERIFY(!tile.pulse_timer()->isActive());
        QCOMPARE(tile.animation()->state(), QAbstractAnimation::Stopped);

        // One call starts the 300 ms animation and arms the single-shot timer for the next pulse.
        // The cycle goes on only because each pulse schedules its successor.
        tile._start_pulse();
        QCOMPARE(tile.animation()->state(), QAbstractAnimation::Running);
        QCOMPARE(tile.animation()->duration(), 300);
        QVERIFY(tile.pulse_timer()->isSingleShot());
        QCOMPARE(tile.pulse_timer()->interval(), interval_ms);

        // The pulse ends at 1.0 and stays there until the next one restarts from 0.0.
        tile.animation()->setCurrentTime(300);
        QCOMPARE(tile.animation()->state(), QAbstractAnimation::Stopped);
        QCOMPARE(tile.get_progress(), 1.0);
        tile._start_pulse();
        QCOMPARE(tile.get_progress(), 0.0);
        QCOMPARE(tile.cursor().shape(), Qt::PointingHandCursor);
        QVERIFY(tile.hasMouseTracking());
    }

    void folder_pulse_clicks_on_left_press_only_data()
    {
        QTest::addColumn<int>("button");
        QTest::addColumn<int>("clicks");
        QTest::newRow("left") << int(Qt::LeftButton) << 1;
        QTest::newRow("right") << int(Qt::RightButton) << 0;
        QTest::newRow("middle") << int(Qt::MiddleButton) << 0;
    }
    void folder_pulse_clicks_on_left_press_only()
    {
        QFETCH(int, button);
        QFETCH(int, clicks);
        FolderPulseButton tile;
        tile.resize(110, 110);
        QSignalSpy spy(&tile, &FolderPulseButton::clicked);
        press(&tile, Qt::MouseButton(button));
        QCOMPARE(spy.count(), clicks);
    }

    void folder_pulse_survives_slot_deleting_it()
    {
        auto *tile = new FolderPulseButton;
        tile->resize(110, 110);
        QPointer<FolderPulseButton> guard(tile);
        // The slot destroys the sender while its signal is still being emitted, so the tile's
        // press handler must not touch its members after emitting clicked.
        connect(tile, &FolderPulseButton::clicked, tile, [tile] { delete tile; });
        press(tile, Qt::LeftButton);
        // A null guard shows that the slot really ran and that the press returned after the tile
        // was gone.
        QVERIFY(guard.isNull());
    }

    void folder_pulse_icon_placement_data()
    {
        QTest::addColumn<QSize>("tile_size");
        QTest::addColumn<int>("x");
        QTest::newRow("110") << QSize(110, 110) << 7;
        QTest::newRow("180x200") << QSize(180, 200) << 42;
        // The icon is centred at (width - 96) / 2, rounded down: 110 gives 7 and 180 gives 42. For
        // 91 the result is -2.5, which has to become -3; integer division in C++ would cut it to
        // -2 and shift the icon by a pixel.
        QTest::newRow("narrower than icon") << QSize(91, 120) << -3;
    }
    void folder_pulse_icon_placement()
    {
        QFETCH(QSize, tile_size);
        QFETCH(int, x);
        FolderPulseButton tile;
        tile.resize(tile_size);
        tile.setIcon(solid_icon(96, Qt::red, Qt::blue));
        const QImage img = shot(&tile);
        // The split between the icon's halves lies at x + 48 whatever the sign of x.
        QCOMPARE(img.pixelColor(x + 47, 10), QColor(Qt::red));
        QCOMPARE(img.pixelColor(x + 48, 10), QColor(Qt::blue));
        QCOMPARE(img.pixelColor(x + 48, 105), QColor(Qt::blue));
        // The icon covers rows 10 to 105, 96 in all, whatever the tile's height, so the rows
        // directly above and below it must be clear.
        QCOMPARE(qAlpha(img.pixel(x + 48, 9)), 0);
        QCOMPARE(qAlpha(img.pixel(x + 48, 106)), 0);
        // With x = -3 the icon's left edge lies outside the image, so there is no pixel to look at
        // there.
        if (x > 0) {
            QCOMPARE(qAlpha(img.pixel(x - 1, 50)), 0);
            QCOMPARE(img.pixelColor(x, 50), QColor(Qt::red));
        }
    }

    void folder_pulse_caption_follows_theme_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("dark") << "dark" << QColor(COLOR_TEXT);
        QTest::newRow("light") << "light" << QColor(COLOR_TEXT_L);
    }
    void folder_pulse_caption_follows_theme()
    {
        QFETCH(QString, theme);
        QFETCH(QColor, colour);
        FolderPulseButton tile;
        tile.resize(180, 200);
        tile.setIcon(solid_icon(96, Qt::red, Qt::red));
        tile.setText(QStringLiteral("ЖЖЖ 10x15"));
        tile.setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        // The theme changes after the tile is built, so the caption passes only if its colour is
        // looked up later than in the constructor.
        set_current_theme(theme);
        const QImage img = shot(&tile);
        // The caption area starts at 110: 10 px above the icon, 96 px of icon and the 4 px gap.
        const QRect caption(0, 110, 180, 90);
        QVERIFY(has_colour(img, caption, colour));
        QVERIFY(all_clear(img, QRect(0, 106, 180, 4))); // 4 px gap under the icon box
    }

    void folder_pulse_null_icon_paints_only_hover()
    {
        FolderPulseButton tile;
        tile.resize(110, 110);
        tile.setText(QStringLiteral("Без значка"));
        // Even with a pulse running, a tile without an icon shows neither comet nor caption.
        tile._start_pulse();
        QVERIFY(all_clear(shot(&tile), QRect(0, 0, 110, 110)));
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QApplication::sendEvent(&tile, &enter);
        const QImage img = shot(&tile);
        const QColor fill = img.pixelColor(55, 105);
        QCOMPARE(fill.alpha(), 40);
        // At alpha 40 a premultiplied channel has only 41 levels, about 6 apart once converted
        // back, so the colour returns slightly off. Red 20 is stored as 3 and reads back as 19; a
        // tolerance of 4 covers half a level.
        QVERIFY(std::abs(fill.red() - 20) <= 4 && std::abs(fill.green() - 115) <= 4 && std::abs(fill.blue() - 230) <= 4);
        QCOMPARE(qAlpha(img.pixel(0, 0)), 0); // rounded corner
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(&tile, &leave);
        QVERIFY(all_clear(shot(&tile), QRect(0, 0, 110, 110)));
    }

    void folder_pulse_comet_only_while_running()
    {
        FolderPulseButton tile;
        tile.resize(110, 110);
        // A fully transparent icon is still an icon, so the comet is allowed to run, and any pixel
        // that shows up belongs to the comet.
        QPixmap clear(96, 96);
        clear.fill(Qt::transparent);
        tile.setIcon(QIcon(clear));
        tile.set_progress(0.25);
        QVERIFY(all_clear(shot(&tile), QRect(0, 0, 110, 110))); // written from outside: no comet

        tile._start_pulse();
        // Pins the progress at 0, which fixes where the comet's head is.
        tile.animation()->setCurrentTime(0);
        const QImage img = shot(&tile);
        // At progress 0 the head sits just above 3 o'clock on the right edge of the outline
        // (x = 7 + 88, y around 10 + 40); the lower right quarter lies beyond the tail's end.
        int bright = 0;
        // A 10 by 10 window around the expected head. The threshold of 200 asks for the nearly
        // opaque head, which a faint part of the tail would not meet.
        for (int y = 40; y < 50; ++y)
            for (int x = 90; x < 100; ++x)
                if (qAlpha(img.pixel(x, y)) > 200)
                    ++bright;
        QVERIFY(bright > 0);
        QVERIFY(all_clear(img, QRect(60, 75, 45, 30)));
        QVERIFY(all_clear(img, QRect(0, 0, 7, 110))); // nothing outside the icon box
    }

    // ---------------------------------------------------------------- PulseButton

    void pulse_button_cycle()
    {
        PulseButton button(QStringLiteral("В заказ"));
        QCOMPARE(button.text(), QStringLiteral("В заказ"));
        QVERIFY(button.first_pulse_timer()->isActive());
        QCOMPARE(button.first_pulse_timer()->interval(), 2000);
        QCOMPARE(button.animation()->duration(), 400);
        QList<int> starts;
        // Adds up the delays to get the time of each pulse without waiting for it. The timer's
        // interval is read after _start_pulse, when it holds the gap to the next pulse.
        int t = button.first_pulse_timer()->interval();
        for (int i = 0; i < 7; ++i) {
            starts << t / 1000;
            button._start_pulse();
            QCOMPARE(button.animation()->state(), QAbstractAnimation::Running);
            t += button.pulse_timer()->interval();
        }
        // The gaps are 6, 7 and 8 seconds and then repeat: 2 + 6 = 8, 8 + 7 = 15, 15 + 8 = 23, 23
        // + 6 = 29.
        QCOMPARE(starts, (QList<int>{2, 8, 15, 23, 29, 36, 44}));
        QVERIFY(!button.isVisible()); // a hidden button keeps its cycle
        QVERIFY(button.pulse_timer()->isActive());
    }

    void pulse_button_glint_only_on_outline_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::newRow("dark") << "dark";
        QTest::newRow("light") << "light";
    }
    void pulse_button_glint_only_on_outline()
    {
        QFETCH(QString, theme);
        apply_theme(qApp, theme);
        PulseButton button(QStringLiteral("Отправить"));
        // An ordinary button with the same text, class and size serves as the reference, so a
        // pixel that differs between the two was painted by the glint.
        QPushButton plain(QStringLiteral("Отправить"));
        // The cast gives both list entries one type; without it the list could not be deduced from
        // two different pointer types.
        for (QPushButton *b : {static_cast<QPushButton *>(&button), &plain}) {
            b->setProperty("class", QStringLiteral("primary"));
            b->resize(160, 36);
        }
        QCOMPARE(shot(&button), shot(&plain)); // no pulse yet

        button._start_pulse();
        button.animation()->setCurrentTime(200); // progress 0.5: the band spans half to all of the width
        const QImage glint = shot(&button);
        const QImage face = shot(&plain);
        QPainterPath outline;
        // The outline runs 1 px inside the 160 by 36 button, hence 158 by 34. A stroke of width 4
        // reaches 2 px to either side of it.
        outline.addRoundedRect(QRectF(1, 1, 158, 34), 6, 6);
        QPainterPathStroker band;
        band.setWidth(4.0); // the 2 px glint band plus its antialiased fringe
        const QPainterPath near_outline = band.createStroke(outline);
        int changed = 0;
        for (int y = 0; y < 36; ++y)
            for (int x = 0; x < 160; ++x)
                if (glint.pixel(x, y) != face.pixel(x, y)) {
                    ++changed;
                    // Half a pixel is added to test the pixel's centre rather than its top left
                    // corner.
                    QVERIFY2(near_outline.contains(QPointF(x + 0.5, y + 0.5)),
                             qPrintable(QStringLiteral("%1,%2").arg(x).arg(y)));
                    // Half of the width is 80; the limit leaves 10 px of slack before it.
                    QVERIFY(x >= 70); // the band starts at about half of the width
                    const QColor c = glint.pixelColor(x, y), o = face.pixelColor(x, y);
                    QVERIFY(c.lightness() >= o.lightness()); // white on both themes
                }
        // Without this the checks in the loop would pass unseen if the glint painted nothing at
        // all.
        QVERIFY(changed > 0);

        // 400 ms is the full duration, so setting it ends the animation.
        button.animation()->setCurrentTime(400);
        QCOMPARE(shot(&button), face); // stopped: plain again
        // apply_theme acts on the application that all tests share, so the light row must not
        // leave its look behind.
        apply_theme(qApp, QStringLiteral("dark"));
    }

    // ---------------------------------------------------------------- AnimatedIdleBackground

    void backdrop_flash_ticks()
    {
        AnimatedIdleBackground bg;
        bg.resize(400, 300);
        QVERIFY(bg.testAttribute(Qt::WA_TransparentForMouseEvents));
        QVERIFY(bg.testAttribute(Qt::WA_TranslucentBackground));
        QVERIFY(!bg.is_running());
        QCOMPARE(bg.frame_timer()->interval(), 33);
        bg.start_animation();
        QVERIFY(bg.is_running());
        QList<int> spawn_ticks;
        int live_max = 0;
        // No event loop runs here, so the backdrop's own timer adds no ticks and the count is
        // exact.
        for (int tick = 1; tick <= 700; ++tick) {
            bg._tick();
            // A flash still has age 0.0 when the tick that created it returns and is aged by the
            // ticks after that, so each one is counted once.
            for (const auto &f : bg.flashes())
                if (f.age == 0.0)
                    spawn_ticks << tick;
            live_max = std::max(live_max, int(bg.flashes().size()));
        }
        // Three flashes 10 ticks apart make a series, and the next begins 302 ticks after the last
        // flash: 21 + 302 = 323. At 33 ms a tick that is about a third of a second between flashes
        // and ten seconds of silence.
        QCOMPARE(spawn_ticks, (QList<int>{1, 11, 21, 323, 333, 343, 645, 655, 665}));
        // A flash lives at most 0.8 s, about 24 ticks, and a series spawns within 20, so its three
        // can overlap. The silence keeps two series from mixing.
        QVERIFY(live_max <= 3);
        bg.stop_animation();
    }

    void backdrop_start_stop()
    {
        AnimatedIdleBackground bg;
        bg.resize(200, 100);
        bg.start_animation();
        bg._tick();
        bg._tick();
        // Taken in the middle of a series with one flash alive, so that a second start which began
        // the series anew would show in these values or in the flash count.
        const int remaining = bg.series_remaining();
        const double next = bg.next_flash_in();
        bg.start_animation(); // already running: nothing changes
        QCOMPARE(bg.series_remaining(), remaining);
        QCOMPARE(bg.next_flash_in(), next);
        QCOMPARE(bg.flashes().size(), 1);

        // Stopping also drops the live flashes; otherwise the last one would stay painted, as no
        // tick would fade it any more.
        bg.stop_animation();
        QVERIFY(!bg.is_running());
        QVERIFY(bg.flashes().isEmpty());
        QVERIFY(bg.in_silence());
        QCOMPARE(bg.series_remaining(), 0);
        QVERIFY(all_clear(shot(&bg), QRect(0, 0, 200, 100)));

        bg.start_animation(); // a fresh series at once
        QVERIFY(!bg.in_silence());
        QCOMPARE(bg.series_remaining(), 3);
        bg._tick();
        QCOMPARE(bg.flashes().size(), 1);
    }

    void backdrop_flash_ranges_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("400x300") << QSize(400, 300);
        QTest::newRow("zero") << QSize(0, 0);
    }
    void backdrop_flash_ranges()
    {
        QFETCH(QSize, size);
        AnimatedIdleBackground bg;
        bg.resize(size);
        // An empty widget counts as 1 by 1, so the ranges never collapse to zero. For 400 by 300
        // the diagonal is 500, which puts the radius between 200 and 350 and cx between 60 and
        // 340.
        const double w = std::max(1, size.width()), h = std::max(1, size.height());
        const double diag = std::sqrt(w * w + h * h);
        const QList<QColor> palette = {QColor(20, 115, 230), QColor(43, 138, 255), QColor(142, 68, 173), QColor(46, 204, 113)};
        // The values differ from flash to flash, so only their ranges can be checked. Each stop
        // and start yields a new first flash, giving 40 samples per size.
        for (int round = 0; round < 40; ++round) {
            bg.stop_animation();
            bg.start_animation();
            bg._tick();
            QCOMPARE(bg.flashes().size(), 1);
            const auto f = bg.flashes().last();
            QVERIFY(f.cx >= 0.15 * w && f.cx <= 0.85 * w);
            QVERIFY(f.cy >= 0.15 * h && f.cy <= 0.85 * h);
            QVERIFY(f.radius >= 0.4 * diag && f.radius <= 0.7 * diag);
            QCOMPARE(f.rise_time, 0.3);
            // Compared exactly, which holds only while the fall time is picked from these three
            // values and not computed within a range.
            QVERIFY(f.fall_time == 0.3 || f.fall_time == 0.4 || f.fall_time == 0.5);
            QCOMPARE(f.lifetime, 0.3 + f.fall_time);
            QVERIFY(f.max_alpha >= 40 && f.max_alpha <= 60);
            QVERIFY(palette.contains(f.color));
        }
    }

    void backdrop_new_flash_shows_from_next_tick()
    {
        AnimatedIdleBackground bg;
        bg.resize(120, 80);
        bg.start_animation();
        bg._tick();
        QVERIFY(all_clear(shot(&bg), QRect(0, 0, 120, 80))); // age 0: alpha 0
        bg._tick();
        const auto f = bg.flashes().first();
        const QImage img = shot(&bg);
        // One tick is about a tenth of the 0.3 s rise, so the flash is still faint and the test
        // asks just for something visible at its centre.
        QVERIFY(qAlpha(img.pixel(int(f.cx), int(f.cy))) > 0);
        // The last flash of the series comes at tick 21 and is gone some 25 ticks later, while the
        // next series waits until tick 323. Tick 62 therefore falls in the silence.
        for (int i = 0; i < 60; ++i)
            bg._tick(); // two seconds later the series' flashes have faded out
        QVERIFY(bg.flashes().isEmpty());
        QVERIFY(all_clear(shot(&bg), QRect(0, 0, 120, 80)));
    }

    void backdrop_lets_clicks_through()
    {
        QWidget page;
        page.resize(200, 120);
        auto *button = new QPushButton(QStringLiteral("Папка"), &page);
        button->setGeometry(20, 20, 100, 40);
        auto *bg = new AnimatedIdleBackground(&page);
        bg->setGeometry(0, 0, 200, 120);
        // The backdrop must lie over the button, or the click would reach the button without
        // testing anything.
        bg->raise();
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QSignalSpy spy(button, &QPushButton::clicked);
        // The click goes to the window and not to the button, so Qt itself looks for the widget
        // under the point and has to pass over the backdrop. The point (60, 40) is inside the
        // button, and the window handle exists because the page has been shown.
        QTest::mouseClick(page.windowHandle(), Qt::LeftButton, Qt::NoModifier, QPoint(60, 40));
        QCOMPARE(spy.count(), 1);
    }
};

QTEST_MAIN(TestAnimatedWidgets)
#include "test_animated_widgets.moc"
