#include "ui/file_dialog.h"

#include <QFileDialog>

namespace ui {
namespace {
FileDialogHook &_hook()
{
    static FileDialogHook hook;
    return hook;
}
} // namespace

void set_file_dialog_hook(FileDialogHook hook) { _hook() = std::move(hook); }

QString choose_existing_folder(QWidget *parent, const QString &title, const QString &start_dir)
{
    if (_hook())
        return _hook()(FileDialogRequest{FileDialogRequest::ExistingFolder, title, start_dir, {}});
    return QFileDialog::getExistingDirectory(parent, title, start_dir);
}

QString choose_save_file(QWidget *parent, const QString &title, const QString &proposed, const QString &filter)
{
    if (_hook())
        return _hook()(FileDialogRequest{FileDialogRequest::SaveFile, title, proposed, filter});
    return QFileDialog::getSaveFileName(parent, title, proposed, filter);
}

} // namespace ui
