/*
 * Works out the run's folders from the executable's location, or from VELLUMO_DEV_ROOT when that
 * is set.
 */
#include "platform/run_info.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace platform {

RunInfo current_run_info()
{
    RunInfo info;
    QString exe_dir;
    // applicationDirPath needs an application object; without one, the /proc link's target loses
    // its last section, so /opt/app/main gives /opt/app.
    if (QCoreApplication::instance())
        exe_dir = QCoreApplication::applicationDirPath();
    else
        exe_dir = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget().section(QLatin1Char('/'), 0, -2);
    info.executable_dir = exe_dir;
    const QString dev_root = qEnvironmentVariable("VELLUMO_DEV_ROOT");
    if (!dev_root.isEmpty()) {
        info.packaged = false;
        const QString canon = QFileInfo(dev_root).canonicalFilePath();
        // canonicalFilePath is empty for a path that does not exist.
        info.program_dir = canon.isEmpty() ? QDir(dev_root).absolutePath() : canon;
        info.executable_dir = info.program_dir;
    } else {
        const QString canon = QFileInfo(exe_dir).canonicalFilePath();
        info.program_dir = canon.isEmpty() ? QDir(exe_dir).absolutePath() : canon;
    }
    return info;
}

} // namespace platform
