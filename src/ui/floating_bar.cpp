#include "ui/floating_bar.h"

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

#include "ui/geometry.h"

namespace ui {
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
        case QEvent::MouseButtonDblClick:
            _handle_press(static_cast<QMouseEvent *>(event));
            return true;
        case QEvent::MouseMove:
            _handle_move(static_cast<QMouseEvent *>(event));
            return true;
        case QEvent::MouseButtonRelease:
            _handle_release(static_cast<QMouseEvent *>(event));
            return true;
        default:
            break;
        }
    }
    return QFrame::eventFilter(watched, event);
}

void FloatingBar::set_default_position()
{
    QWidget *parent = parentWidget();
    if (!parent)
        return;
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

// What the bar must not hide: the parent's visible labels, buttons and fields where they are on
// screen. What a scroll area of the home area holds is left out: that is the content the bar
// floats over, and the user scrolls it from under the bar.
QList<QRect> _controls_under(QWidget *parent, const QWidget *bar, const QWidget *home)
{
    QList<QRect> out;
    for (QWidget *w : parent->findChildren<QWidget *>()) {
        if (!w->isVisibleTo(parent) || w->isWindow() || bar->isAncestorOf(w))
            continue;
        if (!qobject_cast<QLabel *>(w) && !qobject_cast<QAbstractButton *>(w) && !qobject_cast<QLineEdit *>(w) &&
            !qobject_cast<QComboBox *>(w) && !qobject_cast<QAbstractSpinBox *>(w) && !qobject_cast<QProgressBar *>(w))
            continue;
        QRect r(w->mapTo(parent, QPoint(0, 0)), w->size());
        bool scrolled = false;
        for (QWidget *p = w->parentWidget(); p && p != parent; p = p->parentWidget()) {
            r &= QRect(p->mapTo(parent, QPoint(0, 0)), p->size());
            auto *area = qobject_cast<QAbstractScrollArea *>(p->parentWidget());
            scrolled = scrolled || (area && area->viewport() == p && (!home || home->isAncestorOf(area)));
        }
        if (!scrolled && !r.isEmpty())
            out.append(r);
    }
    return out;
}

} // namespace

void FloatingBar::_move_off_controls(const QPoint &first)
{
    QWidget *parent = parentWidget();
    // Widgets shown just before the bar was placed have not been laid out yet.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    const QList<QRect> controls = _controls_under(parent, this, _home);
    auto free_at = [&](const QPoint &p) {
        const QRect r(p, size());
        return std::none_of(controls.begin(), controls.end(), [&](const QRect &c) { return c.intersects(r); });
    };
    if (free_at(first))
        return;
    QList<QRect> areas;
    if (_home && _home->isVisibleTo(parent))
        areas.append(QRect(_home->mapTo(parent, QPoint(0, 0)), _home->size()));
    areas.append(parent->rect());
    constexpr int step = 4;
    for (const QRect &area : areas) {
        std::optional<QPoint> best;
        qint64 best_distance = std::numeric_limits<qint64>::max();
        for (int y = area.top(); y + height() <= area.bottom() + 1; y += step)
            for (int x = area.left(); x + width() <= area.right() + 1; x += step) {
                const qint64 dx = x - first.x(), dy = y - first.y();
                const qint64 d = dx * dx + dy * dy;
                if (d < best_distance && free_at(QPoint(x, y))) {
                    best_distance = d;
                    best = QPoint(x, y);
                }
            }
        if (best) {
            move(*best);
            return;
        }
    }
}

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
    move(p);
    ev->accept();
}

void FloatingBar::_handle_release(QMouseEvent *ev)
{
    _allow_drag = false;
    _drag_origin.reset();
    ev->accept();
}

} // namespace ui
