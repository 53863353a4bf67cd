#include "core/decode_budget.h"

#include "core/fs_util.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <utility>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace core {

namespace {

// Reads the start of a file, or bytes already at hand, a little at a time; skips go by seeking.
class HeadReader {
public:
    explicit HeadReader(int fd) : _fd(fd) {}
    explicit HeadReader(const QByteArray &bytes) : _buf(bytes) {}

    int byte()
    {
        if (!_have(1))
            return -1;
        ++_consumed;
        return uchar(_buf[_pos++]);
    }
    int word()
    {
        const int hi = byte();
        const int lo = byte();
        return hi < 0 || lo < 0 ? -1 : (hi << 8) | lo;
    }
    qint64 dword()
    {
        qint64 v = 0;
        for (int i = 0; i < 4; ++i) {
            const int b = byte();
            if (b < 0)
                return -1;
            v = (v << 8) | b;
        }
        return v;
    }
    bool skip(qint64 n)
    {
        const qint64 here = _buf.size() - _pos;
        _consumed += n;
        if (n <= here) {
            _pos += n;
            return true;
        }
        if (_fd < 0)
            return false;
        // Past what was read: seek, so that large segments cost nothing to pass.
        if (::lseek(_fd, off_t(n - here), SEEK_CUR) < 0)
            return false;
        _buf.clear();
        _pos = 0;
        return true;
    }
    qint64 consumed() const { return _consumed; }
    // In scan data: passes bytes up to the next marker and returns its code, or -1 at the end of
    // the bytes. A marker is an 0xFF followed by anything but a stuffed zero, a restart marker
    // or more fill bytes.
    int next_marker_in_scan()
    {
        for (;;) {
            const char *base = _buf.constData();
            const qsizetype end = _buf.size();
            qsizetype i = _pos;
            while (i < end) {
                const void *at = std::memchr(base + i, 0xFF, size_t(end - i));
                if (!at) {
                    i = end;
                    break;
                }
                i = static_cast<const char *>(at) - base + 1;
                if (i == end) {
                    i -= 1; // the byte after it is not read yet
                    break;
                }
                const uchar c = uchar(base[i]);
                if (c == 0x00 || c == 0xFF || (c >= 0xD0 && c <= 0xD7))
                    continue; // a fill byte is looked at as the next 0xFF
                _consumed += i + 1 - _pos;
                _pos = i + 1;
                return c;
            }
            _consumed += i - _pos;
            _pos = i;
            // Keep an 0xFF whose next byte is not read yet, then read on.
            if (!_have(end - i + 1))
                return -1;
        }
    }

private:
    bool _have(qsizetype n)
    {
        if (_buf.size() - _pos >= n)
            return true;
        if (_fd < 0)
            return false;
        _buf.remove(0, _pos);
        _pos = 0;
        while (_buf.size() < n) {
            char chunk[65536];
            const ssize_t got = ::read(_fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            _buf.append(chunk, got);
        }
        return true;
    }

    int _fd = -1;
    QByteArray _buf;
    qsizetype _pos = 0;
    qint64 _consumed = 0;
};

// Bytes of stray data between markers that the header reader passes before it gives up; the
// decoder skips such bytes too, but a photo has none to speak of.
constexpr qint64 JPEG_JUNK_MAX = qint64(4) * 1024 * 1024;
constexpr int JPEG_SEGMENTS_MAX = 100000;

bool _is_frame_marker(int m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }
// The segments that the decoders keep: libjpeg is asked to save every APPn and COM.
bool _is_kept_marker(int m) { return (m >= 0xE0 && m <= 0xEF) || m == 0xFE; }

// After the first scan's header: the decoder reads on to the end marker, and saves every kept
// segment it meets between and after the scans.
void _count_later_segments(HeadReader &r, ImageHeader &h)
{
    for (;;) {
        const int c = r.next_marker_in_scan();
        if (c < 0 || c == 0xD9)
            return;
        if (c == 0x01)
            continue;
        const int len = r.word();
        if (len < 2)
            return;
        // Past the limit the file is refused anyway, and nothing more need be read of it.
        if (c == 0xDA && ++h.scans > JPEG_SCANS_MAX)
            return;
        if (_is_kept_marker(c))
            h.metadata_bytes += len;
        if (!r.skip(len - 2))
            return;
    }
}

// The next marker code as the JPEG decoder finds it: stray bytes skipped, fill bytes too.
int _next_marker(HeadReader &r)
{
    qint64 junk = 0;
    for (;;) {
        int c = r.byte();
        while (c >= 0 && c != 0xFF) {
            if (++junk > JPEG_JUNK_MAX)
                return -1;
            c = r.byte();
        }
        if (c < 0)
            return -1;
        do
            c = r.byte();
        while (c == 0xFF);
        if (c < 0)
            return -1;
        if (c != 0)
            return c;
        junk += 2; // a stuffed zero is data, not a marker
    }
}

ImageHeader _read_jpeg(HeadReader &r, bool whole_file)
{
    ImageHeader h;
    qint64 kept = 0;
    bool have_frame = false;
    for (int segment = 0; segment < JPEG_SEGMENTS_MAX; ++segment) {
        const int m = _next_marker(r);
        if (m < 0 || m == 0xD9)
            break;
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7))
            continue; // markers without a length
        const int len = r.word();
        if (len < 2)
            break;
        if (_is_frame_marker(m) && !have_frame) {
            const int precision = r.byte();
            const int height = r.word();
            const int width = r.word();
            const int count = r.byte();
            if (precision < 0 || height < 0 || width < 0 || count < 1 || count > 10 || len != 8 + 3 * count)
                return {};
            ImageHeader f;
            f.width = width;
            f.height = height;
            f.channels = count;
            f.bit_depth = precision;
            for (int c = 0; c < count; ++c) {
                r.byte(); // component id
                const int sampling = r.byte();
                r.byte(); // quantisation table
                const int hs = sampling >> 4, vs = sampling & 0x0F;
                if (sampling < 0 || hs < 1 || hs > 4 || vs < 1 || vs > 4)
                    return {};
                f.h_sampling.append(hs);
                f.v_sampling.append(vs);
            }
            const bool progressive = m == 0xC2 || m == 0xC6 || m == 0xCA || m == 0xCE;
            f.kind = progressive ? ImageKind::ProgressiveJpeg : ImageKind::BaselineJpeg;
            f.metadata_bytes = kept;
            h = f;
            have_frame = true;
            continue;
        }
        if (m == 0xDA) {
            if (!have_frame)
                return {};
            // A first scan that holds only some of the components means several scans, and then
            // the decoder keeps the whole image's coefficients, as for a progressive file.
            const int in_scan = r.byte();
            if (in_scan > 0 && in_scan < h.channels)
                h.multi_scan = true;
            h.scans = 1;
            h.metadata_bytes = kept;
            if (whole_file && r.skip(len - 3))
                _count_later_segments(r, h);
            return h;
        }
        if (_is_kept_marker(m))
            kept += len;
        if (!r.skip(len - 2))
            break;
    }
    // Cut before the first scan: the decoder stops before it holds any image.
    if (!have_frame)
        return {};
    h.metadata_bytes = kept;
    return h;
}

