#pragma once
// Combo boxes and spin boxes inside a scroll area take the mouse wheel only while they hold the
// keyboard focus; otherwise a turn meant to scroll the area would change an option or a price.
class QWidget;

namespace ui {

// Every combo box and spin box under root (root included) from now on takes the focus only by a
// click or the Tab key, and hands a wheel turn it gets without the focus to its scroll area.
void guard_wheel(QWidget *root);

} // namespace ui
