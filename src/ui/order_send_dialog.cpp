#include "ui/order_send_dialog.h"

#include <QDir>

#include "core/order_folder.h"
#include "core/order_manifest.h"
#include "ui/message.h"

namespace ui {

bool open_order_send_dialog(QWidget *parent, const std::optional<QString> &order_folder_path)
{
    const std::optional<QString> folder = order_folder_path ? order_folder_path : core::get_current_order_folder();
    if (!folder || folder->isEmpty()) {
        show_warning(parent, QStringLiteral("Нет заказа"), QStringLiteral("Нет активного заказа. Сначала добавьте партию."));
        return false;
    }
    if (!QDir(*folder).exists()) {
        show_warning(parent, QStringLiteral("Папка заказа не найдена"),
                     QStringLiteral("Папка ") + *folder + QStringLiteral(" не существует."));
        return false;
    }
    const core::Json manifest = core::load_manifest(*folder);
    const auto items = manifest.find("items");
    if (items == manifest.end() || !items->is_array() || items->empty()) {
        show_warning(parent, QStringLiteral("Пустой заказ"), QStringLiteral("В заказе нет позиций."));
        return false;
    }
    // The upload itself is not wired in yet, so nothing is ever sent from here.
    return false;
}

} // namespace ui
