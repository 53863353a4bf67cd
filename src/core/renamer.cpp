/*
 * Builds a folder of photobook pages whose names carry their place: 001-00 is the cover of book 1,
 * 001-02 its second spread, 000-05 a spread shared by all books and end the common last page.
 * prepare_folder numbers raw photos, the rename functions copy one photo at a time into the target
 * and record the step in the caller's RenameState, and undo_last takes the newest step back.
 * copy_shared_to_all then turns shared pages into pages of each book and closes the history.
 * Occupied names are looked up in a fresh folder listing, because the state may have been restored
 * from disk and the files changed since.
 */
#include "core/renamer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/formatters.h"
#include "core/fs_util.h"

namespace core {
namespace {

// Case-insensitive matching accepts .JPG as well as .jpg. With Unicode properties on, \d also
// matches decimal digits outside ASCII, so captured digits go through digits_value and are not
// assumed to be 0-9.
constexpr auto RE_OPTIONS = QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption;

// The largest numbers that fit the three-digit book field and the two-digit spread field of a page
// name.
constexpr int MAX_BOOK = 999;
constexpr int MAX_SPREAD = 99;

// Compiled up front, so matching from any thread never races on a lazy compile.
QRegularExpression _compiled(const char *pattern)
{
    QRegularExpression re(QString::fromLatin1(pattern), RE_OPTIONS);
    re.optimize();
    return re;
}

QString _name_of(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? path : path.mid(slash + 1);
}

// Cuts off as many characters as file_extension returns, its dot included, so 001-00.jpg gives
// 001-00.
QString _stem_of(const QString &path)
{
    const QString name = _name_of(path);
    return name.left(name.size() - file_extension(name).size());
}

QString _join(const QString &folder, const QString &name) { return QDir(folder).filePath(name); }

// Pads with zeros but never shortens: 7 at width 3 gives 007, while 1000 would stay four digits
// and no longer match the scheme. Callers that build page names therefore check the range first.
QString _pad(int value, int width) { return QStringLiteral("%1").arg(value, width, 10, QLatin1Char('0')); }

QRegularExpressionMatch _match(const QRegularExpression &re, const QString &name) { return re.match(name); }

bool _matches(const QRegularExpression &re, const QString &name) { return re.match(name).hasMatch(); }

// A path whose parent is exactly the folder: state restored from disk must not reach elsewhere.
bool _directly_in(const QString &path, const QString &folder)
{
    // Both sides are made absolute and ".." is folded by text, so /a/b/../x.jpg counts as lying in
    // /a and not in /a/b. Links are not resolved.
    const QString p = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const QString f = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    const qsizetype slash = p.lastIndexOf(QLatin1Char('/'));
    if (slash < 0 || slash == p.size() - 1)
        return false;
    // For a file right under the root the part before the slash is empty, so the root has to be
    // named explicitly.
    const QString parent = slash == 0 ? QStringLiteral("/") : p.left(slash);
    return parent == f;
}

struct Entry {
    QString name;
    QString path;
    bool is_file = false; // a regular file, a link to one included
    bool spelled = true;  // the name reads back to the same bytes (valid in the file-name encoding)
};

// One readdir pass in the folder's own order; errors become a message the user can act on.
QList<Entry> _list_dir(const QString &folder)
{
    const QByteArray enc = QFile::encodeName(folder);
    const std::optional<QList<DirEntry>> entries = list_dir(enc);
    // lexists tells a folder that is absent from one that is there but cannot be read.
    if (!entries) {
        if (!lexists(folder))
            throw RenameError(QStringLiteral("Папка %1 не найдена").arg(folder));
        throw RenameError(QStringLiteral("Не удалось прочитать папку %1").arg(folder));
    }
    const QDir dir(folder);
    QList<Entry> out;
    for (const DirEntry &e : *entries) {
        Entry entry;
        entry.name = QFile::decodeName(e.name);
        entry.path = dir.filePath(entry.name);
        // Bytes that do not decode cleanly come back different when encoded again. prepare_folder
        // uses this to refuse a file whose decoded path would not lead back to it.
        entry.spelled = QFile::encodeName(entry.name) == e.name;
        struct stat st;
        // The raw bytes are used, so a file is recognised even when its name does not decode. stat
        // follows links, which makes a link to a photo a file and a dangling link not one.
        entry.is_file = ::stat((enc + '/' + e.name).constData(), &st) == 0 && S_ISREG(st.st_mode);
        out.append(entry);
    }
    return out;
}

// Rename that never replaces what is at the new name.
bool _rename_noreplace(const QString &from, const QString &to)
{
    const QByteArray f = QFile::encodeName(from);
    const QByteArray t = QFile::encodeName(to);
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, f.constData(), AT_FDCWD, t.constData(), RENAME_NOREPLACE) == 0)
        return true;
    // These two codes mean the kernel or the file system does not support the flag, and the plain
    // way below is tried. Any other error, an occupied target included, is the final answer.
    if (errno != EINVAL && errno != ENOSYS)
        return false;
#endif
    // Plain rename silently replaces an existing file, so the target has to be looked at first.
    if (lexists(to))
        return false;
    return ::rename(f.constData(), t.constData()) == 0;
}

