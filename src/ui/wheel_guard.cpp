#include "ui/wheel_guard.h"

#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QVariant>
#include <QWheelEvent>
#include <QWidget>

namespace ui {

namespace {

constexpr char GUARDED[] = "_wheelGuarded";

class WheelGuard : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *w = static_cast<QWidget *>(watched);
        if (event->type() != QEvent::Wheel || w->hasFocus())
            return false;
        // Without the focus the turn is the scroll area's. It is handed to the area here: Qt passes
        // a wheel event on to the parents only when it came from the device itself.
        auto *wheel = static_cast<QWheelEvent *>(event);
        for (QWidget *p = w->parentWidget(); p; p = p->parentWidget())
            if (auto *area = qobject_cast<QAbstractScrollArea *>(p->parentWidget()); area && area->viewport() == p) {
                QWheelEvent turn(p->mapFromGlobal(wheel->globalPosition()), wheel->globalPosition(), wheel->pixelDelta(),
                                 wheel->angleDelta(), wheel->buttons(), wheel->modifiers(), wheel->phase(), wheel->inverted(),
                                 wheel->source(), wheel->pointingDevice());
                QCoreApplication::sendEvent(p, &turn);
                return true;
            }
        // No area to scroll: the control still leaves its value alone.
        event->ignore();
        return true;
    }
};

void _guard(QWidget *w)
{
    if (!qobject_cast<QComboBox *>(w) && !qobject_cast<QAbstractSpinBox *>(w))
        return;
    if (w->property(GUARDED).toBool())
        return;
    w->setProperty(GUARDED, true);
    // A wheel focus would hand the control the focus on the very turn that it should pass on.
    w->setFocusPolicy(Qt::StrongFocus);
    w->installEventFilter(new WheelGuard(w));
}

} // namespace

void guard_wheel(QWidget *root)
{
    if (!root)
        return;
    _guard(root);
    for (QWidget *w : root->findChildren<QWidget *>())
        _guard(w);
}

} // namespace ui
