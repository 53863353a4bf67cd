#pragma once
// Batches of the pending order: the manifest items of each kind of batch, and the one way a
// batch's files and items get into the active order. A save copies the files into a hidden
// staging folder beside the batch folder, swaps it into place, writes the manifest last, and on
// any failure puts back what was there (an order it had to create goes again).
#include <QList>
#include <QString>
#include <functional>
#include <optional>

#include "core/fs_util.h"
#include "core/json_io.h"
#include "core/order_folder.h"
#include "core/photo_package.h"
#include "core/prices.h"

namespace core {

struct PhotoOrder;
struct CanvasOrder;

// ---- Items -------------------------------------------------------------------------------------

// The book options a photobook batch is printed with.
struct BookOptions {
    std::optional<QString> format; // price list keys; JSON null when not chosen
    std::optional<QString> package;
    std::optional<QString> lamination_type;
    QString spread_type = QStringLiteral("matte"); // "matte" / "glossy"
    QString material = QStringLiteral("1mm");      // "1mm" / "0.5mm"
};

// The pupil a bulk item belongs to.
struct PackageRef {
    QString index; // "<group>.<pupil>"
    QString name;
};

// "book_NNN", the folder of book batch number.
QString book_folder_name(qint64 number);

Json book_item(qint64 book_number, const QString &session_id, const BookOptions &options, qint64 books_count,
               qint64 spreads_count, qint64 unit_price, qint64 total_price);
// A print item; a bulk item names its pupil's package after the format.
Json photo_item(const QString &folder_name, const QString &format, const QString &material, const QString &paper_type,
                qint64 quantity, qint64 unit_price, qint64 total_price,
                const std::optional<PackageRef> &package = std::nullopt);
Json canvas_item(const QString &folder_name, const QString &format, qint64 quantity, qint64 unit_price, qint64 total_price);

// Items of a batch and the sum of their total_price.
struct BatchItems {
    Json items = Json::array();
    qint64 price_total = 0;
};

// ---- Saving a batch ----------------------------------------------------------------------------

enum class BatchStatus {
    saved,
    too_large, // the order would go past its size limit; nothing was touched
    failed,    // nothing of the batch stayed; the order is as it was
};

struct BatchResult {
    BatchStatus status = BatchStatus::failed;
    QString reason;         // failed: what went wrong, for the diagnostic line (may be empty)
    QString batch_folder;   // saved: the batch folder
    qint64 number = 0;      // saved: the batch's number
    qint64 total_price = 0; // saved: the price of the batch's items
    // too_large: the limit check, the bytes of the new batch and of the batch it would replace.
    SizeCheck size;
    qint64 batch_size = 0;
    qint64 replaced_size = 0;

    bool ok() const { return status == BatchStatus::saved; }
};

// The photobook job of one session: the page files directly in pages_folder, its counts and the
// price list its price comes from (no price list, format or package: price 0).
struct BookBatch {
    QString pages_folder;
    QString session_id;
    BookOptions options;
    qint64 books_count = 0;
    qint64 spreads_count = 0;
    std::optional<PricesData> prices;
};
// Copies the pages into book_NNN of the active order (made and marked when there is none) and
// writes the book item; a session that saved before replaces its own folder and item. The total
// is then the sum of every item's total_price. Refused when the order would outgrow its limit
// (the replaced folder does not count). progress hears of each page copied, then of each entry
// of the replaced folder removed (total 0).
BatchResult save_book_batch(const BookBatch &book, const FileProgress &progress = {});

// The staged print files of the work folders (one position folder per format) as photo_NNN with
// "<format> <material label>" folders, or canvas_NNN with "<format>" folders; one item per
// position, the positions' price added to the total. Fails when a position has no file left.
// progress hears of each file copied.
BatchResult save_photo_batch(const PhotoOrder &order, const FileProgress &progress = {});
BatchResult save_canvas_batch(const CanvasOrder &order, const FileProgress &progress = {});

// ---- Bulk batches ------------------------------------------------------------------------------
// A bulk batch is copied at intake and named in the manifest only when it is handed over.

// What every bulk photo is printed on.
inline const QString BULK_MATERIAL = QStringLiteral("none");
inline const QString BULK_PAPER_TYPE = QStringLiteral("fuji_glossy");

enum class BulkStatus { opened, no_order, too_large, no_batch_folder };

struct BulkBatch {
    BulkStatus status = BulkStatus::no_order;
    std::optional<QString> order_folder; // the active order (made when missing), from no_order on
    std::optional<QString> batch_folder; // opened: the new big_order_NNN
    SizeCheck size;
    qint64 batch_size = 0; // bytes of the chosen tree
};
// Makes the active order (marking it) when missing, checks that source_root fits under the limit
// and makes the next big_order_NNN.
BulkBatch open_bulk_batch(const QString &source_root);
// Copies one pupil's photos into the batch, one format at a time, so a format folder that cannot
// be made costs only its own photos; the positions that failed so leave the package.
CopyResult copy_bulk_package(PhotoPackage &package, const QString &batch_folder);
// One "photo" item per pupil and format (positions without files left out); none when a sum does
// not fit.
std::optional<BatchItems> bulk_items(const QList<PhotoPackage> &packages);
enum class BulkAdd { added, price_out_of_range, not_written };
// Appends the bulk items and their price to the manifest of order_folder (nothing to append is
// no write at all).
BulkAdd add_bulk_batch(const std::optional<QString> &order_folder, const QList<PhotoPackage> &packages);
// Removes the folder of a bulk batch that is given up (links in it are not followed); progress
// hears of every entry removed, with a total of 0.
void drop_bulk_batch(const std::optional<QString> &batch_folder, const FileProgress &progress = {});

// ---- Tests -------------------------------------------------------------------------------------

// The steps of a save (and of a bulk batch's open, copy and add) at which a test may make it
// fail, where running as root makes permissions no way to do that.
enum class BatchStep { create_order, mark_order, batch_folder, staging, copy, move_aside, move_in, manifest };
// Called before each step; returning true fails that step. Empty in the program.
void set_batch_fault(std::function<bool(BatchStep)> fault);

} // namespace core
