/*
 * Brings back the photo tab's three floating buttons, reaching the tab's protected members as its
 * friend, and restyles add and send as primary.
 */
#include "ui/photo_tab_ui.h"

#include "ui/animated_widgets.h"
#include "ui/photo_tab.h"
#include "ui/style.h"

namespace ui {

PhotoTabUI::PhotoTabUI(PhotoTab *tab) : PrintTabUI(tab), _photo_tab(tab) {}

void PhotoTabUI::_show_view_buttons()
{
    for (PulseButton *btn : {_photo_tab->btn_add_order, _photo_tab->btn_send_print}) {
        btn->show();
        apply_button_class(btn, QStringLiteral("primary"));
    }
    _photo_tab->btn_clear_all->show();
}

} // namespace ui
