#include "ui/order_calc_dialog.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/order_manifest.h"

namespace ui {

OrderCalcDialog::OrderCalcDialog(QWidget *parent, const QString &folder,
                                 const std::optional<core::Json> &info)
    : QDialog(parent), order_folder_path(folder),
      order_info(info ? *info : core::load_manifest(folder))
{
    setWindowTitle(QStringLiteral("Расчёт стоимости заказа"));
    setMinimumSize(680, 500);
    setModal(true);

    auto *layout = new QVBoxLayout(this);
    layout->addStretch(1);
    auto *row = new QHBoxLayout();
    row->addStretch(1);
    btn_cancel = new QPushButton(QStringLiteral("Отмена"), this);
    btn_send = new QPushButton(QStringLiteral("📤 Отправить в печать"), this);
    row->addWidget(btn_cancel);
    row->addWidget(btn_send);
    layout->addLayout(row);
    connect(btn_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(btn_send, &QPushButton::clicked, this, &QDialog::accept);
}

} // namespace ui
