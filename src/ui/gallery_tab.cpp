#include "ui/gallery_tab.h"

namespace ui {

GalleryTab::GalleryTab(QWidget *parent) : QWidget(parent) {}

} // namespace ui
