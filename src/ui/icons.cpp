/*
 * Turns named SVG files into icons tinted with the caller's colour, and keeps the one folder path
 * they are read from. load_icon() reads the drawing as text, replaces its colour keyword, then
 * parses and paints it, so each call goes back to the disk. Each step that fails ends in a null
 * icon, and all but a missing file also leave a log line.
 */
#include "ui/icons.h"

#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QPixmap>
#include <QStringDecoder>
#include <QSvgRenderer>

#include "core/log.h"
#include "core/paths.h"

namespace ui {
namespace {
// Returned by reference so that _set_icons_dir() can replace the same string that icons_dir()
// reads.
QString &_assets_icons()
{
    static QString dir = _get_assets_dir();
    return dir;
}
} // namespace

QString _get_assets_dir() { return core::get_resource_path({QStringLiteral("assets"), QStringLiteral("icons")}); }

QString icons_dir() { return _assets_icons(); }

// Affects later load_icon() calls only; icons already made keep their pixmaps.
void _set_icons_dir(const QString &dir) { _assets_icons() = dir; }

QIcon load_icon(const QString &name, int size, const QString &color)
{
    const QString path = icons_dir() + QLatin1Char('/') + name + QStringLiteral(".svg");
    // A folder that cannot be searched looks the same as a missing file here: no icon, no line.
    if (!QFileInfo::exists(path))
        return QIcon();

    QFile file(path);
    QString error;
    QString text;
    // exists() is true for a folder as well, so a folder named like the icon is told apart before
    // open().
    if (QFileInfo(path).isDir()) {
        error = QStringLiteral("Is a directory");
    } else if (!file.open(QIODevice::ReadOnly)) {
        error = file.errorString();
    } else {
        const QByteArray bytes = file.readAll();
        // readAll() gives no failure result of its own, so a read that broke off shows only in
        // error().
        if (file.error() != QFileDevice::NoError) {
            error = file.errorString();
        } else {
            QStringDecoder decoder(QStringDecoder::Utf8);
            text = decoder.decode(bytes);
            if (decoder.hasError())
                error = QStringLiteral("invalid UTF-8 data");
        }
    }
    if (!error.isEmpty()) {
        core::log_line(QStringLiteral("ICONS"), QStringLiteral("Failed to read %1.svg: %2").arg(name, error));
        return QIcon();
    }

    // A plain text replacement before parsing: a drawing without the keyword keeps its own
    // colours.
    text.replace(QStringLiteral("currentColor"), color);
    QSvgRenderer renderer(text.toUtf8());
    if (!renderer.isValid()) {
        core::log_line(
            QStringLiteral("ICONS"),
            QStringLiteral("Invalid SVG renderer for %1 (size=%2, color=%3)").arg(name, QString::number(size), color));
        return QIcon();
    }

    QPixmap pixmap(size, size);
    // A new pixmap's content is undefined, so it is cleared before the drawing goes on top.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    renderer.render(&painter);
    painter.end();
    return QIcon(pixmap);
}

QIcon icon_edit_white() { return load_icon(QStringLiteral("edit-3"), 18, QStringLiteral("#ffffff")); }
QIcon icon_check_white() { return load_icon(QStringLiteral("check-circle"), 18, QStringLiteral("#ffffff")); }
QIcon icon_send_white() { return load_icon(QStringLiteral("send"), 18, QStringLiteral("#ffffff")); }
QIcon icon_rotate_dim() { return load_icon(QStringLiteral("rotate-ccw"), 18, QStringLiteral("#999999")); }

} // namespace ui
