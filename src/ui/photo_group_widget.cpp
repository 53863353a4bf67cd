/*
 * Lays photo tiles out in a grid with a fixed number of columns under a header bar, and takes them
 * down again in steps. A tile's left press travels as a signal carrying its path, which the group
 * passes on as its own. Tiles are child widgets of the group, and a hash from path to tile serves
 * lookups without a walk through the grid. Cells are filled by index, so spacers go in after the
 * last tile.
 */
#include "ui/photo_group_widget.h"

#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPixmap>
#include <QPointer>
#include <QTextDocument>
#include <QVBoxLayout>
#include <algorithm>

namespace ui {

PhotoTileWidget::PhotoTileWidget(const QString &path, QWidget *parent) : QLabel(parent), _path(path)
{
    setFixedSize(TILE_W, TILE_H);
    setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    setCursor(Qt::PointingHandCursor);
    setStyleSheet(QStringLiteral("QLabel { background: #323232; border: 1px solid #3a3a3a; border-radius: 10px; "
                                 "padding: 4px; }"
                                 "QLabel:hover { background: #3a3a3a; border: 1px solid #1473e6; }"));
    // A tooltip that looks like markup is rendered as markup; a file name must show as it is.
    const QString name = QFileInfo(_path).fileName();
    setToolTip(Qt::mightBeRichText(name) ? QStringLiteral("<qt>") + name.toHtmlEscaped() + QStringLiteral("</qt>") : name);
    setPixmap(QPixmap());
}

void PhotoTileWidget::set_thumbnail(const QPixmap &pix)
{
    if (pix.isNull())
        return;
    // The longer side becomes 160: 3200 x 1600 turns into 160 x 80, and a smaller picture is
    // enlarged the same way.
    setPixmap(pix.scaled(ICON_SIZE, ICON_SIZE, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    setScaledContents(false);
}

void PhotoTileWidget::mousePressEvent(QMouseEvent *event)
{
    // The tab rebuilds its groups from this signal; after that the tile may be gone.
    QPointer<PhotoTileWidget> alive(this);
    if (event->button() == Qt::LeftButton)
        Q_EMIT clicked(_path);
    if (!alive)
        return;
    QLabel::mousePressEvent(event);
}

// columns is raised to at least 1 because add_tile and add_spacers divide by it.
PhotoGroupWidget::PhotoGroupWidget(const QString &format, const QString &header_text, int columns, QWidget *parent)
    : QWidget(parent), _format(format), _columns(std::max(1, columns))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 8, 0, 8);
    layout->setSpacing(8);

    auto *header_widget = new QWidget;
    header_widget->setFixedHeight(HEADER_HEIGHT);
    header_widget->setStyleSheet(QStringLiteral("QWidget { background: #2a2a2a; border-radius: 8px; }"));
    auto *header_layout = new QHBoxLayout(header_widget);
    header_layout->setContentsMargins(12, 0, 12, 0);
    header_layout->setSpacing(12);

    auto *accent = new QFrame;
    accent->setFixedWidth(4);
    accent->setStyleSheet(QStringLiteral("background: #1473e6; border-radius: 2px;"));
    header_layout->addWidget(accent);

    header = new QLabel(header_text);
    header->setTextFormat(Qt::PlainText); // the summary carries a folder name
    header->setStyleSheet(QStringLiteral("QLabel { color: #f0f0f0; font-weight: 600; font-size: 11pt; }"));
    header_layout->addWidget(header);
    header_layout->addStretch(1);

    layout->addWidget(header_widget);

    grid = new QGridLayout;
    grid->setSpacing(16);
    grid->setContentsMargins(0, 4, 0, 4);
    layout->addLayout(grid);
}

void PhotoGroupWidget::add_tiles(const QStringList &files)
{
    for (int i = 0; i < files.size(); ++i)
        add_tile(files.at(i), i);
    add_spacers(int(files.size()));
}

PhotoTileWidget *PhotoGroupWidget::add_tile(const QString &path, int index)
{
    auto *tile = new PhotoTileWidget(path, this);
    connect(tile, &PhotoTileWidget::clicked, this, &PhotoGroupWidget::tile_clicked);
    // With 3 columns, index 7 goes to row 2, column 1.
    grid->addWidget(tile, index / _columns, index % _columns);
    // A path added twice gets two cells, but the hash keeps only the later tile.
    _tiles.insert(path, tile);
    return tile;
}

void PhotoGroupWidget::add_spacers(int count)
{
    const int c = _columns;
    // With 7 tiles in 3 columns r is 1, so two spacers take cells 7 and 8; a full last row or an
    // empty group needs none.
    const int r = count % c;
    if (r == 0)
        return;
    for (int k = 0; k < c - r; ++k) {
        auto *spacer = new QWidget;
        spacer->setFixedSize(PhotoTileWidget::TILE_W, PhotoTileWidget::TILE_H);
        grid->addWidget(spacer, (count + k) / c, (count + k) % c);
    }
}

int PhotoGroupWidget::drop_cells(int count)
{
    for (int k = 0; k < count && grid->count() > 0; ++k) {
        // takeAt hands over the layout item only. Deleting the item leaves the widget alive, so
        // the widget is read first and deleted separately below.
        QLayoutItem *item = grid->takeAt(0);
        QWidget *w = item->widget();
        delete item;
        if (auto *tile = qobject_cast<PhotoTileWidget *>(w)) {
            // When two tiles share a path, dropping the earlier one must not erase the entry that
            // points to the later.
            const auto it = _tiles.constFind(tile->path());
            if (it != _tiles.constEnd() && it.value() == tile)
                _tiles.erase(it);
        }
        delete w;
    }
    return grid->count();
}

PhotoTileWidget *PhotoGroupWidget::tile_by_path(const QString &path) const { return _tiles.value(path, nullptr); }

} // namespace ui
