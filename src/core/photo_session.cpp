/*
 * Keeps a single photo order on disk as a JSON draft, so that it can be restored later. Saving
 * turns the order into a document of strings and file paths; loading goes through the general
 * draft reader, then checks each field and keeps only positions whose photos still exist. The file
 * is the only state the functions share, so a load sees whatever the last save or clear left
 * there.
 */
#include "core/photo_session.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "core/json_io.h"
#include "core/paths.h"

namespace core {

namespace {
const QString _SESSION_FILENAME = QStringLiteral("photo_order.json");
QString _session_path() { return get_app_data_dir() + QLatin1Char('/') + _SESSION_FILENAME; }
} // namespace

std::optional<Json> read_draft(const QString &path)
{
    struct stat st;
    // stat follows links, so a dangling link counts as no draft. The four codes below mean that
    // nothing can be reached under this path; other failures, such as a parent folder without
    // search permission, leave the question open and throw.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENAMETOOLONG)
            return std::nullopt;
        throw DraftError(QStringLiteral("Не удалось проверить черновик заказа %1: %2")
                             .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = file.readAll();
    // readAll returns the bytes it got before a fault, so only this check tells a short read from
    // a full one.
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    // Drafts are written without a byte order mark; one at the start means someone else wrote it.
    if (bytes.startsWith("\xEF\xBB\xBF"))
        return std::nullopt;
    auto doc = json_parse(bytes);
    if (!doc || !doc->is_object())
        return std::nullopt;
    return doc;
}

bool remove_draft(const QString &path)
{
    const QByteArray p = QFile::encodeName(path);
    struct stat st;
    // lstat looks at the link itself, so a dangling link is still removed, and a link's target is
    // left alone. A path that is already absent counts as success.
    if (::lstat(p.constData(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR;
    return ::unlink(p.constData()) == 0;
}

bool save_photo_order(const PhotoOrder *order)
{
    if (!order)
        return false;
    Json doc = Json::object();
    doc["paper_type"] = order->paper_type ? Json(s8(*order->paper_type)) : Json(nullptr);
    doc["material"] = s8(order->material);
    Json positions = Json::array();
    for (const PhotoPosition &pos : order->positions) {
        Json item = Json::object();
        item["format"] = s8(pos.format);
        Json files = Json::array();
        for (const QString &f : pos.files)
            files.push_back(s8(f));
        item["files"] = std::move(files);
        positions.push_back(std::move(item));
    }
    doc["positions"] = std::move(positions);
    return write_json_file(_session_path(), doc);
}

PhotoOrder load_photo_order()
{
    PhotoOrder order;
    const auto doc = read_draft(_session_path());
    if (!doc)
        return order;
    if (doc->contains("paper_type") && (*doc)["paper_type"].is_string())
        order.paper_type = jstr((*doc)["paper_type"]);
    if (doc->contains("material") && (*doc)["material"].is_string())
        order.material = jstr((*doc)["material"]);
    if (!doc->contains("positions") || !(*doc)["positions"].is_array())
        return order;
    for (const Json &el : (*doc)["positions"]) {
        // The older layout kept folder and photo_count instead of files: nothing to restore.
        if (!el.is_object() || !el.contains("files") || !json_truthy(el["files"]) || !el["files"].is_array())
            continue;
        QStringList kept;
        bool well_formed = true;
        for (const Json &f : el["files"]) {
            // One non-string entry drops the whole position, while a vanished photo drops only its
            // own path: three paths with one deleted give a position of two.
            if (!f.is_string()) {
                well_formed = false;
                break;
            }
            const QString path = jstr(f);
            if (QFileInfo(path).isFile())
                kept.append(path);
        }
        if (!well_formed || kept.isEmpty())
            continue;
        if (!el.contains("format") || !el["format"].is_string())
            continue;
        PhotoPosition pos{jstr(el["format"]), kept, 0};
        // The count is not saved; it comes from the photos that survived.
        pos.photo_count = pos.files.size();
        order.positions.append(std::move(pos));
    }
    return order;
}

bool clear_photo_order() { return remove_draft(_session_path()); }

} // namespace core
