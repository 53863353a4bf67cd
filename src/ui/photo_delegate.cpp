/*
 * Sizes and draws the cells of a grid according to the kind that the model reports for each index,
 * and turns a press on a cover's clone button into a signal. The static rectangle functions are
 * the shared ground: painting and hit testing both derive the button's place from the cell
 * rectangle, so what is drawn and what reacts coincide. The delegate keeps no state per item;
 * apart from the clone switch, everything is read from the model and the current theme at each
 * call.
 */
#include "ui/photo_delegate.h"

#include <QIcon>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>

#include "ui/geometry.h"
#include "ui/icons.h"
#include "ui/photo_model.h"
#include "ui/style.h"

namespace ui {
namespace {

int _row_width(const QModelIndex &index)
{
    const QVariant v = index.data(ROLE_WIDTH);
    const int w = v.isValid() ? v.toInt() : 0;
    // A missing, non-numeric or zero width falls back to 800, so a full-width row never gets a
    // zero width from here.
    return w == 0 ? 800 : w;
}

bool _is_light() { return get_current_theme() == QLatin1String("light"); }
} // namespace

// Stores the flag without asking for a repaint, so the view must be updated by the caller. Presses
// follow the new value at once, since editorEvent tests the same flag.
void PhotoDelegate::set_allow_clone(bool allow) { _allow_clone = allow; }

QRect PhotoDelegate::icon_rect_for(const QRect &rect)
{
    // Centred across the cell and fixed to its top: in a cell 180 wide at 0,0 the area starts at x
    // 10, y 6.
    return QRect(rect.left() + floor_div(rect.width() - ICON_SIZE, 2), rect.top() + PADDING, ICON_SIZE, ICON_SIZE);
}

QRect PhotoDelegate::clone_rect_for(const QRect &icon_rect)
{
    // Leaves room for the renamed badge above, so both can be shown on one tile. QRect::right() is
    // the last pixel inside: an icon area at 10,6 of 160 by 160 has right 169, which puts the
    // button at x 143 and y 32, below the badge that spans y 8 to 25.
    return QRect(icon_rect.right() - CLONE_SIZE - CLONE_MARGIN, icon_rect.top() + CLONE_MARGIN + BADGE_SIZE + 4, CLONE_SIZE,
                 CLONE_SIZE);
}

QRect PhotoDelegate::name_rect_for(const QRect &rect)
{
    // Follows the icon area, not the scaled picture, so names line up across a row whatever the
    // shape of the thumbnails.
    return QRect(rect.left() + PADDING, icon_rect_for(rect).bottom() + 2, rect.width() - 2 * PADDING, TEXT_HEIGHT);
}

QSize PhotoDelegate::sizeHint(const QStyleOptionViewItem &, const QModelIndex &index) const
{
    const QString kind = index.data(ROLE_KIND).toString();
    if (kind == KIND_SEPARATOR)
        return QSize(_row_width(index), 3);
    if (kind == KIND_HEADER)
        return QSize(_row_width(index), 40);
    // Placeholders get the full tile size as well, so they hold their place in the grid although
    // nothing is painted in them.
    return QSize(TILE_W, TILE_H);
}

void PhotoDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const QVariant kind_value = index.data(ROLE_KIND);
    const QString kind = kind_value.toString();
    // The selection or hover tint is laid down first because the tile is painted over it. The base
    // class paint is not called, so these fills are the only sign of either state besides the name
    // colour.
    if (kind_value.isValid() && kind == KIND_FILE) {
        if (option.state & QStyle::State_Selected)
            painter->fillRect(option.rect, palette_color(COLOR_ACCENT, 100));
        else if (option.state & QStyle::State_MouseOver)
            painter->fillRect(option.rect, QColor(255, 255, 255, 20));
        _paint_tile(painter, option, index);
    } else if (kind_value.isValid() && kind == KIND_SEPARATOR) {
        const QRect r = option.rect;
        painter->fillRect(QRect(r.left(), r.top(), r.width(), 3), QColor(120, 120, 120, 128));
    } else if (kind_value.isValid() && kind == KIND_PLACEHOLDER) {
        // an empty cell that completes a book's last row
    } else if (kind_value.isValid() && kind == KIND_HEADER) {
        _paint_header(painter, option, index);
    } else {
        // An index without a kind, or with an unknown one, is still drawn as a tile, but without
        // the selection and hover tint.
        _paint_tile(painter, option, index);
    }
}

