#pragma once
// The order cost dialog: for now only its frame and its two endings.
#include <QDialog>
#include <QString>
#include <optional>

#include "core/json_io.h"

class QPushButton;

namespace ui {

class OrderCalcDialog : public QDialog {
    Q_OBJECT
public:
    // order_info is the folder's manifest; without it the manifest is read from the folder.
    OrderCalcDialog(QWidget *parent, const QString &order_folder_path,
                    const std::optional<core::Json> &order_info = std::nullopt);

    QString order_folder_path;
    core::Json order_info;
    QPushButton *btn_send = nullptr;    // accepts
    QPushButton *btn_cancel = nullptr;  // rejects
};

} // namespace ui
