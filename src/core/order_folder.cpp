#include "core/order_folder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSet>
#include <QStringDecoder>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/fs_util.h"
#include "core/order_manifest.h"
#include "core/paths.h"

namespace core {
namespace {

const QString _ORDER_PREFIX = QStringLiteral("order_");
constexpr int _ORDER_DIGITS = 3;
const QString _CURRENT_MARKER = QStringLiteral("current.txt");

// Give up looking for a free number after this many taken names in a row.
constexpr int MAX_NUMBER_TRIES = 10000;

QString _orders_path() { return get_app_data_dir() + QStringLiteral("/orders"); }

QString _numbered_name(const QString &prefix, qint64 number)
{
    return prefix + QString::number(number).rightJustified(_ORDER_DIGITS, QLatin1Char('0'));
}

// The number of "<prefix>digits"; -1 for any other name or a number too large to hold.
qint64 _number_of(const QString &name, const QString &prefix)
{
    if (!name.startsWith(prefix))
        return -1;
    const QStringView rest = QStringView(name).mid(prefix.size());
    if (rest.isEmpty())
        return -1;
    for (const QChar c : rest) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return -1;
    }
    bool ok = false;
    const qint64 n = rest.toLongLong(&ok);
    // The largest number has no successor to hand out.
    return ok && n < std::numeric_limits<qint64>::max() ? n : -1;
}

bool _is_real_dir(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Bytes of the files below dir. A link to a file counts with its target's size, since the copies
// made from such a tree hold the target; a link to a folder is not entered. An entry that vanished
// meanwhile is skipped; -1 when the walk fails. The bulk order measures the photographer's own
// tree with it, so its depth is not ours: walked without recursion, by a FolderDescent.
qint64 _walk_size(const QByteArray &dir)
{
    struct Level {
        QList<QByteArray> subdirs;
        qsizetype next = 0;
    };
    std::vector<Level> levels;
    FolderDescent walk;
    qint64 total = 0;
    const auto enter = [&](UniqueFd fd) {
        const std::optional<QList<DirEntry>> entries = fd.get() < 0 ? std::nullopt : list_dir_at(fd.get());
        if (!entries)
            return false;
        Level level;
        struct stat st;
        for (const DirEntry &e : *entries) {
            if (::fstatat(fd.get(), e.name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT)
                    continue;
                return false;
            }
            if (S_ISDIR(st.st_mode))
                level.subdirs.append(e.name);
            else if (S_ISREG(st.st_mode))
                total += st.st_size;
            else if (S_ISLNK(st.st_mode) && ::fstatat(fd.get(), e.name.constData(), &st, 0) == 0 && S_ISREG(st.st_mode))
                total += st.st_size;
        }
        if (!walk.down(std::move(fd)))
            return false;
        levels.push_back(std::move(level));
        return true;
    };
    if (!enter(UniqueFd(::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))))
        return -1;
    while (!levels.empty()) {
        Level &top = levels.back();
        if (top.next < top.subdirs.size()) {
            const QByteArray name = top.subdirs[top.next++];
            if (!enter(UniqueFd(open_dir_at(walk.fd(), name))))
                return -1;
            continue;
        }
        levels.pop_back();
        if (!walk.up())
            return -1;
    }
    return total;
}

// Size of a folder tree; a chosen folder that is itself a link is measured at its target.
// 0 when nothing is there, -1 when the walk fails.
qint64 _folder_size(const QString &folder)
{
    const QByteArray path = QFile::encodeName(folder);
    struct stat st;
    if (::stat(path.constData(), &st) != 0)
        return errno == ENOENT ? 0 : -1;
    if (S_ISREG(st.st_mode))
        return st.st_size;
    if (!S_ISDIR(st.st_mode))
        return 0;
    return _walk_size(path);
}

// Highest number among the folders (links to folders included) named prefix + digits;
// no value when the folder cannot be listed.
std::optional<qint64> _highest_number(const QString &folder, const QString &prefix)
{
    QDir dir(folder);
    if (!dir.exists() || !dir.isReadable())
        return std::nullopt;
    qint64 highest = 0;
    const auto entries = dir.entryInfoList(QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &e : entries) {
        if (!e.isDir())
            continue;
        highest = std::max(highest, _number_of(e.fileName(), prefix));
    }
    return highest;
}

// Creates parent/prefixNNN for the first free number from `first` on. A name that is taken is
// skipped rather than reused, so a new batch never lands among another batch's files.
std::optional<QString> _create_numbered(const QString &parent, const QString &prefix, qint64 first)
{
    qint64 number = std::max<qint64>(first, 1);
    for (int tries = 0; tries < MAX_NUMBER_TRIES; ++tries, ++number) {
        const QString path = parent + QLatin1Char('/') + _numbered_name(prefix, number);
        if (::mkdir(QFile::encodeName(path).constData(), 0777) == 0)
            return path;
        if (errno != EEXIST)
            return std::nullopt;
    }
    return std::nullopt;
}

// 1 when the orders folder cannot be listed.
qint64 _next_order_number(const QString &root)
{
    const auto highest = _highest_number(root, _ORDER_PREFIX);
    return highest ? *highest + 1 : 1;
}

QString _current_marker_path() { return get_orders_root() + QLatin1Char('/') + _CURRENT_MARKER; }

std::optional<QString> _next_numbered_subfolder(const QString &order_folder, const QString &parent_name, const QString &prefix)
{
    if (order_folder.isEmpty())
        return std::nullopt;
    const QString parent = parent_name.isEmpty() ? order_folder : order_folder + QLatin1Char('/') + parent_name;
    if (!make_dirs(parent))
        return std::nullopt;
    const QString full_prefix = prefix + QLatin1Char('_');
    const auto highest = _highest_number(parent, full_prefix);
    if (!highest)
        return std::nullopt;
    return _create_numbered(parent, full_prefix, *highest + 1);
}

} // namespace

