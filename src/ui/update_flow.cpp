#include "ui/update_flow.h"

#include "core/version.h"
#include "ui/message.h"

namespace ui {

void run_manual_update_check(QWidget *parent)
{
    // No update channel yet: every check ends as "no newer version".
    show_info(parent, QStringLiteral("Обновлений нет"),
              QStringLiteral("У вас последняя версия: ") + core::VERSION);
}

} // namespace ui
