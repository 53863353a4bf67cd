#include "archive_check.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace lab {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t SIG_LOCAL = 0x04034b50, SIG_CENTRAL = 0x02014b50, SIG_END = 0x06054b50, SIG_END64 = 0x06064b50,
                   SIG_LOCATOR64 = 0x07064b50, SIG_DESCRIPTOR = 0x08074b50;
constexpr uint32_t MAX32 = 0xFFFFFFFFu;
constexpr uint16_t MAX16 = 0xFFFF;
constexpr size_t LOCAL_HEAD = 30, CENTRAL_HEAD = 46, END_RECORD = 22, LOCATOR64 = 20, END64 = 56;
// Each thread reads and unpacks in pieces of this size.
constexpr size_t PIECE = size_t(1) << 20;
// Entries checked at once. On a 4 GiB order in the page cache four threads took twice as long as
// one plain read of it; from the disk, several readers also beat one. Each holds two pieces and
// an unpacker's state.
constexpr unsigned MAX_THREADS = 8;
// Flags that make an entry unreadable without a key (encrypted, strongly encrypted, masked headers).
constexpr uint16_t ENCRYPTED = 0x0001 | 0x0040 | 0x2000;
constexpr uint16_t HAS_DESCRIPTOR = 0x0008;
// The flags whose meaning an unpacker takes from either header, so the two must agree on them.
constexpr uint16_t COMPARED_FLAGS = ENCRYPTED | HAS_DESCRIPTOR | 0x0800;

struct Bad : std::runtime_error {
    using std::runtime_error::runtime_error;
};

uint16_t _u16(const unsigned char *p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t _u32(const unsigned char *p) { return uint32_t(_u16(p)) | uint32_t(_u16(p + 2)) << 16; }
uint64_t _u64(const unsigned char *p) { return uint64_t(_u32(p)) | uint64_t(_u32(p + 4)) << 32; }

// a + b, or UINT64_MAX where that would not fit: sizes come from the client.
uint64_t _plus(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// A name as the client may read it: printable ASCII and whole UTF-8 sequences as they are, other
// bytes as \xNN, cut short past 160 bytes.
std::string _shown(const std::string &name)
{
    std::string out = "\"";
    const auto hex = [&out](unsigned char c) {
        static const char *digits = "0123456789abcdef";
        out += "\\x";
        out += digits[c >> 4];
        out += digits[c & 15];
    };
    for (size_t i = 0; i < name.size() && i < 160;) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out += char(c);
            ++i;
            continue;
        }
        const size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
        bool whole = n > 0 && i + n <= name.size();
        for (size_t k = 1; whole && k < n; ++k)
            whole = (static_cast<unsigned char>(name[i + k]) & 0xC0) == 0x80;
        if (whole) {
            out.append(name, i, n);
            i += n;
        } else {
            hex(c);
            ++i;
        }
    }
    return out + (name.size() > 160 ? "…\"" : "\"");
}

// The stored archive as one run of bytes: its files one after another, each opened once.
class Joined {
public:
    explicit Joined(const std::vector<fs::path> &files)
    {
        for (const fs::path &f : files) {
            const int fd = ::open(f.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            struct stat st {};
            if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
                if (fd >= 0)
                    ::close(fd);
                _broken = true;
                return;
            }
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
            _pieces.push_back({fd, _size});
            _size += static_cast<uint64_t>(st.st_size);
        }
    }
    ~Joined()
    {
        for (const Piece &p : _pieces)
            ::close(p.fd);
    }
    Joined(const Joined &) = delete;
    Joined &operator=(const Joined &) = delete;

    bool ok() const { return !_broken; }
    uint64_t size() const { return _size; }

