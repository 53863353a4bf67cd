/*
 * Brings back the canvas tab's three action buttons when PrintTabUI asks for its view buttons,
 * through its own CanvasTab pointer.
 */
#include "ui/canvas_tab_ui.h"

#include <QPushButton>

#include "ui/animated_widgets.h"
#include "ui/canvas_tab.h"

namespace ui {

CanvasTabUI::CanvasTabUI(CanvasTab *tab) : PrintTabUI(tab), _canvas_tab(tab) {}

void CanvasTabUI::_show_view_buttons()
{
    _canvas_tab->btn_add->show();
    _canvas_tab->btn_print->show();
    _canvas_tab->btn_clear_all->show();
}

} // namespace ui