void _rename_or_throw(const QString &from, const QString &to)
{
    if (!_rename_noreplace(from, to))
        throw RenameError(QStringLiteral("Не удалось переименовать файл %1 в %2").arg(_name_of(from), _name_of(to)));
}

void _copy_or_throw(const QString &from, const QString &to)
{
    if (!QFileInfo(from).isFile())
        throw RenameError(QStringLiteral("Файл %1 не найден").arg(_name_of(from)));
    if (!copy_file(from, to))
        throw RenameError(QStringLiteral("Не удалось скопировать файл %1 в %2").arg(_name_of(from), _name_of(to)));
}

void _remove_file_quietly(const QString &path) { QFile::remove(path); }

// The key under which two names stand for the same page: the lower-cased stem of a JPEG name.
QString _page_key(const QString &name)
{
    const QString ext = file_extension(name).toLower();
    if (!ALLOWED_EXT.contains(ext))
        return {};
    return _stem_of(name).toLower();
}

// An entry already holding the page that new_name would write, under whatever extension or case.
QString _taken_page(const QList<Entry> &entries, const QString &new_name)
{
    const QString key = _page_key(new_name);
    if (key.isEmpty())
        return {};
    // Folders and links are compared as well as regular files, so anything with a matching name
    // blocks the position.
    for (const Entry &e : entries) {
        if (_page_key(e.name) == key)
            return e.path;
    }
    return {};
}

// Compares two texts by Unicode code points (QString's own order is by UTF-16 units).
int _compare_code_points(const QString &a, const QString &b)
{
    // The two orders differ above the surrogate range: U+FF5E sorts after U+1F600 by UTF-16 units,
    // because the latter starts with the unit D83D, but before it by code points.
    const QList<uint> ua = a.toUcs4();
    const QList<uint> ub = b.toUcs4();
    const auto r = std::lexicographical_compare_three_way(ua.begin(), ua.end(), ub.begin(), ub.end());
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// The record form's path members: null, "" and other false values mean no path.
std::optional<QString> _path_member(const Json &v)
{
    if (!json_truthy(v) || (v.is_string() && v.get_ref<const std::string &>().empty()))
        return std::nullopt;
    if (!v.is_string())
        throw RenameError(QStringLiteral("Сохранённое состояние переименования повреждено"));
    return jstr(v);
}

Json _path_json(const std::optional<QString> &p) { return p ? Json(s8(*p)) : Json(nullptr); }

[[noreturn]] void _damaged() { throw RenameError(QStringLiteral("Сохранённое состояние переименования повреждено")); }

// A whole number that fits an int; anything else means the record is damaged.
int _to_int(const Json &v)
{
    // Unsigned must be tested first, because the JSON library also reports unsigned values as
    // integers. Read as qint64, a value of 2^64-1 would turn into -1 and pass the range check
    // below.
    if (v.is_number_unsigned()) {
        if (v.get<quint64>() > quint64(INT_MAX))
            _damaged();
        return int(v.get<quint64>());
    }
    if (v.is_number_integer()) {
        const qint64 n = v.get<qint64>();
        if (n < INT_MIN || n > INT_MAX)
            _damaged();
        return int(n);
    }
    if (v.is_number_float()) {
        const double f = v.get<double>();
        // The comparison is written as a negation so that NaN fails it too, and it stands before
        // the cast so that the cast stays in range. 3.0 is accepted as 3; 3.5 is damage.
        if (!(f >= INT_MIN && f <= INT_MAX) || f != double(qint64(f)))
            _damaged();
        return int(f);
    }
    _damaged();
}

// An absent key reads as 0, while a key present with null or text is damage.
int _int_member(const Json &d, const char *key) { return d.contains(key) ? _to_int(d.at(key)) : 0; }

const Json &_array_member(const Json &d, const char *key)
{
    static const Json empty = Json::array();
    if (!d.contains(key))
        return empty;
    const Json &v = d.at(key);
    if (!v.is_array())
        _damaged();
    return v;
}

QStringList _paths_member(const Json &d, const char *key)
{
    QStringList out;
    for (const Json &v : _array_member(d, key)) {
        if (!v.is_string())
            _damaged();
        out.append(jstr(v));
    }
    return out;
}

// Records a successful page step.
void _record(RenameState &state, const QString &source, const QString &page)
{
    state.history.append({source, page});
    state.last_renamed = page;
    state.renamed_map.insert(_name_of(source), _name_of(page));
}

void _require_photo(const QString &source)
{
    if (!is_valid_photo(source))
        throw RenameError(QStringLiteral("Файл %1 не JPG/JPEG").arg(_name_of(source)));
}

void _require_book(int book)
{
    if (book < 1 || book > MAX_BOOK)
        throw RenameError(QStringLiteral("Номера книг идут от 001 до 999"));
}

// Removes the copies one duplication made; a copy1 that is the renamed cover goes back home.
void _undo_cover_copies(const QStringList &copies, const std::optional<QString> &renamed_cover)
{
    // Goes from the last copy down to copy1, which may be the cover page itself and is then
    // renamed back instead of deleted. The results are ignored, so one stubborn file does not stop
    // the rest of the rollback or hide the error being rethrown.
    for (qsizetype i = copies.size() - 1; i >= 0; --i) {
        if (i == 0 && renamed_cover) {
            _rename_noreplace(copies.at(0), *renamed_cover);
            continue;
        }
        _remove_file_quietly(copies.at(i));
    }
}

} // namespace

