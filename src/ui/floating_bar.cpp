/*
 * Runs a small tool bar that floats over its parent widget, outside any layout of the parent, and
 * is dragged by a grip. The default place is computed from the parent's size and then shifted if
 * the bar would cover controls or tiles. The grip's mouse events arrive through eventFilter and
 * move the bar inside the parent. Moving it that way sets _dragged, which makes
 * refresh_default_position leave it alone until set_default_position places it anew.
 */
#include "ui/floating_bar.h"

#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <algorithm>
#include <limits>

#include "ui/animated_widgets.h"
#include "ui/geometry.h"

namespace ui {
// The layout's fixed size constraint ties the bar to the size its contents ask for, so callers
// only choose its position.
FloatingBar::FloatingBar(QWidget *parent_viewport) : QFrame(parent_viewport)
{
    setObjectName(QStringLiteral("floatingBar"));
    setAttribute(Qt::WA_StyledBackground, true);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    _layout = new QHBoxLayout(this);
    _layout->setSizeConstraint(QLayout::SetFixedSize);
    _layout->setContentsMargins(8, 4, 4, 4);
    _layout->setSpacing(4);
}

// The size is updated at once because placing and clamping read width() and height() directly.
void FloatingBar::add_button(QWidget *btn)
{
    _layout->addWidget(btn);
    adjustSize();
    updateGeometry();
}

void FloatingBar::addWidget(QWidget *w) { add_button(w); }

void FloatingBar::add_handle()
{
    handle = new QLabel(QStringLiteral("✥"));
    handle->setCursor(Qt::SizeAllCursor);
    handle->setToolTip(QStringLiteral("Перетащить панель"));
    handle->setStyleSheet(QStringLiteral("QLabel { color: #999; font-size: 18pt; padding: 2px 8px; "
                                         "background: #3a3a3a; border-radius: 4px; }"
                                         "QLabel:hover { color: #f0f0f0; background: #4a4a4a; }"));
    // The grip's mouse events are the bar's; none reach the label, the bar or the tab.
    handle->installEventFilter(this);
    _layout->addWidget(handle);
    adjustSize();
    updateGeometry();
}

bool FloatingBar::eventFilter(QObject *watched, QEvent *event)
{
    if (handle && watched == handle) {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        // Qt delivers the second press of a double click as this event instead of a press, so
        // without it a quick second grab would not start a drag.
        case QEvent::MouseButtonDblClick:
            _handle_press(static_cast<QMouseEvent *>(event));
            return true;
        case QEvent::MouseMove:
            _handle_move(static_cast<QMouseEvent *>(event));
            return true;
        case QEvent::MouseButtonRelease:
            _handle_release(static_cast<QMouseEvent *>(event));
            return true;
        // Other events, such as enter, leave and paint, go on to the label, which keeps its hover
        // style and tool tip working.
        default:
            break;
        }
    }
    return QFrame::eventFilter(watched, event);
}

// Applies even after a drag and while the bar is hidden, unlike refresh_default_position.
void FloatingBar::set_default_position()
{
    if (parentWidget())
        _place_default();
}

void FloatingBar::refresh_default_position()
{
    if (parentWidget() && isVisible() && !_dragged)
        _place_default();
}

// Centres the bar across the parent and puts its middle at 65% of the height: a 300 by 50 bar in a
// 1000 by 600 parent goes to x 350 and y 390 - 25 = 365. A bar larger than the parent starts at 0.
void FloatingBar::_place_default()
{
    QWidget *parent = parentWidget();
    _dragged = false;
    adjustSize();
    const int pw = parent->width();
    const int ph = parent->height();
    const int bw = width();
    const int bh = height();
    const int x = std::max(0, floor_div(pw - bw, 2));
    const int t = int(ph * 0.65);
    const int y = std::max(0, t - floor_div(bh, 2));
    move(x, y);
    _move_off_controls(QPoint(x, y));
}

