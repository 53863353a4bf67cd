#include "ui/add_alert.h"

#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <algorithm>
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
    // A message box grows no wider than its screen lets it (Qt's own limit: the screen's width up
    // to 1024 px, else 480 px less, at most 1000). The five buttons in a row need more on a small
    // or scaled screen (1366×768 at 125 % leaves 613 px): there they stand one above the other.
    if (auto *row = box.findChild<QDialogButtonBox *>()) {
        const QScreen *screen = parent && parent->screen() ? parent->screen() : QGuiApplication::primaryScreen();
        const int room = screen ? screen->availableGeometry().width() : 0;
        const int limit = room <= 1024 ? room : std::min(room - 480, 1000);
        const QMargins m = box.layout() ? box.layout()->contentsMargins() : QMargins();
        if (screen && row->sizeHint().width() + m.left() + m.right() > limit)
            row->setOrientation(Qt::Vertical);
    }

    box.exec();

    QAbstractButton *clicked = box.clickedButton();
    for (int i = 0; i < 4; ++i)
        if (clicked == buttons[i])
            return choices[i].second;
    return std::nullopt;
}

} // namespace ui
