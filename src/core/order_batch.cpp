/*
 * Copies batches of books, photos and canvases into the current order folder and records them with
 * prices in its manifest. The book, photo and canvas saves each describe their batch as a _Plan
 * and hand it to _save, which copies into a hidden staging folder, swaps it into place, then
 * writes the manifest and unwinds on failure. Bulk batches skip that path: the caller opens a
 * batch, copies package by package, then adds the items or drops the folder. Copying must come
 * before pricing there, since it drops failed positions from the package.
 */
#include "core/order_batch.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <utility>

#include "core/canvas_order.h"
#include "core/checked_math.h"
#include "core/fs_util.h"
#include "core/labels.h"
#include "core/order_manifest.h"
#include "core/photo_order.h"
#include "core/photo_prices.h"

namespace core {
namespace {

// The hook lives in a function-local static, so it is constructed on first use whatever the
// start-up order of other globals.
std::function<bool(BatchStep)> &_fault()
{
    static std::function<bool(BatchStep)> fault;
    return fault;
}

// True when the hook asks for this step to fail. With no hook set it is false, and the real
// operation runs.
bool _fails(BatchStep step) { return _fault() && _fault()(step); }

QString _join(const QString &dir, const QString &name) { return dir + QLatin1Char('/') + name; }

// A missing option becomes JSON null rather than a missing key, so an item keeps the same set of
// keys either way.
Json _optional_text(const std::optional<QString> &text) { return text ? Json(s8(*text)) : Json(); }

// The keys a print item starts with, and the ones it ends with.
Json _print_item(const char *type, const QString &folder_name, const QString &format)
{
    Json item = Json::object();
    item["type"] = type;
    item["folder_name"] = s8(folder_name);
    item["format"] = s8(format);
    return item;
}

void _add_price(Json &item, qint64 quantity, qint64 unit_price, qint64 total_price)
{
    item["quantity"] = quantity;
    item["unit_price"] = unit_price;
    item["total_price"] = total_price;
}

// Matches the names book_folder_name makes: book_007 and book_1000 match, book_07 and book_007_old
// do not.
const QRegularExpression BOOK_FOLDER_RE(QStringLiteral("^book_(\\d{3,})$"));

// The is_object test must come first, because value() throws on anything but an object. A missing
// or non-string type reads as empty text and so is no book.
bool _is_book_of(const Json &item, const QString &session_id)
{
    return item.is_object() && jstr(item.value("type", Json())) == QLatin1String("book")
           && jstr(item.value("session_id", Json())) == session_id;
}

// One folder of the batch: the files directly in source, copied under their own names into
// sub_folder of the batch folder (the batch folder itself when empty).
struct _Copy {
    QString source;
    QString sub_folder;
};

// What differs between the kinds of batch; _save does the rest. It calls folder before items, so
// items may use what folder worked out, such as a book number.
struct _Plan {
    QList<_Copy> copies;
    bool photos_only = true;         // only JPEG files, every source must give one; else every file
    std::optional<QString> replaces; // the session whose book item and folder this batch replaces
    bool within_limit = false;
    bool recount_total = false; // total = sum of all items, else += the new items' sum
    // The batch folder in the order folder, given the manifest and the number of the batch it
    // replaces (0 for none): made, or only named (made at the swap).
    std::function<std::optional<QString>(const QString &order, const Json &manifest, qint64 replaced)> folder;
    // The batch's items, given the files copied per copy; none fails the save with reason set.
    std::function<std::optional<Json>(const QList<qint64> &copied, QString &reason)> items;
    FileProgress progress; // each file copied, then each entry of a replaced batch removed
};

// Hidden and system entries are listed too, so a whole-folder copy does not leave files out. The
// listing is not recursive, and isFile() drops system entries that are not regular files.
QFileInfoList _files_of(const QString &folder, bool photos_only)
{
    QFileInfoList out;
    const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &e : entries)
        if (photos_only ? is_photo_file(e.filePath()) : e.isFile())
            out.append(e);
    return out;
}

// The order a batch goes into; a new one is made and marked, and must be what the marker names
// afterwards, or the next batch would start yet another order.
std::optional<QString> _new_order(QString &reason)
{
    const std::optional<QString> order = _fails(BatchStep::create_order) ? std::nullopt : create_order_folder();
    if (!order) {
        reason = QStringLiteral("cannot create the order folder");
        return std::nullopt;
    }
    // The marker is read back below instead of relying on a result here, so a marker that was not
    // written, or names another folder, is noticed.
    if (!_fails(BatchStep::mark_order))
        set_current_order_folder(QFileInfo(*order).fileName());
    const std::optional<QString> marked = get_current_order_folder();
    // Absolute paths are compared, so two spellings of the same folder still count as equal.
    if (!marked || QFileInfo(*marked).absoluteFilePath() != QFileInfo(*order).absoluteFilePath()) {
        delete_order_folder(order);
        clear_current_order_folder();
        reason = QStringLiteral("cannot mark the order folder");
        return std::nullopt;
    }
    return order;
}

// Adds up total_price over the items. Entries that are not objects are skipped, and a missing or
// non-integer price counts as 0; no value comes back when the sum leaves the qint64 range.
std::optional<qint64> _sum_of_totals(const Json &items)
{
    qint64 sum = 0;
    for (const Json &it : items) {
        if (!it.is_object())
            continue;
        const auto next = checked_add(sum, json_int64(it.value("total_price", Json())).value_or(0));
        if (!next)
            return std::nullopt;
        sum = *next;
    }
    return sum;
}

// Runs in stages: list and check the sources, find or make the order, copy into staging, build the
// items, swap folders, write the manifest, drop the old folder. Each failure exit undoes what the
// stages before it made, so a new stage needs its own undo in the matching helper.
BatchResult _save(const _Plan &plan)
{
    BatchResult result;
    // Returns a copy of result, so a failed save still reports the sizes worked out so far.
    auto failed = [&result](const QString &why) {
        result.status = BatchStatus::failed;
        result.reason = why;
        return result;
    };

    // Everything that goes in is listed once, before anything is made.
    QList<QFileInfoList> listed;
    // listed gets one entry per copy, in the same order; the copy loop below relies on the shared
    // index. An empty source is an error only for photo batches.
    for (const _Copy &c : plan.copies) {
        if (plan.photos_only && !QFileInfo(c.source).isDir())
            return failed(QStringLiteral("no folder ") + c.source);
        listed.append(_files_of(c.source, plan.photos_only));
        if (plan.photos_only && listed.last().isEmpty())
            return failed(QStringLiteral("no photos in ") + c.source);
        for (const QFileInfo &fi : listed.last())
            result.batch_size += fi.size();
    }

    // No current order is not a failure: the empty manifest built below then serves, and the
    // folder is made only after the size check.
    std::optional<QString> order = get_current_order_folder();
    Json manifest = Json::object();
    manifest["items"] = Json::array();
    manifest["price_total"] = 0;
    if (order) {
        // Saving over a manifest we could not read would drop every earlier batch.
        const std::optional<Json> read = read_manifest(*order);
        if (!read)
            return failed(QStringLiteral("the manifest cannot be read"));
        manifest = *read;
    }
    // A reference into manifest, so changes to items are already in the document that
    // save_manifest writes.
    Json &items = manifest["items"];

    // own is the index of the session's earlier book item, or -1. own_number stays 0 when that
    // item has no usable number; the item is then still replaced, but the book gets a new number.
    int own = -1;
    qint64 own_number = 0;
    if (plan.replaces) {
        for (int i = 0; i < int(items.size()); ++i)
            if (_is_book_of(items[i], *plan.replaces)) {
                own = i;
                own_number = json_int64(items[i].value("book_number", Json())).value_or(0);
                break;
            }
        // Stays 0 without a known number, since the folder name is derived from it.
        if (own >= 0 && order && own_number > 0)
            result.replaced_size = get_total_size(_join(*order, book_folder_name(own_number)));
    }

    // With a new batch of 500 bytes replacing one of 300, only the growth of 200 is checked. This
    // runs before an order is made, so a batch that is too large leaves nothing behind.
    if (plan.within_limit) {
        // The batch that will be replaced does not count against the limit.
        result.size = check_order_size_limit(result.batch_size - result.replaced_size);
        if (!result.size.ok) {
            result.status = BatchStatus::too_large;
            return result;
        }
    }

    // Set only when this call made the order, so that undo_order does not delete an order holding
    // earlier batches.
    bool created = false;
    if (!order) {
        QString why;
        order = _new_order(why);
        if (!order)
            return failed(why);
        created = true;
    }
    std::optional<QString> final_dir;
    auto undo_order = [&] {
        if (created) {
            delete_order_folder(order);
            clear_current_order_folder();
        }
    };
    // For failures before the swap. Staging lies inside the order folder, so it goes first; an
    // empty staging path means that none was made yet.
    auto fail = [&](const QString &why, const QString &staging) {
        if (!staging.isEmpty())
            remove_tree(staging, true, true);
        undo_order();
        return failed(why);
    };

    // own_number lets a replaced book keep its folder name; it is 0 for a batch that replaces
    // nothing.
    if (!_fails(BatchStep::batch_folder))
        final_dir = plan.folder(*order, manifest, own_number);
    if (!final_dir)
        return fail(QStringLiteral("cannot make the batch folder"), {});
    // A folder made only to hold the number goes with a failed save; one that was there before
    // (the session's own earlier batch) comes back.
    const bool reserved = QFileInfo(*final_dir).isDir() && own < 0;
    // For book_007 these are .book_007.partial and .book_007.old. Both sit beside the final
    // folder, so the swap is a rename within one directory and not a second copy.
    const QString name = QFileInfo(*final_dir).fileName();
    const QString staging = _join(*order, QStringLiteral(".") + name + QStringLiteral(".partial"));
    const QString backup = _join(*order, QStringLiteral(".") + name + QStringLiteral(".old"));
    // For failures between naming the folder and the swap: a folder that only holds the number is
    // released first, then the staging and, if new, the order.
    auto fail_staged = [&](const QString &why) {
        if (reserved)
            remove_tree(*final_dir, false, true);
        return fail(why, staging);
    };

    // Leftovers under these names must go first: old files in staging would join the new batch,
    // and renaming onto an existing backup folder would fail.
    remove_tree(staging, true, true);
    remove_tree(backup, true, true);
    if (_fails(BatchStep::staging) || !make_dirs(staging))
        return fail_staged(QStringLiteral("cannot create ") + staging);
    QList<qint64> copied;
    qint64 to_copy = 0;
    // Counted over all copies before the first file, so progress has a fixed total from the start.
    for (const QFileInfoList &files : listed)
        to_copy += files.size();
    qint64 done = 0;
    for (int i = 0; i < plan.copies.size(); ++i) {
        const QString target = plan.copies[i].sub_folder.isEmpty() ? staging : _join(staging, plan.copies[i].sub_folder);
        if (!make_dirs(target))
            return fail_staged(QStringLiteral("cannot create ") + target);
        for (const QFileInfo &fi : listed[i]) {
            if (_fails(BatchStep::copy) || !copy_file(fi.absoluteFilePath(), _join(target, fi.fileName())))
                return fail_staged(QStringLiteral("copy error: ") + fi.fileName());
            if (plan.progress)
                plan.progress(++done, to_copy);
        }
        // copied[i] belongs to copies[i]; the items are built and priced from these counts.
        copied.append(listed[i].size());
    }

    QString why;
    // Built while the files are still in staging, so a price error costs only the staging folder
    // and the old batch is not touched.
    const std::optional<Json> fresh = plan.items(copied, why);
    if (!fresh)
        return fail_staged(why);

    // The new files take the batch folder's place only once they are all copied; the old ones
    // are kept aside until the manifest names the new items.
    const bool had_old = QFileInfo(*final_dir).isDir();
    // had_old is also true for a folder that only reserves the number. It has to move away as
    // well, because the rename into place needs a free name.
    if (had_old && (_fails(BatchStep::move_aside) || !QDir().rename(*final_dir, backup)))
        return fail_staged(QStringLiteral("cannot move aside ") + *final_dir);
    // Undoes the move aside. A reserved folder is thrown away, while the session's earlier batch
    // gets its name back; the final path must be free by then.
    auto put_back = [&] {
        if (!had_old)
            return;
        if (reserved)
            remove_tree(backup, true, true);
        else
            QDir().rename(backup, *final_dir);
    };
    // On failure the new files are still in staging, so the old folder can return at once and
    // fail() clears the staging.
    if (_fails(BatchStep::move_in) || !QDir().rename(staging, *final_dir)) {
        put_back();
        return fail(QStringLiteral("cannot move into place ") + *final_dir, staging);
    }

    // From here the manifest changes in memory only, until save_manifest.
    std::optional<qint64> batch_price = _sum_of_totals(*fresh);
    // A single new item takes the slot of the one it replaces, so the order of items stays as it
    // was. Otherwise the new items are appended.
    if (own >= 0 && fresh->size() == 1)
        items[own] = fresh->front();
    else
        for (const Json &it : *fresh)
            items.push_back(it);
    std::optional<qint64> total;
    // A replaced item must drop out of the total. With items of 700 and 300, replacing the 300 by
    // 450 gives 1150 when recounted, where adding 450 to the old total would give 1450.
    if (plan.recount_total)
        total = _sum_of_totals(items);
    else if (batch_price)
        total = checked_add(json_int64(manifest["price_total"]).value_or(0), *batch_price);
    if (total)
        manifest["price_total"] = *total;
    // An overflow stops the save before the manifest is written, since save_manifest is the last
    // operand.
    if (!batch_price || !total || _fails(BatchStep::manifest) || !save_manifest(order, manifest)) {
        // The new folder must go before put_back, which renames the old one to the same path. The
        // order is undone last because both lie inside it.
        remove_tree(*final_dir, true, true);
        put_back();
        undo_order();
        return failed(total ? QStringLiteral("manifest write failed") : QStringLiteral("price total out of range"));
    }
    // The old files are dropped only now that the manifest names the new items; until then they
    // are the way back.
    if (had_old)
        remove_tree(backup, true, true, plan.progress);
    result.status = BatchStatus::saved;
    result.batch_folder = *final_dir;
    result.total_price = *batch_price;
    return result;
}

// One print position: the staged files of format, going into sub_folder at unit_price each.
struct _PrintPart {
    QString format;
    QString sub_folder;
    qint64 unit_price = 0;
};

// Shared by photos and canvases: one copy and one item per part, read from the folder under
// work_root named after the format. Twelve files at a unit price of 30 make an item of quantity 12
// and total 360.
BatchResult _save_print(const QString &work_root, const QList<_PrintPart> &parts,
                        std::optional<QString> (*next_folder)(const QString &),
                        const std::function<Json(const _PrintPart &, qint64 quantity, qint64 total)> &make_item,
                        const FileProgress &progress)
{
    // Without positions nothing is listed or made, and the default result is returned.
    if (parts.isEmpty())
        return {};
    _Plan plan;
    for (const _PrintPart &p : parts)
        plan.copies.append({_join(work_root, p.format), p.sub_folder});
    plan.folder = [next_folder](const QString &order, const Json &, qint64) { return next_folder(order); };
    // parts and make_item are held by reference, which works because _save calls this before
    // _save_print returns.
    plan.items = [&parts, &make_item](const QList<qint64> &copied, QString &reason) -> std::optional<Json> {
        Json items = Json::array();
        for (int i = 0; i < parts.size(); ++i) {
            const std::optional<qint64> total = checked_mul(copied[i], parts[i].unit_price);
            if (!total) {
                reason = QStringLiteral("price out of range");
                return std::nullopt;
            }
            items.push_back(make_item(parts[i], copied[i], *total));
        }
        return items;
    };
    plan.progress = progress;
    return _save(plan);
}

} // namespace