    // Exactly n bytes from the offset, across files as needed; throws when they are not there.
    void read(void *to, size_t n, uint64_t at) const
    {
        auto *out = static_cast<char *>(to);
        while (n > 0) {
            if (at >= _size)
                throw Bad("the archive ends too soon");
            size_t i = _pieces.size() - 1;
            while (_pieces[i].from > at)
                --i;
            const uint64_t end = i + 1 < _pieces.size() ? _pieces[i + 1].from : _size;
            ssize_t got;
            do
                got = ::pread(_pieces[i].fd, out, size_t(std::min<uint64_t>(n, end - at)), off_t(at - _pieces[i].from));
            while (got < 0 && errno == EINTR);
            if (got < 0)
                throw Bad(std::string("the archive cannot be read: ") + std::strerror(errno));
            if (got == 0)
                throw Bad("the archive changed while it was checked");
            out += got;
            n -= size_t(got);
            at += uint64_t(got);
        }
    }

private:
    struct Piece {
        int fd;
        uint64_t from;
    };
    std::vector<Piece> _pieces;
    uint64_t _size = 0;
    bool _broken = false;
};

// Reads a stretch of the archive front to back, a piece at a time, handing out records whole.
class Cursor {
public:
    Cursor(const Joined &file, uint64_t from, uint64_t to) : _file(file), _at(from), _to(to) {}
    uint64_t left() const { return _to - _at + (_buf.size() - _used); }
    // The next n bytes, valid until the next call; throws when fewer are left.
    const unsigned char *take(size_t n, const char *what)
    {
        if (_buf.size() - _used < n) {
            if (left() < n)
                throw Bad(what);
            _buf.erase(_buf.begin(), _buf.begin() + std::ptrdiff_t(_used));
            _used = 0;
            const size_t more = size_t(std::min<uint64_t>(std::max(n - _buf.size(), PIECE), _to - _at));
            const size_t had = _buf.size();
            _buf.resize(had + more);
            _file.read(_buf.data() + had, more, _at);
            _at += more;
        }
        const unsigned char *p = _buf.data() + _used;
        _used += n;
        return p;
    }

private:
    const Joined &_file;
    uint64_t _at, _to;
    std::vector<unsigned char> _buf;
    size_t _used = 0;
};

struct Entry {
    std::string name;    // as the central directory gives it
    std::string key;     // the path it unpacks to: components joined by '/', without "." and empty ones
    bool folder = false; // a name ending in '/'
    uint16_t flags = 0, method = 0;
    uint32_t crc = 0;
    uint64_t packed = 0, size = 0, offset = 0;
    uint64_t end = 0; // one past its last byte (its data descriptor included), once its data is read
};

// The ZIP64 sizes and offset of an extra field block: each one present only where its ordinary
// field holds all ones. False when the block is damaged or lacks a field that is needed.
bool _zip64_fields(const unsigned char *extra, size_t length, bool want_size, bool want_packed, bool want_offset,
                   uint64_t *size, uint64_t *packed, uint64_t *offset, bool *present = nullptr)
{
    if (present)
        *present = false;
    const bool any = want_size || want_packed || want_offset;
    bool found = false;
    for (size_t at = 0; at + 4 <= length;) {
        const uint16_t id = _u16(extra + at), n = _u16(extra + at + 2);
        if (at + 4 + n > length)
            return false; // a field running past the block
        if (id == 0x0001 && !found) {
            found = true;
            if (present)
                *present = true;
            const unsigned char *p = extra + at + 4;
            size_t have = n;
            for (auto [want, out] : {std::pair{want_size, size}, {want_packed, packed}, {want_offset, offset}})
                if (want) {
                    if (have < 8)
                        return false;
                    *out = _u64(p);
                    p += 8;
                    have -= 8;
                }
        }
        at += 4 + size_t(n);
    }
    return found || !any;
}

// The Info-ZIP Unicode path of an extra field block, which its unpacker takes instead of the name.
std::optional<std::string> _unicode_path(const unsigned char *extra, size_t length)
{
    for (size_t at = 0; at + 4 <= length;) {
        const uint16_t id = _u16(extra + at), n = _u16(extra + at + 2);
        if (at + 4 + n > length)
            return std::nullopt;
        if (id == 0x7075 && n >= 5)
            return std::string(reinterpret_cast<const char *>(extra + at + 9), n - 5);
        at += 4 + size_t(n);
    }
    return std::nullopt;
}

