#pragma once
// The item model behind every tile list: one flat list of tile records answered through nine roles.
#include <QAbstractListModel>
#include <QIcon>
#include <QList>
#include <QString>
#include <optional>

namespace core {
struct RenameState;
}

namespace ui {

inline constexpr int ROLE_KIND = Qt::UserRole + 1;        // kind of the row
inline constexpr int ROLE_ICON = Qt::UserRole + 2;        // thumbnail of a file row
inline constexpr int ROLE_NAME = Qt::UserRole + 3;        // displayed file name
inline constexpr int ROLE_PATH = Qt::UserRole + 4;        // file path
inline constexpr int ROLE_IS_RENAMED = Qt::UserRole + 5;  // renamed mark
inline constexpr int ROLE_WIDTH = Qt::UserRole + 6;       // width of a full-width row
inline constexpr int ROLE_BOOK = Qt::UserRole + 7;        // book number of a grouped file row
inline constexpr int ROLE_IS_COVER = Qt::UserRole + 8;    // the file is its book's cover
inline constexpr int ROLE_HEADER_TEXT = Qt::UserRole + 9; // text of a header row

inline constexpr int TILE_W = 180; // tile cell width, px
inline constexpr int TILE_H = 210; // tile cell height, px

// Orders of the grouped view: by book, or by the books' spread counts.
inline const QString SORT_BY_BOOK = QStringLiteral("book");
inline const QString SORT_SPREADS_ASC = QStringLiteral("spreads_asc");
inline const QString SORT_SPREADS_DESC = QStringLiteral("spreads_desc");

// How the model's tiles are laid out: one run of pages, or books between separators.
inline const QString LAYOUT_FLAT = QStringLiteral("flat");
inline const QString LAYOUT_GROUPED = QStringLiteral("grouped");

inline const QString KIND_FILE = QStringLiteral("file");
inline const QString KIND_SEPARATOR = QStringLiteral("separator");
inline const QString KIND_PLACEHOLDER = QStringLiteral("placeholder");
inline const QString KIND_HEADER = QStringLiteral("header");

// One row of a tile list. Every field may be absent; the model reads an absent field as its default.
struct TileItem {
    std::optional<QString> kind;    // "file", "separator", "placeholder" or "header"
    std::optional<QString> path;    // file: the image shown
    std::optional<QString> name;    // file: the name under the tile ("" when absent)
    std::optional<bool> is_renamed; // file: renamed badge (false when absent)
    std::optional<QIcon> icon;      // file: thumbnail, absent until loaded
    std::optional<int> book;        // file: book number in the grouped layout
    std::optional<bool> is_cover;   // file: the book's cover (false when absent)
    std::optional<QString> text;    // header: its text ("" when absent)

    // A file tile without thumbnail, book or cover mark.
    static TileItem file(const QString &path, const QString &name, bool is_renamed);
    static TileItem separator();
    static TileItem placeholder();
    static TileItem header(const QString &text);

    bool is_file() const { return kind && *kind == KIND_FILE; }
};

using TileItems = QList<TileItem>;

// Tile columns for a viewport width: 3, 5, 7 or 9.
int columns_for_width(int width);

// Photobook layouts. A folder argument of nothing (or an empty path) gives an empty list.
// The JPEG files directly in the folder, in natural order, named as the renaming recorded them.
TileItems build_flat_items(const std::optional<QString> &source_folder, const core::RenameState &state);
// The same for files the user chose, in natural order; entries that are no longer files are dropped.
TileItems build_flat_items_from_files(const QStringList &files, const core::RenameState &state);
// The folder's NNN-SS pages grouped by book: a separator between books, placeholders completing
// each book's last row of columns cells. sort_mode: one of the SORT_ constants.
TileItems build_grouped_items(const std::optional<QString> &target_folder, const core::RenameState &state, int viewport_width,
                              int columns, const QString &sort_mode = SORT_BY_BOOK);

class PhotoModel : public QAbstractListModel {
    Q_OBJECT
public:
    explicit PhotoModel(QObject *parent = nullptr);

    void set_mode(const QString &mode); // a label for the model's users (LAYOUT_FLAT or LAYOUT_GROUPED)
    QString get_mode() const;
    void set_columns(int columns); // stored as at least 1
    int columns() const;
    void set_viewport_width(int width); // width reported by separator and header rows
    int viewport_width() const;

    // Replaces every row in one reset.
    void set_items(const TileItems &items);
    // The current rows with every in-place update since the last set_items.
    const TileItems &items() const;

    // In-place updates of one file row; a bad row or a non-file row is ignored silently.
    void update_icon(int index, const QIcon &icon);
    void mark_renamed(int index, const QString &new_name, const QString &new_path);
    void unmark_renamed(int index);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

private:
    TileItem *_file_row(int index);
    void _emit_row_changed(int index, const QList<int> &roles);

    TileItems _items;
    QString _mode = LAYOUT_FLAT;
    int _columns = 7;
    int _viewport_width = 1400;
};

} // namespace ui
