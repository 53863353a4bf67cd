#pragma once
// Per-account storage of galleries. The per-account folder galleries/<client_id>/ in the
// application data folder holds the account's own files (gallery list, thumbnails, order caches).
// Every operation reads galleries.json anew; every change rewrites the whole file.
#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <optional>
#include <stdexcept>

#include "core/error.h"
#include "core/fs_util.h"
#include "core/json_io.h"

namespace core {

// The per-account folder could not be created; carries the Russian message to show.
class UserDirError : public Error {
public:
    using Error::Error;
};

inline const QString STORE_FILENAME = QStringLiteral("galleries.json");
inline constexpr int STORE_VERSION = 1;

// The folder name made from a client id: trimmed, every character other than an ASCII letter,
// digit, "-" or "_" turned into "_"; "_anonymous" when nothing is left.
QString user_dir_name(const QString &client_id);
// galleries/<name> in the application data folder (asked for anew), created with its parents,
// folders it creates readable by the user only. Throws UserDirError when it cannot be created.
QString user_dir(const QString &client_id = {});
// The signed-in client's id, trimmed; "" without a record or id. Never throws.
QString _current_client_id();

// galleries.json of the signed-in account; creates the per-account folder (may throw UserDirError).
QString get_store_path();
// The stored records that are objects with a truthy "name", in file order; empty when unreadable.
QList<Json> load_galleries();
// Replaces the stored list. An unparsable file is first moved aside as galleries.json.corrupt-<time>.
// Returns false (and logs) when the file could not be written; the previous file is then untouched.
bool save_galleries(const QList<Json> &galleries);
// The first record whose "name" equals name exactly.
std::optional<Json> get_gallery(const QString &name);
// Merges into the first record of the same name, or appends. False when nothing was stored.
bool add_gallery(const Json &gallery);
// Sets the members of updates on the first record named name. False when nothing was stored.
bool update_gallery(const QString &name, const Json &updates);
// Drops every record named name. False only when a needed write failed.
bool remove_gallery(const QString &name);

// Takes the older flat layout in the data folder over into the signed-in account's folder.
void migrate_legacy_if_needed();
// Drops the records whose "expires_at" lies in the past, with their order cache and thumbnails;
// progress hears of every entry removed (total 0).
int cleanup_expired_galleries(const FileProgress &progress = {});
// True when a record cleanup_expired_galleries would drop has anything in its order cache or
// thumbnail folder. Creates nothing.
bool expired_galleries_have_files();

// The gallery name as a thumbnail folder name: trimmed, non-word characters to "_", 50 characters,
// "gallery" when empty.
QString safe_gallery_name(const QString &gallery_name);
// <per-account folder>/thumbs/<safe name>, created (user-only); throws UserDirError on failure.
QString thumbs_dir_for(const QString &gallery_name);
// True for a service token that may name a folder and fill one URL path segment.
bool is_valid_token(const QString &token);
// A token as it may appear in a log line: its first few characters only.
QString token_for_log(const QString &token);
// text with every occurrence of token cut to its log form.
QString mask_token(QString text, const QString &token);
// <per-account folder>/orders_cache/<token> (not created); empty for an invalid token.
QString orders_cache_dir(const QString &token);
// Removes a gone gallery's orders cache folder of token, or its thumbnail folder, with what is in
// them (links removed as links, never followed). False when something stayed; an invalid token
// removes nothing. progress hears of every entry removed (total 0).
bool remove_orders_cache_dir(const QString &token, const FileProgress &progress = {});
bool remove_thumbs_dir(const QString &gallery_name, const FileProgress &progress = {});

// An ISO 8601 date and time that carries a UTC offset ("Z" counts as one), as UTC.
std::optional<QDateTime> parse_offset_time(const QString &text);
// Current UTC time as ISO 8601 with microseconds and "+00:00"; no fraction when it is zero.
QString utc_iso_now();
// Creates a folder and its missing parents; the folders it creates are user-only (0700).
bool make_private_dirs(const QString &path);
// Writes <path>.tmp with mode 0600, flushes it to disk (unless sync is false: files that can be
// made again) and renames it over path.
bool write_private_file(const QString &path, const QByteArray &bytes, QString *error = nullptr, bool sync = true);

} // namespace core