// Why a name would not unpack inside the order folder; none when it does. The key is where it does.
std::optional<std::string> _name_problem(const std::string &name, std::string *key)
{
    if (name.empty())
        return std::string("an entry has no name");
    if (name.find('\0') != std::string::npos)
        return "entry " + _shown(name) + " has a zero byte in its name";
    // Unpackers on Windows also split at backslashes and take a drive letter.
    if (name[0] == '/' || name[0] == '\\'
        || (name.size() > 1 && name[1] == ':' && ((name[0] | 0x20) >= 'a' && (name[0] | 0x20) <= 'z')))
        return "entry " + _shown(name) + " has an absolute path";
    key->clear();
    size_t from = 0;
    while (from <= name.size()) {
        size_t to = name.find_first_of("/\\", from);
        if (to == std::string::npos)
            to = name.size();
        const std::string part = name.substr(from, to - from);
        if (part == "..")
            return "entry " + _shown(name) + " would unpack outside the order folder";
        if (!part.empty() && part != ".")
            *key += (key->empty() ? "" : "/") + part;
        from = to + 1;
    }
    if (key->empty())
        return "entry " + _shown(name) + " names no file";
    return std::nullopt;
}

// The end of the archive: where its central directory lies and how many entries it holds.
struct Directory {
    uint64_t offset = 0, size = 0, entries = 0, end = 0; // end: where the record after it begins
};

Directory _directory(const Joined &file)
{
    const uint64_t size = file.size();
    if (size < END_RECORD)
        throw Bad("too short to be a ZIP archive");
    const size_t tail_size = size_t(std::min<uint64_t>(size, END_RECORD + 0xFFFF));
    std::vector<unsigned char> tail(tail_size);
    file.read(tail.data(), tail_size, size - tail_size);
    // The end record is the last one whose comment runs exactly to the end of the file.
    size_t i = tail_size - END_RECORD + 1;
    const unsigned char *end = nullptr;
    while (i-- > 0)
        if (_u32(&tail[i]) == SIG_END && i + END_RECORD + _u16(&tail[i + 20]) == tail_size) {
            end = &tail[i];
            break;
        }
    if (!end)
        throw Bad("no end of central directory record at the end of the file");
    const uint64_t end_at = size - tail_size + i;
    const uint16_t disk = _u16(end + 4), dir_disk = _u16(end + 6), here = _u16(end + 8), count = _u16(end + 10);
    const uint32_t dir_size = _u32(end + 12), dir_offset = _u32(end + 16);

    Directory d;
    unsigned char locator[LOCATOR64];
    const bool zip64 = end_at >= LOCATOR64
                       && (file.read(locator, LOCATOR64, end_at - LOCATOR64), _u32(locator) == SIG_LOCATOR64);
    if (!zip64) {
        if (disk != 0 || dir_disk != 0 || here != count)
            throw Bad("the archive spans several disks");
        d = {dir_offset, dir_size, count, end_at};
    } else {
        const uint64_t record_at = _u64(locator + 8), locator_at = end_at - LOCATOR64;
        if (_u32(locator + 4) != 0 || _u32(locator + 16) > 1)
            throw Bad("the archive spans several disks");
        if (record_at > locator_at || locator_at - record_at < END64)
            throw Bad("the ZIP64 end record is not where its locator says");
        unsigned char r[END64];
        file.read(r, END64, record_at);
        if (_u32(r) != SIG_END64)
            throw Bad("the ZIP64 end record is not where its locator says");
        if (_plus(_plus(record_at, 12), _u64(r + 4)) != locator_at)
            throw Bad("the ZIP64 end record does not end at its locator");
        if (_u32(r + 16) != 0 || _u32(r + 20) != 0 || _u64(r + 24) != _u64(r + 32))
            throw Bad("the archive spans several disks");
        d = {_u64(r + 48), _u64(r + 40), _u64(r + 32), record_at};
        // Where the ordinary record does not defer to the ZIP64 one, the two must agree.
        if ((count != MAX16 && count != d.entries) || (here != MAX16 && here != d.entries))
            throw Bad("the end record counts " + std::to_string(count) + " entries, the ZIP64 end record "
                      + std::to_string(d.entries));
        if (dir_size != MAX32 && dir_size != d.size)
            throw Bad("the end record gives the central directory " + std::to_string(dir_size) + " bytes, the ZIP64 end record "
                      + std::to_string(d.size));
        if (dir_offset != MAX32 && dir_offset != d.offset)
            throw Bad("the end record and the ZIP64 end record put the central directory in different places");
        if ((disk != MAX16 && disk != 0) || (dir_disk != MAX16 && dir_disk != 0))
            throw Bad("the archive spans several disks");
    }
    if (d.offset > d.end || d.size != d.end - d.offset) {
        if (d.offset <= d.end && d.size < d.end - d.offset)
            throw Bad(std::to_string(d.end - d.offset - d.size)
                      + " bytes lie between the central directory and the end record, or before the archive");
        throw Bad("the central directory given by the end record runs past it");
    }
    // An order with nothing in it is no order, though the archive itself is sound.
    if (d.entries == 0)
        throw Bad("the archive holds no entries");
    if (d.entries > d.size / CENTRAL_HEAD)
        throw Bad("the end record counts " + std::to_string(d.entries) + " entries, more than its central directory holds");
    return d;
}