// Whether an iTXt chunk's text is compressed, from the flag that follows its keyword (1 to 79
// bytes and a null); read counts the bytes of the chunk's data taken. A flag that cannot be found
// counts as compressed.
bool _itxt_packed(HeadReader &r, qint64 len, qint64 *read)
{
    const qint64 flag_at_most = std::min<qint64>(len, 81) - 1;
    while (*read < flag_at_most) {
        const int b = r.byte();
        if (b < 0)
            return true;
        ++*read;
        if (b == 0) {
            const int flag = r.byte();
            if (flag < 0)
                return true;
            ++*read;
            return flag != 0;
        }
    }
    return true;
}

ImageHeader _read_png(HeadReader &r)
{
    // The signature is read; IHDR must come first.
    if (r.dword() != 13 || r.dword() != 0x49484452)
        return {};
    ImageHeader h;
    h.width = r.dword();
    h.height = r.dword();
    const int depth = r.byte();
    const int colour = r.byte();
    r.byte(); // compression
    r.byte(); // filter
    const int interlace = r.byte();
    if (h.width < 0 || h.height < 0 || depth < 1 || interlace < 0)
        return {};
    static const int SAMPLES[7] = {1, 0, 3, 4, 2, 0, 4}; // a palette expands to RGBA at most
    if (colour < 0 || colour > 6 || SAMPLES[colour] == 0)
        return {};
    h.kind = ImageKind::Png;
    h.channels = SAMPLES[colour];
    h.bit_depth = depth;
    h.interlaced = interlace == 1;
    h.multi_scan = false;
    h.palette = colour == 3;
    h.transparency = colour == 4 || colour == 6;
    // The chunks after IHDR, passed by their lengths: text, profiles and the like are kept by
    // the decoders, compressed ones unpacked, each up to what the PNG libraries allow a chunk.
    if (!r.skip(4)) // IHDR's CRC
        return h;
    constexpr qint64 UNPACKED_MAX = qint64(64) * 1024 * 1024;
    for (;;) {
        const qint64 len = r.dword();
        const qint64 type = r.dword();
        if (len < 0 || type < 0 || len > 0x7FFFFFFF || type == 0x49454E44) // IEND
            break;
        qint64 read = 0;
        if (type == 0x74524E53) // tRNS
            h.transparency = true;
        if (type != 0x49444154) { // IDAT
            h.metadata_bytes += len;
            // zTXt and iCCP are compressed, an iTXt when its flag says so.
            bool packed = type == 0x7A545874 || type == 0x69434350;
            if (type == 0x69545874)
                packed = _itxt_packed(r, len, &read);
            if (packed)
                h.metadata_bytes += std::min(len * 1032, UNPACKED_MAX);
        }
        if (!r.skip(len - read + 4))
            break;
    }
    return h;
}

