#pragma once
// Bulk orders: an establishment's tree root/<group>/<pupil>/<format>/ scanned into numbered
// packages, each copied into a batch folder under indexed names, listed and summed by format.
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <functional>
#include <stdexcept>

#include "core/error.h"
#include "core/photo_prices.h"

namespace core {

// A folder that could not be listed or created; the message is Russian, with the system's reason.
class PackageError : public Error {
public:
    using Error::Error;
};

// A folder as the scan opened it (through a link where it is one); all zero when not recorded.
struct FolderId {
    quint64 dev = 0;
    quint64 ino = 0;
    bool operator==(const FolderId &) const = default;
};

struct PackagePosition {
    QString format;     // canonical, one of PHOTO_FORMATS
    QStringList files;  // in natural order of the file names
    FolderId folder_id = {}; // the format folder the files were found in
    bool operator==(const PackagePosition &) const = default;
};

struct PhotoPackage {
    int group_num = 0;  // from 1
    int person_num = 0; // from 1 within the group
    QString folder;     // the pupil folder
    QString name;       // the pupil folder's name as listed
    QList<PackagePosition> positions;
    FolderId folder_id = {}; // the pupil folder

    // "<group>.<pupil>", e.g. "2.1": the prefix of the copied names and the manifest's package_index.
    QString index() const;
    bool operator==(const PhotoPackage &) const = default;
};

struct CopyResult {
    qint64 count = 0;                      // files copied
    QList<QPair<QString, QString>> errors; // (source path, reason), in copy order
};

struct PackageSummary {
    QList<QPair<QString, qint64>> by_format; // format -> photos, in order of first appearance
    qint64 total_photos = 0;
    qint64 total_packages = 0;
};

// Packages ordered by group, then pupil; empty when root is no folder. Links to folders are
// followed for groups, pupils and format folders only. PackageError when a folder can't be listed.
QList<PhotoPackage> scan_big_order(const QString &root);

// Copies the package's files to target_root/<format>/<index>_<name>, keeping times and
// permission bits. Each photo is reached as the scan reached it: the pupil and format folders
// must still be the ones the scan opened (links there at the scan are followed as it followed
// them), and no link to a folder below the format folder is entered; photos whose folder was
// swapped since are left uncopied and reported (a link to a single photo is still copied). A
// photo whose size or modification time changed while it was copied, or that is no regular file
// any more, is reported and leaves no copy. Nothing is ever overwritten: a taken name gets a
// "_2", "_3", ... before its extension. Files that failed are reported and removed from the package (with positions left
// empty), so sums and manifest items made afterwards count only what is in the batch. An empty
// target_root copies nothing; a format folder that cannot be made raises PackageError.
CopyResult copy_with_index(PhotoPackage &package, const QString &target_root);

// One "Гр<n>." header per group, then one padded line per pupil; lines end with "\n".
QString build_content_list(const QList<PhotoPackage> &packages);
// The content list as its file holds it: UTF-8 with a byte order mark.
QByteArray content_list_bytes(const QString &text);

PackageSummary summarize(const QList<PhotoPackage> &packages);

// ---- Tests -------------------------------------------------------------------------------------

// Called with the source path once the first piece of a photo is in its copy, so that a test can
// change the photo while it is copied. Empty in the program.
void set_photo_copy_hook(std::function<void(const QString &source)> hook);

} // namespace core
