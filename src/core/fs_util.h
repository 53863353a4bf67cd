#pragma once
// File-system helpers shared by every store. Removal never follows a symbolic link.
#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

namespace core {

// True for a symbolic link (dangling or not).
bool is_symlink(const QString &path);
// True when something is at path without following a final link (a dangling link counts).
bool lexists(const QString &path);
// Removes a file, a link (as a link) or a folder tree whose links are removed as links.
// A path that is itself a link to a folder is removed only when remove_top_link is true (as a link).
// Returns false at the first entry that could not be removed (what was removed stays removed)
// unless keep_going is set, in which case it removes what it can and reports whether all went.
bool remove_tree(const QString &path, bool remove_top_link = false, bool keep_going = false);
// Creates a folder with its missing parents; true when it exists afterwards.
bool make_dirs(const QString &path);
// Copies one file, keeping its modification time; replaces nothing unless overwrite is set.
bool copy_file(const QString &from, const QString &to, bool overwrite = false);
// Copies a folder tree, keeping timestamps; links are not followed (copied as links).
bool copy_tree(const QString &from, const QString &to);


// One entry of a folder as the file system lists it.
struct DirEntry {
    QByteArray name;         // as on disk; never "." or ".."
    unsigned char type = 0;  // d_type; DT_UNKNOWN where the file system does not tell
};
// The entries of a folder (an encoded path) in the file system's own order. None when it cannot
// be opened or read to the end; the errno value is then put in *error when error is given.
std::optional<QList<DirEntry>> list_dir(const QByteArray &dir, int *error = nullptr);

// Extension of the last part of path from its last dot, the dot included. A dot that opens the
// name (".jpg") or closes it ("a.") starts none, while "..jpg" still ends in ".jpg".
QString file_extension(const QString &path);
// True when file_extension is ".jpg" or ".jpeg" in any case.
bool has_jpeg_extension(const QString &path);

} // namespace core
