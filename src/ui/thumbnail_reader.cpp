#include "ui/thumbnail_reader.h"

#include <QImageReader>
#include <utility>
#include <vector>

#include "core/ordered_pool.h"

namespace ui {

namespace {

// Decoding threads at once. Each holds one image decoded at about an eighth of its size.
constexpr int READ_THREADS_MAX = 16;

} // namespace

ThumbnailReader::ThumbnailReader(const QStringList &files_, int box) : QThread(nullptr), files(files_), _box(box) {}

void ThumbnailReader::stop() { _stop.store(true); }

QImage ThumbnailReader::read_thumbnail(const QString &path, int box)
{
    QImageReader reader(path);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (size.isValid())
        reader.setScaledSize(size.scaled(box, box, Qt::KeepAspectRatio));
    return reader.read();
}

void ThumbnailReader::run()
{
    const int count = int(files.size());
    if (count > 0 && !_stop.load()) {
        // The first tile is read alone: sharing the cores with the rest of the list would make
        // the photographer wait longer for the first picture.
        _image_ready(0, read_thumbnail(files.at(0), _box));
        const int rest = count - 1;
        std::vector<QImage> images(static_cast<size_t>(rest));
        const int threads = core::pool_width(rest, READ_THREADS_MAX);
        core::run_in_order(
            rest, threads, 2 * threads, [&](int k) { images[size_t(k)] = read_thumbnail(files.at(k + 1), _box); },
            [&](int k) { _image_ready(k + 1, std::exchange(images[size_t(k)], QImage())); }, [this] { return _stop.load(); });
    }
    _reading_done();
}

} // namespace ui
