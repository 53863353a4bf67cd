/*
 * Sends each file choice either to an installed hook or to the matching QFileDialog call. Folder
 * and save requests share one hook and multiple selection has its own, because the return types
 * differ. The hooks are process-wide and stay in force until replaced; setting an empty one brings
 * the real dialogs back.
 */
#include "ui/file_dialog.h"

#include <QFileDialog>

namespace ui {
namespace {
// A function-local static is constructed on first use, so a hook can be set even during static
// initialization.
FileDialogHook &_hook()
{
    static FileDialogHook hook;
    return hook;
}
OpenFilesHook &_files_hook()
{
    static OpenFilesHook hook;
    return hook;
}
} // namespace

void set_file_dialog_hook(FileDialogHook hook) { _hook() = std::move(hook); }
void set_open_files_hook(OpenFilesHook hook) { _files_hook() = std::move(hook); }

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

QStringList choose_open_files(QWidget *parent, const QString &title, const QString &start_dir, const QString &filter)
{
    if (_files_hook())
        return _files_hook()(FileDialogRequest{FileDialogRequest::OpenFiles, title, start_dir, filter});
    return QFileDialog::getOpenFileNames(parent, title, start_dir, filter);
}

} // namespace ui
