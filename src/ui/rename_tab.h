#pragma once
// The photobook tab: for now the frame at its start screen with the two operations the main
// window calls.
#include "ui/tab_base.h"

namespace ui {

class RenameTab : public BaseTab {
    Q_OBJECT
public:
    explicit RenameTab(QWidget *parent = nullptr);

    // Back to the start screen; touches no files.
    void _reset_to_idle();
    // Empties the work folder of the last job and deletes the rename session.
    void _cleanup_rename_after_send();
};

} // namespace ui
