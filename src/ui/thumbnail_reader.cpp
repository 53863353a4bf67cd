#include "ui/thumbnail_reader.h"

#include <QFileInfo>
#include <QImageReader>
#include <fcntl.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "core/decode_budget.h"
#include "core/fs_util.h"
#include "core/log.h"
#include "core/ordered_pool.h"

namespace ui {

namespace {

// Decoding threads at once. Each holds one image decoded at about an eighth of its size.
constexpr int READ_THREADS_MAX = 16;

} // namespace

ThumbnailReader::ThumbnailReader(const QStringList &files_, int box) : QThread(nullptr), files(files_), _box(box) {}

void ThumbnailReader::stop() { _stop.store(true); }

QImage ThumbnailReader::read_thumbnail(const QString &path, int box, bool *refused)
{
    if (refused)
        *refused = false;
    QImageReader reader(path);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    core::ImageHeader header;
    {
        // Only a regular file is read twice: what another kind of file gives is the decoder's.
        const core::UniqueFd fd(::open(core::encode_name(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        struct stat st;
        if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode))
            header = core::read_image_header(fd.get());
    }
    qint64 need = 0;
    if (header.kind != core::ImageKind::Unknown) {
        need = core::decode_need(header, core::Decoder::Qt, box);
    } else if (size.isValid()) {
        // A kind the header reader does not know: the size as the decoder tells it.
        const QByteArray format = reader.format();
        header.width = size.width();
        header.height = size.height();
        if (format == "svg" || format == "svgz") {
            header.kind = core::ImageKind::Vector;
        } else if (format == "jpeg") {
            // A JPEG the header reader could not follow: the costliest kind it could be.
            header.kind = core::ImageKind::ProgressiveJpeg;
            header.channels = 3;
            header.h_sampling = header.v_sampling = {1, 1, 1};
        } else {
            header.kind = core::ImageKind::Other;
        }
        need = core::decode_need(header, core::Decoder::Qt, box);
    } else if (!reader.canRead()) {
        return {};
    } else {
        // Readable but of no size told beforehand: it decodes alone.
        need = core::decode_budget().total();
    }
    const core::DecodeReservation hold(core::decode_budget(), need);
    if (!hold.ok()) {
        if (refused)
            *refused = true;
        core::log_line(QStringLiteral("thumbnails"),
                       QStringLiteral("skipped %1: %2 pixels would take %3 MiB to decode")
                           .arg(core::display_name(QFileInfo(path).fileName()), core::image_size_text(header),
                                QString::number(need / (1024 * 1024))));
        return {};
    }
    if (size.isValid())
        reader.setScaledSize(size.scaled(box, box, Qt::KeepAspectRatio));
    return reader.read();
}

QImage ThumbnailReader::_read_counted(const QString &path)
{
    bool refused = false;
    QImage image = read_thumbnail(path, _box, &refused);
    if (refused)
        ++_refused;
    return image;
}

void ThumbnailReader::run()
{
    const int count = int(files.size());
    if (count > 0 && !_stop.load()) {
        // The first tile is read alone: sharing the cores with the rest of the list would make
        // the photographer wait longer for the first picture.
        _image_ready(0, _read_counted(files.at(0)));
        const int rest = count - 1;
        std::vector<QImage> images(static_cast<size_t>(rest));
        const int threads = core::pool_width(rest, READ_THREADS_MAX);
        core::run_in_order(
            rest, threads, 2 * threads, [&](int k) { images[size_t(k)] = _read_counted(files.at(k + 1)); },
            [&](int k) { _image_ready(k + 1, std::exchange(images[size_t(k)], QImage())); }, [this] { return _stop.load(); });
    }
    _reading_done();
}

} // namespace ui
