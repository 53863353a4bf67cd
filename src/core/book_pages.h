#pragma once
// The photobook's work folder outside the page keys: the chosen pages staged into it, a book
// cloned under the next free number and taken back, and the stray files that finishing removes.
// The folder is opened without following a link, every page is written as a new file (never over
// what is there, never through a link at its name), and names are used as their bytes on disk.
#include <QSet>
#include <QString>
#include <QStringList>

#include "core/fs_util.h"
#include "core/renamer.h"

namespace core {

// True for a name of the scheme: a page or cover, a shared spread, the end page or a book's end.
bool is_scheme_name(const QString &name);

// Makes the work folder when it is missing (its parent must exist); true when it is a folder.
bool make_work_folder(const QString &target);

// Copies the chosen files that are JPEG regular files now (links to them count) into the work
// folder under their own names, in list order, keeping their times; other paths are skipped. The
// folder is made when missing. RenameError on the first page that cannot be copied (its name is
// taken, the disk is full, ...); the pages copied before it stay. progress hears of each path of
// files once it is dealt with.
void stage_book_pages(const QString &target, const QStringList &files, const FileProgress &progress = {});

enum class CloneStatus {
    cloned,
    no_folder, // the work folder is missing or cannot be read: nothing was done
    no_number, // the next book number would pass 999: nothing was done
};
struct BookClone {
    CloneStatus status = CloneStatus::no_folder;
    int new_book = 0;
    QStringList files; // the pages made, in the order they were made
};
// Copies the cover and spreads of book_num (NNN-SS pages) to the book after the highest in the
// folder, spread numbers kept and extensions lower-cased; a page that cannot be copied is left
// out. Once cloned, the clone's entry {source_book, new_book, files} is appended to the state's
// cloned_books and book_counter becomes the new number.
BookClone clone_book(RenameState &state, const QString &target, int book_num);
// Takes the last clone entry off the state and deletes its pages (only NNN-SS names directly in
// target; failures are ignored); book_counter becomes its new_book less one. False when there is
// no clone to take back.
bool undo_last_clone(RenameState &state, const QString &target);

// How many files remove_stray_pages would delete now, leaving out those named in spared (the
// pages already renamed, whose copies are in the books); names are the listing's decode_name text.
int count_stray_pages(const QString &target, const QSet<QString> &spared = {});
// Deletes every JPEG regular file (or link to one) directly in the work folder whose name is not
// of the scheme; returns how many went. What cannot be deleted is skipped.
int remove_stray_pages(const QString &target);

} // namespace core
