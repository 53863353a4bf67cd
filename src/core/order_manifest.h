#pragma once
// manifest.json of an order folder: the item list and the running price total of the order.
// The upload reads the file itself, so its form is fixed: {"items": [...], "price_total": N}.
#include <QString>
#include <optional>

#include "core/json_io.h"

namespace core {

inline const QString MANIFEST_FILENAME = QStringLiteral("manifest.json");

struct ManifestCounts {
    qint64 books = 0;    // sum of books_count of the "book" items
    qint64 photos = 0;   // sum of quantity of the "photo" items (bulk items included)
    qint64 canvases = 0; // sum of quantity of the "canvas" items
};

struct ManifestSummary {
    qint64 books = 0;
    qint64 photos = 0;
    qint64 canvases = 0;
    qint64 price_total = 0;
    qint64 size_bytes = 0; // every file in the order folder; 0 when it cannot be walked
    qint64 items_count = 0;
};

// order_folder/manifest.json; nothing is tested.
QString manifest_path(const QString &order_folder);
// A fresh object holding only items (array) and price_total (integer); the empty manifest when
// there is no folder or file, or the file is unreadable, malformed or starts with a byte-order mark.
Json load_manifest(const std::optional<QString> &order_folder);
// The manifest of order_folder for a change to it: the empty manifest when there is none, no value
// when a file is there but cannot be read as one (saving over it would drop its items).
std::optional<Json> read_manifest(const QString &order_folder);
// Writes items and price_total (defaults for wrong members) through manifest.json.tmp, flushed to
// disk and renamed over the file, creating the folder; on failure the old file stays, the result
// is false and error (when given) gets the reason.
bool save_manifest(const std::optional<QString> &order_folder, const Json &manifest, QString *error = nullptr);
// Appends items (a JSON array) and adds an integer price_delta to the total, then saves. False,
// with nothing written, when a manifest exists but cannot be read as one.
bool append_items(const std::optional<QString> &order_folder, const Json &items, const Json &price_delta = 0);
// Counts books, photos and canvases of the items; types compare exactly.
ManifestCounts count_by_type(const Json &manifest);
// What the send dialog shows about an order folder.
ManifestSummary get_manifest_summary(const std::optional<QString> &order_folder);

} // namespace core
