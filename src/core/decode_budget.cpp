#include "core/decode_budget.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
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
            char chunk[16384];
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

ImageHeader _read_jpeg(HeadReader &r)
{
    ImageHeader h;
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
            return h;
        }
        if (!r.skip(len - 2))
            break;
    }
    // Cut before the first scan: the decoder stops before it holds any image.
    return have_frame ? h : ImageHeader{};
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
    return h;
}

ImageHeader _read(HeadReader &r)
{
    const int a = r.byte(), b = r.byte();
    if (a == 0xFF && b == 0xD8)
        return _read_jpeg(r);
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

qint64 _jpeg_need(const ImageHeader &h, Decoder decoder, int box)
{
    if (h.h_sampling.isEmpty() || h.h_sampling.size() != h.v_sampling.size())
        return DECODE_OVERHEAD;
    qint64 need = DECODE_OVERHEAD;
    if (h.kind == ImageKind::ProgressiveJpeg || h.multi_scan)
        need += _jpeg_coefficients(h);
    const int eighths = _jpeg_eighths(h, decoder, box);
    const qint64 w = _ceil_div(h.width * eighths, 8), ht = _ceil_div(h.height * eighths, 8);
    // Qt decodes into 32-bit pixels (8-bit for grey); libvips into one byte per component.
    const int bpp = decoder == Decoder::Qt ? (h.channels == 1 ? 1 : 4) : h.channels;
    need += w * ht * bpp;
    // The decoder's rows at the decoded width, a few sampling units deep.
    const int vmax = *std::max_element(h.v_sampling.begin(), h.v_sampling.end());
    need += w * h.channels * vmax * 8 * 3;
    return need;
}

qint64 _png_need(const ImageHeader &h, Decoder decoder, int box)
{
    const int bytes = h.bit_depth > 8 ? 2 : 1;
    if (decoder == Decoder::Qt) {
        // Decoded whole, then scaled: grey and palettes to one byte a pixel (two at 16 bits),
        // the rest to 32 or 64 bits.
        const int bpp = h.channels == 1 ? bytes : 4 * bytes;
        return DECODE_OVERHEAD + h.width * h.height * bpp;
    }
    const qint64 row = h.width * h.channels * bytes;
    if (h.interlaced)
        return DECODE_OVERHEAD + row * h.height;
    // Streamed: the rows that one output row of the shrink draws on, twice over.
    const qint64 factor = std::max<qint64>(1, _ceil_div(std::max(h.width, h.height), box));
    return DECODE_OVERHEAD + row * (2 * factor + 64);
}

} // namespace

ImageHeader read_image_header(int fd)
{
    if (fd < 0)
        return {};
    HeadReader r(fd);
    return _read(r);
}

ImageHeader parse_image_header(const QByteArray &head)
{
    HeadReader r(head);
    return _read(r);
}

qint64 decode_need(const ImageHeader &h, Decoder decoder, int box)
{
    if (h.width <= 0 || h.height <= 0)
        return DECODE_OVERHEAD;
    // Past this no decoder here would even try, and the sums below stay far from overflowing.
    constexpr qint64 SIDE_MAX = qint64(1) << 24;
    if (h.width > SIDE_MAX || h.height > SIDE_MAX)
        return qint64(1) << 60;
    box = std::max(box, 1);
    switch (h.kind) {
    case ImageKind::BaselineJpeg:
    case ImageKind::ProgressiveJpeg:
        return _jpeg_need(h, decoder, box);
    case ImageKind::Png:
        return _png_need(h, decoder, box);
    case ImageKind::Vector:
        return DECODE_OVERHEAD + qint64(box) * box * 4;
    case ImageKind::Unknown:
    case ImageKind::Other:
        break;
    }
    // Decoded whole, four bytes a pixel (eight past 8 bits a sample).
    return DECODE_OVERHEAD + h.width * h.height * (h.bit_depth > 8 ? 8 : 4);
}

QString image_size_text(const ImageHeader &h) { return QStringLiteral("%1×%2").arg(h.width).arg(h.height); }

DecodeBudget::DecodeBudget(qint64 total) : _total(total) {}

bool DecodeBudget::acquire(qint64 need, std::stop_token stop)
{
    need = std::max<qint64>(need, 0);
    if (need > _total)
        return false;
    std::unique_lock lock(_mutex);
    if (stop.stop_requested())
        return false;
    const quint64 ticket = _next_ticket++;
    _line.push_back(ticket);
    // The token's stop notifies this condition, so a stopped run leaves the wait at once.
    const bool granted = _changed.wait(lock, stop, [&] { return _line.front() == ticket && _held + need <= _total; });
    if (!granted) {
        // Out of the line, or the requests behind this one would wait for its turn for ever.
        _line.erase(std::find(_line.begin(), _line.end(), ticket));
        lock.unlock();
        _changed.notify_all();
        return false;
    }
    _line.pop_front();
    _held += need;
    _peak = std::max(_peak, _held);
    lock.unlock();
    // The next in line may fit beside this one.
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

} // namespace core
