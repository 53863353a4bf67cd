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
    std::vector<QImage> images(static_cast<size_t>(count));
    const int threads = core::pool_width(count, READ_THREADS_MAX);
    // The first file is read at once by one of the threads, so the first tile does not wait for
    // the rest; the others follow as soon as the ones before them are handed on.
    core::run_in_order(
        count, threads, 2 * threads, [&](int k) { images[size_t(k)] = read_thumbnail(files.at(k), _box); },
        [&](int k) { _image_ready(k, std::exchange(images[size_t(k)], QImage())); }, [this] { return _stop.load(); });
    _reading_done();
}

} // namespace ui