// ---- Items -------------------------------------------------------------------------------------

QString book_folder_name(qint64 number) { return QStringLiteral("book_%1").arg(number, 3, 10, QLatin1Char('0')); }

// The prices are stored as given, not computed here. Json is an ordered type, so the keys are
// written in the order they are set.
Json book_item(qint64 book_number, const QString &session_id, const BookOptions &options, qint64 books_count,
               qint64 spreads_count, qint64 unit_price, qint64 total_price)
{
    Json item = Json::object();
    item["type"] = "book";
    item["book_number"] = book_number;
    item["session_id"] = s8(session_id);
    item["folder_name"] = s8(book_folder_name(book_number));
    item["format"] = _optional_text(options.format);
    item["package"] = _optional_text(options.package);
    item["lamination_type"] = _optional_text(options.lamination_type);
    item["spread_type"] = s8(options.spread_type);
    item["material"] = s8(options.material);
    item["books_count"] = books_count;
    item["spreads_count"] = spreads_count;
    item["unit_price"] = unit_price;
    item["total_price"] = total_price;
    return item;
}

Json photo_item(const QString &folder_name, const QString &format, const QString &material, const QString &paper_type,
                qint64 quantity, qint64 unit_price, qint64 total_price, const std::optional<PackageRef> &package)
{
    Json item = _print_item("photo", folder_name, format);
    // The package keys appear only for items that belong to a package, placed between format and
    // material.
    if (package) {
        item["package_index"] = s8(package->index);
        item["package_name"] = s8(package->name);
    }
    item["material"] = s8(material);
    item["paper_type"] = s8(paper_type);
    _add_price(item, quantity, unit_price, total_price);
    return item;
}