ImageHeader _read(HeadReader &r, bool whole_file)
{
    const int a = r.byte(), b = r.byte();
    if (a == 0xFF && b == 0xD8)
        return _read_jpeg(r, whole_file);
    static const uchar PNG_REST[6] = {0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    if (a == 0x89 && b == 0x50) {
        for (const uchar want : PNG_REST)
            if (r.byte() != want)
                return {};
        return _read_png(r);
    }
    return {};
}

qint64 _ceil_div(qint64 a, qint64 b) { return (a + b - 1) / b; }

// What a JPEG decoder keeps of the whole image when it cannot decode row by row: 64 two-byte
// coefficients per 8x8 block of every component, the blocks padded to whole sampling units.
qint64 _jpeg_coefficients(const ImageHeader &h)
{
    const int hmax = *std::max_element(h.h_sampling.begin(), h.h_sampling.end());
    const int vmax = *std::max_element(h.v_sampling.begin(), h.v_sampling.end());
    qint64 bytes = 0;
    for (qsizetype c = 0; c < h.h_sampling.size(); ++c) {
        const int hs = h.h_sampling[c], vs = h.v_sampling[c];
        const qint64 bw = _ceil_div(_ceil_div(h.width * hs, hmax), 8);
        const qint64 bh = _ceil_div(_ceil_div(h.height * vs, vmax), 8);
        bytes += _ceil_div(bw, hs) * hs * _ceil_div(bh, vs) * vs * 128;
    }
    return bytes;
}

// The fraction (of 8) that the JPEG decoder is asked to decode at.
int _jpeg_eighths(const ImageHeader &h, Decoder decoder, int box)
{
    if (decoder == Decoder::Qt) {
        // QImageReader fits the box (as QSize::scaled does) and lets libjpeg decode at the
        // smallest M/8 that still covers that size; an empty fit decodes in full.
        const qint64 rw = qint64(box) * h.width / h.height;
        const qint64 tw = rw <= box ? rw : box;
        const qint64 th = rw <= box ? box : qint64(box) * h.height / h.width;
        if (tw <= 0 || th <= 0)
            return 8;
        const double f = std::min(double(h.width) / tw, double(h.height) / th);
        return std::clamp(int(std::ceil(8 / f)), 1, 8);
    }
    // libvips leaves at least a factor of two for its own resampling after the block shrink.
    const double shrink = std::max(double(h.width), double(h.height)) / box;
    return shrink >= 16 ? 1 : shrink >= 8 ? 2 : shrink >= 4 ? 4 : 8;
}

// A decoder's own tables, buffers and pipeline, apart from the image.
constexpr qint64 DECODE_OVERHEAD = qint64(4) * 1024 * 1024;
// Copies of the metadata that a decoder holds at once, as measured: Qt keeps a JPEG's comments
// as text in two forms besides libjpeg's saved markers (five times their bytes), the EXIF and
// profile segments about twice; libvips keeps its loader's copy of APPn segments beside libjpeg's.
constexpr qint64 METADATA_COPIES_QT = 6;
constexpr qint64 METADATA_COPIES_VIPS = 3;

qint64 _jpeg_need(const ImageHeader &h, Decoder decoder, int box)
{
    if (h.h_sampling.isEmpty() || h.h_sampling.size() != h.v_sampling.size())
        return DECODE_OVERHEAD;
    qint64 need = DECODE_OVERHEAD;
    if (h.kind == ImageKind::ProgressiveJpeg || h.multi_scan)
        need += _jpeg_coefficients(h);
    const int eighths = _jpeg_eighths(h, decoder, box);
    const qint64 w = _ceil_div(h.width * eighths, 8), ht = _ceil_div(h.height * eighths, 8);
    // Qt decodes into 32-bit pixels; grey into one byte a pixel, which it then copies and turns
    // into 32 bits to scale: six bytes a pixel in all, as measured. libvips decodes into one
    // byte per component.
    const int bpp = decoder == Decoder::Qt ? (h.channels == 1 ? 6 : 4) : h.channels;
    need += w * ht * bpp;
    // The decoder's rows at the decoded width, a few sampling units deep.
    const int vmax = *std::max_element(h.v_sampling.begin(), h.v_sampling.end());
    need += w * h.channels * vmax * 8 * 3;
    return need;
}

// Bytes a pixel of the whole image that Qt holds for a PNG's thumbnail, as measured per format.
// Grey and palettes are decoded at one byte a pixel (two for 16-bit grey), copied and turned
// into 32 bits (64 at 16 bits) to be scaled; 16 bits with alpha are decoded into 64 bits and
// copied premultiplied. 8-bit colour counts as decoded whole into 32 bits (Qt scales some of it
// row by row, not all); interlaced with alpha it is copied premultiplied too.
qint64 _png_qt_bpp(const ImageHeader &h)
{
    const bool grey = h.channels == 1 || h.palette;
    if (h.bit_depth > 8)
        return h.transparency ? 16 : grey ? 12 : 8;
    if (grey)
        return 6;
    return h.interlaced && h.transparency ? 8 : 4;
}

// The same for libvips, which holds the whole image at its own sample size, a palette expanded
// to RGBA and a tRNS chunk to an alpha band; alpha at 8 bits is premultiplied in floats on the
// way, half as much again, as measured.
qint64 _png_vips_bpp(const ImageHeader &h)
{
    const bool wide = h.bit_depth > 8;
    const int bands = h.palette ? 4 : h.channels + (h.transparency && h.channels % 2 == 1 ? 1 : 0);
    const qint64 bpp = bands * (wide ? 2 : 1);
    return h.transparency && !wide ? bpp * 3 / 2 : bpp;
}

qint64 _png_need(const ImageHeader &h, Decoder decoder)
{
    const int bytes = h.bit_depth > 8 ? 2 : 1;
    const qint64 bpp = decoder == Decoder::Qt ? _png_qt_bpp(h) : _png_vips_bpp(h);
    qint64 need = DECODE_OVERHEAD + h.width * h.height * bpp;
    // Adam7 is put together in a second whole image.
    if (h.interlaced)
        need += h.width * h.height * h.channels * bytes;
    return need;
}

qint64 _metadata_need(const ImageHeader &h, Decoder decoder)
{
    const qint64 copies = decoder == Decoder::Qt ? METADATA_COPIES_QT : METADATA_COPIES_VIPS;
    return h.metadata_bytes * copies;
}

} // namespace