QString get_orders_root()
{
    const QString root = _orders_path();
    make_dirs(root);
    return root;
}

std::optional<QString> create_order_folder()
{
    const QString root = get_orders_root();
    if (!make_dirs(root))
        return std::nullopt;
    return _create_numbered(root, _ORDER_PREFIX, _next_order_number(root));
}

std::optional<QString> get_current_order_folder()
{
    QFile file(_current_marker_path());
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    // A byte-order mark stays part of the text: we never write one, so such a marker is foreign.
    QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    const QString text = QString(decode(bytes)).trimmed();
    if (decode.hasError() || text.isEmpty())
        return std::nullopt;
    // Only a plain order folder name: the marker must not lead anywhere else on disk.
    if (_number_of(text, _ORDER_PREFIX) < 0)
        return std::nullopt;
    const QString folder = _orders_path() + QLatin1Char('/') + text;
    if (!_is_real_dir(folder))
        return std::nullopt;
    return folder;
}

void set_current_order_folder(const QString &name)
{
    const QString path = _current_marker_path();
    make_dirs(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write(name.toUtf8());
    file.commit();
}

void clear_current_order_folder()
{
    const QString path = _orders_path() + QLatin1Char('/') + _CURRENT_MARKER;
    if (lexists(path))
        QFile::remove(path);
}

bool order_holds_batch(const std::optional<QString> &order_folder)
{
    if (!order_folder || order_folder->isEmpty() || !_is_real_dir(*order_folder))
        return false;
    if (!load_manifest(order_folder)["items"].empty())
        return true;
    const QByteArray dir = QFile::encodeName(*order_folder);
    const std::optional<QList<DirEntry>> entries = list_dir(dir);
    if (!entries)
        return true;
    for (const DirEntry &e : *entries) {
        if (!e.name.startsWith('.') && _is_real_dir(QFile::decodeName(dir + '/' + e.name)))
            return true;
    }
    return false;
}

bool delete_order_folder(const std::optional<QString> &folder, const FileProgress &progress)
{
    if (!folder || folder->isEmpty())
        return false;
    if (!lexists(*folder))
        return true;
    // Only a real folder is an order; a file or a link in its place is not ours to delete.
    if (!_is_real_dir(*folder))
        return false;
    return remove_tree(*folder, false, false, progress);
}

qint64 get_total_size(const QString &order_folder)
{
    if (order_folder.isEmpty())
        return 0;
    return std::max<qint64>(_folder_size(order_folder), 0);
}

SizeCheck check_order_size_limit(qint64 new_size)
{
    SizeCheck check;
    const auto current = get_current_order_folder();
    if (current) {
        const qint64 size = _folder_size(*current);
        if (size < 0) {
            // Unmeasurable is not empty: refusing is safer than overfilling the order.
            check.ok = false;
            return check;
        }
        check.current_size = size;
    }
    // Written so that a huge new_size cannot overflow the sum.
    check.ok = new_size <= MAX_ORDER_SIZE - check.current_size;
    return check;
}

std::optional<QString> next_photo_folder(const QString &order_folder)
{
    return _next_numbered_subfolder(order_folder, {}, QStringLiteral("photo"));
}

std::optional<QString> next_canvas_folder(const QString &order_folder)
{
    return _next_numbered_subfolder(order_folder, {}, QStringLiteral("canvas"));
}

std::optional<QString> next_big_order_folder(const QString &order_folder)
{
    return _next_numbered_subfolder(order_folder, {}, QStringLiteral("big_order"));
}

void clear_all_orders(const FileProgress &progress)
{
    const QString root = _orders_path();
    QDir dir(root);
    if (!_is_real_dir(root))
        return;
    const auto entries = dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QFileInfo &e : entries) {
        const QString name = e.fileName();
        if (name == _CURRENT_MARKER) {
            QFile::remove(e.filePath());
            continue;
        }
        // A link to a folder is left alone: only our own trees are removed.
        if (name.startsWith(_ORDER_PREFIX) && _is_real_dir(e.filePath()))
            remove_tree(e.filePath(), false, true, progress);
    }
    if (dir.isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        dir.rmdir(root);
}

// ---- Work folders ----------------------------------------------------------------------------

namespace {

const QString MISSING_FILE = QStringLiteral("файл не существует");
const QString COPY_FAILED = QStringLiteral("не удалось скопировать файл");
const QString BAD_FORMAT = QStringLiteral("недопустимое имя формата");
const QString NO_FOLDER = QStringLiteral("не удалось создать рабочую папку");
const QString LINKED_FOLDER = QStringLiteral("рабочая папка является ссылкой");

QString _made(const QString &path)
{
    make_dirs(path);
    return path;
}

// A format key becomes one path component, so it must not climb out of or past its folder.
bool _is_plain_name(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") && !name.contains(QLatin1Char('/'))
           && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(u'\0'));
}

// A work folder that has become a link goes as a link, never through it, and comes back real.
QString _reset(const QString &path, const FileProgress &progress)
{
    remove_tree(path, true, true, progress);
    make_dirs(path);
    return path;
}

// Staging writes only into real folders below the data folder: a link on the way would carry
// the copies somewhere else.
bool _linked_on_the_way(const QString &tab_folder, const QString &format)
{
    const QString work = get_app_data_dir() + QStringLiteral("/_work");
    const QString tab = work + QLatin1Char('/') + tab_folder;
    return is_symlink(work) || is_symlink(tab) || (_is_plain_name(format) && is_symlink(tab + QLatin1Char('/') + format));
}

WorkCopyResult _copy_to_work(const QStringList &files, const std::optional<QString> &target, const FileProgress &progress)
{
    WorkCopyResult result;
    if (!target || !QFileInfo(*target).isDir()) {
        result.errors.append({std::nullopt, target ? NO_FOLDER : BAD_FORMAT});
        return result;
    }
    // Names already in the folder, compared without case: on a case-insensitive disk they are
    // the same file, and staging must never overwrite what was staged before.
    QSet<QString> taken;
    const auto present = QDir(*target).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : present)
        taken.insert(name.toCaseFolded());

    const qint64 total = files.size();
    qint64 done = 0;
    for (const QString &source : files) {
        if (progress && done > 0)
            progress(done, total);
        ++done;
        const QFileInfo info(source);
        if (source.isEmpty() || !info.isFile()) {
            result.errors.append({source, MISSING_FILE});
            continue;
        }
        const QString name = info.fileName();
        if (!has_jpeg_extension(name))
            continue;
        const QString ext = file_extension(name);
        QString chosen = name;
        if (taken.contains(chosen.toCaseFolded())) {
            const QString stem = name.left(name.size() - ext.size());
            for (qint64 n = 2;; ++n) {
                chosen = stem + QLatin1Char('_') + QString::number(n) + ext;
                if (!taken.contains(chosen.toCaseFolded()))
                    break;
            }
        }
        // Taken before the copy, so a later file of the same name never retries a failed one.
        taken.insert(chosen.toCaseFolded());
        const QString copy = *target + QLatin1Char('/') + chosen;
        if (!copy_file(info.filePath(), copy)) {
            result.errors.append({source, COPY_FAILED});
            continue;
        }
        // Creating the copy filtered its mode through the umask; the staged file keeps the source's.
        struct stat st;
        if (::stat(QFile::encodeName(info.filePath()).constData(), &st) == 0)
            ::chmod(QFile::encodeName(copy).constData(), st.st_mode & 0777);
    }
    if (progress && total > 0)
        progress(total, total);
    result.folder = target;
    return result;
}

} // namespace

