#include "ui/floating_bar.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <algorithm>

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
