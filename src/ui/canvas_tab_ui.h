#pragma once
// The canvas tab's mode switcher.
#include "ui/print_tab_base.h"

namespace ui {

class CanvasTab;

class CanvasTabUI : public PrintTabUI {
public:
    explicit CanvasTabUI(CanvasTab *tab);

protected:
    // Add, print and clear all, with the classes they were made with.
    void _show_view_buttons() override;

private:
    CanvasTab *_canvas_tab;
};

} // namespace ui
