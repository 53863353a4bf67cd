/*
 * Runs outside programs for a self-update and ends the process without cleanup. The unblock step
 * is best effort: it returns quietly when PowerShell or the script file is unavailable. The
 * detached start instead reports a failed spawn by exception, so a caller can still react before
 * it exits.
 */
#include "platform/updater_launch.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <spawn.h>
#include <stdexcept>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace platform {

void unblock_downloaded(const QString &folder, const QString &script_dir)
{
    const QString powershell = QStandardPaths::findExecutable(QStringLiteral("powershell"));
    if (powershell.isEmpty())
        return;
    // The folder travels as an argument of a script, never as part of a command text, so no
    // character in its name can change what runs.
    const QString script = script_dir + QStringLiteral("/unblock.ps1");
    QFile f(script);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    f.write("param([string]$Path)\r\n"
            "Get-ChildItem -LiteralPath $Path -Recurse -Include *.exe,*.dll | Unblock-File\r\n");
    // Closing flushes the script to disk before PowerShell reads it.
    f.close();
    QProcess p;
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    p.start(powershell, {QStringLiteral("-NoProfile"), QStringLiteral("-ExecutionPolicy"), QStringLiteral("Bypass"),
                         QStringLiteral("-File"), script, folder});
    // A script that started but outlasts the wait is killed; the second wait lets it end before
    // its file is removed.
    if (p.waitForStarted(30000) && !p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished(5000);
    }
    QFile::remove(script);
}

void start_detached(const QString &program, const QStringList &args, const QString &working_dir)
{
    // Owns the encoded arguments: argv points into these buffers, so they must stay alive and
    // unchanged until posix_spawn returns.
    std::vector<QByteArray> bytes;
    bytes.reserve(size_t(args.size()));
    for (const QString &a : args)
        bytes.push_back(QFile::encodeName(a));
    std::vector<char *> argv;
    for (QByteArray &b : bytes)
        argv.push_back(b.data());
    // posix_spawn takes no count and finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    const QByteArray path = QFile::encodeName(program);
    const QByteArray dir = QFile::encodeName(working_dir);

    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
#if defined(__linux__)
    // Its own session: no terminal or signal of ours reaches it after we are gone.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
#else
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child's own process id its group id.
    posix_spawnattr_setpgroup(&attr, 0);
#endif
    // The directory change happens in the child, so this process keeps its own working directory.
    posix_spawn_file_actions_addchdir_np(&actions, dir.constData());
    pid_t pid = 0;
    const int err = posix_spawn(&pid, path.constData(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (err != 0)
        throw std::runtime_error(QStringLiteral("Не удалось запустить %1: %2")
                                     .arg(program, QString::fromLocal8Bit(std::strerror(err)))
                                     .toStdString());
}

// Unlike exit, _exit runs no static destructors either.
void exit_now(int code) { ::_exit(code); }

} // namespace platform