// ---- Names of the scheme ---------------------------------------------------------------------

const QRegularExpression RENAMED_RE = _compiled("\\A(\\d{3})-(\\d{2})\\.(jpe?g)\\z");
// RENAMED_RE also matches these names, as book 000, so code that must tell the two apart tests
// this expression first. \A and \z bind the whole name, without the allowance for a final newline
// that $ makes.
const QRegularExpression GENERAL_RE = _compiled("\\A000-(\\d{2})\\.(jpe?g)\\z");
const QRegularExpression END_RE = _compiled("\\Aend\\.(jpe?g)\\z");
const QRegularExpression BOOK_END_RE = _compiled("\\A(\\d{3})-end\\.(jpe?g)\\z");
const QRegularExpression COPY_RE = _compiled("\\Acopy(\\d+)\\.(jpe?g)\\z");

// Gives -1 for text that is not a number or does not fit an int, so callers can test the result
// for being negative.
int digits_value(const QString &digits)
{
    const std::optional<qint64> value = decimal_value(digits, false);
    return value && *value <= INT_MAX ? int(*value) : -1;
}

bool is_valid_photo(const QString &path) { return has_jpeg_extension(path); }

std::strong_ordering NaturalPart::operator<=>(const NaturalPart &other) const
{
    if (kind != other.kind)
        return kind <=> other.kind;
    // Leading zeros are already gone, so the longer run of digits is the larger number: 9 comes
    // before 10 by length alone. Nothing is converted to an integer, and a run of any length can
    // be compared.
    if (kind == 0) {
        if (value.size() != other.value.size())
            return value.size() <=> other.value.size();
        return value.compare(other.value) <=> 0;
    }
    return _compare_code_points(value, other.value) <=> 0;
}

// Splits a name into alternating text and number parts, beginning and ending with text even when
// that text is empty. img12.jpg gives "img", 12, ".jpg" and 2.jpg gives "", 2, ".jpg". Parts at
// the same index are thus of the same kind, and numbers are compared with numbers.
NaturalKey natural_key(const QString &s)
{
    NaturalKey key;
    QString text;
    QString digits;
    bool in_digits = false;
    auto flush_text = [&] {
        key.push_back({1, text.toLower()});
        text.clear();
    };
    auto flush_digits = [&] {
        qsizetype first = 0;
        // Stops before the last digit so that 000 still yields 0. 007 and 7 get equal keys, and a
        // stable sort leaves them in their incoming order.
        while (first < digits.size() - 1 && digits.at(first) == QLatin1Char('0'))
            ++first;
        key.push_back({0, digits.mid(first)});
        digits.clear();
    };
    const QList<uint> ucs = s.toUcs4();
    for (uint c : ucs) {
        const char32_t cp = char32_t(c);
        if (QChar::category(cp) == QChar::Number_DecimalDigit) {
            if (!in_digits) {
                flush_text();
                in_digits = true;
            }
            // Digits of other scripts are turned into ASCII, so they compare by value with
            // ordinary ones.
            digits.append(QLatin1Char(char('0' + QChar::digitValue(cp))));
        } else {
            if (in_digits) {
                flush_digits();
                in_digits = false;
            }
            text.append(QString::fromUcs4(&cp, 1));
        }
    }
    if (in_digits)
        flush_digits();
    flush_text();
    return key;
}

// The first member groups the pages: covers and book ends by book, then shared spreads by
// position, then spreads by number across the books, then the common end, then everything else in
// natural order. 001-00, 001-end, 002-00, 000-05, 001-01, 002-01, 001-02 and end come out in
// exactly this order.
DisplayKey sort_key(const QString &path)
{
    const QString name = _name_of(path);
    if (_matches(END_RE, name))
        return {4, 0, 0, {}};
    if (const auto m = _match(GENERAL_RE, name); m.hasMatch())
        return {1, 0, digits_value(m.captured(1)), {}};
    // 999 is above any two-digit spread, which puts the book's end behind its cover, whose third
    // member is 0.
    if (const auto m = _match(BOOK_END_RE, name); m.hasMatch())
        return {0, digits_value(m.captured(1)), 999, {}};
    if (const auto m = _match(RENAMED_RE, name); m.hasMatch()) {
        const int book = digits_value(m.captured(1));
        const int spread = digits_value(m.captured(2));
        if (spread == 0)
            return {0, book, 0, {}};
        return {2, spread, book, {}};
    }
    return {5, 0, 0, natural_key(name)};
}

