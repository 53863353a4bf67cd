#pragma once
// The icons of the gallery tab's grid. The thumbnail folder is listed in a worker; its files are
// read at the tile's size by a ThumbnailReader (on the decode budget, as the tabs' thumbnails),
// the tiles on screen first and then those around them. Only the icons on and near the screen
// are kept, so the memory stays the same however large the gallery is.
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <utility>

#include "ui/thumbnail_reader.h"
#include "ui/worker.h"

class QListView;

namespace ui {

class PhotoModel;

// Lists one gallery's thumbnail folder: the files named "*.jpg" (that very suffix), sorted by
// code point. Emits exactly one of listed and failed.
class GalleryListWorker : public QThread {
    Q_OBJECT
public:
    explicit GalleryListWorker(const QString &name);

Q_SIGNALS:
    void listed(const QString &dir, const QStringList &names);
    // The folder could not be made or found; the error's text.
    void failed(const QString &error);

protected:
    void run() override;

private:
    const QString _name;
};

// Reads the icons of some rows of the grid and hands each image, with its row, to the owner's
// thread, where the pixmap is made. Runs once.
class GalleryIconReader : public ThumbnailReader {
    Q_OBJECT
public:
    GalleryIconReader(const QList<int> &rows, const QStringList &files, int box);
    const QList<int> rows;

Q_SIGNALS:
    void image_read(int row, const QImage &image); // null when unreadable or refused
    void reading_done();

protected:
    void _image_ready(int index, const QImage &image) override;
    void _reading_done() override;
};

class GalleryIconLoader : public QObject {
    Q_OBJECT
public:
    // What the kept icons may take; at the tile's size that is some six hundred of them.
    static constexpr qint64 ICON_MEMORY_MAX = qint64(64) * 1024 * 1024;

    // view shows model; the loader fills model with the gallery's tiles and their icons.
    GalleryIconLoader(QListView *view, PhotoModel *model, QObject *parent = nullptr);
    ~GalleryIconLoader() override;

    // Empties the grid at once and lists the gallery's folder; listed or failed follows, unless
    // another load or clear comes first.
    void load(const QString &name);
    // Empties the grid and stops what is under way.
    void clear();

    static int box();      // side of the square the icons are read into, px: the tile's icon
    static int keep_max(); // icons kept at most
    int icons_kept() const { return int(_kept.size()); }
    bool reading() const { return bool(_reader); }
    // The visible rows of the grid, first and last; (0, -1) for none.
    std::pair<int, int> visible_rows() const;

Q_SIGNALS:
    // The grid holds the gallery's tiles (count of them, 0 for none); icons follow.
    void listed(const QString &name, int count);
    void failed(const QString &name, const QString &error);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _stop_all();
    void _on_listed(const QString &name, const QString &dir, const QStringList &names);
    void _on_image(int row, const QImage &image);
    void _on_reading_done();
    // Reads what the screen needs: the rows on it first, then outwards; icons away from it go.
    void _schedule();

    QListView *const _view;
    PhotoModel *const _model;
    WorkerSlot<GalleryListWorker> _list;
    WorkerSlot<GalleryIconReader> _reader;
    QTimer _soon; // gathers the scrolls and resizes of one moment into one look at the screen
    QStringList _paths;
    QSet<int> _kept;    // rows showing an icon
    QSet<int> _failed;  // rows whose file could not be read: not tried again for this load
    std::pair<int, int> _reader_range{0, -1}; // the visible rows when the current reader began
};

} // namespace ui
