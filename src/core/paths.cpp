/*
 * Builds the per-user data path and picks the folder that holds the bundled assets from how the
 * program was started. Resource paths are joined onto that root without a test that the result
 * exists.
 */
#include "core/paths.h"

#include <QDir>
#include <QFileInfo>

#include "core/fs_util.h"

namespace core {
namespace {
// A link counts only when its target exists; QFileInfo::exists follows links.
bool _present(const QString &path) { return QFileInfo::exists(path); }
} // namespace

QString get_app_data_dir() { return QDir::homePath() + QStringLiteral("/Library/Application Support/") + APP_NAME; }

QString get_app_root(const platform::RunInfo &run)
{
    if (!run.unpack_dir.isEmpty())
        return run.unpack_dir;
    const QString program = run.program_dir;
    if (!run.packaged)
        return program;
    if (_present(program + QStringLiteral("/assets")))
        return program;
    // The sibling of the program folder: Contents/MacOS gives Contents/Resources.
    const QString resources = QFileInfo(program).dir().absolutePath() + QStringLiteral("/Resources");
    if (_present(resources + QStringLiteral("/assets")))
        return resources;
    // With assets in neither place the caller still gets a path, not an error.
    return program;
}

QString get_app_root() { return get_app_root(platform::current_run_info()); }

QString get_resource_path(const QStringList &parts)
{
    QString path = get_app_root();
    for (const QString &part : parts)
        path += QLatin1Char('/') + part;
    return path;
}

} // namespace core
