/*
 * Asks for a gallery name and a source folder and, once both are there, keeps them as a JSON
 * object for the caller. The constructor builds the form and wires its three buttons: one fills
 * the folder field through a folder chooser, one checks the fields and accepts, one rejects. The
 * caller runs the dialog and then reads get_data, which holds nothing unless the checks passed.
 */
#include "ui/gallery_create_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <cstdio>

#include "ui/file_dialog.h"
#include "ui/message.h"
#include "ui/style.h"

namespace ui {

GalleryCreateDialog::GalleryCreateDialog(QWidget *parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Создание галереи"));
    setMinimumSize(400, 200);
    _build_ui();
}

void GalleryCreateDialog::_build_ui()
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(10);

    auto *title = new QLabel(QStringLiteral("Создание галереи"));
    apply_label_class(title, QStringLiteral("title"));
    layout->addWidget(title);
    layout->addWidget(new QLabel(QStringLiteral("Название галереи")));
    edit_name = new QLineEdit;
    edit_name->setPlaceholderText(QStringLiteral("Например: Свадьба Ивановых"));
    layout->addWidget(edit_name);
    layout->addWidget(new QLabel(QStringLiteral("Папка с исходниками")));

    auto *folder_row = new QHBoxLayout;
    folder_row->setContentsMargins(0, 0, 0, 0);
    folder_row->setSpacing(8);
    edit_folder = new QLineEdit;
    // Read-only, so a path gets here through the folder chooser in _on_browse_clicked and not by
    // typing.
    edit_folder->setReadOnly(true);
    edit_folder->setPlaceholderText(QStringLiteral("Папка не выбрана"));
    folder_row->addWidget(edit_folder, 1);
    btn_browse = new QPushButton(QStringLiteral("Выбрать папку"));
    btn_browse->setCursor(Qt::PointingHandCursor);
    connect(btn_browse, &QPushButton::clicked, this, &GalleryCreateDialog::_on_browse_clicked);
    folder_row->addWidget(btn_browse);
    layout->addLayout(folder_row);
    layout->addStretch(1);

    auto *btn_row = new QHBoxLayout;
    btn_row->setContentsMargins(0, 0, 0, 0);
    btn_row->setSpacing(8);
    btn_row->addStretch(1);
    btn_create = new QPushButton(QStringLiteral("Создать"));
    btn_create->setMinimumWidth(140);
    btn_create->setCursor(Qt::PointingHandCursor);
    apply_button_class(btn_create, QStringLiteral("primary"));
    connect(btn_create, &QPushButton::clicked, this, &GalleryCreateDialog::_on_create_clicked);
    btn_row->addWidget(btn_create);
    btn_cancel = new QPushButton(QStringLiteral("Отмена"));
    btn_cancel->setMinimumWidth(120);
    btn_cancel->setCursor(Qt::PointingHandCursor);
    apply_button_class(btn_cancel, QStringLiteral("secondary"));
    connect(btn_cancel, &QPushButton::clicked, this, &QDialog::reject);
    btn_row->addWidget(btn_cancel);
    layout->addLayout(btn_row);
}

void GalleryCreateDialog::_on_browse_clicked()
{
    // An empty path means that no folder was chosen; a folder picked earlier then stays in the
    // field.
    const QString path = choose_existing_folder(this, QStringLiteral("Выберите папку с исходниками"), QString());
    if (!path.isEmpty())
        edit_folder->setText(path);
}

void GalleryCreateDialog::_on_create_clicked()
{
    // Both texts are trimmed before the checks, so a name made of spaces counts as empty. A failed
    // check returns without accept, which leaves the dialog open with what was entered.
    const QString name = edit_name->text().trimmed();
    const QString folder = edit_folder->text().trimmed();
    if (name.isEmpty()) {
        show_warning(this, QStringLiteral("Создание галереи"), QStringLiteral("Введите название галереи."));
        edit_name->setFocus();
        return;
    }
    if (folder.isEmpty()) {
        show_warning(this, QStringLiteral("Создание галереи"), QStringLiteral("Выберите папку с исходниками."));
        return;
    }
    core::Json data = core::Json::object();
    data["name"] = core::s8(name);
    data["source_folder"] = core::s8(folder);
    data["days"] = DEFAULT_GALLERY_DAYS;
    const QByteArray text = core::json_dump(data) + '\n';
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    std::fflush(stdout);
    // Stored before accept, because accept ends the caller's exec and get_data is read after that.
    // On the other ways out _data stays empty.
    _data = data;
    accept();
}

} // namespace ui
