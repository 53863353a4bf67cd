#pragma once
// Where the per-user data lives and where the bundled resources are found.
#include <QString>
#include <QStringList>

#include "platform/run_info.h"

namespace core {

inline const QString APP_NAME = QStringLiteral("Vellumo");

// $HOME/Library/Application Support/Vellumo; not created here.
QString get_app_data_dir();
// The folder in which "assets" is looked for.
QString get_app_root();
QString get_app_root(const platform::RunInfo &run);
// The resource root joined with the parts, left to right; each part may hold several components.
QString get_resource_path(const QStringList &parts = {});

} // namespace core
