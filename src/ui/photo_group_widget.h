#pragma once
// The photos of one print format as a titled group of fixed-size clickable tiles.
#include <QHash>
#include <QLabel>
#include <QString>
#include <QStringList>
#include <QWidget>

class QGridLayout;

namespace ui {

// One photo: its thumbnail at the top, its file name as the tooltip; a left press reports the path.
class PhotoTileWidget : public QLabel {
    Q_OBJECT
public:
    static constexpr int TILE_W = 180;
    static constexpr int TILE_H = 220;
    static constexpr int ICON_SIZE = 160;

    explicit PhotoTileWidget(const QString &path, QWidget *parent = nullptr);

    // Fits pix into 160 x 160 and shows it; a null pixmap is ignored.
    void set_thumbnail(const QPixmap &pix);
    QString path() const { return _path; }

Q_SIGNALS:
    void clicked(const QString &path);

protected:
    void mousePressEvent(QMouseEvent *event) override;

private:
    QString _path;
};

// A header bar with the format's summary line over a grid of tiles, columns per row fixed.
class PhotoGroupWidget : public QWidget {
    Q_OBJECT
public:
    static constexpr int HEADER_HEIGHT = 48;

    PhotoGroupWidget(const QString &format, const QString &header_text, int columns, QWidget *parent = nullptr);

    // One tile per file in display order, then empty cells completing the last row. Called once.
    void add_tiles(const QStringList &files);
    // The same made a piece at a time: the tile of the index-th file in its cell, and once all
    // count tiles are made the empty cells after them.
    PhotoTileWidget *add_tile(const QString &path, int index);
    void add_spacers(int count);
    // Deletes up to count cells, first to last, and forgets their tiles; returns how many are left.
    int drop_cells(int count);
    // The tile stored under this exact path, or nullptr.
    PhotoTileWidget *tile_by_path(const QString &path) const;

    QString format() const { return _format; }
    int columns() const { return _columns; }

    QLabel *header = nullptr;
    QGridLayout *grid = nullptr;

Q_SIGNALS:
    void tile_clicked(const QString &path);

private:
    QString _format;
    int _columns = 1;
    QHash<QString, PhotoTileWidget *> _tiles;
};

} // namespace ui