Json canvas_item(const QString &folder_name, const QString &format, qint64 quantity, qint64 unit_price, qint64 total_price)
{
    Json item = _print_item("canvas", folder_name, format);
    _add_price(item, quantity, unit_price, total_price);
    return item;
}

// ---- Saving a batch ----------------------------------------------------------------------------

BatchResult save_book_batch(const BookBatch &book, const FileProgress &progress)
{
    // A missing pages folder ends here with the default result. It has to be checked here, as
    // _save tests sources only for photo batches.
    if (book.pages_folder.isEmpty() || !QFileInfo(book.pages_folder).isDir())
        return {};
    _Plan plan;
    plan.copies = {{book.pages_folder, QString()}};
    plan.photos_only = false;
    // Saving the same session again replaces its item and folder instead of adding a second book.
    plan.replaces = book.session_id;
    plan.within_limit = true;
    plan.recount_total = true;
    // Set by the folder callback, then read by the items callback and for the result. Both hold it
    // by reference, so it must outlive the _save call.
    qint64 number = 0;
    plan.folder = [&number](const QString &order, const Json &manifest, qint64 replaced) {
        number = replaced;
        if (number <= 0) {
            // The next free number among the items and the batch folders already on disk.
            qint64 highest = 0;
            // Both sources count: with items up to 2 in the manifest and a folder book_005 on
            // disk, the next book is 6. Looking at items alone could pick the name of a folder
            // that exists.
            for (const Json &it : manifest["items"])
                if (it.is_object() && jstr(it.value("type", Json())) == QLatin1String("book"))
                    highest = std::max(highest, json_int64(it.value("book_number", Json())).value_or(0));
            for (const QString &d : QDir(order).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
                const QRegularExpressionMatch m = BOOK_FOLDER_RE.match(d);
                if (m.hasMatch())
                    highest = std::max<qint64>(highest, m.captured(1).toLongLong());
            }
            number = highest + 1;
        }
        // Only names the folder; it comes into being when the staging folder is renamed to it.
        return std::optional<QString>(_join(order, book_folder_name(number)));
    };
    plan.items = [&book, &number](const QList<qint64> &, QString &reason) -> std::optional<Json> {
        qint64 unit_price = 0;
        qint64 total_price = 0;
        const QString format = book.options.format.value_or(QString());
        const QString package = book.options.package.value_or(QString());
        // Without prices, a format or a package, the book is still saved, with both prices at 0. A
        // PricesError, in contrast, fails the save with its message.
        if (book.prices && !book.prices->is_empty() && !format.isEmpty() && !package.isEmpty()) {
            try {
                const OrderPrice p = calc_order_price(format, book.books_count, book.spreads_count, package, *book.prices);
                unit_price = p.cover_price;
                total_price = p.total;
            } catch (const PricesError &e) {
                reason = e.message();
                return std::nullopt;
            }
        }
        return Json::array({book_item(number, book.session_id, book.options, book.books_count, book.spreads_count, unit_price,
                                      total_price)});
    };
    plan.progress = progress;
    BatchResult result = _save(plan);
    // On failure the number is not reported, since no book was recorded under it.
    if (result.ok())
        result.number = number;
    return result;
}