std::vector<Entry> _entries(const Joined &file, const Directory &d)
{
    std::vector<Entry> entries;
    entries.reserve(size_t(std::min<uint64_t>(d.entries, 1 << 16)));
    Cursor cd(file, d.offset, d.offset + d.size);
    for (uint64_t n = 0; n < d.entries; ++n) {
        const char *cut = "the central directory ends in the middle of an entry";
        const unsigned char *h = cd.take(CENTRAL_HEAD, cut);
        if (_u32(h) != SIG_CENTRAL)
            throw Bad("the central directory is damaged at entry " + std::to_string(n + 1));
        Entry e;
        const uint16_t made_by = _u16(h + 4);
        e.flags = _u16(h + 8);
        e.method = _u16(h + 10);
        e.crc = _u32(h + 16);
        const uint32_t packed = _u32(h + 20), size = _u32(h + 24), offset = _u32(h + 42);
        const uint16_t name_size = _u16(h + 28), extra_size = _u16(h + 30), comment_size = _u16(h + 32);
        const uint16_t disk = _u16(h + 34);
        const uint32_t external = _u32(h + 38);
        const unsigned char *rest = cd.take(size_t(name_size) + extra_size + comment_size, cut);
        e.name.assign(reinterpret_cast<const char *>(rest), name_size);
        const unsigned char *extra = rest + name_size;
        e.packed = packed;
        e.size = size;
        e.offset = offset;
        if (!_zip64_fields(extra, extra_size, size == MAX32, packed == MAX32, offset == MAX32, &e.size, &e.packed, &e.offset))
            throw Bad("entry " + _shown(e.name) + " has a damaged extra field or lacks its ZIP64 sizes");
        if (disk != 0 && disk != MAX16)
            throw Bad("the archive spans several disks");

        if (const auto problem = _name_problem(e.name, &e.key))
            throw Bad(*problem);
        // Info-ZIP's unpacker takes this name instead, so it must be as sound.
        if (const auto unicode = _unicode_path(extra, extra_size)) {
            std::string key;
            if (const auto problem = _name_problem(*unicode, &key))
                throw Bad(*problem);
            e.key = key;
        }
        e.folder = e.name.back() == '/';
        if (e.flags & ENCRYPTED)
            throw Bad("entry " + _shown(e.name) + " is encrypted");
        if (e.method != 0 && e.method != 8)
            throw Bad("entry " + _shown(e.name) + " is compressed by method " + std::to_string(e.method)
                      + ", which the lab does not unpack (only stored and deflated entries)");
        if (e.method == 0 && e.packed != e.size)
            throw Bad("entry " + _shown(e.name) + " is stored, but its two sizes differ");
        if (e.folder && e.size != 0)
            throw Bad("folder entry " + _shown(e.name) + " holds data");
        // A link made by the archive would let the next entries unpack wherever it points.
        if (made_by >> 8 == 3 && ((external >> 16) & S_IFMT) == S_IFLNK)
            throw Bad("entry " + _shown(e.name) + " is a symbolic link");
        entries.push_back(std::move(e));
    }
    if (cd.left() != 0)
        throw Bad("the central directory holds more than the " + std::to_string(d.entries) + " entries its end record counts");
    return entries;
}

