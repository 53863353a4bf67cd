#include "ui/canvas_tab.h"

namespace ui {

CanvasTab::CanvasTab(QWidget *parent) : BaseTab(parent) { build(); }

} // namespace ui
