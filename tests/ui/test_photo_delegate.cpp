// The tile delegate: sizes, what each kind of entry paints in both themes, and the clone button press.
#include <QApplication>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QSignalSpy>
#include <QStyleOptionViewItem>
#include <QtTest>

#include "pixels.h"
#include "ui/icons.h"
#include "ui/photo_delegate.h"
#include "ui/photo_model.h"
#include "ui/style.h"

using namespace ui;
using testsupport::all_clear;
using testsupport::has_colour;

namespace {
// The pixmap is filled with one flat colour, so a pixel sampled inside the painted picture can be
// compared exactly, however the picture was scaled.
QIcon photo_icon(int w, int h, const QColor &c)
{
    QPixmap pm(w, h);
    pm.fill(c);
    return QIcon(pm);
}

// Renders one entry off screen. put() replaces the model's content with that entry, and the paint
// methods run the delegate on it without a view, so a test reads back just what the delegate drew.
// An index from an earlier put() must not be reused after the next one.
struct Canvas {
    PhotoModel model;
    PhotoDelegate delegate;

    QModelIndex put(const TileItem &item)
    {
        model.set_items({item});
        return model.index(0, 0);
    }

    QImage paint(const TileItem &item, QStyle::State state = QStyle::State_None, const QString &theme = "dark",
                 const QSize &size = QSize(180, 210))
    {
        const QModelIndex index = put(item);
        return paint_index(index, state, theme, size);
    }

    // The theme is global state and is set before painting, so tests do not depend on the theme an
    // earlier one left behind. The image starts fully transparent, which lets a test tell
    // unpainted pixels by their zero alpha. The painter is ended before the image is converted,
    // since it must no longer be active on the image by then.
    QImage paint_index(const QModelIndex &index, QStyle::State state, const QString &theme, const QSize &size)
    {
        set_current_theme(theme);
        QImage img(size, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        QPainter painter(&img);
        QStyleOptionViewItem option;
        option.rect = QRect(QPoint(0, 0), size);
        option.state = state;
        delegate.paint(&painter, option, index);
        painter.end();
        return img.convertToFormat(QImage::Format_ARGB32);
    }
};

TileItem file_item(const QString &name = QStringLiteral("001-01.jpg"), bool renamed = false)
{
    return TileItem::file(QStringLiteral("/photos/") + name, name, renamed);
}

// Compares all four channels, alpha included, with an inclusive tolerance. Translucent colours
// need it because painting in a premultiplied format rounds them: red 20 at alpha 100 is stored as
// 8, and blue 230 is stored as 90, which reads back as 229 or 230.
bool near(const QColor &a, const QColor &b, int tol = 3)
{
    return qAbs(a.red() - b.red()) <= tol && qAbs(a.green() - b.green()) <= tol && qAbs(a.blue() - b.blue()) <= tol
           && qAbs(a.alpha() - b.alpha()) <= tol;
}

// The state fills are the same in both themes, as the rows of state_fill_data() expect.
const QColor SELECTED(20, 115, 230, 100);
const QColor HOVER(255, 255, 255, 20);
} // namespace

// Qt Test runs the private slots as tests and calls a slot ending in _data first to fill the rows
// for the slot of the same name. The sample points are absolute pixels of a 180 by 210 tile, so a
// change to the delegate's geometry means recalculating them.
class TestPhotoDelegate : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs before each test and each data row. It restores the icon directory that renamed_badge()
    // points elsewhere, so the missing tick cannot leak into later rows.
    void init() { _set_icons_dir(_get_assets_dir()); }

