#include "ui/thumbnail_reader.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <set>
#include <unistd.h>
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
// What is read of a pipe or device in a photo's place, all of it held in memory.
constexpr qint64 STREAM_MAX = qint64(16) * 1024 * 1024;

// An ImageFile's bytes for QImageReader, so that the decoder reads the very file estimated.
class ImageFileDevice : public QIODevice {
public:
    explicit ImageFileDevice(const core::ImageFile &file) : _file(file) { open(QIODevice::ReadOnly | QIODevice::Unbuffered); }
    bool isSequential() const override { return false; }
    qint64 size() const override { return _file.size(); }

protected:
    qint64 readData(char *data, qint64 max) override { return _file.read_at(pos(), data, max); }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    const core::ImageFile &_file;
};

void _log_skip(const QString &path, const QString &why)
{
    core::log_line(QStringLiteral("thumbnails"),
                   QStringLiteral("skipped %1: %2").arg(core::display_name(QFileInfo(path).fileName()), why));
}

const char *_format_of(const core::ImageHeader &header)
{
    switch (header.kind) {
    case core::ImageKind::BaselineJpeg:
    case core::ImageKind::ProgressiveJpeg:
        return "jpeg";
    case core::ImageKind::Png:
        return "png";
    default:
        return nullptr;
    }
}

void _fail(ReadFailure *failure, ReadFailure::Kind kind, const core::ImageHeader *header = nullptr, qint64 need = 0)
{
    if (!failure)
        return;
    failure->kind = kind;
    if (header && header->width > 0 && header->height > 0)
        failure->size_text = core::image_size_text(*header);
    failure->need = need;
}

// Decodes what reader reads as the image that header estimated; null when the decoder finds
// another one there.
QImage _decode(QImageReader &reader, const core::ImageHeader &header, int box, const QString &path, ReadFailure *failure)
{
    reader.setAutoDetectImageFormat(false);
    reader.setAutoTransform(true);
    QImage image;
    const QSize size = reader.size();
    if (size.isValid() && size != QSize(int(header.width), int(header.height))) {
        _log_skip(path, QStringLiteral("the file changed after it was measured"));
        _fail(failure, ReadFailure::Changed, &header);
    } else if (size.isValid()) {
        reader.setScaledSize(size.scaled(box, box, Qt::KeepAspectRatio));
        image = reader.read();
    }
    if (image.isNull() && failure && failure->kind == ReadFailure::None)
        _fail(failure, ReadFailure::Unreadable, &header);
    reader.setDevice(nullptr); // the handler goes, and its copies of the metadata with it
    core::return_decoder_memory();
    return image;
}

// A JPEG of more scans than any encoder writes: decoding it would take minutes of a core.
bool _too_many_scans(const QString &path, const core::ImageHeader &header, ReadFailure *failure)
{
    if (header.scans <= core::JPEG_SCANS_MAX)
        return false;
    _fail(failure, ReadFailure::TooManyScans, &header);
    _log_skip(path, QStringLiteral("more than %1 scans").arg(core::JPEG_SCANS_MAX));
    return true;
}

void _log_refused(const QString &path, const core::ImageHeader &header, qint64 need)
{
    _log_skip(path, QStringLiteral("%1 pixels and %2 MiB of metadata would take %3 MiB to decode")
                        .arg(core::image_size_text(header), QString::number(header.metadata_bytes / (1024 * 1024)),
                             QString::number(need / (1024 * 1024))));
}

// A pipe or a device where a photo belongs: read whole into memory, a little of it at most, and
// decoded from there.
QImage _read_stream(const QString &path, int box, bool *refused, std::stop_token stop, ReadFailure *failure)
{
    // Opened waiting for a writer, as a decoder would: the pipe may be a slow source.
    const int fd = ::open(core::encode_name(path).constData(), O_RDONLY | O_CLOEXEC);
    QFile file;
    if (fd < 0 || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        if (fd >= 0)
            ::close(fd);
        _fail(failure, ReadFailure::Unreadable);
        return {};
    }
    const core::DecodeReservation hold(core::decode_budget(), STREAM_MAX, std::move(stop));
    if (!hold.ok()) {
        _fail(failure, ReadFailure::Stopped);
        return {};
    }
    QByteArray bytes;
    for (;;) {
        const QByteArray piece = file.read(STREAM_MAX + 1 - bytes.size());
        if (piece.isEmpty())
            break;
        bytes += piece;
        if (bytes.size() > STREAM_MAX) {
            _log_skip(path, QStringLiteral("more than %1 MiB from a file that is not a regular one").arg(STREAM_MAX >> 20));
            _fail(failure, ReadFailure::TooLarge, nullptr, bytes.size());
            return {};
        }
    }
    const core::ImageHeader header = core::parse_image_costs(bytes);
    const char *format = _format_of(header);
    if (!format) {
        _fail(failure, ReadFailure::NotAnImage);
        return {};
    }
    if (_too_many_scans(path, header, failure))
        return {};
    const qint64 need = core::decode_need(header, core::Decoder::Qt, box) + bytes.size();
    if (need > STREAM_MAX) {
        if (refused)
            *refused = true;
        _log_refused(path, header, need);
        _fail(failure, ReadFailure::TooLarge, &header, need);
        return {};
    }
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    return _decode(reader, header, box, path, failure);
}

