#pragma once
// Lays the bulk order tab out for its idle or its view mode; keeps no state of its own.

namespace ui {

class BigOrderTab;

class BigOrderTabUI {
public:
    explicit BigOrderTabUI(BigOrderTab *tab);

    void apply_idle();
    void apply_view();
    // Hides the tab's five buttons; their enabled states stay.
    void hide_all_buttons();

    BigOrderTab *const tab;

private:
    void _show_panels();
};

} // namespace ui
