#pragma once
// The screen of each photobook tab mode: which panels, buttons and texts show, whether the options
// zone is there and whether covers offer the clone button. Holds no state besides its tab.
class QPushButton;
template <typename T> class QList;

namespace ui {

class RenameTab;

class TabUI {
public:
    explicit TabUI(RenameTab *tab);

    // Every push button of the tab whose object name begins with "btn_".
    QList<QPushButton *> buttons() const;
    void hide_all_buttons();

    void apply_idle();
    void apply_view();
    void apply_rename();
    void apply_prepared_view();
    void apply_view_after_finish();

    RenameTab *const tab;

private:
    void _show_panels();
    void _apply_books_view();
};

} // namespace ui