// Each path once, and none beneath a file.
void _check_names(const std::vector<Entry> &entries)
{
    std::unordered_map<std::string, const Entry *> seen;
    seen.reserve(entries.size());
    for (const Entry &e : entries)
        if (const auto [it, fresh] = seen.emplace(e.key, &e); !fresh)
            throw Bad("entries " + _shown(it->second->name) + " and " + _shown(e.name) + " unpack to the same path");
    for (const Entry &e : entries)
        for (size_t slash = e.key.find('/'); slash != std::string::npos; slash = e.key.find('/', slash + 1)) {
            const auto it = seen.find(e.key.substr(0, slash));
            if (it != seen.end() && !it->second->folder)
                throw Bad("entry " + _shown(e.name) + " lies beneath the file " + _shown(it->second->name));
        }
}

// Where each entry must end at the latest: the next one's local header, or the central directory.
std::vector<uint64_t> _limits(const std::vector<Entry> &entries, const std::vector<size_t> &order, const Directory &d,
                              uint64_t file_size)
{
    std::vector<uint64_t> limit(entries.size());
    for (size_t k = 0; k < order.size(); ++k) {
        const Entry &e = entries[order[k]];
        const uint64_t next = k + 1 < order.size() ? entries[order[k + 1]].offset : d.offset;
        const uint64_t least = _plus(_plus(e.offset, LOCAL_HEAD + e.name.size()), e.packed);
        if (least > file_size)
            throw Bad("entry " + _shown(e.name) + " runs " + std::to_string(least - file_size)
                      + " bytes past the end of the archive");
        if (k + 1 < order.size() && next == e.offset)
            throw Bad("entries " + _shown(e.name) + " and " + _shown(entries[order[k + 1]].name) + " share one local header");
        if (least > next)
            throw Bad(k + 1 < order.size()
                          ? "entries " + _shown(e.name) + " and " + _shown(entries[order[k + 1]].name) + " overlap"
                          : "entry " + _shown(e.name) + " runs into the central directory");
        limit[order[k]] = next;
    }
    return limit;
}

// One thread's means of reading entries.
struct Reader {
    std::unique_ptr<unsigned char[]> in{new unsigned char[PIECE]}, out;
    std::unique_ptr<inflate_state> inflater;
};

