#include "ui/big_order_tab.h"

namespace ui {

BigOrderTab::BigOrderTab(QWidget *parent) : BaseTab(parent) { build(); }

} // namespace ui
