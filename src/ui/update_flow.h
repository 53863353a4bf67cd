#pragma once
// The manual update check of the help menu: the question to the service, the offer, the
// download under a progress dialog and the hand-over to the updater program.
#include "core/json_io.h"

class QCoreApplication;
class QWidget;

namespace ui {

// Asks the service for a newer version and shows every message itself.
void run_manual_update_check(QWidget *parent = nullptr);

// Downloads, unpacks and hands over under the progress dialog; false once a refusal was shown,
// true when the hand-over returned (the caller then ends the application).
bool _show_progress_and_apply(QCoreApplication *app, const core::Json &info, QWidget *parent = nullptr);

} // namespace ui
