#pragma once
// Entry of the send dialog.
#include <QString>
#include <optional>

class QWidget;

namespace ui {

// Checks the order folder and its items, then runs the send dialog; true only when the order was
// sent. Without a folder the active order folder is used.
bool open_order_send_dialog(QWidget *parent, const std::optional<QString> &order_folder_path = std::nullopt);

} // namespace ui
