#pragma once
// File-system helpers shared by every store. Removal never follows a symbolic link.
#include <QByteArray>
#include <QList>
#include <QString>
#include <functional>
#include <optional>
#include <sys/types.h>
#include <utility>

namespace core {

// How far a long file operation has got: done of total items, called after each one. A removal
// cannot know its total beforehand and passes 0.
using FileProgress = std::function<void(qint64 done, qint64 total)>;

// True for a symbolic link (dangling or not).
bool is_symlink(const QString &path);
// True when something is at path without following a final link (a dangling link counts).
bool lexists(const QString &path);
// Removes a file, a link (as a link) or a folder tree whose links are removed as links.
// A path that is itself a link to a folder is removed only when remove_top_link is true (as a link).
// Returns false at the first entry that could not be removed (what was removed stays removed)
// unless keep_going is set, in which case it removes what it can and reports whether all went.
// The tree is walked by descriptor, one name at a time, so its depth is bounded neither by the
// stack, nor by the length of a path, nor by the open-file limit. progress hears of every entry
// removed, with a total of 0.
bool remove_tree(const QString &path, bool remove_top_link = false, bool keep_going = false,
                 const FileProgress &progress = {});
// remove_tree for the entry name (one name, no "/") inside the open folder parent_fd.
bool remove_tree_at(int parent_fd, const QByteArray &name, bool remove_top_link = false, bool keep_going = false,
                    const FileProgress &progress = {});
// What remove_empty_tree_at found.
enum class EmptyTree {
    Removed,    // the folder and its sub-folders are gone (or nothing was there)
    HoldsFiles, // something that is not a folder lies below it (or at name): all left in place
    Failed,     // it could not be read or removed; errno tells why
};
// Removes the folder name inside the open folder parent_fd when nothing but folders lies below
// it; a file, link, FIFO or device anywhere below leaves the whole tree untouched. Walked and
// removed by descriptor like remove_tree_at, and only folders are ever removed.
EmptyTree remove_empty_tree_at(int parent_fd, const QByteArray &name);
// Creates a folder with its missing parents; true when it exists afterwards.
bool make_dirs(const QString &path);
// Copies one file, keeping its modification time; replaces nothing unless overwrite is set.
bool copy_file(const QString &from, const QString &to, bool overwrite = false);
// Copies a folder tree, keeping timestamps; links are not followed (copied as links).
bool copy_tree(const QString &from, const QString &to);

// A file descriptor that closes itself; -1 holds none.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) noexcept;
    UniqueFd(UniqueFd &&other) noexcept;
    UniqueFd &operator=(UniqueFd &&other) noexcept;
    ~UniqueFd();
    int get() const { return _fd; }

private:
    int _fd;
};
// Opens the folder name inside the open folder parent (or AT_FDCWD) without following a link at
// name; -1 with errno set when name is a link, no folder or missing.
int open_dir_at(int parent, const QByteArray &name);
// The way down a folder tree of any depth, holding only the folder it is in: down into a folder
// opened from the current one, back up by "..", which must still be the folder it came from (a
// folder moved meanwhile stops the walk instead of leading it elsewhere). No path longer than one
// name is used, so neither the length of a path nor the open-file limit bounds the depth.
class FolderDescent {
public:
    // Goes into the open folder fd (the first call: the top of the tree); false, with errno set,
    // when fd is not open or cannot be looked at.
    bool down(UniqueFd fd);
    // Back to the folder above; from the top, out of the tree (fd() is then -1). False with errno
    // set (ESTALE when ".." is another folder now) when it cannot go back.
    bool up();
    int fd() const { return _here.get(); }
    // Folders entered and not yet left.
    qsizetype depth() const { return qsizetype(_ids.size()); }

private:
    UniqueFd _here;
    QList<std::pair<dev_t, ino_t>> _ids;
};
// Copies the regular file from as a new file name inside the open folder dir_fd (or AT_FDCWD):
// never through a link and never over what is there; keeps permission bits and times. A source
// that is no regular file (a FIFO, a device) is refused without waiting on it.
// 0, or the errno value of the failure (a half-written copy is removed).
int copy_file_at(const QString &from, int dir_fd, const QByteArray &name);
// Writes all size bytes of data to fd, again after an interrupted or short write.
// 0, or the errno value of the failure (ENOSPC where the system wrote nothing and said no more).
int write_all(int fd, const char *data, qint64 size);

// File names on disk are bytes and need not be UTF-8. decode_name keeps every byte: valid UTF-8
// reads as usual and each other byte becomes a lone surrogate U+DC80..U+DCFF, which encode_name
// turns back into that byte. Paths from decode_name go to the system through encode_name only
// (QFile and QFileInfo would re-encode them lossily); display may show those as U+FFFD.
QString decode_name(const QByteArray &bytes);
QByteArray encode_name(const QString &name);
// A name from decode_name as people see it: each byte that is not UTF-8 shows as U+FFFD. For
// messages, labels and texts only, never for a path.
QString display_name(const QString &name);

// One entry of a folder as the file system lists it.
struct DirEntry {
    QByteArray name;        // as on disk; never "." or ".."
    unsigned char type = 0; // d_type; DT_UNKNOWN where the file system does not tell
    QString text;           // name through decode_name
};
// The entries of a folder (an encoded path) in the file system's own order. None when it cannot
// be opened or read to the end; the errno value is then put in *error when error is given.
std::optional<QList<DirEntry>> list_dir(const QByteArray &dir, int *error = nullptr);
// The same for an open folder, which stays open and is not moved.
std::optional<QList<DirEntry>> list_dir_at(int dir_fd, int *error = nullptr);

// Extension of the last part of path from its last dot, the dot included. A dot that opens the
// name (".jpg") or closes it ("a.") starts none, while "..jpg" still ends in ".jpg".
QString file_extension(const QString &path);
// True when file_extension is ".jpg" or ".jpeg" in any case.
bool has_jpeg_extension(const QString &path);

} // namespace core
