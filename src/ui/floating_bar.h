#pragma once
// A framed row of action buttons floating over a working tab, outside every layout, moved by a
// grip at its right end. It knows nothing of its buttons.
#include <QFrame>
#include <QPoint>
#include <QPointer>
#include <optional>

class QHBoxLayout;
class QLabel;
class QMouseEvent;

namespace ui {

class FloatingBar : public QFrame {
    Q_OBJECT
public:
    explicit FloatingBar(QWidget *parent_viewport);

    // Appends a widget to the row and refits the bar; shows, raises and moves nothing.
    void add_button(QWidget *btn);
    void addWidget(QWidget *w);
    // Appends the drag grip; called once, after the buttons.
    void add_handle();
    // Centred horizontally, its middle at 65 % of the parent's height, never above or left of it.
    // Where that would hide a label, button or field of the parent, or a tile of the home area
    // while a place clear of them is there, the bar goes to the nearest spot that hides none,
    // looked for over the home area first and then the whole parent.
    void set_default_position();
    // The default place judged again for what the parent shows now, unless the user has dragged
    // the bar since it was last placed; a hidden bar stays where it is.
    void refresh_default_position();
    // The area of the parent the bar belongs over (a tab's content); none: the whole parent.
    void set_home_area(QWidget *area) { _home = area; }
    QWidget *home_area() const { return _home; }
    // Pushes the bar back inside its parent, the left and top edges winning.
    void keep_inside_parent();

    QLabel *handle = nullptr;

    void _handle_press(QMouseEvent *ev);
    void _handle_move(QMouseEvent *ev);
    void _handle_release(QMouseEvent *ev);

    bool is_dragging() const { return _allow_drag; }

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _move_off_controls(const QPoint &first);
    void _place_default();

    QHBoxLayout *_layout = nullptr;
    QPointer<QWidget> _home;
    std::optional<QPoint> _drag_origin;
    bool _allow_drag = false;
    bool _dragged = false; // moved by its grip since it was last placed
};

} // namespace ui
