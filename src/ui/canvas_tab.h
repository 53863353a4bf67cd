#pragma once
// The canvas tab: for now the frame at its start screen with what the main window calls.
#include "ui/tab_base.h"

namespace ui {

class CanvasTab : public BaseTab {
    Q_OBJECT
public:
    explicit CanvasTab(QWidget *parent = nullptr);

    void show_add_banner() {}
    void hide_add_banner() {}
};

} // namespace ui
