#pragma once
// The photobook page-naming engine: the names of the lab's scheme, the rename state, and the file
// operations that copy pages into a target folder (a work copy of the user's files) with undo.
#include <QList>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringList>
#include <compare>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/error.h"
#include "core/fs_util.h"
#include "core/json_io.h"

namespace core {

// ---- Names of the scheme ---------------------------------------------------------------------

// Accepted photo extensions, lower case with the dot.
inline const QSet<QString> ALLOWED_EXT = {QStringLiteral(".jpg"), QStringLiteral(".jpeg")};

// Whole-name patterns, case-insensitive, \d being any Unicode decimal digit.
extern const QRegularExpression RENAMED_RE;  // NNN-SS.ext: 1 book, 2 spread, 3 extension
extern const QRegularExpression GENERAL_RE;  // 000-NN.ext: 1 position, 2 extension
extern const QRegularExpression END_RE;      // end.ext: 1 extension
extern const QRegularExpression BOOK_END_RE; // NNN-end.ext: 1 book, 2 extension
extern const QRegularExpression COPY_RE;     // copyN.ext: 1 copy number, 2 extension

// Decimal value of a run of Unicode decimal digits (as captured by the patterns); -1 when the
// text is empty, holds a non-digit or does not fit in an int.
int digits_value(const QString &digits);

// True when the lower-cased extension of the path's last component is ".jpg" or ".jpeg".
bool is_valid_photo(const QString &path);

// One run of a natural sort key: a number (kind 0, value held as ASCII digits without leading
// zeros, so runs of any length compare exactly) or a lower-cased text (kind 1).
struct NaturalPart {
    int kind = 1;
    QString value;

    std::strong_ordering operator<=>(const NaturalPart &other) const;
    bool operator==(const NaturalPart &other) const = default;
};
using NaturalKey = std::vector<NaturalPart>;

// The name split into text and digit runs: text, number, text, ..., always starting and ending
// with a (possibly empty) text part.
NaturalKey natural_key(const QString &s);

// Display order of a page file: group, first number, second number, natural key (group 5 only).
struct DisplayKey {
    int group = 5;
    int first = 0;
    int second = 0;
    NaturalKey natural;

    std::strong_ordering operator<=>(const DisplayKey &other) const = default;
    bool operator==(const DisplayKey &other) const = default;
};
DisplayKey sort_key(const QString &path);

// Sorts names (or paths, by their last component) by natural_key; equal keys keep their order.
void sort_natural(QStringList &paths);

// ---- Rename state ----------------------------------------------------------------------------

inline const QString DUPLICATE_MARKER = QStringLiteral("__DUPLICATE__");

// One undo step: a rename pair (source, page written), or the cover-copy marker, whose source is
// DUPLICATE_MARKER and whose page is the cover's former path when copy1 was made by renaming it.
struct HistoryEntry {
    std::optional<QString> source;
    std::optional<QString> page;

    bool is_cover_copy_marker() const { return source == DUPLICATE_MARKER; }
    static HistoryEntry cover_copy_marker(const std::optional<QString> &renamed_cover = std::nullopt)
    {
        return {DUPLICATE_MARKER, renamed_cover};
    }
    bool operator==(const HistoryEntry &other) const = default;
};

struct RenameState {
    int book_counter = 0;
    int spread_counter = 0;
    int current_book = 0;
    QList<HistoryEntry> history;
    std::optional<QString> last_renamed;
    QList<int> general_positions;
    QStringList general_files;
    std::optional<QString> end_file;
    QMap<QString, QString> renamed_map; // source file name -> page file name
    QStringList cover_duplicates;
    Json cloned_books = Json::array(); // the clone entries of clone_book (core/book_pages), carried as stored

    // The record form stored in session.json: eleven keys in field order.
    Json to_dict() const;
    // Rebuilds a state from its record form; RenameError when the record is damaged.
    static RenameState from_dict(const Json &d);

    bool operator==(const RenameState &other) const = default;
};

// ---- Errors ----------------------------------------------------------------------------------

// A refused or failed step; the message is Russian and shown to the user unchanged.
class RenameError : public Error {
public:
    using Error::Error;
};

// A page name already taken in the target folder; path is the existing entry.
class ConflictError : public RenameError {
public:
    explicit ConflictError(const QString &existing_path);
    QString path;
};

// Called after each file with (files done, files in all).
using RenameProgress = std::function<void(int done, int total)>;

// ---- Folder intake ---------------------------------------------------------------------------

// True when the folder holds a JPEG file named as an end page, shared spread, page or book end.
bool target_has_renamed_files(const QString &target);
// Removes the folder with everything in it (links are removed, never followed).
void clear_target_folder(const QString &target, const FileProgress &progress = {});
// Renames the folder's JPEG files to 1, 2, 3, ... in natural order; returns how many.
int prepare_folder(const QString &target, const RenameProgress &progress_cb = {});

// ---- Page assignment -------------------------------------------------------------------------

// Copies source_file into target_folder as new_name; ConflictError when that name, or the same
// page under the other JPEG extension or another letter case, is already there.
QString copy_and_rename(const QString &source_file, const QString &target_folder, const QString &new_name);
// The next book's cover NNN-00.
QString rename_cover(RenameState &state, const QString &source, const QString &target);
// The next free spread NNN-SS of the current book.
QString rename_spread(RenameState &state, const QString &source, const QString &target);
// The shared spread 000-NN at position (1 to 99).
QString rename_general(RenameState &state, const QString &source, const QString &target, int position);
// The end page.
QString rename_end(RenameState &state, const QString &source, const QString &target);
// Takes back the last step; returns its source path. Only files directly in target are deleted.
std::optional<QString> undo_last(RenameState &state, const QString &target);

// ---- Finishing -------------------------------------------------------------------------------

// Copies every shared spread and the end page into every book; on any failure removes all its
// copies and leaves folder and state as they were.
void copy_shared_to_all(const QString &target, RenameState &state, const RenameProgress &progress_cb = {});

// ---- Cover copies ----------------------------------------------------------------------------

// The cover copy files in the folder, in natural order; empty when the folder is missing.
QStringList find_existing_copies(const QString &target);
// Makes copy1..copyN of the cover page (count 2 to 99) and records them.
QStringList duplicate_cover(RenameState &state, const QString &source, const QString &target, int count);
// Removes the recorded copies (a copy1 made by renaming the cover gets its old name back);
// returns how many were removed. Only paths directly in target are touched.
int remove_cover_duplicates(RenameState &state, const QString &target);

} // namespace core