namespace {

struct Obstacles {
    QList<QRect> controls; // labels, buttons and fields the bar must never hide
    QList<QRect> content;  // tiles the user scrolls from under the bar: hidden only when nothing else is free
};

// The widget's rectangle in the parent's coordinates, cut by every ancestor in between, so a part
// scrolled out of a viewport does not count. It is empty when nothing is left.
QRect _on_screen(const QWidget *w, const QWidget *parent)
{
    QRect r(w->mapTo(parent, QPoint(0, 0)), w->size());
    for (const QWidget *p = w->parentWidget(); p && p != parent; p = p->parentWidget())
        r &= QRect(p->mapTo(parent, QPoint(0, 0)), p->size());
    return r;
}

// The parent's visible controls and, inside the home area, its scrolled content: the widgets a
// scroll area holds and the tiles of an item view, where they are on screen.
Obstacles _obstacles(QWidget *parent, const QWidget *bar, const QWidget *home)
{
    Obstacles out;
    for (QWidget *w : parent->findChildren<QWidget *>()) {
        // Leaves out hidden widgets, separate windows such as popups, and the bar's own children,
        // which would otherwise make every place look taken.
        if (!w->isVisibleTo(parent) || w->isWindow() || w->window() != parent->window() || bar->isAncestorOf(w))
            continue;
        // Item view tiles are painted, not widgets, so findChildren misses them and they are taken
        // from the model, first column only. visualRect is relative to the viewport, hence the
        // shift by its origin.
        if (auto *view = qobject_cast<QAbstractItemView *>(w); view && view->model() && (!home || home->isAncestorOf(view))) {
            const QRect port = _on_screen(view->viewport(), parent);
            const QPoint origin = view->viewport()->mapTo(parent, QPoint(0, 0));
            for (int row = 0, rows = view->model()->rowCount(view->rootIndex()); row < rows; ++row) {
                const QRect tile = view->visualRect(view->model()->index(row, 0, view->rootIndex())).translated(origin) & port;
                if (!tile.isEmpty())
                    out.content.append(tile);
            }
        }
        // The folder buttons paint themselves: they are no QAbstractButton, yet as much a control.
        if (!qobject_cast<QLabel *>(w) && !qobject_cast<QAbstractButton *>(w) && !qobject_cast<FolderPulseButton *>(w)
            && !qobject_cast<QLineEdit *>(w) && !qobject_cast<QComboBox *>(w) && !qobject_cast<QAbstractSpinBox *>(w)
            && !qobject_cast<QProgressBar *>(w))
            continue;
        // A widget is scrolled content when one of its ancestors is the viewport of a scroll area
        // inside home, or of any scroll area when there is no home. Scroll areas outside home
        // yield ordinary controls.
        bool scrolled = false;
        for (QWidget *p = w->parentWidget(); p && p != parent; p = p->parentWidget()) {
            auto *area = qobject_cast<QAbstractScrollArea *>(p->parentWidget());
            scrolled = scrolled || (area && area->viewport() == p && (!home || home->isAncestorOf(area)));
        }
        if (const QRect r = _on_screen(w, parent); !r.isEmpty())
            (scrolled ? out.content : out.controls).append(r);
    }
    return out;
}

// The place for a bar of the given size inside area, nearest to first, that meets none of the
// rectangles; none when there is no such place.
std::optional<QPoint> _nearest_free(const QRect &area, const QSize &size, const QPoint &first, const QList<QRect> &taken)
{
    auto free_at = [&](const QPoint &p) {
        const QRect r(p, size);
        return std::none_of(taken.begin(), taken.end(), [&](const QRect &c) { return c.intersects(r); });
    };
    if (area.contains(QRect(first, size)) && free_at(first))
        return first;
    // Tries a grid of 4 pixels, so the result is near the optimum, not exact. A 40 by 20 bar in a
    // 100 by 100 area is tried at x 0 to 60 and y 0 to 80; one larger than the area gets no place.
    constexpr int step = 4;
    std::optional<QPoint> best;
    qint64 best_distance = std::numeric_limits<qint64>::max();
    for (int y = area.top(); y + size.height() <= area.bottom() + 1; y += step)
        for (int x = area.left(); x + size.width() <= area.right() + 1; x += step) {
            const qint64 dx = x - first.x(), dy = y - first.y();
            const qint64 d = dx * dx + dy * dy;
            // The cheap distance test comes first and spares most of the overlap checks. Being
            // strict, it keeps the topmost, then leftmost, of equally near places.
            if (d < best_distance && free_at(QPoint(x, y))) {
                best_distance = d;
                best = QPoint(x, y);
            }
        }
    return best;
}

} // namespace