// Each key is built once and carried with its path, because building it inside the comparison
// would repeat the splitting many times over. Folders play no part, as only the bare name enters
// the key.
void sort_natural(QStringList &paths)
{
    std::vector<std::pair<NaturalKey, QString>> keyed;
    keyed.reserve(size_t(paths.size()));
    for (const QString &p : paths)
        keyed.emplace_back(natural_key(_name_of(p)), p);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    paths.clear();
    for (auto &k : keyed)
        paths.append(k.second);
}

// ---- Rename state ----------------------------------------------------------------------------

Json RenameState::to_dict() const
{
    Json hist = Json::array();
    for (const HistoryEntry &e : history)
        hist.push_back(Json::array({_path_json(e.source), _path_json(e.page)}));
    Json positions = Json::array();
    for (int p : general_positions)
        positions.push_back(p);
    auto paths = [](const QStringList &list) {
        Json a = Json::array();
        for (const QString &p : list)
            a.push_back(s8(p));
        return a;
    };
    Json map = Json::object();
    for (auto it = renamed_map.constBegin(); it != renamed_map.constEnd(); ++it)
        map[s8(it.key())] = s8(it.value());

    Json d = Json::object();
    d["book_counter"] = book_counter;
    d["spread_counter"] = spread_counter;
    d["current_book"] = current_book;
    d["history"] = hist;
    d["last_renamed"] = _path_json(last_renamed);
    d["general_positions"] = positions;
    d["general_files"] = paths(general_files);
    d["end_file"] = _path_json(end_file);
    d["renamed_map"] = map;
    d["cover_duplicates"] = paths(cover_duplicates);
    // from_dict rejects anything but an array under this key, so another kind of value is written
    // as an empty array to keep the record readable.
    d["cloned_books"] = cloned_books.is_array() ? cloned_books : Json::array();
    return d;
}

// Absent keys fall back to defaults and values of the wrong type throw. Everything is gathered in
// a local state, so the caller never receives a half-read one. Paths are taken as they stand;
// undo_last and remove_cover_duplicates check that they lie in the target folder before touching a
// file.
RenameState RenameState::from_dict(const Json &d)
{
    if (!d.is_object())
        _damaged();
    RenameState s;
    s.book_counter = _int_member(d, "book_counter");
    s.spread_counter = _int_member(d, "spread_counter");
    s.current_book = _int_member(d, "current_book");
    // The next cover and spread numbers are these plus one; a live session never leaves them
    // outside the numbering, so anything else is a damaged record, not a number to step past.
    if (s.book_counter < 0 || s.book_counter > MAX_BOOK || s.current_book < 0 || s.current_book > MAX_BOOK
        || s.spread_counter < 0 || s.spread_counter > MAX_SPREAD)
        _damaged();

    for (const Json &e : _array_member(d, "history")) {
        if (!e.is_array() || e.size() != 2)
            _damaged();
        // Tested before the members are read as paths, because the marker is text too and would
        // otherwise pass for a source file.
        if (e[0].is_string() && jstr(e[0]) == DUPLICATE_MARKER) {
            // The second member names the cover renamed into copy1, when there was one.
            s.history.append(HistoryEntry::cover_copy_marker(e[1].is_string() ? _path_member(e[1]) : std::nullopt));
            continue;
        }
        s.history.append({_path_member(e[0]), _path_member(e[1])});
    }
    s.last_renamed = d.contains("last_renamed") ? _path_member(d.at("last_renamed")) : std::nullopt;
    for (const Json &v : _array_member(d, "general_positions")) {
        s.general_positions.append(_to_int(v));
    }
    s.general_files = _paths_member(d, "general_files");
    s.end_file = d.contains("end_file") ? _path_member(d.at("end_file")) : std::nullopt;
    if (d.contains("renamed_map")) {
        const Json &m = d.at("renamed_map");
        if (!m.is_object())
            _damaged();
        for (auto it = m.begin(); it != m.end(); ++it) {
            if (!it.value().is_string())
                _damaged();
            s.renamed_map.insert(QString::fromStdString(it.key()), jstr(it.value()));
        }
    }
    s.cover_duplicates = _paths_member(d, "cover_duplicates");
    s.cloned_books = _array_member(d, "cloned_books");
    return s;
}

// ---- Errors ----------------------------------------------------------------------------------

ConflictError::ConflictError(const QString &existing_path)
    : RenameError(QStringLiteral("Файл %1 уже существует").arg(_name_of(existing_path))), path(existing_path)
{
}

// ---- Folder intake ---------------------------------------------------------------------------