void PhotoDelegate::_paint_header(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const QString text = index.data(ROLE_HEADER_TEXT).toString();
    const bool light = _is_light();
    painter->fillRect(option.rect, light ? QColor(230, 235, 245) : QColor(40, 50, 65));
    QFont font;
    font.setPointSize(10);
    font.setBold(true);
    painter->setFont(font);
    painter->setPen(light ? QColor(30, 30, 30) : QColor(230, 230, 230));
    painter->drawText(option.rect.adjusted(10, 0, -10, 0), Qt::AlignLeft | Qt::AlignVCenter, text);
}

void PhotoDelegate::_paint_tile(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const QRect r = option.rect;
    const QVariant icon_value = index.data(ROLE_ICON);
    const QString name = index.data(ROLE_NAME).toString();
    const bool renamed = index.data(ROLE_IS_RENAMED).toBool();
    const bool selected = option.state & QStyle::State_Selected;

    const QRect icon_rect = icon_rect_for(r);

    QRect actual_icon_rect;
    bool has_thumbnail = false;
    // Checks for exactly a QIcon; with another type or no value the tile keeps its name and frame
    // but has no thumbnail and no thumbnail border.
    if (icon_value.metaType() == QMetaType::fromType<QIcon>()) {
        const QIcon icon = icon_value.value<QIcon>();
        if (!icon.isNull()) {
            const QPixmap pm = icon.pixmap(ICON_SIZE, ICON_SIZE);
            if (!pm.isNull()) {
                // An icon may return a pixmap smaller than requested, so it is scaled to fit the
                // square with its proportions kept and then centred. A 160 by 100 result is moved
                // down by 30. The rectangle really covered is kept for the border drawn last.
                const QPixmap scaled = pm.scaled(ICON_SIZE, ICON_SIZE, Qt::KeepAspectRatio, Qt::SmoothTransformation);
                const int x = icon_rect.left() + floor_div(ICON_SIZE - scaled.width(), 2);
                const int y = icon_rect.top() + floor_div(ICON_SIZE - scaled.height(), 2);
                painter->drawPixmap(x, y, scaled);
                actual_icon_rect = QRect(x, y, scaled.width(), scaled.height());
                has_thumbnail = true;
            }
        }
    }

    if (renamed) {
        const QRect badge_rect(icon_rect.right() - BADGE_SIZE - BADGE_MARGIN, icon_rect.top() + BADGE_MARGIN, BADGE_SIZE,
                               BADGE_SIZE);
        painter->setRenderHint(QPainter::Antialiasing, true);
        painter->setPen(QPen(BADGE_BORDER_COLOR, 2));
        painter->setBrush(Qt::NoBrush);
        // The 2-pixel ring runs one pixel outside the disc and so reaches two pixels beyond it,
        // which is the room that BADGE_MARGIN leaves at the top.
        painter->drawEllipse(badge_rect.adjusted(-1, -1, 1, 1));
        painter->setPen(Qt::NoPen);
        painter->setBrush(BADGE_COLOR);
        painter->drawEllipse(badge_rect);
        const QIcon tick = load_icon(QStringLiteral("check-circle"), 13, QStringLiteral("#ffffff"));
        if (!tick.isNull()) {
            const QPixmap tick_pm = tick.pixmap(13, 13);
            if (!tick_pm.isNull())
                painter->drawPixmap(badge_rect.left() + floor_div(BADGE_SIZE - 13, 2),
                                    badge_rect.top() + floor_div(BADGE_SIZE - 13, 2), tick_pm);
        }
        painter->setBrush(Qt::NoBrush);
    }

    const QVariant book = index.data(ROLE_BOOK);
    // editorEvent repeats this condition; change both together, or a hidden button would react or
    // a visible one would not.
    if (_allow_clone && book.isValid() && index.data(ROLE_IS_COVER).toBool()) {
        const QRect clone_rect = clone_rect_for(icon_rect);
        painter->setRenderHint(QPainter::Antialiasing, true);
        painter->setPen(Qt::NoPen);
        painter->setBrush(palette_color(COLOR_ACCENT, 200));
        painter->drawEllipse(clone_rect);
        painter->setPen(QPen(QColor(255, 255, 255), 1.6));
        painter->setBrush(Qt::NoBrush);
        const QPoint c = clone_rect.center();
        // Two overlapping 10 by 10 outlines, offset by 4 pixels, form the copy symbol. With the
        // centre at x 153 they start at 151 and 147.
        painter->drawRect(QRect(c.x() - 5 + 3, c.y() - 5 + 3, 10, 10));
        painter->drawRect(QRect(c.x() - 5 - 1, c.y() - 5 - 1, 10, 10));
        painter->setBrush(Qt::NoBrush);
    }

    const QRect text_rect = name_rect_for(r);
    QFont font;
    font.setPointSize(9);
    painter->setFont(font);
    const bool light = _is_light();
    // Selection takes precedence over the renamed state; names of files not renamed get a weaker
    // grey.
    QColor name_color;
    // The light selection is a pale blue, on which white would not read.
    if (selected)
        name_color = light ? QColor(30, 30, 30) : QColor(255, 255, 255);
    else if (renamed)
        name_color = light ? QColor(30, 30, 30) : QColor(240, 240, 240);
    else
        name_color = light ? QColor(90, 90, 90) : QColor(170, 170, 170);
    painter->setPen(name_color);
    // Measured after setFont, since the metrics depend on the painter's current font. Cutting in
    // the middle keeps the start of the name and its extension readable.
    const QString elided = painter->fontMetrics().elidedText(name, Qt::ElideMiddle, text_rect.width());
    painter->drawText(text_rect, Qt::AlignHCenter | Qt::AlignTop, elided);

    painter->setPen(QPen(light ? BORDER_PEN_LIGHT : BORDER_PEN_DARK, BORDER_WIDTH));
    painter->setBrush(Qt::NoBrush);
    // A 1-pixel outline is drawn one pixel wider and taller than its rectangle. Rounding down
    // gives offsets of 0 at the left and top and -1 at the right and bottom, which keeps the frame
    // inside the cell.
    const QRect border_rect = r.adjusted(floor_div(BORDER_WIDTH, 2), floor_div(BORDER_WIDTH, 2), floor_div(-BORDER_WIDTH, 2),
                                         floor_div(-BORDER_WIDTH, 2));
    painter->drawRoundedRect(border_rect, 8, 8);

    if (has_thumbnail) {
        painter->setPen(QPen(light ? ICON_BORDER_LIGHT : ICON_BORDER_DARK, ICON_BORDER_WIDTH));
        painter->setBrush(Qt::NoBrush);
        // Follows the scaled picture instead of the full icon square, and shrinks by one pixel for
        // the same reason as the frame.
        painter->drawRoundedRect(actual_icon_rect.adjusted(0, 0, -1, -1), 4, 4);
    }
}

bool PhotoDelegate::editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                                const QModelIndex &index)
{
    if (event->type() != QEvent::MouseButtonPress)
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    const QVariant book = index.data(ROLE_BOOK);
    if (!_allow_clone || !book.isValid() || !index.data(ROLE_IS_COVER).toBool())
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    // The cast relies on the type test above, as a MouseButtonPress event is a QMouseEvent. Its
    // position and option.rect are both in viewport coordinates.
    const QPoint pos = static_cast<QMouseEvent *>(event)->position().toPoint();
    const QRect clone_rect = clone_rect_for(icon_rect_for(option.rect));
    // The whole square around the round button counts as a hit, corners included. Returning true
    // marks the press as handled, and the base class does not see it.
    if (clone_rect.contains(pos)) {
        Q_EMIT clone_clicked(book.toInt());
        return true;
    }
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

} // namespace ui