    // Separators and headers span the viewport and fall back to 800 pixels while its width is 0.
    // The other kinds, an unknown one included, keep the fixed tile size whatever the viewport is.
    void size_hints_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("viewport");
        QTest::addColumn<QSize>("size");
        QTest::newRow("separator") << "separator" << 1234 << QSize(1234, 3);
        QTest::newRow("separator width 0") << "separator" << 0 << QSize(800, 3);
        QTest::newRow("header") << "header" << 1234 << QSize(1234, 40);
        QTest::newRow("header width 0") << "header" << 0 << QSize(800, 40);
        QTest::newRow("placeholder") << "placeholder" << 0 << QSize(180, 210);
        QTest::newRow("file") << "file" << 0 << QSize(180, 210);
        QTest::newRow("no kind") << "" << 0 << QSize(180, 210);
        QTest::newRow("unknown kind") << "poster" << 1234 << QSize(180, 210);
    }
    void size_hints()
    {
        QFETCH(QString, kind);
        QFETCH(int, viewport);
        QFETCH(QSize, size);
        Canvas c;
        // The style option passed to sizeHint() is default constructed, so the expected width has
        // to come from the model and must be set there first.
        c.model.set_viewport_width(viewport);
        TileItem item;
        // The row with an empty string leaves the kind as the default constructor made it, rather
        // than assigning an empty one.
        if (!kind.isEmpty())
            item.kind = kind;
        QCOMPARE(c.delegate.sizeHint(QStyleOptionViewItem(), c.put(item)), size);
    }

    // The picture is fitted into a 160 by 160 box at (10, 6) with its proportions kept. 320x240
    // becomes 160x120 and moves down by (160 - 120) / 2 = 20, which gives y = 26; 240x320 becomes
    // 120x160 and moves right to x = 30. The 40x40 picture is enlarged to fill the box. Frame
    // sizes are one less than the picture's.
    void thumbnail_placement_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QSize>("photo");
        QTest::addColumn<QRect>("frame"); // the rectangle given to the thumbnail frame
        QTest::newRow("landscape dark") << "dark" << QSize(320, 240) << QRect(10, 26, 159, 119);
        QTest::newRow("portrait dark") << "dark" << QSize(240, 320) << QRect(30, 6, 119, 159);
        QTest::newRow("landscape light") << "light" << QSize(1600, 1200) << QRect(10, 26, 159, 119);
        QTest::newRow("small square light") << "light" << QSize(40, 40) << QRect(10, 6, 159, 159);
    }
    void thumbnail_placement()
    {
        QFETCH(QString, theme);
        QFETCH(QSize, photo);
        QFETCH(QRect, frame);
        Canvas c;
        TileItem item = file_item();
        item.icon = photo_icon(photo.width(), photo.height(), Qt::red);
        const QImage img = c.paint(item, QStyle::State_None, theme);
        const bool light = theme == QLatin1String("light");
        const QColor icon_border = light ? PhotoDelegate::ICON_BORDER_LIGHT : PhotoDelegate::ICON_BORDER_DARK;
        const QColor tile_border = light ? PhotoDelegate::BORDER_PEN_LIGHT : PhotoDelegate::BORDER_PEN_DARK;
        const int mid_y = frame.center().y();
        // A one-pixel outline of (x, y, w, h) covers columns x and x + w: the picture's first and last.
        QCOMPARE(img.pixelColor(frame.left(), mid_y), icon_border);
        QCOMPARE(img.pixelColor(frame.left() + frame.width(), mid_y), icon_border);
        QCOMPARE(img.pixelColor(frame.left() + 1, mid_y), QColor(Qt::red));
        QCOMPARE(img.pixelColor(frame.left() + frame.width() - 1, mid_y), QColor(Qt::red));
        // Checks the rest of the box to the right of the picture. For the portrait rows that is
        // 169 - 30 - 119 = 20 columns, 150 to 169; for a picture of full width it comes to 0 and
        // nothing is left to check.
        QVERIFY(all_clear(img, QRect(frame.left() + frame.width() + 1, mid_y, 169 - frame.left() - frame.width(), 1)));
        QCOMPARE(img.pixelColor(frame.center().x(), frame.top() + frame.height()), icon_border);
        // The strips left of and above the picture exist only when it is offset inside the box, so
        // the comparison with 10 or 6 skips them otherwise. With a top of 26 the strip covers rows
        // 6 to 25.
        QVERIFY(frame.left() == 10 || all_clear(img, QRect(10, mid_y, frame.left() - 10, 1)));
        QVERIFY(frame.top() == 6 || all_clear(img, QRect(90, 6, 1, frame.top() - 6)));
        QCOMPARE(img.pixelColor(0, 105), tile_border);
        QCOMPARE(img.pixelColor(179, 105), tile_border);
        QCOMPARE(img.pixelColor(90, 209), tile_border);
    }

    // Covers an icon that was never set and one that was set but is null; both must paint the
    // same. The checked area ends at row 165, because the file name is still drawn from row 167
    // on.
    void tile_without_thumbnail()
    {
        Canvas c;
        for (const QVariant &bad : {QVariant(), QVariant(QIcon())}) {
            TileItem item = file_item();
            if (bad.isValid())
                item.icon = bad.value<QIcon>();
            const QImage img = c.paint(item);
            QVERIFY(all_clear(img, QRect(8, 8, 164, 158))); // empty area, no thumbnail frame
            QCOMPARE(img.pixelColor(0, 105), PhotoDelegate::BORDER_PEN_DARK);
        }
    }

    // A selected tile under the mouse gets the selection fill alone. If the hover fill were laid
    // over it, the alpha would rise from 100 to about 112, outside the tolerance of near().
    void state_fill_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<int>("state");
        QTest::addColumn<QColor>("fill");
        const int sel = int(QStyle::State_Selected), hover = int(QStyle::State_MouseOver);
        for (const char *theme : {"dark", "light"}) {
            QTest::addRow("%s selected", theme) << theme << sel << SELECTED;
            QTest::addRow("%s hover", theme) << theme << hover << HOVER;
            QTest::addRow("%s selected under mouse", theme) << theme << (sel | hover) << SELECTED;
            QTest::addRow("%s plain", theme) << theme << 0 << QColor(0, 0, 0, 0);
        }
    }
    void state_fill()
    {
        QFETCH(QString, theme);
        QFETCH(int, state);
        QFETCH(QColor, fill);
        Canvas c;
        const QImage img = c.paint(file_item(), QStyle::State(state), theme);
        // The first point lies between the tile border and the thumbnail box, the second inside
        // the box. The entry has no icon, so both show the bare fill.
        QVERIFY(near(img.pixelColor(5, 100), fill));
        QVERIFY(near(img.pixelColor(90, 90), fill));
    }

    // Selection takes precedence over the renamed flag in the dark theme, where both selected rows
    // expect white. In the light theme selected and renamed names share one colour, and only the
    // plain name is paler.
    void name_colour_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<bool>("renamed");
        QTest::addColumn<bool>("selected");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("dark selected") << "dark" << false << true << QColor(255, 255, 255);
        QTest::newRow("dark selected renamed") << "dark" << true << true << QColor(255, 255, 255);
        QTest::newRow("dark renamed") << "dark" << true << false << QColor(240, 240, 240);
        QTest::newRow("dark plain") << "dark" << false << false << QColor(170, 170, 170);
        QTest::newRow("light selected") << "light" << false << true << QColor(30, 30, 30);
        QTest::newRow("light renamed") << "light" << true << false << QColor(30, 30, 30);
        QTest::newRow("light plain") << "light" << false << false << QColor(90, 90, 90);
    }
    void name_colour()
    {
        QFETCH(QString, theme);
        QFETCH(bool, renamed);
        QFETCH(bool, selected);
        QFETCH(QColor, colour);
        Canvas c;
        // Painted over an opaque tile face so glyph edges blend into a known colour.
        const QImage img = c.paint(file_item(QStringLiteral("IIIIIIIIII"), renamed),
                                   selected ? QStyle::State_Selected : QStyle::State_None, theme);
        const QRect name_rect(6, 167, 168, 32);
        QColor strongest(0, 0, 0, 0);
        for (int y = name_rect.top(); y <= name_rect.bottom(); ++y)
            for (int x = name_rect.left(); x <= name_rect.right(); ++x) {
                const QColor p = img.pixelColor(x, y);
                if (p.alpha() > strongest.alpha())
                    strongest = p;
            }
        // The selection fill has an alpha of only 100, so passing 200 proves that the pixel
        // belongs to a glyph and not to the background.
        QVERIFY2(strongest.alpha() > 200, qPrintable(strongest.name(QColor::HexArgb)));
        // On a dark selected tile white glyph edges mix with the blue fill, so the exact colour is
        // not required. Red and green are tested because the fill has just 20 and 115 there; its
        // blue of 230 would pass without any text.
        if (!selected || theme == QLatin1String("light"))
            QVERIFY2(near(strongest, colour, 6), qPrintable(strongest.name(QColor::HexArgb)));
        else
            QVERIFY2(strongest.red() > 200 && strongest.green() > 200, qPrintable(strongest.name(QColor::HexArgb)));
    }

    // The name box covers columns 6 to 173. The strips beside it, 1 to 5 and 174 to 178, must stay
    // empty; columns 0 and 179 are left out because the tile border runs there.
    void long_name_stays_in_its_box()
    {
        Canvas c;
        const QImage img = c.paint(file_item(QString(80, QLatin1Char('W')) + QStringLiteral(".jpg")));
        QVERIFY(!all_clear(img, QRect(6, 167, 168, 32)));
        QVERIFY(all_clear(img, QRect(1, 167, 5, 32)));
        QVERIFY(all_clear(img, QRect(174, 167, 5, 32)));
    }

    // The disc and its ring depend on the renamed flag alone. The tick also needs its drawing from
    // the icon directory, and without it the badge is still painted.
    void renamed_badge_data()
    {
        QTest::addColumn<bool>("renamed");
        QTest::addColumn<bool>("icons_present");
        QTest::newRow("renamed") << true << true;
        QTest::newRow("renamed without tick drawing") << true << false;
        QTest::newRow("not renamed") << false << true;
    }
    void renamed_badge()
    {
        QFETCH(bool, renamed);
        QFETCH(bool, icons_present);
        // Must happen before the tile is painted; init() undoes it ahead of the next row.
        if (!icons_present)
            _set_icons_dir(QStringLiteral("/nonexistent"));
        Canvas c;
        const QImage img = c.paint(file_item(QStringLiteral("a.jpg"), renamed));
        const QColor disc = img.pixelColor(150, 17); // inside the disc, left of the tick
        // Comparing two booleans checks both directions at once: the disc is there when the entry
        // is renamed and absent when it is not.
        QCOMPARE(disc == PhotoDelegate::BADGE_COLOR, renamed);
        bool white_tick = false;
        for (int y = 10; y < 23; ++y)
            for (int x = 151; x < 164; ++x)
                if (img.pixelColor(x, y).red() > 230 && img.pixelColor(x, y).green() > 230)
                    white_tick = true;
        QCOMPARE(white_tick, renamed && icons_present);
        QCOMPARE(img.pixelColor(158, 6).alpha() > 0, renamed); // the white ring above the disc
    }

    // The button needs three things together: cloning allowed, a cover entry and a book number.
    // Book 0 is a valid number, so what counts is whether a book is set, not whether it is
    // nonzero.
    void clone_button_data()
    {
        QTest::addColumn<bool>("allow");
        QTest::addColumn<QVariant>("book");
        QTest::addColumn<bool>("cover");
        QTest::addColumn<bool>("shown");
        QTest::newRow("cover") << true << QVariant(2) << true << true;
        QTest::newRow("book 0") << true << QVariant(0) << true << true;
        QTest::newRow("not allowed") << false << QVariant(2) << true << false;
        QTest::newRow("not a cover") << true << QVariant(2) << false << false;
        QTest::newRow("no book") << true << QVariant() << true << false;
    }
    void clone_button()
    {
        QFETCH(bool, allow);
        QFETCH(QVariant, book);
        QFETCH(bool, cover);
        QFETCH(bool, shown);
        Canvas c;
        c.delegate.set_allow_clone(allow);
        TileItem item = file_item();
        // An invalid variant would convert to 0 and turn the row without a book into the one with
        // book 0, so the field is left unset instead.
        if (book.isValid())
            item.book = book.toInt();
        item.is_cover = cover;
        const QImage img = c.paint(item);
        QCOMPARE(near(img.pixelColor(145, 43), QColor(20, 115, 230, 200), 4), shown);
        // Left edge of the upper square of the copy glyph at x = 147, y 36..46.
        const QColor glyph = img.pixelColor(147, 41);
        // The button's own fill has red 20 and alpha 200, so neither condition holds on bare
        // button; both pass only where the light glyph is drawn.
        QCOMPARE(glyph.red() > 200 && glyph.alpha() > 200, shown);
    }

    void badge_and_clone_together()
    {
        Canvas c;
        c.delegate.set_allow_clone(true);
        TileItem item = file_item(QStringLiteral("000-00.jpg"), true);
        item.book = 1;
        item.is_cover = true;
        // Scaled to 120x160, the picture takes columns 30 to 149. The button sample at column 162
        // therefore lies outside it, and the button's translucent blue is not mixed with green
        // there.
        item.icon = photo_icon(120, 160, Qt::darkGreen); // portrait: its frame runs over both
        const QImage img = c.paint(item);
        QCOMPARE(img.pixelColor(150, 17), PhotoDelegate::BADGE_COLOR);
        QVERIFY(near(img.pixelColor(162, 46), QColor(20, 115, 230, 200), 4));
        // Antialiasing is on after the badge, so the frame blends into the picture's last column.
        QVERIFY(img.pixelColor(149, 100).red() > 40);
        // Dark green has no red at all, so red above 40 in column 149 can only come from the
        // frame. Two columns further in, the picture must be untouched. Row 100 is well below the
        // button.
        QCOMPARE(img.pixelColor(147, 100), QColor(Qt::darkGreen));
    }

    void header_row_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QColor>("background");
        QTest::addColumn<QColor>("text");
        QTest::newRow("dark") << "dark" << QColor(40, 50, 65) << QColor(230, 230, 230);
        QTest::newRow("light") << "light" << QColor(230, 235, 245) << QColor(30, 30, 30);
    }
    void header_row()
    {
        QFETCH(QString, theme);
        QFETCH(QColor, background);
        QFETCH(QColor, text);
        Canvas c;
        const QString title = QStringLiteral("IIII ") + QString(150, QLatin1Char('I'));
        // The selected and hover states are passed on purpose: the expected background is the
        // plain one, so a header must ignore both.
        const QImage img = c.paint(TileItem::header(title), QStyle::State_Selected | QStyle::State_MouseOver, theme,
                                   QSize(800, 40));
        QCOMPARE(img.pixelColor(2, 2), background);
        QCOMPARE(img.pixelColor(799, 39), background);
        // Looks for the exact text colour anywhere in columns 10 to 49. The run of upright letters
        // makes it likely that some pixel is fully covered, and the ten columns before it must
        // hold none.
        QVERIFY(has_colour(img, QRect(10, 0, 40, 40), text));
        QVERIFY(!has_colour(img, QRect(0, 0, 10, 40), text)); // 10 px inset
    }

    void separator_and_placeholder()
    {
        Canvas c;
        const auto all = QStyle::State_Selected | QStyle::State_MouseOver;
        // The canvas is 10 pixels high although a separator asks for 3, so the test can see that
        // painting stops after row 2 and does not fill the rectangle it was given.
        const QImage sep = c.paint(TileItem::separator(), all, QStringLiteral("dark"), QSize(800, 10));
        QVERIFY(near(sep.pixelColor(400, 0), QColor(120, 120, 120, 128), 2));
        QVERIFY(near(sep.pixelColor(799, 2), QColor(120, 120, 120, 128), 2));
        QVERIFY(all_clear(sep, QRect(0, 3, 800, 7)));
        // A placeholder paints nothing at all, not even the tile border, and selection and hover
        // do not change that.
        const QImage ph = c.paint(TileItem::placeholder(), all, QStringLiteral("light"));
        QVERIFY(all_clear(ph, QRect(0, 0, 180, 210)));
    }

    // A default constructed entry still gets the tile border, but its selected state is ignored.
    // The clear area reaches down to row 201 and so takes in the name box.
    void entry_without_kind()
    {
        Canvas c;
        TileItem item;
        const QImage img = c.paint(item, QStyle::State_Selected);
        QCOMPARE(img.pixelColor(0, 105), PhotoDelegate::BORDER_PEN_DARK);
        QVERIFY(all_clear(img, QRect(8, 8, 164, 194))); // no fill, no name, no thumbnail
    }

    // The button answers on a 22 by 22 pixel square, columns 143 to 164 and rows 32 to 53 of the
    // tile, with both end pixels included. A press of the right button counts as well; double
    // clicks and releases do not.
    void clone_press_data()
    {
        QTest::addColumn<QPoint>("origin"); // top-left of the tile's rectangle
        QTest::addColumn<QPoint>("at");     // press position relative to that corner
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("button");
        QTest::addColumn<bool>("allow");
        QTest::addColumn<bool>("emitted");
        const int press = int(QEvent::MouseButtonPress), left = int(Qt::LeftButton);
        QTest::newRow("bottom right pixel") << QPoint() << QPoint(164, 53) << press << left << true << true;
        QTest::newRow("top left pixel") << QPoint() << QPoint(143, 32) << press << left << true << true;
        QTest::newRow("right of it") << QPoint() << QPoint(165, 53) << press << left << true << false;
        QTest::newRow("below it") << QPoint() << QPoint(164, 54) << press << left << true << false;
        QTest::newRow("right button") << QPoint() << QPoint(153, 42) << press << int(Qt::RightButton) << true << true;
        QTest::newRow("second tile") << QPoint(184, 214) << QPoint(153, 42) << press << left << true << true;
        QTest::newRow("not allowed") << QPoint() << QPoint(153, 42) << press << left << false << false;
        QTest::newRow("double click") << QPoint() << QPoint(153, 42) << int(QEvent::MouseButtonDblClick) << left << true
                                      << false;
        QTest::newRow("release") << QPoint() << QPoint(153, 42) << int(QEvent::MouseButtonRelease) << left << true << false;
    }
    void clone_press()
    {
        QFETCH(QPoint, origin);
        QFETCH(QPoint, at);
        QFETCH(int, type);
        QFETCH(int, button);
        QFETCH(bool, allow);
        QFETCH(bool, emitted);
        Canvas c;
        c.delegate.set_allow_clone(allow);
        TileItem item = file_item();
        item.book = 0;
        item.is_cover = true;
        const QModelIndex index = c.put(item);
        QSignalSpy spy(&c.delegate, &PhotoDelegate::clone_clicked);
        QStyleOptionViewItem option;
        // The hit area moves with the tile's rectangle. For the second tile the press lands at
        // (184 + 153, 214 + 42) = (337, 256), which would miss if the origin were ignored.
        option.rect = QRect(origin, QSize(180, 210));
        // The offset tells rounding from truncation. For the top left pixel, y = 31.7 rounds to 32
        // and hits, while cutting it off would give 31 and miss. For the row below the button,
        // 53.7 must become 54 and miss.
        const QPointF pos = QPointF(origin + at) + QPointF(0.3, -0.3); // rounded to the nearest pixel
        QMouseEvent ev(QEvent::Type(type), pos, pos, Qt::MouseButton(button), Qt::MouseButton(button), Qt::NoModifier);
        const bool handled = c.delegate.editorEvent(&ev, &c.model, option, index);
        QCOMPARE(spy.count(), emitted ? 1 : 0);
        // The event is reported as handled exactly when the signal was sent, so other presses are
        // left for the view to process.
        QCOMPARE(handled, emitted);
        // The spy holds no entry when nothing was emitted, so its first one may be read only in
        // this case.
        if (emitted)
            QCOMPARE(spy.at(0).at(0).toInt(), 0);
    }

    void clone_press_needs_cover_and_book()
    {
        Canvas c;
        c.delegate.set_allow_clone(true);
        QSignalSpy spy(&c.delegate, &PhotoDelegate::clone_clicked);
        QStyleOptionViewItem option;
        option.rect = QRect(0, 0, 180, 210);
        TileItem not_cover = file_item();
        not_cover.book = 3;
        TileItem no_book = file_item();
        no_book.is_cover = true;
        // Each entry lacks one of the two conditions, and the press is in the middle of the
        // button, so a rejection cannot be due to the position. put() swaps the model's content on
        // each pass, which is why the index is fetched anew.
        for (const TileItem &item : {not_cover, no_book}) {
            QMouseEvent ev(QEvent::MouseButtonPress, QPointF(153, 42), QPointF(153, 42), Qt::LeftButton, Qt::LeftButton,
                           Qt::NoModifier);
            QVERIFY(!c.delegate.editorEvent(&ev, &c.model, option, c.put(item)));
        }
        QCOMPARE(spy.count(), 0);
    }

    // The delegate in a real list view: the signal reaches its receiver with the book number.
    void clone_click_in_view()
    {
        // Declared before the view so that it is destroyed after it; the view does not own its
        // model.
        PhotoModel model;
        TileItem cover = file_item(QStringLiteral("002-00.jpg"));
        cover.book = 2;
        cover.is_cover = true;
        model.set_items({cover, file_item(QStringLiteral("002-01.jpg"))});
        QListView view;
        view.setViewMode(QListView::IconMode);
        view.setSpacing(4);
        view.setModel(&model);
        // A view does not take ownership of its item delegate, so the parent given here is what
        // deletes it.
        auto *delegate = new PhotoDelegate(&view);
        view.setItemDelegate(delegate);
        delegate->set_allow_clone(true);
        view.resize(600, 400);
        view.show();
        // Waits for the window to be shown before its geometry is used, because the click position
        // below is derived from the laid out tile.
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QSignalSpy spy(delegate, &PhotoDelegate::clone_clicked);
        const QRect r = view.visualRect(model.index(0, 0));
        // visualRect() is in viewport coordinates, so the click goes to the viewport and not to
        // the view itself. A click is a press and a release, yet the signal must arrive once.
        QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, r.topLeft() + QPoint(153, 42));
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toInt(), 2);
    }
};

// Supplies main() with a QApplication, which the pixmaps and the list view need. The moc output is
// included below because the class with Q_OBJECT is defined in this source file.
QTEST_MAIN(TestPhotoDelegate)
#include "test_photo_delegate.moc"
