#pragma once
// What decoding an image for a thumbnail costs in memory, told from the file's header alone, and
// the one memory budget that every thumbnail decode of the process draws from. A few hundred
// bytes of JPEG can declare an image whose decode takes gigabytes; photos decoded side by side
// add up. Both the gallery's thumbnails and the tabs' tiles go through here.
#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace core {

// Bytes that all thumbnail decodes of the process hold at once at most; a photo that alone needs
// more is refused. With the program's own memory and what the decoders keep beside the image,
// this keeps a run of thumbnails under 300 MiB.
inline constexpr qint64 DECODE_BUDGET_BYTES = qint64(192) * 1024 * 1024;

enum class ImageKind {
    Unknown,         // not told by the header reader; the caller's decoder may still know it
    BaselineJpeg,    // sequential JPEG: decoded a few rows at a time, shrunk while decoded
    ProgressiveJpeg, // progressive JPEG: the decoder keeps the whole image's coefficients
    Png,
    Other, // any other kind, sized by the caller's decoder
};

// What a header says of an image.
struct ImageHeader {
    ImageKind kind = ImageKind::Unknown;
    qint64 width = 0;
    qint64 height = 0;
    int channels = 0;        // JPEG components, PNG samples per pixel (a palette counts 4)
    int bit_depth = 8;       // bits per sample
    bool interlaced = false; // PNG Adam7
    bool palette = false;      // PNG colour indices
    bool transparency = false; // PNG alpha channel, or a tRNS chunk that the decoders turn into one
    bool multi_scan = false; // JPEG whose first scan holds only some components
    // JPEG scans met up to the end marker (the costs read to the end; only the first from a
    // header), counted no further than one past JPEG_SCANS_MAX.
    int scans = 0;
    QList<int> h_sampling;   // JPEG, per component
    QList<int> v_sampling;   // JPEG, per component
    // What a decoder keeps beside the image: the bytes of a JPEG's APPn and COM segments, of a
    // PNG's chunks other than the pixels (compressed ones counted as unpacked at most).
    qint64 metadata_bytes = 0;
};

// Scans a JPEG may have. Encoders write about ten (a colour progressive file), sixty at most for
// a file of many components, but a decoder goes over the whole image once per scan, so that a
// file of thousands of empty scans keeps it busy for minutes; past this it is unreadable.
inline constexpr int JPEG_SCANS_MAX = 300;

// Which decoder makes the thumbnail; they differ in what they hold at once.
enum class Decoder {
    Vips, // libvips' thumbnail: shrink-on-load for JPEG, streams what it can
    Qt,   // QImageReader with a scaled size: shrinks JPEG while decoding, decodes others whole
};

// The header of a JPEG (markers up to the first scan) or PNG (its IHDR, and the lengths of the
// chunks that follow) at the start of an open file; Unknown for anything else, a cut or
// malformed header, or a read error. Reads from the descriptor's current offset and leaves it
// anywhere.
ImageHeader read_image_header(int fd);
// The same from the bytes of a file's start.
ImageHeader parse_image_header(const QByteArray &head);
// read_image_header from the file's start and, for a JPEG, the rest of the file up to its end
// marker: the decoders keep the segments that come between and after the scans too.
ImageHeader read_image_costs(int fd);
// The same from a whole file's bytes.
ImageHeader parse_image_costs(const QByteArray &bytes);

// Bytes that decoding the image into a thumbnail that fits box x box takes with decoder, the
// decoder's own buffers and its copies of the metadata included; an image without a size counts
// as nothing to decode.
qint64 decode_need(const ImageHeader &header, Decoder decoder, int box);
// To be called when a decode is done, before its reservation ends: hands the memory the decoder
// freed back to the system. Decoders free rows, tiles and copies of metadata in pieces smaller
// than the allocator returns by itself, below what they keep for longer, and every decoding
// thread's heap would go on holding them: a pool of decoders would keep far more between its
// decodes than the budget lets them use at once.
void return_decoder_memory();
// "30000×30000" for messages.
QString image_size_text(const ImageHeader &header);

// Memory shared by decodes running at once. The requests made with one stop token are one run
// (a tab's loader, a gallery run). Runs take turns: the next request served is the first of the
// waiting run that was served least recently (one not served yet first), the runs tied in the
// order their first requests came; within a run, first come first. The request whose turn it
// is waits until it fits beside what is held, and nothing passes it meanwhile, so a large one
// is never starved. A request waits only as long as its run goes on: a stop requested on its
// token wakes it at once, and it leaves the line holding nothing.
class DecodeBudget {
public:
    explicit DecodeBudget(qint64 total);
    DecodeBudget(const DecodeBudget &) = delete;
    DecodeBudget &operator=(const DecodeBudget &) = delete;