ImageHeader read_image_header(int fd)
{
    if (fd < 0)
        return {};
    HeadReader r(fd);
    return _read(r, false);
}

ImageHeader parse_image_header(const QByteArray &head)
{
    HeadReader r(head);
    return _read(r, false);
}

ImageHeader read_image_costs(int fd)
{
    if (fd < 0 || ::lseek(fd, 0, SEEK_SET) != 0)
        return {};
    HeadReader r(fd);
    return _read(r, true);
}

ImageHeader parse_image_costs(const QByteArray &bytes)
{
    HeadReader r(bytes);
    return _read(r, true);
}

qint64 decode_need(const ImageHeader &h, Decoder decoder, int box)
{
    if (h.width <= 0 || h.height <= 0)
        return DECODE_OVERHEAD;
    // Past this no decoder here would even try, and the sums below stay far from overflowing.
    constexpr qint64 SIDE_MAX = qint64(1) << 24;
    constexpr qint64 METADATA_MAX = qint64(1) << 48;
    if (h.width > SIDE_MAX || h.height > SIDE_MAX || h.metadata_bytes > METADATA_MAX)
        return qint64(1) << 60;
    box = std::max(box, 1);
    const qint64 metadata = _metadata_need(h, decoder);
    switch (h.kind) {
    case ImageKind::BaselineJpeg:
    case ImageKind::ProgressiveJpeg:
        return _jpeg_need(h, decoder, box) + metadata;
    case ImageKind::Png:
        return _png_need(h, decoder) + metadata;
    case ImageKind::Unknown:
    case ImageKind::Other:
        break;
    }
    // Decoded whole, four bytes a pixel (eight past 8 bits a sample) of every band.
    const qint64 bands = std::max(h.channels, 4);
    return DECODE_OVERHEAD + h.width * h.height * bands * (h.bit_depth > 8 ? 2 : 1) + metadata;
}

