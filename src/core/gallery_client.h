#pragma once
// The gallery service: thumbnails, publication through pre-signed storage URLs, the orders of a
// published gallery with their cache, and the orders tree in the gallery's source folder.
// Everything runs in the caller's thread; failures that the caller must hear of raise GalleryError.
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>

#include "core/error.h"
#include "core/json_io.h"

namespace core::gallery_client {

inline constexpr int THUMBNAIL_MAX = 700;
inline constexpr int JPEG_QUALITY = 85;
inline const QStringList IMAGE_EXTENSIONS = {QStringLiteral(".jpg"), QStringLiteral(".jpeg")};
inline const QString ORDERS_CACHE_FILENAME = QStringLiteral("orders_cache.json");
// The folder name that stands for an empty or dots-only name from the service.
inline const QString NO_SIZE_NAME = QStringLiteral("Без_размера");

// A failed gallery call or thumbnail; the message is the text shown to the user.
class GalleryError : public Error {
public:
    using Error::Error;
};

// A photo whose decode would take more memory than thumbnails may hold; nothing was decoded.
class ThumbTooLargeError : public GalleryError {
public:
    ThumbTooLargeError(const QString &message, const QString &size) : GalleryError(message), _size(size) {}
    const QString &size() const { return _size; } // "30000×30000"

private:
    QString _size;
};

// A thumbnail not made because its run was stopped while it waited for memory or decoded.
class ThumbStoppedError : public GalleryError {
public:
    using GalleryError::GalleryError;
};

// Called with (done, total) after each photo; done counts from 1.
using ProgressFn = std::function<void(int done, int total)>;

// A source photo that a local run left without a thumbnail.
struct MissingThumb {
    QString name;   // the file name as shown (display_name)
    QString reason; // why, for the photographer
};
// What a local run could not do, in the folder's order.
struct ThumbsReport {
    int total = 0; // source photos listed
    QList<MissingThumb> missing;
    int too_large = 0; // of missing, refused for the memory their decode would take
};

// <per-account folder>/thumbs/<safe name>, created on every call.
QString get_thumbs_dir(const QString &gallery_name);
// The source photos directly in folder (.jpg/.jpeg in any case), in byte order of their names,
// which is code-point order for UTF-8 names. Names are read as bytes (decode_name): a path
// goes to the system through encode_name only. Throws GalleryError when the folder cannot be listed.
QStringList list_source_photos(const QString &source_folder);
// The name a photo goes to the service under: the file name itself when it is UTF-8; otherwise
// every byte that is not UTF-8, and every "%", written as %XX (upper-case hex).
QString upload_name(const QString &file_name);
// The photo's thumbnail file: upload_name's stem and ".jpg"; empty when that is longer than a
// file name may be.
QString thumb_file_name(const QString &file_name);
// One thumbnail as JPEG bytes: upright, sRGB or grey, fit in max_size, quality 85. Reads the
// header first and holds the decode's memory from the process's decode budget while it works;
// throws ThumbTooLargeError when it alone would pass the budget, GalleryError when unreadable,
// ThumbStoppedError when stop was requested while it waited for its share (nothing decoded) or
// while it decoded (the decode cut short at its next read, and what it made dropped).
QByteArray generate_thumbnail(const QString &src, int max_size = THUMBNAIL_MAX, std::stop_token stop = {});
// Writes thumb_file_name for every source photo; a photo that fails is logged and counted in
// *failed, and named in *report. A stop requested on stop ends the run early: nothing more is
// written, decodes waiting for their share give up at once, those under way are cut short, and
// it returns once they have ended.
QString save_thumbs_locally(const QString &gallery_name, const QString &source_folder, const ProgressFn &progress_cb = {},
                            int *failed = nullptr, std::stop_token stop = {}, ThumbsReport *report = nullptr);
// The thumbnail that the latest local run wrote for exactly this source photo, if it is still there.
std::optional<QString> _thumb_for_source(const QString &src);

// POST /api/gallery/create; the reply object. Throws GalleryError.
Json create_gallery(const Json &data);
// PUT /api/gallery/<token>; the reply object. Throws GalleryError.
Json update_gallery(const QString &token, const Json &data);
// POST /api/gallery/<token>/upload-url; the reply object. Throws GalleryError.
Json _get_upload_url(const QString &token, const QString &filename, int timeout = 15);
// PUT of a thumbnail to a pre-signed storage URL (https, or http to loopback), no redirects.
void _s3_put_file(const QString &upload_url, const QByteArray &data, int timeout = 60);
// Uploads one thumbnail per photo. A photo whose thumbnail cannot be made is left out: "skipped"
// counts them and "skipped_files" names each ("file" as sent, "name" as shown, "reason").
Json upload_thumbnails(const QString &token, const QStringList &files, const ProgressFn &progress_cb = {});
// Thumbnails, create, upload. The create reply with "uploaded" when the folder had photos.
Json publish_gallery(const Json &data, const QString &source_folder, const ProgressFn &progress_cb = {});

// GET /api/gallery/<token>/orders; the reply object. Throws GalleryError.
Json get_orders(const QString &token);
// orders_cache/<token>/orders_cache.json, its folder created. Throws GalleryError for a bad token.
QString _orders_cache_path(const QString &token);
void save_orders_cache(const QString &token, const Json &data);
Json load_orders_cache(const QString &token);
void clear_orders_cache(const QString &token);

struct SessionGroup {
    Json key; // the session id as sent, or "no_session:<order_id>"
    QList<Json> orders;
};
QList<SessionGroup> group_orders_by_session(const QList<Json> &orders);

// One folder name from service text: separators and control characters become "_", an empty or
// dots-only result becomes NO_SIZE_NAME. Every folder of the orders tree passes through it.
QString orders_tree_component(const QString &text);
// The last component of a service file name ("/" and "\" both separate); empty when refused.
QString orders_tree_file_name(const QString &name);
// <source>/Заказы/<category>/<order folder> for an order; throws GalleryError for malformed fields.
QString order_folder_path(const Json &order, const QString &source_folder);
// Copies the order's photos into the orders tree; the order folder once every named file is there.
// A name not found as it is may be a photo's escaped name (upload_name): that photo is copied,
// under its own name.
std::optional<QString> sync_order_photos(const Json &order, const QString &source_folder);

} // namespace core::gallery_client