BatchResult save_photo_batch(const PhotoOrder &order, const FileProgress &progress)
{
    // The label becomes part of the folder name: format 10x15 with material foam goes into "10x15
    // пенокартон". An unknown material gets the same label as none.
    const QString label = label_of(MATERIAL_LABELS, order.material, QStringLiteral("фото"));
    const QString material = order.material;
    // A missing paper type and an empty one are treated alike.
    const QString paper = order.paper_type.value_or(QString()).isEmpty() ? QStringLiteral("fuji_glossy") : *order.paper_type;
    QList<_PrintPart> parts;
    for (const PhotoPosition &p : order.positions)
        parts.append({p.format, p.format + QLatin1Char(' ') + label, get_photo_unit_price(p.format, material)});
    return _save_print(get_work_photo_folder(), parts, next_photo_folder,
                       [&](const _PrintPart &part, qint64 quantity, qint64 total) {
                           return photo_item(part.sub_folder, part.format, material, paper, quantity, part.unit_price, total);
                       },
                       progress);
}

BatchResult save_canvas_batch(const CanvasOrder &order, const FileProgress &progress)
{
    QList<_PrintPart> parts;
    // Canvas folders carry the bare format, with no material label.
    for (const CanvasPosition &p : order.positions)
        parts.append({p.format, p.format, get_canvas_unit_price(p.format)});
    return _save_print(get_work_canvas_folder(), parts, next_canvas_folder,
                       [](const _PrintPart &part, qint64 quantity, qint64 total) {
                           return canvas_item(part.sub_folder, part.format, quantity, part.unit_price, total);
                       },
                       progress);
}