void return_decoder_memory()
{
#ifdef __GLIBC__
    // One trim goes over every thread's heap: a decode that ends while another trims leaves its
    // pieces to that one or the next.
    static std::mutex trimming;
    const std::unique_lock lock(trimming, std::try_to_lock);
    if (lock.owns_lock())
        malloc_trim(0);
#endif
}

QString image_size_text(const ImageHeader &h) { return QStringLiteral("%1×%2").arg(h.width).arg(h.height); }

DecodeBudget::DecodeBudget(qint64 total) : _total(total) {}

namespace {
// Runs whose latest grant is remembered. A run forgotten has been served before this many others
// and so would come first among them anyway.
constexpr size_t RUNS_REMEMBERED = 64;
} // namespace

quint64 DecodeBudget::_last_grant(const std::stop_token &run) const
{
    for (const Served &s : _served)
        if (s.run == run)
            return s.grant;
    return 0;
}

void DecodeBudget::_choose_next()
{
    quint64 best = 0;
    bool found = false;
    // The line is in the order the requests came, so the first seen of a run is its oldest and
    // ties between runs go to the one that asked first.
    for (const Waiting &w : _line) {
        const quint64 last = _last_grant(w.run);
        if (!found || last < best) {
            best = last;
            _next_up = w.ticket;
            found = true;
        }
    }
}

void DecodeBudget::_leave_line(quint64 ticket)
{
    _line.erase(std::find_if(_line.begin(), _line.end(), [ticket](const Waiting &w) { return w.ticket == ticket; }));
}

void DecodeBudget::_note_grant(const std::stop_token &run)
{
    const quint64 grant = ++_grants;
    auto oldest = _served.end();
    for (auto it = _served.begin(); it != _served.end(); ++it) {
        if (it->run == run) {
            it->grant = grant;
            return;
        }
        if (oldest == _served.end() || it->grant < oldest->grant)
            oldest = it;
    }
    if (_served.size() < RUNS_REMEMBERED)
        _served.push_back({run, grant});
    else
        *oldest = {run, grant};
}

bool DecodeBudget::acquire(qint64 need, std::stop_token stop)
{
    need = std::max<qint64>(need, 0);
    if (need > _total)
        return false;
    std::unique_lock lock(_mutex);
    const quint64 ticket = _next_ticket++;
    _line.push_back({ticket, stop});
    _choose_next();
    const auto my_turn = [&] { return _next_up == ticket && _held + need <= _total; };
    // A request that has nothing to wait for is granted, even when its run has stopped since
    // its decode began.
    if (!my_turn()) {
        // The token's stop notifies this condition, so a stopped run leaves the wait at once.
        if (stop.stop_requested() || !_changed.wait(lock, stop, my_turn)) {
            // Out of the line, or the requests behind this one would wait for its turn for ever.
            _leave_line(ticket);
            _choose_next();
            lock.unlock();
            _changed.notify_all();
            return false;
        }
    }
    _leave_line(ticket);
    _held += need;
    _peak = std::max(_peak, _held);
    _note_grant(stop);
    _choose_next();
    lock.unlock();
    // The next in turn may fit beside this one.
    _changed.notify_all();
    return true;
}

void DecodeBudget::release(qint64 need)
{
    {
        const std::lock_guard lock(_mutex);
        _held -= std::max<qint64>(need, 0);
    }
    _changed.notify_all();
}

qint64 DecodeBudget::held() const
{
    const std::lock_guard lock(_mutex);
    return _held;
}

