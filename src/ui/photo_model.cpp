/*
 * Turns folders or file lists into flat lists of tile records and serves such a list to views as a
 * one-column model. The builders list or check the files, sort them and return records; nothing
 * reaches a view until a caller passes the result to set_items. After that, single file rows are
 * changed in place and announced with dataChanged for the roles named. Layout is part of the data:
 * separators and placeholders are rows of their own, so a row number is not a file number.
 */
#include "ui/photo_model.h"

#include <QDir>
#include <QFileInfo>
#include <QSize>
#include <algorithm>
#include <map>
#include <utility>

#include "core/renamer.h"

namespace ui {

TileItem TileItem::file(const QString &path, const QString &name, bool is_renamed)
{
    TileItem t;
    t.kind = KIND_FILE;
    t.path = path;
    t.name = name;
    t.is_renamed = is_renamed;
    return t;
}

TileItem TileItem::separator()
{
    TileItem t;
    t.kind = KIND_SEPARATOR;
    return t;
}

TileItem TileItem::placeholder()
{
    TileItem t;
    t.kind = KIND_PLACEHOLDER;
    return t;
}

TileItem TileItem::header(const QString &text)
{
    TileItem t;
    t.kind = KIND_HEADER;
    t.text = text;
    return t;
}

// Each limit belongs to the wider class: 1279 gives 3 and 1280 gives 5, 1999 gives 7 and 2000
// gives 9.
int columns_for_width(int width)
{
    if (width < 1280)
        return 3;
    if (width < 1600)
        return 5;
    if (width < 2000)
        return 7;
    return 9;
}

PhotoModel::PhotoModel(QObject *parent) : QAbstractListModel(parent) {}

void PhotoModel::set_mode(const QString &mode) { _mode = mode; }
QString PhotoModel::get_mode() const { return _mode; }
void PhotoModel::set_columns(int columns) { _columns = std::max(1, columns); }
int PhotoModel::columns() const { return _columns; }
// Sends no signal; data reads the width when asked, so separator and header rows report the new
// value from the next query on.
void PhotoModel::set_viewport_width(int width) { _viewport_width = width; }
int PhotoModel::viewport_width() const { return _viewport_width; }

void PhotoModel::set_items(const TileItems &items)
{
    // Views drop their indexes and selection at a reset, so the list may change only between the
    // two calls.
    beginResetModel();
    _items = items;
    endResetModel();
}

const TileItems &PhotoModel::items() const { return _items; }

// The pointer goes into _items and holds only until the list is changed. Non-const access detaches
// a shared list, so copies taken from items() keep their old values.
TileItem *PhotoModel::_file_row(int index)
{
    if (index < 0 || index >= _items.size())
        return nullptr;
    TileItem &item = _items[index];
    return item.is_file() ? &item : nullptr;
}

void PhotoModel::_emit_row_changed(int index, const QList<int> &roles)
{
    const QModelIndex idx = this->index(index, 0);
    Q_EMIT dataChanged(idx, idx, roles);
}

void PhotoModel::update_icon(int index, const QIcon &icon)
{
    TileItem *item = _file_row(index);
    if (!item)
        return;
    item->icon = icon;
    _emit_row_changed(index, {ROLE_ICON});
}

void PhotoModel::mark_renamed(int index, const QString &new_name, const QString &new_path)
{
    TileItem *item = _file_row(index);
    if (!item)
        return;
    item->name = new_name;
    item->path = new_path;
    item->is_renamed = true;
    _emit_row_changed(index, {ROLE_NAME, ROLE_PATH, ROLE_IS_RENAMED});
}

// Only the flag is cleared; name and path stay as mark_renamed left them.
void PhotoModel::unmark_renamed(int index)
{
    TileItem *item = _file_row(index);
    if (!item)
        return;
    item->is_renamed = false;
    _emit_row_changed(index, {ROLE_IS_RENAMED});
}

int PhotoModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(_items.size()); }

namespace {

// An absent value becomes an invalid QVariant, so a caller can tell a missing thumbnail or book
// from a set one.
template <typename T> QVariant _opt(const std::optional<T> &value) { return value ? QVariant::fromValue(*value) : QVariant(); }

} // namespace

QVariant PhotoModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid())
        return {};
    const int r = index.row();
    if (r < 0 || r >= _items.size())
        return {};
    const TileItem &item = _items.at(r);

    // Answered ahead of the branches below, so it does not depend on which kind the row has.
    if (role == ROLE_KIND)
        return _opt(item.kind);

    const QString kind = item.kind.value_or(QString());
    if (kind == KIND_FILE) {
        switch (role) {
        case ROLE_ICON:
            return _opt(item.icon);
        case ROLE_NAME:
        case Qt::DisplayRole:
            return item.name.value_or(QString());
        case ROLE_PATH:
            return _opt(item.path);
        case ROLE_IS_RENAMED:
            return item.is_renamed.value_or(false);
        case ROLE_BOOK:
            return _opt(item.book);
        case ROLE_IS_COVER:
            return item.is_cover.value_or(false);
        default:
            break;
        }
    } else if (kind == KIND_SEPARATOR) {
        if (role == ROLE_WIDTH)
            return _viewport_width;
        if (role == Qt::SizeHintRole)
            return QSize(_viewport_width, 3);
    } else if (kind == KIND_HEADER) {
        if (role == ROLE_HEADER_TEXT)
            return item.text.value_or(QString());
        if (role == ROLE_WIDTH)
            return _viewport_width;
        if (role == Qt::SizeHintRole)
            return QSize(_viewport_width, 40);
    }
    // Files and placeholders end here, as does a row without a kind. TILE_H is the model header's
    // 210, not the 220 of PhotoTileWidget.
    if (role == Qt::SizeHintRole)
        return QSize(TILE_W, TILE_H);
    return {};
}

