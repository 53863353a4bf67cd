/*
 * Switches the bulk order tab between its idle page and its working panels by showing and hiding
 * widgets that the tab holds. Both layouts hide the whole button group before showing their own
 * buttons, so the result does not depend on which one was applied before.
 */
#include "ui/big_order_tab_ui.h"

#include <QSplitter>
#include <QStackedLayout>

#include "ui/animated_widgets.h"
#include "ui/big_order_tab.h"
#include "ui/floating_bar.h"

namespace ui {

BigOrderTabUI::BigOrderTabUI(BigOrderTab *tab_) : tab(tab_) {}

void BigOrderTabUI::hide_all_buttons()
{
    for (QWidget *b : tab->_buttons())
        if (b)
            b->setVisible(false);
}

void BigOrderTabUI::apply_idle()
{
    hide_all_buttons();
    tab->idle_widget->show();
    // Page 1 of the stack is used for idle, page 0 for the panels in _show_panels.
    tab->outer_stack->setCurrentIndex(1);
    tab->main_splitter->hide();
    tab->content_area->hide();
    tab->right_frame->hide();
    tab->floating_bar->hide();
    tab->zone_calc->hide();
    tab->bottom_panel->hide();
    tab->btn_format_big_order->show();
    tab->idle_background->start_animation();
    tab->zone_hint->show();
}

void BigOrderTabUI::_show_panels()
{
    tab->idle_widget->hide();
    tab->main_splitter->show();
    tab->outer_stack->setCurrentIndex(0);
    tab->content_area->show();
    tab->right_frame->show();
    tab->floating_bar->show();
    // Lifts the bar above its sibling widgets, so the panels just shown do not cover it.
    tab->floating_bar->raise();
    tab->floating_bar->set_default_position();
}

void BigOrderTabUI::apply_view()
{
    tab->idle_background->stop_animation();
    _show_panels();
    hide_all_buttons();
    tab->zone_calc->show();
    tab->btn_add->show();
    tab->btn_send->show();
    tab->btn_export->show();
    tab->btn_clear->show();
    tab->zone_hint->show();
    // The bar was placed while its buttons were hidden; it has grown since, so centre it again.
    tab->floating_bar->set_default_position();
}

} // namespace ui
