#pragma once
// Showing a folder in the desktop's file manager: "open" on macOS, "xdg-open" elsewhere, started
// detached with an argument vector, never through a shell.
#include <QString>
#include <QStringList>
#include <functional>

namespace platform {

// The program and arguments that show path: {"open", {path}} or {"xdg-open", {path}}.
QPair<QString, QStringList> file_manager_command(const QString &path);
// Starts the file manager on path; false with *error set when it could not be started.
bool open_folder(const QString &path, QString *error = nullptr);

// Test hook: when set, open_folder hands the command to it instead of starting a process.
using Launcher = std::function<bool(const QString &program, const QStringList &args, QString *error)>;
void set_launcher(Launcher launcher);

} // namespace platform
