#include "ui/photo_tab.h"

namespace ui {

PhotoTab::PhotoTab(QWidget *parent) : BaseTab(parent) { build(); }

} // namespace ui