// ---- Bulk batches ------------------------------------------------------------------------------

BulkBatch open_bulk_batch(const QString &source_root)
{
    // The status set by BulkBatch itself stands if no order folder can be had; later steps
    // overwrite it.
    BulkBatch batch;
    batch.order_folder = get_current_order_folder();
    if (!batch.order_folder && !_fails(BatchStep::create_order))
        batch.order_folder = create_order_folder();
    if (!batch.order_folder)
        return batch;
    // Also run for an order that was already current, which marks the same folder again.
    set_current_order_folder(QFileInfo(*batch.order_folder).fileName());

    batch.batch_size = get_total_size(source_root);
    batch.size = check_order_size_limit(batch.batch_size);
    // The limit is checked before a batch folder is made, so a batch that is too large leaves
    // none; order_folder is filled in all the same.
    if (!batch.size.ok) {
        batch.status = BulkStatus::too_large;
        return batch;
    }
    if (!_fails(BatchStep::batch_folder))
        batch.batch_folder = next_big_order_folder(*batch.order_folder);
    batch.status = batch.batch_folder ? BulkStatus::opened : BulkStatus::no_batch_folder;
    return batch;
}

// Copies one position at a time, so a PackageError costs that position alone. Afterwards package
// holds only the positions whose copy did not throw, and bulk_items therefore does not charge for
// the others.
CopyResult copy_bulk_package(PhotoPackage &package, const QString &batch_folder)
{
    CopyResult result;
    QList<PackagePosition> kept;
    // Iterates a const view; the package's own list is replaced only after the loop, so it stays
    // unchanged while being read.
    for (const PackagePosition &position : std::as_const(package.positions)) {
        PhotoPackage one = package;
        one.positions = {position};
        try {
            if (_fails(BatchStep::copy))
                throw PackageError(QStringLiteral("copy error"));
            const CopyResult r = copy_with_index(one, batch_folder);
            result.count += r.count;
            result.errors += r.errors;
            // Taken from one, which went through the copy, and not from the original position.
            kept += one.positions;
        } catch (const PackageError &e) {
            // The exception covers the whole position, so each of its files is reported with the
            // same message.
            for (const QString &file : position.files)
                result.errors.append({file, e.message()});
        }
    }
    package.positions = kept;
    return result;
}

