#include "ui/add_alert.h"

#include <QMessageBox>
#include <QPushButton>
#include <utility>

namespace ui {

std::optional<QString> show_add_alert(QWidget *parent)
{
    QMessageBox box(parent);
    box.setWindowTitle(QStringLiteral("Добавить в заказ"));
    box.setText(QStringLiteral("Что добавляем к заказу?"));
    box.setIcon(QMessageBox::Question);

    const std::pair<QString, QString> choices[] = {
        {QStringLiteral("📷 Фотографии"), QStringLiteral("photo")},
        {QStringLiteral("🎨 Холсты"), QStringLiteral("canvas")},
        {QStringLiteral("📚 Фотокниги"), QStringLiteral("books")},
        {QStringLiteral("🏫 Большая загрузка"), QStringLiteral("big_order")},
    };
    QPushButton *buttons[4];
    for (int i = 0; i < 4; ++i) {
        buttons[i] = box.addButton(choices[i].first, QMessageBox::AcceptRole);
        // The box's buttons share one minimum width, too small for the longer captions; the
        // padding of 16 px a side and the border come on top of the text.
        buttons[i]->setMinimumWidth(buttons[i]->fontMetrics().horizontalAdvance(choices[i].first) + 2 * 16 + 2 * 2);
    }
    box.addButton(QStringLiteral("Отмена"), QMessageBox::RejectRole);
    box.setDefaultButton(buttons[0]);

    box.exec();

    QAbstractButton *clicked = box.clickedButton();
    for (int i = 0; i < 4; ++i)
        if (clicked == buttons[i])
            return choices[i].second;
    return std::nullopt;
}

} // namespace ui
