#include "core/order_manifest.h"

#include "core/checked_math.h"

#include <QFile>
#include <QFileInfo>

#include "core/fs_util.h"
#include "core/json_io.h"
#include "core/order_folder.h"

namespace core {
namespace {

Json _empty_manifest()
{
    Json m = Json::object();
    m["items"] = Json::array();
    m["price_total"] = 0;
    return m;
}

// The two members of a manifest, each replaced by its default when missing or of the wrong kind.
Json _normalised(const Json &object)
{
    Json m = _empty_manifest();
    if (const auto it = object.find("items"); it != object.end() && it->is_array())
        m["items"] = *it;
    if (const auto it = object.find("price_total"); it != object.end())
        m["price_total"] = json_int64(*it).value_or(0);
    return m;
}

enum class Read { missing, unreadable, ok };

// Reads the manifest file, telling a missing file from one that exists but is no manifest.
Read _read_manifest(const QString &order_folder, Json &out)
{
    const QString path = manifest_path(order_folder);
    if (!lexists(path))
        return Read::missing;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Read::unreadable;
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return Read::unreadable;
    // The JSON parser would skip a byte-order mark; we never write one, so such a file is foreign.
    if (bytes.startsWith("\xEF\xBB\xBF"))
        return Read::unreadable;
    const auto parsed = json_parse(bytes);
    if (!parsed || !parsed->is_object())
        return Read::unreadable;
    out = _normalised(*parsed);
    return Read::ok;
}

qint64 _count(const Json &item, const char *key)
{
    const auto it = item.find(key);
    return it == item.end() ? 0 : json_int64(*it).value_or(0);
}

} // namespace

QString manifest_path(const QString &order_folder) { return order_folder + QLatin1Char('/') + MANIFEST_FILENAME; }

Json load_manifest(const std::optional<QString> &order_folder)
{
    Json m = _empty_manifest();
    if (!order_folder || order_folder->isEmpty())
        return m;
    Json read;
    if (_read_manifest(*order_folder, read) == Read::ok)
        return read;
    return m;
}

std::optional<Json> read_manifest(const QString &order_folder)
{
    Json m = _empty_manifest();
    if (_read_manifest(order_folder, m) == Read::unreadable)
        return std::nullopt;
    return m;
}

bool save_manifest(const std::optional<QString> &order_folder, const Json &manifest, QString *error)
{
    auto fail = [error](const QString &reason) {
        if (error)
            *error = reason;
        return false;
    };
    if (!order_folder || order_folder->isEmpty())
        return fail(QStringLiteral("no order folder"));
    if (!manifest.is_object())
        return fail(QStringLiteral("the manifest is not an object"));
    const Json record = _normalised(manifest);
    if (!make_dirs(*order_folder))
        return fail(QStringLiteral("cannot create the folder ") + *order_folder);
    const QString path = manifest_path(*order_folder);
    // Written beside the file and renamed over it, so the old manifest stays until the new one
    // is complete on disk.
    QString reason;
    if (write_json_file_atomic(path, record, path + QStringLiteral(".tmp"), &reason))
        return true;
    QFile::remove(path + QStringLiteral(".tmp"));
    return fail(reason.isEmpty() ? QStringLiteral("cannot write ") + path : reason);
}

bool append_items(const std::optional<QString> &order_folder, const Json &items, const Json &price_delta)
{
    if (!order_folder || order_folder->isEmpty() || !items.is_array())
        return false;
    // Saving over a manifest we could not read would drop every earlier batch.
    std::optional<Json> read = read_manifest(*order_folder);
    if (!read)
        return false;
    Json &m = *read;
    Json &list = m["items"];
    for (const Json &item : items)
        list.push_back(item);
    if (const auto delta = json_int64(price_delta)) {
        const std::optional<qint64> sum = checked_add(m["price_total"].get<qint64>(), *delta);
        if (!sum)
            return false;
        m["price_total"] = *sum;
    }
    return save_manifest(order_folder, m);
}

ManifestCounts count_by_type(const Json &manifest)
{
    ManifestCounts counts;
    if (!manifest.is_object())
        return counts;
    const auto items = manifest.find("items");
    if (items == manifest.end() || !items->is_array())
        return counts;
    for (const Json &item : *items) {
        if (!item.is_object())
            continue;
        const auto type = item.find("type");
        if (type == item.end() || !type->is_string())
            continue;
        const std::string &t = type->get_ref<const std::string &>();
        // An item whose count no longer fits the running sum is as malformed as one without a count.
        auto add = [&](qint64 &sum, const char *key) {
            if (const auto next = checked_add(sum, _count(item, key)))
                sum = *next;
        };
        if (t == "book")
            add(counts.books, "books_count");
        else if (t == "photo")
            add(counts.photos, "quantity");
        else if (t == "canvas")
            add(counts.canvases, "quantity");
    }
    return counts;
}

ManifestSummary get_manifest_summary(const std::optional<QString> &order_folder)
{
    const Json m = load_manifest(order_folder);
    const ManifestCounts counts = count_by_type(m);
    ManifestSummary s;
    s.books = counts.books;
    s.photos = counts.photos;
    s.canvases = counts.canvases;
    s.price_total = m["price_total"].get<qint64>();
    s.size_bytes = order_folder ? get_total_size(*order_folder) : 0;
    s.items_count = qint64(m["items"].size());
    return s;
}

} // namespace core