int DecodeBudget::waiting() const
{
    const std::lock_guard lock(_mutex);
    return int(_line.size());
}

qint64 DecodeBudget::peak_held() const
{
    const std::lock_guard lock(_mutex);
    return _peak;
}

DecodeBudget &decode_budget()
{
    static const bool tuned = [] {
#ifdef __GLIBC__
        // Decoders free buffers of megabytes from many threads. glibc raises the size it hands
        // back to the system with the largest block freed and keeps the rest in each thread's
        // heap, so a pool of decoders would hold far more than the budget lets them use at once.
        mallopt(M_MMAP_THRESHOLD, 128 * 1024);
        mallopt(M_TRIM_THRESHOLD, 128 * 1024);
#endif
        return true;
    }();
    Q_UNUSED(tuned);
    // Left for the system to reclaim: a static object would be destroyed at exit under the
    // decoders that still wait on it.
    static DecodeBudget *const budget = new DecodeBudget(DECODE_BUDGET_BYTES);
    return *budget;
}

DecodeReservation::DecodeReservation(DecodeBudget &budget, qint64 need, std::stop_token stop)
    : _budget(budget), _need(std::max<qint64>(need, 0)), _ok(budget.acquire(need, std::move(stop)))
{
}

DecodeReservation::~DecodeReservation()
{
    if (_ok)
        _budget.release(_need);
}

ImageFile::ImageFile(const QString &path, std::stop_token stop) : _stop(std::move(stop))
{
    _fd = ::open(encode_name(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (_fd < 0 || ::fstat(_fd, &st) != 0) {
        _open_error = errno;
        return;
    }
    _regular = S_ISREG(st.st_mode);
    if (!_regular) {
        // Nothing is read from it here: whoever reads it opens it again, and a pipe must not
        // count this end as a reader that a writer could come and go by.
        ::close(_fd);
        _fd = -1;
        return;
    }
    Stamp before;
    if (!_stamp(_fd, &before)) {
        _open_error = errno;
        return;
    }
    _header = read_image_costs(_fd);
    _stamp_at_read = before;
    _changed = !unchanged();
}

ImageFile::~ImageFile()
{
    if (_fd >= 0)
        ::close(_fd);
}

bool ImageFile::_stamp(int fd, Stamp *out)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return false;
    *out = Stamp{quint64(st.st_dev),    quint64(st.st_ino),     qint64(st.st_size),     qint64(st.st_mtim.tv_sec),
                 qint64(st.st_mtim.tv_nsec), qint64(st.st_ctim.tv_sec), qint64(st.st_ctim.tv_nsec)};
    return true;
}

bool ImageFile::unchanged() const
{
    Stamp now;
    return _regular && _stamp(_fd, &now) && now == _stamp_at_read;
}

qint64 ImageFile::size() const { return _stamp_at_read.size; }

qint64 ImageFile::read_at(qint64 offset, char *data, qint64 size) const
{
    if (!_regular || offset < 0 || size < 0)
        return -1;
    // Asked on every read, the cached ones too: the decoders read a few KiB at a time and stop
    // at the first read that fails.
    if (_stop.stop_requested()) {
        _stopped = true;
        return -1;
    }
    // Decoders take a short count for the end of the file (libpng for damage), so a read goes on
    // across the ends of the cached pieces until it has all it asked for or meets the end.
    qint64 done = 0;
    while (done < size) {
        const qint64 at = offset + done;
        if (at < _cache_at || at >= _cache_at + _cache.size()) {
            // Decoders ask for a few KiB at a time; the file is read in larger pieces.
            constexpr qsizetype PIECE = 256 * 1024;
            _cache.resize(PIECE);
            ssize_t got;
            do
                got = ::pread(_fd, _cache.data(), size_t(PIECE), off_t(at));
            while (got < 0 && errno == EINTR);
            // Checked after the read: a write sets the file's times before it changes its bytes, so
            // bytes read from a file being rewritten are caught here (to the clock tick of those
            // times).
            if (got < 0 || !unchanged()) {
                _cache.clear();
                return -1;
            }
            _cache.resize(got);
            _cache_at = at;
            if (got == 0)
                break;
        }
        const qint64 n = std::min<qint64>(size - done, _cache_at + _cache.size() - at);
        std::memcpy(data + done, _cache.constData() + (at - _cache_at), size_t(n));
        done += n;
    }
    return done;
}

} // namespace core