bool target_has_renamed_files(const QString &target)
{
    // _list_dir throws on a missing folder, while here a missing folder simply holds no pages.
    if (!lexists(target))
        return false;
    for (const Entry &e : _list_dir(target)) {
        if (!e.is_file || !is_valid_photo(e.name))
            continue;
        if (_matches(END_RE, e.name) || _matches(GENERAL_RE, e.name) || _matches(RENAMED_RE, e.name)
            || _matches(BOOK_END_RE, e.name))
            return true;
    }
    return false;
}

void clear_target_folder(const QString &target, const FileProgress &progress)
{
    if (!lexists(target))
        return;
    // isDir follows links and is false for a dangling one, so links are let through separately
    // instead of being reported as not a folder.
    if (!is_symlink(target) && !QFileInfo(target).isDir())
        throw RenameError(QStringLiteral("%1 не является папкой").arg(target));
    if (!remove_tree(target, true, false, progress))
        throw RenameError(QStringLiteral("Не удалось удалить папку %1").arg(target));
}

int prepare_folder(const QString &target, const RenameProgress &progress_cb)
{
    // Renaming goes in two passes, through temporary names. In one pass 0.jpg would have to become
    // 1.jpg while the old 1.jpg still stands there; after the first pass the listed pages have all
    // left their old names.
    QStringList files;
    for (const Entry &e : _list_dir(target)) {
        if (!e.is_file || !is_valid_photo(e.name))
            continue;
        // Such a name could not be renamed back by its decoded spelling; stop before any page moves.
        if (!e.spelled)
            throw RenameError(QStringLiteral("Имя файла «%1» записано не в кодировке UTF-8. "
                                             "Переименуйте файл и повторите подготовку.")
                                  .arg(e.name));
        files.append(e.path);
    }
    sort_natural(files);
    if (files.isEmpty())
        return 0;

    auto temp_path = [&](qsizetype i) {
        // The third page, photo.JPG, becomes __tmp_prep_00003__.jpg. The second pass takes the
        // extension back from this name.
        return _join(target,
                     QStringLiteral("__tmp_prep_%1__%2").arg(_pad(int(i + 1), 5), file_extension(files.at(i)).toLower()));
    };
    // The first pass moves the pages in order, so a temporary name is free when its turn comes
    // unless something other than an earlier page holds it. Refuse before anything moves.
    QHash<QString, qsizetype> place_of;
    for (qsizetype i = 0; i < files.size(); ++i)
        place_of.insert(files.at(i), i);
    for (qsizetype i = 0; i < files.size(); ++i) {
        const QString tmp = temp_path(i);
        if (!lexists(tmp))
            continue;
        // A holder with a smaller index will have moved away by then, and an equal index means the
        // page already bears its own temporary name. An index of -1 is something that is not a
        // page, and a larger one is a page that would still be in the way.
        const qsizetype holder = place_of.value(tmp, -1);
        if (holder < 0 || holder > i)
            throw RenameError(
                QStringLiteral("Файл %1 мешает перенумерации. Удалите или переименуйте его и повторите.").arg(_name_of(tmp)));
    }

    QList<QPair<int, QString>> pending;
    for (qsizetype i = 0; i < files.size(); ++i) {
        const QString tmp = temp_path(i);
        // A page that already has its temporary name must be skipped, since the rename would find
        // the name occupied by the page itself and fail.
        if (tmp != files.at(i))
            _rename_or_throw(files.at(i), tmp);
        pending.append({int(i + 1), tmp});
    }

    const int total = int(pending.size());
    int done = 0;
    for (const auto &[place, tmp] : pending) {
        const QString final_path = _join(target, QString::number(place) + file_extension(tmp).toLower());
        // The listed pages have temporary names by now, so whatever still sits here is something
        // else, such as a dangling link. It is removed to make room; a folder cannot be removed
        // this way and stops the run.
        if (lexists(final_path) && !QFile::remove(final_path))
            throw RenameError(
                QStringLiteral("Не удалось заменить %1: на этом месте лежит то, что нельзя удалить").arg(_name_of(final_path)));
        _rename_or_throw(tmp, final_path);
        ++done;
        // Progress counts the second pass alone, so it runs from 1 to the number of pages and not
        // to twice that.
        if (progress_cb)
            progress_cb(done, total);
    }
    return total;
}

// ---- Page assignment -------------------------------------------------------------------------

QString copy_and_rename(const QString &source_file, const QString &target_folder, const QString &new_name)
{
    const QString new_path = _join(target_folder, new_name);
    // This check covers the exact name, including a dangling link; the next one covers the same
    // page under another extension or letter case.
    if (lexists(new_path))
        throw ConflictError(new_path);
    // One position holds one page: 000-05.jpg and 000-05.JPEG would both land in every book.
    if (const QString other = _taken_page(_list_dir(target_folder), new_name); !other.isEmpty())
        throw ConflictError(other);
    // The source is copied and stays where it was, which is why undoing a step needs no more than
    // deleting the page.
    _copy_or_throw(source_file, new_path);
    return new_path;
}

