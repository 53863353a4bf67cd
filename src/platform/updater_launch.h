#pragma once
// What a self-update needs of the OS beyond Qt: the Windows unblock step for downloaded
// programs, the detached start of the updater program and the immediate exit after it.
#include <QString>
#include <QStringList>

namespace platform {

// The updater program inside an unpacked package, and the executable name it is told to start
// again; the updater's command line fixes both names on every OS.
inline const QString UPDATER_PROGRAM = QStringLiteral("updater.exe");
inline const QString INSTALLED_EXE = QStringLiteral("main.exe");

// Clears the downloaded-from-the-internet mark on the programs below folder where PowerShell
// exists; elsewhere does nothing. script_dir receives the small script that gets the folder as
// its own argument. Never fails; waits at most 30 s.
void unblock_downloaded(const QString &folder, const QString &script_dir);

// Starts program with args (args[0] is the program's own name) through no shell, in
// working_dir, detached: a new session on Linux, a new process group elsewhere. Nobody waits for
// it. Throws std::runtime_error with the system's text when it cannot be started.
void start_detached(const QString &program, const QStringList &args, const QString &working_dir);

// Ends the process at once with code: no exit handlers, no flushing, no close events.
[[noreturn]] void exit_now(int code);

} // namespace platform
