#pragma once
// The modal question of which kind of batch goes into the pending order next.
#include <QString>
#include <optional>

class QWidget;

namespace ui {

// "photo", "canvas", "books" or "big_order" (the main window's tab keys); nothing on cancel.
std::optional<QString> show_add_alert(QWidget *parent);

} // namespace ui