// The readers inside their run. Never destroyed: a reader may still leave its run while the
// process exits.
struct Running {
    std::mutex mutex;
    std::condition_variable none_left;
    std::set<ThumbnailReader *> readers;
};

Running &_running()
{
    static Running *const running = new Running;
    return *running;
}

} // namespace

ThumbnailReader::ThumbnailReader(const QStringList &files_, int box) : QThread(nullptr), files(files_), _box(box) {}

ThumbnailReader::RunScope::RunScope(ThumbnailReader *reader) : _reader(reader)
{
    Running &running = _running();
    const std::lock_guard lock(running.mutex);
    running.readers.insert(_reader);
}

ThumbnailReader::RunScope::~RunScope()
{
    Running &running = _running();
    {
        const std::lock_guard lock(running.mutex);
        running.readers.erase(_reader);
    }
    running.none_left.notify_all();
}

void ThumbnailReader::stop() { _stop.request_stop(); }

bool ThumbnailReader::stop_all_and_wait(int ms)
{
    Running &r = _running();
    std::unique_lock lock(r.mutex);
    for (ThumbnailReader *reader : r.readers)
        reader->stop();
    return r.none_left.wait_for(lock, std::chrono::milliseconds(ms), [&r] { return r.readers.empty(); });
}

QImage ThumbnailReader::read_thumbnail(const QString &path, int box, bool *refused, std::stop_token stop,
                                       ReadFailure *failure)
{
    if (refused)
        *refused = false;
    if (failure)
        *failure = ReadFailure();
    // The costs are read from the descriptor that the decoder then reads, before anything of the
    // file is handed to a decoder.
    const core::ImageFile file(path, stop);
    if (file.open_error() != 0) {
        _fail(failure, ReadFailure::Unreadable);
        return {};
    }
    if (!file.regular())
        return _read_stream(path, box, refused, std::move(stop), failure);
    if (file.changed()) {
        _log_skip(path, QStringLiteral("the file changed while it was measured"));
        _fail(failure, ReadFailure::Changed);
        return {};
    }
    const core::ImageHeader &header = file.header();
    // Photos are JPEG files; a PNG under their name is read too. What else calls itself a photo
    // is not handed to a decoder whose cost nobody can tell beforehand.
    const char *format = _format_of(header);
    if (!format) {
        _log_skip(path, QStringLiteral("not a JPEG or PNG image"));
        _fail(failure, ReadFailure::NotAnImage);
        return {};
    }
    if (_too_many_scans(path, header, failure))
        return {};
    const qint64 need = core::decode_need(header, core::Decoder::Qt, box);
    const core::DecodeReservation hold(core::decode_budget(), need, stop);
    if (hold.stopped()) {
        _fail(failure, ReadFailure::Stopped, &header);
        return {};
    }
    if (!hold.ok()) {
        if (refused)
            *refused = true;
        _log_refused(path, header, need);
        _fail(failure, ReadFailure::TooLarge, &header, need);
        return {};
    }
    ImageFileDevice device(file);
    QImageReader reader(&device, format);
    QImage image = _decode(reader, header, box, path, failure);
    // Cut by the stop, the decoder still hands back what it made of the scans it had read (the
    // rest grey), with no more than a warning: that is not this photo's thumbnail.
    if (file.stopped()) {
        _fail(failure, ReadFailure::Stopped, &header);
        return {};
    }
    // A file changed under the decoder reads as cut short.
    if (image.isNull() && failure && !file.unchanged())
        failure->kind = ReadFailure::Changed;
    return image;
}

std::optional<QImage> ThumbnailReader::_read_counted(const QString &path)
{
    if (_stop.stop_requested())
        return std::nullopt; // no file is begun after the stop
    bool refused = false;
    QImage image = read_thumbnail(path, _box, &refused, _stop.get_token());
    if (refused)
        ++_refused;
    // Given up for the stop rather than read: no tile of its own to show.
    if (image.isNull() && !refused && _stop.stop_requested())
        return std::nullopt;
    return image;
}

void ThumbnailReader::run()
{
    const RunScope scope(this);
    const int count = int(files.size());
    if (count > 0 && !_stop.stop_requested()) {
        // The first tile is read alone: sharing the cores with the rest of the list would make
        // the photographer wait longer for the first picture.
        if (const std::optional<QImage> first = _read_counted(files.at(0)))
            _image_ready(0, *first);
        const int rest = count - 1;
        std::vector<std::optional<QImage>> images(static_cast<size_t>(rest));
        const int threads = core::pool_width(rest, READ_THREADS_MAX);
        core::run_in_order(
            rest, threads, 2 * threads, [&](int k) { images[size_t(k)] = _read_counted(files.at(k + 1)); },
            [&](int k) {
                if (std::optional<QImage> image = std::exchange(images[size_t(k)], std::nullopt))
                    _image_ready(k + 1, *image);
            },
            [this] { return _stop.stop_requested(); });
    }
    _reading_done();
}

} // namespace ui