    qint64 total() const { return _total; }
    // Waits for its turn and until need fits; false, holding nothing, at once when need alone is
    // above total or when it would have to wait and stop was already requested, and as soon as
    // stop is requested while it waits. stop also names the request's run.
    bool acquire(qint64 need, std::stop_token stop = {});
    void release(qint64 need);
    qint64 held() const;
    // Requests waiting for their turn.
    int waiting() const;
    // The most held at once since construction.
    qint64 peak_held() const;

private:
    const qint64 _total;
    mutable std::mutex _mutex;
    std::condition_variable_any _changed;
    qint64 _held = 0;
    qint64 _peak = 0;
    quint64 _next_ticket = 0;
    struct Waiting {
        quint64 ticket;
        std::stop_token run;
    };
    std::deque<Waiting> _line; // the waiting requests, first come first
    quint64 _next_up = 0;      // ticket of the request whose turn it is, when one waits
    struct Served {
        std::stop_token run;
        quint64 grant; // the number of the run's latest grant
    };
    std::vector<Served> _served; // the runs served latest, a bounded number of them
    quint64 _grants = 0;

    quint64 _last_grant(const std::stop_token &run) const;
    void _choose_next();
    void _leave_line(quint64 ticket);
    void _note_grant(const std::stop_token &run);
};

// The process's budget of DECODE_BUDGET_BYTES. Never destroyed: workers still waiting on it or
// releasing into it while the process exits find it whole. Its first use also has the allocator
// hand large freed blocks straight back to the system.
DecodeBudget &decode_budget();

// Holds need bytes of a budget for its life. ok() is false when need was above the total
// (refused) or when stop was requested while it would have had to wait (stopped()).
class DecodeReservation {
public:
    DecodeReservation(DecodeBudget &budget, qint64 need, std::stop_token stop = {});
    ~DecodeReservation();
    DecodeReservation(const DecodeReservation &) = delete;
    DecodeReservation &operator=(const DecodeReservation &) = delete;
    bool ok() const { return _ok; }
    // Not granted because its run stopped, not for its size.
    bool stopped() const { return !_ok && _need <= _budget.total(); }

private:
    DecodeBudget &_budget;
    const qint64 _need;
    const bool _ok;
};

// A photo opened once for its thumbnail: its costs are read from the descriptor it was opened
// on, and the decoder reads the same descriptor through read_at, which fails once the file is
// no longer the one estimated (written, truncated, grown or removed since: its size or times
// moved), so that nothing is decoded under another file's reservation. It also fails once stop
// is requested, so that a decode under way when its run stops ends within a read.
class ImageFile {
public:
    // Opens path without waiting on a pipe; the costs are read only from a regular file.
    explicit ImageFile(const QString &path, std::stop_token stop = {});
    ImageFile(const ImageFile &) = delete;
    ImageFile &operator=(const ImageFile &) = delete;
    ~ImageFile();

    int open_error() const { return _open_error; } // errno of the open or its fstat, else 0
    bool regular() const { return _regular; }
    // A regular file that changed while its costs were read.
    bool changed() const { return _changed; }
    const ImageHeader &header() const { return _header; }
    qint64 size() const; // when estimated
    // size bytes at offset, fewer only where the file ends: the count read, 0 at the end, -1 on a
    // read error, once the file differs from what was estimated or once stop is requested. Used
    // by one thread at a time.
    qint64 read_at(qint64 offset, char *data, qint64 size) const;
    // Whether the file is still the one estimated.
    bool unchanged() const;
    // Whether a read was refused because stop was requested: what the decoder made of the bytes
    // before is cut short and no thumbnail, nor a failure of this photo.
    bool stopped() const { return _stopped; }

private:
    int _fd = -1;
    int _open_error = 0;
    bool _regular = false;
    bool _changed = false;
    ImageHeader _header;
    struct Stamp {
        quint64 dev = 0, ino = 0;
        qint64 size = 0, mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
        bool operator==(const Stamp &) const = default;
    };
    static bool _stamp(int fd, Stamp *out);
    Stamp _stamp_at_read;
    const std::stop_token _stop;
    mutable std::atomic_bool _stopped{false}; // set by the decoder's threads, read by its caller
    mutable QByteArray _cache;
    mutable qint64 _cache_at = 0;
};

} // namespace core
