#pragma once
// The manual update check of the help menu.
class QWidget;

namespace ui {

// Asks the service for a newer version and shows every message itself.
void run_manual_update_check(QWidget *parent = nullptr);

} // namespace ui