QString rename_cover(RenameState &state, const QString &source, const QString &target)
{
    _require_photo(source);
    const int book = state.book_counter + 1;
    // Checked before any counter changes, so a refused book number leaves the state as it was.
    _require_book(book);
    state.book_counter = book;
    state.current_book = book;
    // Spreads are counted anew in each book: after 002-00 the next one starts looking at 002-01.
    state.spread_counter = 0;
    const QString page = copy_and_rename(source, target,
                                         _pad(book, 3) + QStringLiteral("-00") + file_extension(source).toLower());
    _record(state, source, page);
    return page;
}

QString rename_spread(RenameState &state, const QString &source, const QString &target)
{
    _require_photo(source);
    if (state.book_counter == 0)
        throw RenameError(QStringLiteral("Сначала отметьте обложку (Пробел)"));
    const int book = state.current_book == 0 ? 1 : state.current_book;
    _require_book(book);

    // A folder that cannot be listed leaves the book raised from 0 to 1, as a conflict does.
    QList<Entry> listing;
    try {
        listing = _list_dir(target);
    } catch (...) {
        state.current_book = book;
        throw;
    }
    // Shared positions count as taken in every book, because copy_shared_to_all will later write
    // 000-05 as 001-05, 002-05 and so on. Spreads of other books do not matter.
    QSet<int> taken;
    for (const Entry &e : listing) {
        if (!e.is_file)
            continue;
        if (const auto m = _match(GENERAL_RE, e.name); m.hasMatch()) {
            taken.insert(digits_value(m.captured(1)));
        } else if (const auto r = _match(RENAMED_RE, e.name); r.hasMatch()) {
            if (digits_value(r.captured(1)) == book)
                taken.insert(digits_value(r.captured(2)));
        }
    }
    // The search starts after the last spread and only moves up: with the counter at 2 and
    // positions 3 and 4 taken it stops at 5. Gaps below the counter are not filled.
    int position = state.spread_counter + 1;
    while (taken.contains(position))
        ++position;
    if (position < 1 || position > MAX_SPREAD)
        throw RenameError(
            QStringLiteral("В книге %1 нет свободного номера разворота: номера идут от 01 до 99").arg(_pad(book, 3)));

    state.current_book = book;
    state.spread_counter = position;
    const QString page = copy_and_rename(
        source, target, _pad(book, 3) + QLatin1Char('-') + _pad(position, 2) + file_extension(source).toLower());
    _record(state, source, page);
    return page;
}

QString rename_general(RenameState &state, const QString &source, const QString &target, int position)
{
    _require_photo(source);
    if (position < 1 || position > MAX_SPREAD)
        throw RenameError(QStringLiteral("Позиция должна быть от 1 до 99"));
    const QString page = copy_and_rename(source, target,
                                         QStringLiteral("000-") + _pad(position, 2) + file_extension(source).toLower());
    _record(state, source, page);
    // Keeps the positions sorted and without repeats, whatever order the caller assigns them in.
    if (!state.general_positions.contains(position)) {
        state.general_positions.append(position);
        std::sort(state.general_positions.begin(), state.general_positions.end());
    }
    if (!state.general_files.contains(page))
        state.general_files.append(page);
    return page;
}

QString rename_end(RenameState &state, const QString &source, const QString &target)
{
    _require_photo(source);
    // The name has no number, and copy_and_rename treats end.jpg and end.jpeg as the same page, so
    // a second end page is a conflict until the first is undone.
    const QString page = copy_and_rename(source, target, QStringLiteral("end") + file_extension(source).toLower());
    _record(state, source, page);
    state.end_file = page;
    return page;
}

std::optional<QString> undo_last(RenameState &state, const QString &target)
{
    if (state.history.isEmpty())
        return std::nullopt;
    const HistoryEntry entry = state.history.takeLast();
    if (entry.is_cover_copy_marker())
        return std::nullopt;

    // A restored record could name any path, so the file is deleted only when it lies directly in
    // the target folder. The state is rolled back even if the page is already gone.
    if (entry.page && lexists(*entry.page) && _directly_in(*entry.page, target))
        _remove_file_quietly(*entry.page);
    if (entry.source)
        state.renamed_map.remove(_name_of(*entry.source));

    // What to roll back is read from the page's name, as the history does not store the kind of
    // step.
    const QString stem = entry.page ? _stem_of(*entry.page) : QString();
    if (stem == QLatin1String("end")) {
        state.end_file.reset();
    } else if (stem.startsWith(QLatin1String("000-"))) {
        const int position = digits_value(stem.mid(4).section(QLatin1Char('-'), 0, 0));
        if (position >= 0)
            state.general_positions.removeAll(position);
        state.general_files.removeAll(*entry.page);
    } else if (stem.endsWith(QLatin1String("-end"))) {
        // Book ends are never written here, so there is nothing to roll back.
    } else {
        // A stem that is not two numbers joined by one hyphen leaves the counters alone.
        const QStringList parts = stem.split(QLatin1Char('-'));
        const int book = parts.size() == 2 ? digits_value(parts.at(0)) : -1;
        const int spread = parts.size() == 2 ? digits_value(parts.at(1)) : -1;
        if (book >= 0 && spread >= 0) {
            if (spread == 0) {
                // Undoing 003-00 makes book 2 current again with its spread counter at 0. The true
                // count need not be known, because rename_spread steps over positions that exist
                // in the folder.
                state.book_counter = book - 1;
                state.current_book = state.book_counter > 0 ? state.book_counter : 0;
                state.spread_counter = 0;
            } else {
                state.current_book = book;
                // Undoing 003-04 sets the counter to 3, so the next spread tries 04 again.
                state.spread_counter = spread - 1;
            }
        }
    }
    // After an undo this holds the source photo, whereas _record stores the written page here.
    state.last_renamed = entry.source;
    return entry.source;
}

