#include "ui/gallery_icon_loader.h"

#include <QDir>
#include <QEvent>
#include <QIcon>
#include <QListView>
#include <QPixmap>
#include <QScrollBar>
#include <algorithm>

#include "core/gallery_client.h"
#include "ui/photo_delegate.h"
#include "ui/photo_model.h"

namespace ui {

namespace {

// How long the loader lets a scroll settle before it reads for the new screen.
constexpr int SETTLE_MS = 40;

} // namespace

// ---- listing ----

GalleryListWorker::GalleryListWorker(const QString &name) : QThread(nullptr), _name(name) {}

void GalleryListWorker::run()
{
    QString dir;
    try {
        dir = core::gallery_client::get_thumbs_dir(_name);
    } catch (const std::exception &e) {
        Q_EMIT failed(QString::fromUtf8(e.what()));
        return;
    }
    QStringList names = QDir(dir).entryList({QStringLiteral("*.jpg")}, QDir::Files | QDir::Hidden, QDir::NoSort);
    // The name filter ignores case; only the lower-case suffix counts.
    names.erase(std::remove_if(names.begin(), names.end(), [](const QString &n) { return !n.endsWith(QLatin1String(".jpg")); }),
                names.end());
    std::sort(names.begin(), names.end(), [](const QString &a, const QString &b) { return a.toUcs4() < b.toUcs4(); });
    Q_EMIT listed(dir, names);
}

// ---- reading ----

GalleryIconReader::GalleryIconReader(const QList<int> &rows_, const QStringList &files_, int box)
    : ThumbnailReader(files_, box), rows(rows_)
{
}

void GalleryIconReader::_image_ready(int index, const QImage &image) { Q_EMIT image_read(rows.at(index), image); }

void GalleryIconReader::_reading_done() { Q_EMIT reading_done(); }

// ---- the loader ----

GalleryIconLoader::GalleryIconLoader(QListView *view, PhotoModel *model, QObject *parent)
    : QObject(parent), _view(view), _model(model)
{
    _soon.setSingleShot(true);
    _soon.setInterval(SETTLE_MS);
    connect(&_soon, &QTimer::timeout, this, &GalleryIconLoader::_schedule);
    connect(_view->verticalScrollBar(), &QScrollBar::valueChanged, &_soon, qOverload<>(&QTimer::start));
    _view->viewport()->installEventFilter(this);
}

GalleryIconLoader::~GalleryIconLoader() { _stop_all(); }

int GalleryIconLoader::box() { return PhotoDelegate::ICON_SIZE; }

int GalleryIconLoader::keep_max()
{
    const qint64 per_icon = qint64(box()) * box() * 4;
    return int(std::max<qint64>(1, ICON_MEMORY_MAX / per_icon));
}

bool GalleryIconLoader::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _view->viewport() && (event->type() == QEvent::Resize || event->type() == QEvent::Show))
        _soon.start();
    return QObject::eventFilter(watched, event);
}

void GalleryIconLoader::_stop_all()
{
    // Neither worker is waited for: the list is quick, and a stopped reader ends within a read.
    _list.retire();
    if (_reader)
        _reader->stop();
    _reader.retire();
    _soon.stop();
}

void GalleryIconLoader::clear()
{
    _stop_all();
    _paths.clear();
    _kept.clear();
    _failed.clear();
    _model->set_items({});
}

void GalleryIconLoader::load(const QString &name)
{
    // The grid never shows one gallery's tiles under another's name while the folder is listed.
    clear();
    _list.set(new GalleryListWorker(name));
    _list.deliver(&GalleryListWorker::listed, this,
                  [this, name](const QString &dir, const QStringList &names) { _on_listed(name, dir, names); });
    _list.deliver(&GalleryListWorker::failed, this, [this, name](const QString &error) { Q_EMIT failed(name, error); });
    _list.start();
}

void GalleryIconLoader::_on_listed(const QString &name, const QString &dir, const QStringList &names)
{
    _list.retire();
    TileItems items;
    items.reserve(names.size());
    _paths.reserve(names.size());
    for (const QString &n : names) {
        const QString path = dir + QLatin1Char('/') + n;
        items.append(TileItem::file(path, n, true));
        _paths.append(path);
    }
    _model->set_items(items);
    Q_EMIT listed(name, int(names.size()));
    _schedule();
}

std::pair<int, int> GalleryIconLoader::visible_rows() const
{
    const int count = _model->rowCount();
    const int height = _view->viewport()->height();
    if (count == 0 || height <= 0)
        return {0, -1};
    // Tiles are laid out row after row, so their tops only grow with the row: the first tile
    // reaching into the screen and the last one starting on it are found by halving.
    const auto rect = [this](int row) { return _view->visualRect(_model->index(row)); };
    int lo = 0, hi = count - 1;
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (rect(mid).bottom() < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    const int first = lo;
    lo = first;
    hi = count - 1;
    while (lo < hi) {
        const int mid = lo + (hi - lo + 1) / 2;
        if (rect(mid).top() < height)
            lo = mid;
        else
            hi = mid - 1;
    }
    return {first, lo};
}

void GalleryIconLoader::_schedule()
{
    const int count = int(_paths.size());
    if (count == 0)
        return;
    const std::pair<int, int> range = visible_rows();
    const int keep = keep_max();
    // The screen first, top to bottom, then a row below and a row above in turn.
    QList<int> wanted;
    const int first = std::clamp(range.first, 0, count - 1);
    const int last = std::clamp(std::max(range.second, first), 0, count - 1);
    for (int r = first; r <= last && wanted.size() < keep; ++r)
        wanted.append(r);
    int below = last + 1, above = first - 1;
    while (wanted.size() < keep && (below < count || above >= 0)) {
        if (below < count)
            wanted.append(below++);
        if (wanted.size() < keep && above >= 0)
            wanted.append(above--);
    }
    const QSet<int> wanted_set(wanted.begin(), wanted.end());
    for (auto it = _kept.begin(); it != _kept.end();) {
        if (wanted_set.contains(*it)) {
            ++it;
            continue;
        }
        _model->update_icon(*it, QIcon());
        it = _kept.erase(it);
    }
    if (_reader && range == _reader_range)
        return; // it is still reading for this screen
    QList<int> rows;
    QStringList files;
    for (const int r : std::as_const(wanted)) {
        if (!_kept.contains(r) && !_failed.contains(r)) {
            rows.append(r);
            files.append(_paths.at(r));
        }
    }
    // A reader for an earlier screen gives way; its decodes waiting for memory give up at once.
    if (_reader)
        _reader->stop();
    _reader.retire();
    if (rows.isEmpty())
        return;
    _reader_range = range;
    _reader.set(new GalleryIconReader(rows, files, box()));
    _reader.deliver(&GalleryIconReader::image_read, this, &GalleryIconLoader::_on_image);
    _reader.deliver(&GalleryIconReader::reading_done, this, &GalleryIconLoader::_on_reading_done);
    _reader.start();
}

void GalleryIconLoader::_on_image(int row, const QImage &image)
{
    if (row < 0 || row >= _paths.size())
        return;
    if (image.isNull()) {
        _failed.insert(row);
        return;
    }
    _model->update_icon(row, QIcon(QPixmap::fromImage(image)));
    _kept.insert(row);
}

void GalleryIconLoader::_on_reading_done()
{
    _reader.retire();
    // The screen may have moved on while the reader finished its list.
    _schedule();
}

} // namespace ui