// Reads an entry's local header and data; throws what is wrong with them. Sets e.end.
void _check_entry(const Joined &file, Entry &e, uint64_t limit, Reader &r, const std::atomic_bool &stop)
{
    const std::string who = "entry " + _shown(e.name);
    unsigned char h[LOCAL_HEAD];
    file.read(h, LOCAL_HEAD, e.offset);
    if (_u32(h) != SIG_LOCAL)
        throw Bad(who + ": no local header where the central directory puts it");
    const uint16_t flags = _u16(h + 6), method = _u16(h + 8);
    const uint32_t crc = _u32(h + 14), packed32 = _u32(h + 18), size32 = _u32(h + 22);
    const uint16_t name_size = _u16(h + 26), extra_size = _u16(h + 28);
    const uint64_t data_at = e.offset + LOCAL_HEAD + name_size + extra_size;
    if (_plus(data_at, e.packed) > limit)
        throw Bad(who + ": its local header and data run into what follows");
    std::vector<unsigned char> head(size_t(name_size) + extra_size);
    file.read(head.data(), head.size(), e.offset + LOCAL_HEAD);
    if (name_size != e.name.size() || std::memcmp(head.data(), e.name.data(), name_size) != 0)
        throw Bad(who + ": its local header names it "
                  + _shown(std::string(reinterpret_cast<const char *>(head.data()), name_size)));
    if (method != e.method)
        throw Bad(who + ": its local header gives another compression method");
    if ((flags & COMPARED_FLAGS) != (e.flags & COMPARED_FLAGS))
        throw Bad(who + ": its local header's flags differ from the central directory's");
    uint64_t packed = packed32, size = size32;
    bool zip64 = false;
    if (!_zip64_fields(head.data() + name_size, extra_size, size32 == MAX32, packed32 == MAX32, false, &size, &packed, nullptr,
                       &zip64))
        throw Bad(who + ": its local header has a damaged extra field or lacks its ZIP64 sizes");
    const bool descriptor = flags & HAS_DESCRIPTOR;
    // With a data descriptor the local header may leave these as zero.
    const auto agrees = [descriptor](uint64_t local, uint64_t central) {
        return local == central || (descriptor && local == 0);
    };
    if (!agrees(crc, e.crc) || !agrees(packed, e.packed) || !agrees(size, e.size))
        throw Bad(who + ": its local header gives another CRC-32 or size than the central directory");

    // The data, read once: its CRC-32, and for a deflated entry the size it unpacks to.
    uint32_t sum = 0;
    uint64_t produced = 0, at = data_at;
    const uint64_t data_end = data_at + e.packed;
    if (e.method == 0) {
        while (at < data_end) {
            if (stop)
                return;
            const size_t n = size_t(std::min<uint64_t>(PIECE, data_end - at));
            file.read(r.in.get(), n, at);
            sum = crc32_gzip_refl(sum, r.in.get(), n);
            at += n;
        }
        produced = e.packed;
    } else {
        if (!r.out) {
            r.out.reset(new unsigned char[PIECE]);
            r.inflater = std::make_unique<inflate_state>();
        }
        inflate_state &s = *r.inflater;
        isal_inflate_init(&s);
        s.crc_flag = ISAL_GZIP_NO_HDR; // a raw stream, its CRC-32 kept as it goes
        const std::string broken = who + ": its deflated data is damaged";
        while (s.block_state != ISAL_BLOCK_FINISH) {
            if (stop)
                return;
            if (s.avail_in == 0 && at < data_end) {
                const size_t n = size_t(std::min<uint64_t>(PIECE, data_end - at));
                file.read(r.in.get(), n, at);
                at += n;
                s.next_in = r.in.get();
                s.avail_in = uint32_t(n);
            }
            const bool more_in = at < data_end;
            s.next_out = r.out.get();
            s.avail_out = uint32_t(PIECE);
            const uint32_t in_before = s.avail_in;
            if (isal_inflate(&s) < 0)
                throw Bad(broken);
            const uint64_t made = PIECE - s.avail_out;
            produced += made;
            if (produced > e.size)
                throw Bad(who + ": it unpacks to more than its " + std::to_string(e.size) + " bytes");
            // No step forward: out of data before the stream's end, or stuck on what it has.
            if (s.block_state != ISAL_BLOCK_FINISH && made == 0 && s.avail_in == in_before && !(s.avail_in == 0 && more_in))
                throw Bad(s.avail_in == 0 ? who + ": its deflated data ends before its stream does" : broken);
        }
        // What the unpacker read ahead and did not use is still the entry's.
        const uint64_t unused = s.avail_in + uint64_t(std::max(s.read_in_length, 0) / 8) + (data_end - at);
        if (unused != 0)
            throw Bad(who + ": " + std::to_string(unused) + " bytes follow its deflated stream within its size");
        sum = s.crc;
    }
    if (produced != e.size)
        throw Bad(who + ": it unpacks to " + std::to_string(produced) + " bytes, not the " + std::to_string(e.size)
                  + " its header gives");
    if (sum != e.crc)
        throw Bad(who + ": its data does not match its CRC-32 (damaged)");

    e.end = data_end;
    if (descriptor) {
        unsigned char t[24] = {};
        const size_t room = size_t(std::min<uint64_t>(sizeof t, limit - data_end));
        file.read(t, room, data_end);
        const size_t sig = room >= 4 && _u32(t) == SIG_DESCRIPTOR ? 4 : 0;
        const size_t width = zip64 ? 8 : 4, length = sig + 4 + 2 * width;
        if (length > room)
            throw Bad(who + ": its data descriptor is missing");
        const unsigned char *p = t + sig;
        const uint64_t d_packed = width == 8 ? _u64(p + 4) : _u32(p + 4);
        const uint64_t d_size = width == 8 ? _u64(p + 4 + width) : _u32(p + 4 + width);
        if (_u32(p) != e.crc || d_packed != e.packed || d_size != e.size)
            throw Bad(who + ": its data descriptor disagrees with the central directory");
        e.end += length;
    }
}

} // namespace

