/*
 * Puts the photobook tab into one of its screens by showing, hiding and relabelling widgets the
 * tab already owns. A working screen first swaps the start page for the shared panels, then hides
 * the btn_ buttons and shows its own, so none is left over from the screen before. The floating
 * bar is placed last, once its buttons are settled.
 */
#include "ui/tab_ui.h"

#include <QFrame>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QStackedLayout>

#include "ui/animated_widgets.h"
#include "ui/floating_bar.h"
#include "ui/photo_delegate.h"
#include "ui/rename_tab.h"

namespace ui {

TabUI::TabUI(RenameTab *tab_) : tab(tab_) {}

// Searches all descendants of the tab on each call, so a button created since the last call is
// found too; one without the prefix is left alone by hide_all_buttons.
QList<QPushButton *> TabUI::buttons() const
{
    QList<QPushButton *> out;
    for (QPushButton *b : tab->findChildren<QPushButton *>())
        if (b->objectName().startsWith(QLatin1String("btn_")))
            out.append(b);
    return out;
}

void TabUI::hide_all_buttons()
{
    for (QPushButton *b : buttons())
        b->hide();
}

void TabUI::apply_idle()
{
    hide_all_buttons();
    tab->idle_widget->show();
    tab->outer_stack->setCurrentIndex(1);
    tab->view->hide();
    tab->right_frame->hide();
    tab->floating_bar->hide();
    tab->zone_calc->hide();
    // Emptied as well as hidden, so that old text cannot reappear if the label is shown again
    // before it is refilled.
    if (tab->stats_label) {
        tab->stats_label->hide();
        tab->stats_label->setText(QString());
    }
    if (tab->idle_background)
        tab->idle_background->start_animation();
}

void TabUI::_show_panels()
{
    tab->idle_widget->hide();
    tab->outer_stack->setCurrentIndex(0);
    if (tab->idle_background)
        tab->idle_background->stop_animation();
    tab->view->show();
    tab->right_frame->show();
    tab->floating_bar->show();
    tab->floating_bar->raise();
    tab->floating_bar->set_default_position();
}

void TabUI::apply_view()
{
    _show_panels();
    hide_all_buttons();
    tab->zone_calc->hide();
    // Labels are set on each entry because screens share buttons: btn_back reads differently in
    // apply_rename.
    tab->btn_rename->setText(QStringLiteral("  Переименовать"));
    tab->btn_rename->show();
    tab->btn_send->setText(QStringLiteral("  Отправить в печать"));
    tab->btn_send->show();
    tab->btn_back->setText(QStringLiteral("  Назад"));
    tab->btn_back->show();
    // The delegate outlives the screen, so each working screen sets this flag; without it, coming
    // from the books view would leave cloning allowed here.
    tab->_photo_delegate->set_allow_clone(false);
    tab->_update_idle_animation();
    // Placed again now that it has the buttons of this mode, so it is centred and clear for them.
    tab->floating_bar->set_default_position();
}

void TabUI::apply_rename()
{
    _show_panels();
    hide_all_buttons();
    tab->zone_calc->hide();
    tab->btn_finish->setText(QStringLiteral("  Просмотреть и проверить"));
    tab->btn_finish->show();
    tab->btn_back->setText(QStringLiteral("  Выйти без сохранения"));
    tab->btn_back->show();
    tab->btn_repeat->setText(QStringLiteral("  Начать заново"));
    tab->btn_repeat->show();
    tab->_photo_delegate->set_allow_clone(false);
    tab->_update_idle_animation();
    // Placed again now that it has the buttons of this mode, so it is centred and clear for them.
    tab->floating_bar->set_default_position();
}

void TabUI::_apply_books_view()
{
    _show_panels();
    hide_all_buttons();
    tab->zone_calc->show();
    tab->btn_send->setText(QStringLiteral("  Отправить в печать"));
    tab->btn_send->show();
    // Unlike the others, these two keep the text they already have.
    tab->btn_add->show();
    tab->btn_sort->show();
    tab->btn_back->setText(QStringLiteral("  Назад"));
    tab->btn_back->show();
    tab->_photo_delegate->set_allow_clone(true);
    tab->_update_idle_animation();
    tab->floating_bar->set_default_position();
}

void TabUI::apply_prepared_view() { _apply_books_view(); }

void TabUI::apply_view_after_finish() { _apply_books_view(); }

} // namespace ui