// Prices the positions left after copying. Ten files at 15 and four at 20 give two items, 150 and
// 80, and a price_total of 230; an overflow gives no value at all, not a shortened list.
std::optional<BatchItems> bulk_items(const QList<PhotoPackage> &packages)
{
    BatchItems record;
    for (const PhotoPackage &package : packages) {
        for (const PackagePosition &position : package.positions) {
            const qint64 quantity = position.files.size();
            // An empty position would only add an item with quantity 0.
            if (quantity == 0)
                continue;
            const qint64 unit = get_photo_unit_price(position.format, BULK_MATERIAL);
            const std::optional<qint64> total = checked_mul(quantity, unit);
            // checked_add runs only when the product fitted, so one test of sum covers both
            // overflows.
            const std::optional<qint64> sum = total ? checked_add(record.price_total, *total) : std::nullopt;
            if (!sum)
                return std::nullopt;
            record.items.push_back(photo_item(position.format, position.format, BULK_MATERIAL, BULK_PAPER_TYPE, quantity, unit,
                                              *total, PackageRef{package.index(), package.name}));
            record.price_total = *sum;
        }
    }
    return record;
}

// Pricing is finished before the manifest is touched, so a price out of range leaves it as it was.
BulkAdd add_bulk_batch(const std::optional<QString> &order_folder, const QList<PhotoPackage> &packages)
{
    const std::optional<BatchItems> record = bulk_items(packages);
    if (!record)
        return BulkAdd::price_out_of_range;
    // Nothing to record counts as success, and the manifest is not written.
    if (record->items.empty())
        return BulkAdd::added;
    if (_fails(BatchStep::manifest) || !append_items(order_folder, record->items, record->price_total))
        return BulkAdd::not_written;
    return BulkAdd::added;
}

void drop_bulk_batch(const std::optional<QString> &batch_folder, const FileProgress &progress)
{
    // No batch folder, or one already gone, is not an error, so this can be called after a partly
    // opened batch.
    if (batch_folder && lexists(*batch_folder))
        remove_tree(*batch_folder, false, true, progress);
}

// ---- Tests -------------------------------------------------------------------------------------

void set_batch_fault(std::function<bool(BatchStep)> fault) { _fault() = std::move(fault); }

} // namespace core