std::optional<std::string> archive_problem(const std::vector<fs::path> &files, long long *entries_out)
{
    *entries_out = 0;
    const Joined file(files);
    if (!file.ok())
        return std::string("the archive cannot be opened");
    try {
        const Directory d = _directory(file);
        std::vector<Entry> entries = _entries(file, d);
        _check_names(entries);
        std::vector<size_t> order(entries.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return entries[a].offset < entries[b].offset; });
        // Overlaps are refused before any data is read, so no byte is read for two entries.
        const std::vector<uint64_t> limit = _limits(entries, order, d, file.size());

        std::atomic_bool stop{false};
        std::atomic<size_t> next{0};
        std::mutex m;
        std::optional<std::string> problem;
        size_t failed_at = SIZE_MAX; // the first entry found wrong, by place, so the answer does not vary
        const auto work = [&] {
            Reader r;
            for (size_t k; !stop && (k = next++) < order.size();) {
                try {
                    _check_entry(file, entries[order[k]], limit[order[k]], r, stop);
                } catch (const std::exception &e) {
                    std::lock_guard<std::mutex> g(m);
                    if (k < failed_at) {
                        failed_at = k;
                        problem = e.what();
                    }
                    stop = true;
                }
            }
        };
        const unsigned threads = unsigned(std::min<size_t>(order.size(),
                                                           std::clamp(std::thread::hardware_concurrency(), 1u, MAX_THREADS)));
        std::vector<std::thread> pool;
        try {
            for (unsigned i = 1; i < threads; ++i)
                pool.emplace_back(work);
        } catch (const std::system_error &) {
            // Fewer threads then: this one reads the rest.
        }
        work();
        for (std::thread &t : pool)
            t.join();
        if (problem)
            return problem;

        // Every byte before the directory belongs to exactly one entry.
        uint64_t at = 0;
        for (size_t k = 0; k < order.size(); ++k) {
            const Entry &e = entries[order[k]];
            if (e.offset != at)
                throw Bad(std::to_string(e.offset - at) + " bytes before entry " + _shown(e.name) + " belong to no entry");
            at = e.end;
        }
        if (at != d.offset)
            throw Bad(std::to_string(d.offset - at) + " bytes before the central directory belong to no entry");
        *entries_out = static_cast<long long>(entries.size());
        return std::nullopt;
    } catch (const Bad &e) {
        return std::string(e.what());
    } catch (const std::bad_alloc &) {
        return std::string("the archive's central directory is too large to check");
    }
}

} // namespace lab