// ---- Finishing -------------------------------------------------------------------------------

void copy_shared_to_all(const QString &target, RenameState &state, const RenameProgress &progress_cb)
{
    const int books = state.book_counter;
    if (books <= 0)
        throw RenameError(QStringLiteral("Нет ни одной книги"));

    QStringList shared;
    QString end_page;
    // The shared pages are taken from the folder and not from general_files, so the files actually
    // present decide what is copied.
    for (const Entry &e : _list_dir(target)) {
        if (!e.is_file || !is_valid_photo(e.name))
            continue;
        if (_matches(END_RE, e.name))
            end_page = e.path;
        else if (_matches(GENERAL_RE, e.name))
            shared.append(e.path);
    }
    if (shared.isEmpty() && end_page.isEmpty())
        throw RenameError(QStringLiteral("Нет общих разворотов и виньетки"));
    if (books > MAX_BOOK)
        throw RenameError(QStringLiteral("Номера книг идут от 001 до 999"));

    // With 3 books, 2 shared spreads and an end page this is 3 * 3 = 9 copies, the number the
    // progress reaches.
    const int total = books * int(shared.size() + (end_page.isEmpty() ? 0 : 1));

    // Every name the books already use, by page key, so a page under the other extension or
    // case counts as taken too.
    const QList<Entry> entries = _list_dir(target);
    QMap<QString, QString> taken;
    QMap<int, int> highest;
    for (const Entry &e : entries) {
        if (const QString key = _page_key(e.name); !key.isEmpty() && !taken.contains(key))
            taken.insert(key, e.path);
        if (!e.is_file || !is_valid_photo(e.name))
            continue;
        if (const auto m = _match(RENAMED_RE, e.name); m.hasMatch()) {
            const int book = digits_value(m.captured(1));
            const int spread = digits_value(m.captured(2));
            // Covers are spread 0 and left out. A book without spreads has no entry and reads as 0
            // below, which puts its first candidate for the end page at 1.
            if (spread > 0)
                highest[book] = qMax(highest.value(book), spread);
        }
    }

    // Plan every copy before the first one, so a page that cannot be placed stops nothing half-way.
    QList<QPair<QString, QString>> plan;
    for (const QString &file : shared) {
        const int position = digits_value(_match(GENERAL_RE, _name_of(file)).captured(1));
        // With 3 books, 000-05.jpg is planned as 001-05.jpg, 002-05.jpg and 003-05.jpg.
        for (int book = 1; book <= books; ++book)
            plan.append({file, _pad(book, 3) + QLatin1Char('-') + _pad(position, 2) + file_extension(file).toLower()});
    }
    if (!end_page.isEmpty()) {
        QSet<int> shared_positions;
        for (const QString &file : shared)
            shared_positions.insert(digits_value(_match(GENERAL_RE, _name_of(file)).captured(1)));
        for (int book = 1; book <= books; ++book) {
            // The end page follows the book's last spread and steps over positions that shared
            // spreads will fill: with 04 the highest and 05 and 06 shared it becomes 07.
            int position = highest.value(book) + 1;
            while (shared_positions.contains(position))
                ++position;
            if (position > MAX_SPREAD)
                throw RenameError(
                    QStringLiteral("В книге %1 нет места для виньетки: номера разворотов идут до 99").arg(_pad(book, 3)));
            plan.append({end_page, _pad(book, 3) + QLatin1Char('-') + _pad(position, 2) + file_extension(end_page).toLower()});
        }
    }

    QStringList copies;
    try {
        for (const auto &[file, name] : plan) {
            const QString path = _join(target, name);
            if (lexists(path))
                throw ConflictError(path);
            const QString key = _page_key(name);
            if (const auto it = taken.constFind(key); it != taken.constEnd())
                throw ConflictError(it.value());
            _copy_or_throw(file, path);
            copies.append(path);
            // New copies join the taken names, so 000-05.jpg and 000-05.jpeg, which aim at the
            // same page of a book, collide here and not in the finished folder.
            taken.insert(key, path);
            if (progress_cb)
                progress_cb(int(copies.size()), total);
        }
    } catch (...) {
        // Also reached when the progress callback throws. The shared originals have not been
        // touched yet, so removing the copies brings the folder back to where it started.
        for (const QString &c : copies)
            _remove_file_quietly(c);
        throw;
    }

    // The originals go only after every copy has been made, because until then they are what a
    // rollback relies on.
    for (const QString &file : shared)
        _remove_file_quietly(file);
    if (!end_page.isEmpty())
        _remove_file_quietly(end_page);
    state.general_files.clear();
    state.general_positions.clear();
    state.end_file.reset();
    // The recorded steps speak of shared pages that no longer exist under those names, so undo
    // cannot reach back past this point. The book counters are kept.
    state.history.clear();
}

