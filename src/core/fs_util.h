#pragma once
// File-system helpers shared by every store. Removal never follows a symbolic link.
#include <QString>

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

} // namespace core
