#include "core/book_pages.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs_util.h"
#include "core/json_io.h"

namespace core {
namespace {

constexpr int MAX_BOOK = 999;

bool _matches(const QRegularExpression &re, const QString &name) { return re.match(name).hasMatch(); }

QString _name_of(const QString &path) { return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1); }

QString _join(const QString &dir, const QString &name) { return dir + QLatin1Char('/') + name; }

// True when path names an entry directly inside folder.
bool _directly_in(const QString &path, const QString &folder)
{
    if (path.isEmpty())
        return false;
    return QDir::cleanPath(QFileInfo(path).absolutePath()) == QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
}

// The work folder itself, never a link standing in its place; -1 when it cannot be opened.
UniqueFd _open_folder(const QString &target) { return UniqueFd(open_dir_at(AT_FDCWD, encode_name(target))); }

// The JPEG regular files directly in the open folder, by name without regard to case (the order
// the pages have always been taken in). A link to a regular file counts as one, as it reads as the
// page it points at; a FIFO or device never does.
std::optional<QList<DirEntry>> _pages(int dir_fd)
{
    const std::optional<QList<DirEntry>> entries = list_dir_at(dir_fd);
    if (!entries)
        return std::nullopt;
    QList<DirEntry> out;
    for (const DirEntry &e : *entries) {
        if (!is_valid_photo(e.text))
            continue;
        struct stat st;
        if (::fstatat(dir_fd, e.name.constData(), &st, 0) == 0 && S_ISREG(st.st_mode))
            out.append(e);
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const DirEntry &a, const DirEntry &b) { return a.text.toLower() < b.text.toLower(); });
    return out;
}

// The pages directly in the open folder whose names are not of the scheme: what finishing deletes,
// counted from the same listing that deletes them, names that are not UTF-8 included.
std::optional<QList<DirEntry>> _stray_pages(int dir_fd)
{
    std::optional<QList<DirEntry>> pages = _pages(dir_fd);
    if (pages)
        pages->removeIf([](const DirEntry &e) { return is_scheme_name(e.text); });
    return pages;
}

} // namespace

bool is_scheme_name(const QString &name)
{
    return _matches(RENAMED_RE, name) || _matches(GENERAL_RE, name) || _matches(END_RE, name) || _matches(BOOK_END_RE, name);
}

bool make_work_folder(const QString &target)
{
    const QByteArray enc = encode_name(target);
    struct stat st;
    if (::stat(enc.constData(), &st) == 0 && S_ISDIR(st.st_mode))
        return true;
    return ::mkdir(enc.constData(), 0777) == 0;
}

void stage_book_pages(const QString &target, const QStringList &files, const FileProgress &progress)
{
    struct stat st;
    if (!(::stat(encode_name(target).constData(), &st) == 0 && S_ISDIR(st.st_mode)) && !make_dirs(target))
        throw RenameError(QStringLiteral("Не удалось создать рабочую папку %1").arg(display_name(target)));
    const UniqueFd dir = _open_folder(target);
    if (dir.get() < 0)
        throw RenameError(QStringLiteral("Не удалось открыть рабочую папку %1").arg(display_name(target)));
    const qint64 total = files.size();
    qint64 done = 0;
    for (const QString &path : files) {
        if (progress && done > 0)
            progress(done, total);
        ++done;
        if (!is_valid_photo(path) || ::stat(encode_name(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        const QString name = _name_of(path);
        if (copy_file_at(path, dir.get(), encode_name(name)) != 0)
            throw RenameError(QStringLiteral("Не удалось скопировать файл %1").arg(display_name(name)));
    }
    if (progress && total > 0)
        progress(total, total);
}

BookClone clone_book(RenameState &state, const QString &target, int book_num)
{
    BookClone clone;
    const UniqueFd dir = _open_folder(target);
    if (dir.get() < 0)
        return clone;
    const std::optional<QList<DirEntry>> pages = _pages(dir.get());
    if (!pages)
        return clone;
    int highest = 0;
    for (const DirEntry &e : *pages) {
        const QRegularExpressionMatch m = RENAMED_RE.match(e.text);
        if (m.hasMatch())
            highest = std::max(highest, digits_value(m.captured(1)));
    }
    clone.new_book = highest + 1;
    // Book numbers have three digits; a 1000th book would fall out of the naming scheme.
    if (clone.new_book > MAX_BOOK) {
        clone.status = CloneStatus::no_number;
        return clone;
    }
    for (const DirEntry &e : *pages) {
        const QRegularExpressionMatch m = RENAMED_RE.match(e.text);
        if (!m.hasMatch() || digits_value(m.captured(1)) != book_num)
            continue;
        const QString name = QStringLiteral("%1-%2%3")
                                 .arg(clone.new_book, 3, 10, QLatin1Char('0'))
                                 .arg(digits_value(m.captured(2)), 2, 10, QLatin1Char('0'))
                                 .arg(file_extension(e.text).toLower());
        // A new file only: a name already there, a link at it included, leaves this page out.
        if (copy_file_at(_join(target, e.text), dir.get(), encode_name(name)) == 0)
            clone.files.append(_join(target, name));
    }
    clone.status = CloneStatus::cloned;

    Json files = Json::array();
    for (const QString &f : clone.files)
        files.push_back(s8(f));
    Json entry = Json::object();
    entry["source_book"] = book_num;
    entry["new_book"] = clone.new_book;
    entry["files"] = files;
    if (!state.cloned_books.is_array())
        state.cloned_books = Json::array();
    state.cloned_books.push_back(entry);
    state.book_counter = clone.new_book;
    return clone;
}

bool undo_last_clone(RenameState &state, const QString &target)
{
    if (!state.cloned_books.is_array() || state.cloned_books.empty())
        return false;
    const Json entry = state.cloned_books.back();
    state.cloned_books.erase(state.cloned_books.end() - 1);
    if (!entry.is_object())
        return true;
    if (const auto files = entry.find("files"); files != entry.end() && files->is_array() && !target.isEmpty()) {
        const UniqueFd dir = _open_folder(target);
        for (const Json &f : *files) {
            const QString path = jstr(f);
            // The entry comes back from the session file: only the tab's own clone pages go.
            if (dir.get() >= 0 && _directly_in(path, target) && _matches(RENAMED_RE, _name_of(path)))
                ::unlinkat(dir.get(), encode_name(_name_of(path)).constData(), 0);
        }
    }
    const auto nb = entry.find("new_book");
    const qint64 n = nb != entry.end() ? json_int64(*nb).value_or(0) : 0;
    if (n > 0)
        state.book_counter = int(n - 1);
    return true;
}

int count_stray_pages(const QString &target, const QSet<QString> &spared)
{
    const UniqueFd dir = _open_folder(target);
    if (dir.get() < 0)
        return 0;
    const std::optional<QList<DirEntry>> strays = _stray_pages(dir.get());
    if (!strays)
        return 0;
    int count = 0;
    for (const DirEntry &e : *strays)
        if (!spared.contains(e.text))
            ++count;
    return count;
}

int remove_stray_pages(const QString &target)
{
    const UniqueFd dir = _open_folder(target);
    if (dir.get() < 0)
        return 0;
    // Listed once, before anything goes.
    const std::optional<QList<DirEntry>> strays = _stray_pages(dir.get());
    if (!strays)
        return 0;
    int deleted = 0;
    for (const DirEntry &e : *strays)
        if (::unlinkat(dir.get(), e.name.constData(), 0) == 0)
            ++deleted;
    return deleted;
}

} // namespace core
