#pragma once
// The photo print tab's mode switcher.
#include "ui/print_tab_base.h"

namespace ui {

class PhotoTab;

class PhotoTabUI : public PrintTabUI {
public:
    explicit PhotoTabUI(PhotoTab *tab);

protected:
    // Add and send shown as primary again, clear all as it is.
    void _show_view_buttons() override;

private:
    PhotoTab *_photo_tab;
};

} // namespace ui