void FloatingBar::_move_off_controls(const QPoint &first)
{
    QWidget *parent = parentWidget();
    // Widgets shown just before the bar was placed have not been laid out yet.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    const Obstacles obstacles = _obstacles(parent, this, _home);
    const QList<QRect> everything = obstacles.controls + obstacles.content;
    // A default place that covers nothing is kept, without any search.
    if (!std::any_of(everything.begin(), everything.end(), [&](const QRect &c) { return c.intersects(QRect(first, size())); }))
        return;
    // Best a place in the home area clear of the tiles too, then one that hides only tiles, and
    // only then anywhere in the parent clear of its controls.
    QList<std::pair<QRect, const QList<QRect> *>> tries;
    if (_home && _home->isVisibleTo(parent)) {
        const QRect home(_home->mapTo(parent, QPoint(0, 0)), _home->size());
        tries.append({home, &everything});
        tries.append({home, &obstacles.controls});
    }
    tries.append({parent->rect(), &obstacles.controls});
    // The order of tries is the order of preference, and the first hit wins even if a later area
    // has a nearer place. When all fail, the bar stays at the default place.
    for (const auto &[area, taken] : tries)
        if (const std::optional<QPoint> place = _nearest_free(area, size(), first, *taken)) {
            move(*place);
            return;
        }
}

// The upper limit is applied before the lower one, so a bar wider than its parent ends at 0 with
// its left edge visible. A 300 wide bar at x 600 in an 800 wide parent moves to 500.
void FloatingBar::keep_inside_parent()
{
    QWidget *parent = parentWidget();
    if (!parent)
        return;
    int x = std::min(pos().x(), parent->width() - width());
    int y = std::min(pos().y(), parent->height() - height());
    x = std::max(0, x);
    y = std::max(0, y);
    move(x, y);
}

void FloatingBar::showEvent(QShowEvent *event)
{
    QFrame::showEvent(event);
    adjustSize();
    updateGeometry();
}

void FloatingBar::_handle_press(QMouseEvent *ev)
{
    if (ev->button() != Qt::LeftButton)
        return;
    _allow_drag = true;
    // The offset mixes global and parent coordinates on purpose, as the difference cancels out in
    // _handle_move. Grabbed at 500, 400 with the bar at 350, 365 it is 150, 35; a pointer at 520,
    // 410 then puts the bar at 370, 375.
    _drag_origin = ev->globalPosition().toPoint() - pos();
    ev->accept();
}

void FloatingBar::_handle_move(QMouseEvent *ev)
{
    if (!_allow_drag || !_drag_origin)
        return;
    QPoint p = ev->globalPosition().toPoint() - *_drag_origin;
    if (QWidget *parent = parentWidget()) {
        p.setX(std::max(0, std::min(p.x(), parent->width() - width())));
        p.setY(std::max(0, std::min(p.y(), parent->height() - height())));
    }
    // Compared after clamping, so a plain click, or pulling against an edge the bar already
    // touches, does not count as a drag.
    if (p != pos())
        _dragged = true;
    move(p);
    ev->accept();
}

// The release of any button ends the drag, while _dragged stays set so that the chosen place is
// kept.
void FloatingBar::_handle_release(QMouseEvent *ev)
{
    _allow_drag = false;
    _drag_origin.reset();
    ev->accept();
}

} // namespace ui
