#pragma once
// The pending order on disk: the orders folder, the active-order marker, numbered order and batch
// folders, the order size limit, and the tabs' work folders under _work. The file system is the
// only state; failures are absorbed into the fixed results documented per function.
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "core/fs_util.h"

namespace core {

// ---- Orders folder and batches ---------------------------------------------------------------

inline constexpr qint64 MAX_ORDER_SIZE = 3221225472LL; // 3 GiB per order folder

// <data>/orders, created with its parents when missing (a failure to create is ignored).
QString get_orders_root();
// A new, empty order_NNN in the orders folder (never an existing one); no value on failure.
// The marker is not touched.
std::optional<QString> create_order_folder();
// The order folder the marker names; no value unless it holds "order_" + digits naming a real
// folder (not a link) directly in the orders folder.
std::optional<QString> get_current_order_folder();
// Makes name (the order folder's last path component) the active order; failures are ignored.
void set_current_order_folder(const QString &name);
// Removes the marker without creating the orders folder; the order folder stays.
void clear_current_order_folder();
// Whether order_folder still holds a batch: an item in its manifest, or a batch folder (any real
// folder whose name does not start with a dot; those are left-overs of an interrupted save).
// False with no folder; true when the folder cannot be listed, so nothing is given up on a guess.
bool order_holds_batch(const std::optional<QString> &order_folder);
// Removes an order folder's tree (links are not followed); true when gone or never there,
// false on failure, with no folder, or when a file or link stands in its place (left alone).
// progress hears of every entry removed, with a total of 0.
bool delete_order_folder(const std::optional<QString> &folder, const FileProgress &progress = {});
// Bytes of all files at any depth below order_folder (a link to a file counts with its target,
// a linked folder is not entered; order_folder itself may be a link); 0 when missing or unwalkable.
qint64 get_total_size(const QString &order_folder);

struct SizeCheck {
    bool ok = true;          // the new bytes fit under the limit
    qint64 current_size = 0; // the active order's size before the new bytes
    qint64 limit = MAX_ORDER_SIZE;
};
// Whether new_size more bytes fit into the active order (or, with none, into a new one).
// An order folder that cannot be measured counts as full.
SizeCheck check_order_size_limit(qint64 new_size);

// The next photo_NNN / canvas_NNN / big_order_NNN in order_folder (created again when missing);
// always a new folder, no value on failure.
std::optional<QString> next_photo_folder(const QString &order_folder);
std::optional<QString> next_canvas_folder(const QString &order_folder);
std::optional<QString> next_big_order_folder(const QString &order_folder);

// Removes current.txt and every folder named order_* (with whatever resists left in place), then
// the orders folder itself when that leaves it empty. Creates nothing. progress hears of every
// entry removed below an order folder, with a total of 0.
void clear_all_orders(const FileProgress &progress = {});

// ---- Work folders ----------------------------------------------------------------------------

// The get functions create their folder (and parents) and return its path even when that fails.
QString get_work_folder();        // <data>/_work
QString get_work_books_folder();  // _work/books
QString get_work_photo_folder();  // _work/photo
QString get_work_canvas_folder(); // _work/canvas
// _work/photo/<format>, _work/canvas/<format>; no value (and nothing created) unless format is a
// plain name: not empty, no separator, not "." or "..", no NUL.
std::optional<QString> get_work_photo_position_folder(const QString &format);
std::optional<QString> get_work_canvas_position_folder(const QString &format);

// The reset functions leave their folder present and empty and return its path in every case;
// progress hears of each entry removed.
QString reset_work_folder(const FileProgress &progress = {});
QString reset_work_books_folder(const FileProgress &progress = {});
QString reset_work_photo_folder(const FileProgress &progress = {});
QString reset_work_canvas_folder(const FileProgress &progress = {});
// Removes _work with everything in it; never creates it. progress as for clear_all_orders.
void clear_work_folder(const FileProgress &progress = {});

// One file that could not be staged: the source as passed (no value for a failure of the whole
// call) and a Russian message.
struct WorkCopyError {
    std::optional<QString> source;
    QString message;
};
struct WorkCopyResult {
    std::optional<QString> folder; // the position folder; no value when it could not be had
    QList<WorkCopyError> errors;   // in the order the failures happened
};

// Stages the JPEG files of files into the position folder of format, keeping names, timestamps
// and permissions. A name already given out in this call or already on disk (any letter case)
// becomes stem_2.ext, stem_3.ext, ...; nothing on disk is overwritten. Non-JPEG files are skipped
// silently; missing files and failed copies are reported, the rest is still staged. progress
// hears of each file of files once it is dealt with.
WorkCopyResult copy_photo_files_to_work(const QStringList &files, const QString &format, const FileProgress &progress = {});
WorkCopyResult copy_canvas_files_to_work(const QStringList &files, const QString &format,
                                         const FileProgress &progress = {});

} // namespace core