namespace {

// The folder's own JPEG files in listing order; dot-files count, links to files count as files.
QList<QFileInfo> _list_photos(const std::optional<QString> &folder)
{
    QList<QFileInfo> out;
    if (!folder || folder->isEmpty())
        return out;
    const QDir dir(*folder);
    if (!dir.exists())
        return out;
    // The System flag also lists broken links on Unix; isFile follows links and drops those
    // without a file behind them.
    const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Unsorted);
    for (const QFileInfo &fi : entries) {
        if (fi.isFile() && core::is_valid_photo(fi.fileName()))
            out.append(fi);
    }
    return out;
}

TileItems _flat_tiles(QList<QFileInfo> files, const core::RenameState &state)
{
    // Keys are computed once per file, not once per comparison.
    std::vector<std::pair<core::NaturalKey, QFileInfo>> keyed;
    keyed.reserve(files.size());
    for (const QFileInfo &fi : files)
        keyed.emplace_back(core::natural_key(fi.fileName()), fi);
    // Files with equal keys keep the order they came in.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) { return a.first < b.first; });

    TileItems items;
    items.reserve(qsizetype(keyed.size()));
    for (const auto &[key, fi] : keyed) {
        const QString name = fi.fileName();
        // The map is looked up by the name on disk. The tile shows the recorded name, while its
        // path still leads to the file itself.
        const auto found = state.renamed_map.constFind(name);
        const bool renamed = found != state.renamed_map.constEnd();
        items.append(TileItem::file(fi.filePath(), renamed ? *found : name, renamed));
    }
    return items;
}

} // namespace

TileItems build_flat_items(const std::optional<QString> &source_folder, const core::RenameState &state)
{
    return _flat_tiles(_list_photos(source_folder), state);
}

TileItems build_flat_items_from_files(const QStringList &files, const core::RenameState &state)
{
    QList<QFileInfo> kept;
    for (const QString &path : files) {
        const QFileInfo fi(path);
        if (fi.isFile() && core::is_valid_photo(fi.fileName()))
            kept.append(fi);
    }
    return _flat_tiles(kept, state);
}

TileItems build_grouped_items(const std::optional<QString> &target_folder, const core::RenameState &, int, int columns,
                              const QString &sort_mode)
{
    // book number -> (spread number, file) in listing order
    std::map<int, std::vector<std::pair<int, QFileInfo>>> books;
    for (const QFileInfo &fi : _list_photos(target_folder)) {
        const QRegularExpressionMatch m = core::RENAMED_RE.match(fi.fileName());
        if (!m.hasMatch())
            continue;
        const int book = core::digits_value(m.captured(1));
        const int spread = core::digits_value(m.captured(2));
        // Book 0 is skipped, while spread 0 is kept and becomes the cover.
        if (book <= 0 || spread < 0)
            continue;
        books[book].emplace_back(spread, fi);
    }
    if (books.empty())
        return {};

    std::vector<int> order;
    for (const auto &entry : books)
        order.push_back(entry.first); // ascending book number
    // Counts files, so the cover and repeated spread numbers count too. order holds only keys of
    // books, so operator[] adds no entry here.
    const auto count = [&](int book) { return books[book].size(); };
    // Ties stay in ascending book order: with 5, 3 and 5 files in books 1, 2 and 3, ascending
    // gives 2, 1, 3 and descending 1, 3, 2. Another sort_mode leaves the book order as it is.
    if (sort_mode == SORT_SPREADS_ASC)
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return count(a) < count(b); });
    else if (sort_mode == SORT_SPREADS_DESC)
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return count(a) > count(b); });

    const int cols = std::max(1, columns);
    TileItems items;
    for (size_t p = 0; p < order.size(); ++p) {
        if (p > 0)
            items.append(TileItem::separator());
        auto pages = books[order[p]];
        std::stable_sort(pages.begin(), pages.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        for (const auto &[spread, fi] : pages) {
            TileItem t = TileItem::file(fi.filePath(), fi.fileName(), true);
            t.book = order[p];
            t.is_cover = spread == 0;
            items.append(t);
        }
        // With 8 pages in 3 columns r is 2 and one placeholder follows; 9 pages need none.
        const int r = int(pages.size()) % cols;
        if (r != 0) {
            for (int i = 0; i < cols - r; ++i)
                items.append(TileItem::placeholder());
        }
    }
    return items;
}

} // namespace ui