QString get_work_folder() { return _made(get_app_data_dir() + QStringLiteral("/_work")); }
QString get_work_books_folder() { return _made(get_work_folder() + QStringLiteral("/books")); }
QString get_work_photo_folder() { return _made(get_work_folder() + QStringLiteral("/photo")); }
QString get_work_canvas_folder() { return _made(get_work_folder() + QStringLiteral("/canvas")); }

std::optional<QString> get_work_photo_position_folder(const QString &format)
{
    if (!_is_plain_name(format))
        return std::nullopt;
    return _made(get_work_photo_folder() + QLatin1Char('/') + format);
}

std::optional<QString> get_work_canvas_position_folder(const QString &format)
{
    if (!_is_plain_name(format))
        return std::nullopt;
    return _made(get_work_canvas_folder() + QLatin1Char('/') + format);
}

QString reset_work_folder(const FileProgress &progress) { return _reset(get_work_folder(), progress); }
QString reset_work_books_folder(const FileProgress &progress) { return _reset(get_work_books_folder(), progress); }
QString reset_work_photo_folder(const FileProgress &progress) { return _reset(get_work_photo_folder(), progress); }
QString reset_work_canvas_folder(const FileProgress &progress) { return _reset(get_work_canvas_folder(), progress); }

void clear_work_folder(const FileProgress &progress)
{
    remove_tree(get_app_data_dir() + QStringLiteral("/_work"), true, true, progress);
}

WorkCopyResult copy_photo_files_to_work(const QStringList &files, const QString &format, const FileProgress &progress)
{
    if (_linked_on_the_way(QStringLiteral("photo"), format))
        return {std::nullopt, {{std::nullopt, LINKED_FOLDER}}};
    return _copy_to_work(files, get_work_photo_position_folder(format), progress);
}

WorkCopyResult copy_canvas_files_to_work(const QStringList &files, const QString &format, const FileProgress &progress)
{
    if (_linked_on_the_way(QStringLiteral("canvas"), format))
        return {std::nullopt, {{std::nullopt, LINKED_FOLDER}}};
    return _copy_to_work(files, get_work_canvas_position_folder(format), progress);
}

} // namespace core
