#pragma once
// Monochrome SVG icons from assets/icons, recoloured at load: "currentColor" in the drawing takes
// the caller's colour. Nothing is cached; a failed icon comes back null.
#include <QIcon>
#include <QString>

namespace ui {

// The resource folder assets/icons of the running program.
QString _get_assets_dir();
// The icon folder, worked out on first use and kept for the life of the process.
QString icons_dir();
// Points the loader at another icon folder (tests).
void _set_icons_dir(const QString &dir);

// name.svg from the icon folder, recoloured and rendered into a transparent size x size pixmap.
QIcon load_icon(const QString &name, int size = 18, const QString &color = QStringLiteral("#e0e0e0"));

QIcon icon_edit_white();  // "edit-3", 18, white
QIcon icon_check_white(); // "check-circle", 18, white
QIcon icon_send_white();  // "send", 18, white
QIcon icon_rotate_dim();  // "rotate-ccw", 18, #999999

} // namespace ui
