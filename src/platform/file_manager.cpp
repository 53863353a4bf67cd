#include "platform/file_manager.h"

#include <QProcess>

namespace platform {

namespace {
Launcher &_launcher()
{
    static Launcher launcher;
    return launcher;
}
} // namespace

void set_launcher(Launcher launcher) { _launcher() = std::move(launcher); }

QPair<QString, QStringList> file_manager_command(const QString &path)
{
#ifdef Q_OS_MACOS
    const QString program = QStringLiteral("open");
#else
    const QString program = QStringLiteral("xdg-open");
#endif
    // "--" is not understood by xdg-open; a path from us is always absolute, so it cannot pass for
    // an option anyway.
    return {program, {path}};
}

bool open_folder(const QString &path, QString *error)
{
    const auto [program, args] = file_manager_command(path);
    if (_launcher())
        return _launcher()(program, args, error);
    QProcess process;
    process.setProgram(program);
    process.setArguments(args);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    qint64 pid = 0;
    if (!process.startDetached(&pid)) {
        if (error)
            *error = process.errorString();
        return false;
    }
    return true;
}

} // namespace platform