// ---- Cover copies ----------------------------------------------------------------------------

QStringList find_existing_copies(const QString &target)
{
    if (!lexists(target))
        return {};
    QStringList out;
    for (const Entry &e : _list_dir(target)) {
        if (e.is_file && _matches(COPY_RE, e.name))
            out.append(e.path);
    }
    // Natural order puts copy2 before copy10.
    sort_natural(out);
    return out;
}

QStringList duplicate_cover(RenameState &state, const QString &source, const QString &target, int count)
{
    // The count includes copy1, so 3 gives copy1, copy2 and copy3.
    if (count < 2 || count > 99)
        throw RenameError(QStringLiteral("Количество книг: от 2 до 99"));
    if (!QFileInfo::exists(source))
        throw RenameError(QStringLiteral("Файл %1 не найден").arg(_name_of(source)));
    // One leftover copy is enough to refuse, so that copies of two different covers never end up
    // in one numbered series.
    if (const QStringList existing = find_existing_copies(target); !existing.isEmpty())
        throw RenameError(QStringLiteral("В папке уже есть %1 копий обложки. Откатите их (клавиша X) перед новым размножением.")
                              .arg(existing.size()));

    const QString ext = file_extension(source).toLower();
    const QString first = _join(target, QStringLiteral("copy1") + ext);
    // The search above sees regular files only; this also catches a folder or a dangling link
    // under the name copy1.
    if (first != source && lexists(first))
        throw ConflictError(first);

    // A page of the target folder is a work copy and may be moved; the user's own file never is.
    const bool in_target = QDir::cleanPath(QFileInfo(source).path()) == QDir::cleanPath(target);
    std::optional<QString> renamed_cover;
    if (in_target) {
        if (first != source) {
            _rename_or_throw(source, first);
            renamed_cover = source;
        }
    } else {
        _copy_or_throw(source, first);
    }

    // The list starts with copy1 so that the rollback covers it too.
    QStringList copies{first};
    try {
        for (int i = 2; i <= count; ++i) {
            const QString path = _join(target, QStringLiteral("copy%1").arg(i) + ext);
            if (lexists(path))
                throw ConflictError(path);
            // Copies are made from copy1, because the source may have just been renamed into it
            // and no longer exist under its old path.
            _copy_or_throw(first, path);
            copies.append(path);
        }
    } catch (...) {
        _undo_cover_copies(copies, renamed_cover);
        throw;
    }

    // The state changes only once all copies exist. The marker keeps the cover's old path, from
    // which remove_cover_duplicates learns where copy1 belongs.
    state.cover_duplicates = copies;
    state.history.append(HistoryEntry::cover_copy_marker(renamed_cover));
    return copies;
}

// Returns how many files were deleted or moved back; paths that are gone or lie outside the target
// are passed over and not counted.
int remove_cover_duplicates(RenameState &state, const QString &target)
{
    // The newest marker tells whether copy1 is the renamed cover page itself.
    std::optional<QString> renamed_cover;
    for (qsizetype i = state.history.size() - 1; i >= 0; --i) {
        if (state.history.at(i).is_cover_copy_marker()) {
            renamed_cover = state.history.at(i).page;
            break;
        }
    }

    int removed = 0;
    for (qsizetype i = 0; i < state.cover_duplicates.size(); ++i) {
        const QString &path = state.cover_duplicates.at(i);
        if (!_directly_in(path, target) || !lexists(path))
            continue;
        if (i == 0 && renamed_cover) {
            // copy1 is the page itself: it goes back to its old name, or stays where it is when
            // that name is taken or lies outside the folder.
            if (_directly_in(*renamed_cover, target) && _rename_noreplace(path, *renamed_cover))
                ++removed;
            continue;
        }
        if (QFile::remove(path))
            ++removed;
    }
    state.cover_duplicates.clear();
    // A marker is dropped here only when it is the newest entry; under later steps it stays in
    // place, so the order of those steps is not disturbed.
    if (!state.history.isEmpty() && state.history.last().is_cover_copy_marker())
        state.history.removeLast();
    return removed;
}

} // namespace core
