#pragma once
// The file choosers of the program go through here, so tests can answer them in-process.
#include <QString>
#include <QStringList>
#include <functional>

class QWidget;

namespace ui {

// An existing folder picked by the user, starting in start_dir; empty when cancelled.
QString choose_existing_folder(QWidget *parent, const QString &title, const QString &start_dir);
// A file name to save to, proposed as proposed (a bare name or a path); empty when cancelled.
QString choose_save_file(QWidget *parent, const QString &title, const QString &proposed, const QString &filter);

// Existing files picked together, in the dialog's order; empty when cancelled.
QStringList choose_open_files(QWidget *parent, const QString &title, const QString &start_dir, const QString &filter);

// What a test is asked in place of a chooser; it returns the path the user would have picked.
struct FileDialogRequest {
    enum Kind { ExistingFolder, SaveFile, OpenFiles } kind;
    QString title;
    QString start;  // the folder to start in, or the proposed file name
    QString filter; // empty for folders
};
using FileDialogHook = std::function<QString(const FileDialogRequest &)>;
void set_file_dialog_hook(FileDialogHook hook);
// The same for the choice of several files.
using OpenFilesHook = std::function<QStringList(const FileDialogRequest &)>;
void set_open_files_hook(OpenFilesHook hook);

} // namespace ui
