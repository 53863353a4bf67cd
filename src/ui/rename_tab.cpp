#include "ui/rename_tab.h"

#include <QStackedLayout>

#include "core/session.h"

namespace ui {

RenameTab::RenameTab(QWidget *parent) : BaseTab(parent)
{
    build();
    _reset_to_idle();
}

void RenameTab::_reset_to_idle()
{
    if (model)
        model->set_items({});
    if (outer_stack && idle_widget)
        outer_stack->setCurrentWidget(idle_widget);
}

void RenameTab::_cleanup_rename_after_send() { core::clear_session(); }

} // namespace ui
