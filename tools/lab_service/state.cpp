/*
 * Keeps a service's state as JSON files and folders under one root, and supplies the ids, hashes
 * and name checks used with them. JSON and byte writes go through PendingFile: the bytes land in a
 * randomly named temporary file beside the target, and commit() flushes it and renames it into
 * place. Numbers come from one counters file, read and rewritten by next_counter, which both
 * new_order_folder and add_gallery_order draw on. StateLock serialises such read-then-write steps
 * between threads and processes; next_counter and new_order_folder do not take it themselves, so
 * their callers must hold it. Most failures come back as an empty optional or false, often with a
 * text in why.
 */
#include "state.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>
#include <ctime>
#include <fcntl.h>
#include <climits>
#include <fstream>
#include <linux/fs.h>
#include <sstream>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace lab {
namespace {

// A function-local static is built on first use, so the mutex is ready even for a caller that runs
// during static initialisation.
std::mutex &_state_mutex()
{
    static std::mutex m;
    return m;
}

std::string _hex(const unsigned char *data, size_t n)
{
    static const char *digits = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        // High half first, so the byte 0xaf becomes "af" and n bytes give exactly 2n lower-case
        // digits.
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

// The temporary file is made in the target's own folder because rename() works only within one
// file system. Readers see the old content or the new, not a part. On any failure the PendingFile
// destructor removes the temporary file and the old target stays as it was.
bool _write_atomic(const fs::path &path, const std::string &bytes)
{
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    PendingFile file(path.parent_path(), path.filename().string());
    return file.write(bytes.data(), bytes.size()) && file.commit(path);
}

// The ranges are spelled out so that the locale has no say. No slash, space or byte above 0x7f
// passes.
bool _is_key_char(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// True while something (even a dangling link) stands at path.
bool _present(const fs::path &path)
{
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// Counters are whole numbers by name, each with a next one; anything else there means the file
// was damaged (a number at the very end would wrap round to the most negative one).
bool _counters_ok(const Json &counters)
{
    if (!counters.is_object())
        return false;
    for (const auto &value : counters) {
        if (!value.is_number_integer())
            return false;
        // Each value is compared in its own type: an unsigned one above LLONG_MAX would turn
        // negative if read as long long first. 9223372036854775806 passes and 9223372036854775807
        // does not.
        if (value.is_number_unsigned() ? value.get<unsigned long long>() >= (unsigned long long)LLONG_MAX
                                       : value.get<long long>() == LLONG_MAX)
            return false;
    }
    return true;
}

// True for the name PendingFile gives a file before it is renamed: <stem>.<16 hex digits>.tmp,
// with the stem given or any that is not empty.
bool _is_pending_name(const std::string &name, const std::string &stem = {})
{
    // The shortest match has 22 characters: one of stem, a dot, 16 digits and ".tmp". In
    // "a.0123456789abcdef.tmp" the dot is at 22 - 21 = 1 and the digits fill 2 to 17.
    const size_t n = name.size();
    if (n < 22 || name.compare(n - 4, 4, ".tmp") != 0 || name[n - 21] != '.')
        return false;
    for (size_t i = n - 20; i < n - 4; ++i)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f')))
            return false;
    return stem.empty() || name.compare(0, n - 21, stem) == 0;
}

// Removes the files (never a folder, never through a link) in dir whose names keep() picks.
template <typename Pick> void _remove_files(const fs::path &dir, Pick keep)
{
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec)) {
        std::error_code ec2;
        const auto type = e.symlink_status(ec2).type();
        if ((type == fs::file_type::regular || type == fs::file_type::symlink) && keep(e.path().filename().string()))
            fs::remove(e.path(), ec2);
    }
}

std::string _damaged(const fs::path &path, const std::string &why) { return path.string() + " is damaged: " + why; }

// init_state writes this only when there is no price file, so an edit here does not reach a state
// folder that already has one. It must stay valid JSON, since it is parsed with exceptions on. The
// keys inside each package are the option_id values listed above them.
const char *DEFAULT_PRICES = R"({
  "photobook": {
    "formats": [
      {"format": "21x21", "cover_price": 900, "spread_price": 250},
      {"format": "26x26", "cover_price": 1200, "spread_price": 320},
      {"format": "19x27", "cover_price": 1000, "spread_price": 280},
      {"format": "21x31", "cover_price": 1300, "spread_price": 350}
    ],
    "options": [
      {"option_id": "box", "name": "Коробка", "price": 500},
      {"option_id": "lamination", "name": "Ламинация", "price": 300},
      {"option_id": "flyleaf", "name": "Форзац", "price": 200}
    ],
    "packages": {
      "minimal": {"box": false, "lamination": false, "flyleaf": true},
      "medium": {"box": false, "lamination": true, "flyleaf": true},
      "maximum": {"box": true, "lamination": true, "flyleaf": true}
    }
  },
  "photo": [
    {"format": "10x15", "material": "none", "price_per_unit": 20},
    {"format": "15x20", "material": "none", "price_per_unit": 35},
    {"format": "20x30", "material": "none", "price_per_unit": 90},
    {"format": "30x45", "material": "none", "price_per_unit": 250},
    {"format": "20x30", "material": "foam", "price_per_unit": 390},
    {"format": "30x45", "material": "foam", "price_per_unit": 650},
    {"format": "20x30", "material": "plastic", "price_per_unit": 450},
    {"format": "30x45", "material": "plastic", "price_per_unit": 750},
    {"format": "20x30", "material": "vinyl", "price_per_unit": 350},
    {"format": "30x45", "material": "vinyl", "price_per_unit": 600}
  ],
  "canvas": [
    {"format": "A5", "price_per_unit": 900},
    {"format": "A4", "price_per_unit": 1400},
    {"format": "A3", "price_per_unit": 2100},
    {"format": "A2", "price_per_unit": 3200}
  ]
})";

} // namespace

// The mutex is taken in the initialiser list, before the file lock, so threads of this process
// queue on it first. It is not recursive: a second StateLock in a thread that already holds one
// would wait for itself.
StateLock::StateLock(const fs::path &state) : _guard(_state_mutex())
{
    std::error_code ec;
    fs::create_directories(state, ec);
    // The lock file lives in the state folder, which is why the folder is created first. O_CLOEXEC
    // keeps the descriptor, and the lock tied to it, out of programs started with exec.
    _fd = ::open((state / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (_fd >= 0)
        ::flock(_fd, LOCK_EX);
}

// The body runs before the members are destroyed, so the file lock is dropped first and the mutex
// last, the reverse of how they were taken.
StateLock::~StateLock()
{
    if (_fd >= 0) {
        ::flock(_fd, LOCK_UN);
        ::close(_fd);
    }
}

PendingFile::PendingFile(const fs::path &dir, const std::string &hint) : _path(dir / (hint + "." + random_hex(8) + ".tmp"))
{
    // O_EXCL refuses a name that already exists, a link included, so the file is newly made by
    // this call. The mode 0666 is narrowed by the process umask.
    _fd = ::open(_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

PendingFile::~PendingFile()
{
    if (_fd >= 0)
        ::close(_fd);
    // commit() empties _path once the rename has worked, so a path still set here means the file
    // never got its final name and is to go.
    if (!_path.empty())
        ::unlink(_path.c_str());
}

// Loops because one ::write may take only part: if 6 of 10 bytes go, data moves on by 6, 4 remain
// and _size grows by 6. A signal just repeats the call. Any other failure sets _failed, which is
// not cleared again, so a later commit() cannot publish a file with a gap.
bool PendingFile::write(const char *data, size_t size)
{
    while (ok() && size > 0) {
        const ssize_t n = ::write(_fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            _failed = true;
        else {
            data += n;
            size -= size_t(n);
            _size += size_t(n);
        }
    }
    return ok();
}

// Adds a whole regular file at offset _size, first as a clone that shares disk blocks, then by
// copying. With clone_only a refused clone gives NotCloned without setting _failed, so the same
// object can be used for another attempt.
PendingFile::Append PendingFile::append(const fs::path &source, bool clone_only)
{
    // O_NONBLOCK lets the open of a FIFO return at once, so the S_ISREG test below can turn it
    // away; O_NOFOLLOW refuses a link as the last part of the path.
    const int from = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (!ok() || from < 0 || ::fstat(from, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (from >= 0)
            ::close(from);
        _failed = true;
        return Append::Failed;
    }
    const unsigned long long size = static_cast<unsigned long long>(st.st_size);
    file_clone_range range{};
    range.src_fd = from;
    range.dest_offset = _size; // a length of 0 is the whole source
    Append done = Append::Done;
    // An empty source needs no call and counts as Done. A clone can be refused by the file system,
    // or because _size is not a multiple of its block size; copying has no such limits.
    if (size > 0 && ::ioctl(_fd, FICLONERANGE, &range) != 0) {
        if (clone_only)
            done = Append::NotCloned;
        else if (!_copy(from, size))
            done = Append::Failed;
    }
    ::close(from);
    // Moved on only after the whole source is in, since _copy takes its starting offset from
    // _size.
    if (done == Append::Done)
        _size += size;
    return done;
}

bool PendingFile::_copy(int from, unsigned long long size)
{
    // In the kernel where it can, so no byte passes through this process.
    unsigned long long left = size;
    // Both offsets are passed explicitly to every call below, so the descriptor's own position,
    // which write() uses, stays where it was.
    off_t in_at = 0;
    off_t out_at = off_t(_size);
    while (left > 0) {
        // The kernel advances in_at and out_at by the amount copied, so only left is adjusted
        // here. Requests are capped at 1 GiB: 2.5 GiB takes at least three calls.
        const ssize_t n = ::copy_file_range(from, &in_at, _fd, &out_at, size_t(std::min<unsigned long long>(left, 1ULL << 30)), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n > 0) {
            left -= static_cast<unsigned long long>(n);
            continue;
        }
        // Zero means the source ended before size bytes, so it shrank meanwhile; that fails
        // instead of leaving a short file. The listed errors mean this call does not serve this
        // pair of files, while others, such as a full disk, are final.
        if (n == 0 || (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EBADF)) {
            _failed = true;
            return false;
        }
        break; // not between these files: read and write the rest
    }
    // Carries on from in_at and out_at, so what the kernel already copied is not copied again.
    std::vector<char> buf(size_t(1) << 16);
    while (left > 0) {
        const ssize_t n = ::pread(from, buf.data(), size_t(std::min<unsigned long long>(left, buf.size())), in_at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            _failed = true;
            return false;
        }
        // pwrite may take less than it is given, so the block is drained fully before the next
        // read.
        for (ssize_t at = 0; at < n;) {
            const ssize_t w = ::pwrite(_fd, buf.data() + at, size_t(n - at), out_at);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                _failed = true;
                return false;
            }
            at += w;
            out_at += w;
        }
        in_at += n;
        left -= static_cast<unsigned long long>(n);
    }
    return true;
}

bool PendingFile::commit(const fs::path &target)
{
    // The flush comes before the rename; otherwise a crash could leave the final name on a file
    // whose data never reached the disk.
    if (!ok() || ::fsync(_fd) != 0)
        return false;
    const int fd = _fd;
    // Cleared before the close so that the destructor does not close the number again, even when
    // close() reports an error.
    _fd = -1;
    if (::close(fd) != 0 || ::rename(_path.c_str(), target.c_str()) != 0)
        return false;
    _path.clear();
    return true;
}

// Missing, not regular, unreadable and not JSON all give nullopt; a caller that must tell missing
// from damaged asks _present first, as next_counter does. A file holding just null is a valid
// value and is returned.
std::optional<Json> read_json(const fs::path &path)
{
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) // a FIFO put there would hold the reader for good
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    Json value = Json::parse(ss.str(), nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

bool write_json(const fs::path &path, const Json &value)
{
    return _write_atomic(path, value.dump(2, ' ', false, Json::error_handler_t::replace));
}

bool write_bytes(const fs::path &path, const std::string &bytes) { return _write_atomic(path, bytes); }

// n counts bytes, not characters: random_hex(8) gives the 16 digits that _is_pending_name expects.
std::string random_hex(int n)
{
    std::string buf(size_t(n), '\0');
    RAND_bytes(reinterpret_cast<unsigned char *>(buf.data()), n);
    return _hex(reinterpret_cast<const unsigned char *>(buf.data()), size_t(n));
}

std::string new_uuid()
{
    unsigned char b[16];
    RAND_bytes(b, sizeof b);
    // Sets the version 4 and variant bits of a random UUID: 0xab becomes 0x4b here, and 0xff
    // becomes 0xbf in byte 8.
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    const std::string h = _hex(b, sizeof b);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string utc_now()
{
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    // gmtime_r fills the caller's own struct, whereas gmtime shares one between threads.
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string sha256_hex(const std::string &bytes)
{
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), md);
    return _hex(md, sizeof md);
}

// Gives the same digits as sha256_hex would for the file's content, but holds only 64 KiB at a
// time.
std::optional<std::string> sha256_file(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in || fs::is_directory(path))
        return std::nullopt;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    std::vector<char> buf(size_t(1) << 16);
    // The last read is usually short and sets the fail bit, yet gcount() still tells how much
    // arrived, so the loop tests that. A file of 100000 bytes is hashed as 65536, then 34464, and
    // the next read gives 0.
    while (ok && (in.read(buf.data(), std::streamsize(buf.size())), in.gcount() > 0))
        ok = EVP_DigestUpdate(ctx, buf.data(), size_t(in.gcount())) == 1;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // End of file and a read error both end the loop; bad() tells them apart, so a partly read
    // file gets no hash.
    ok = ok && !in.bad() && EVP_DigestFinal_ex(ctx, md, &len) == 1;
    EVP_MD_CTX_free(ctx);
    return ok ? std::optional<std::string>(_hex(md, len)) : std::nullopt;
}

std::string hmac_sha256_hex(const std::string &key, const std::string &message)
{
    // HMAC accepts an empty key, but the signature would then be one that anyone can compute.
    if (key.empty())
        throw std::invalid_argument("no signing key");
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char *>(message.data()), message.size(), md,
         &len);
    return _hex(md, len);
}

std::string password_hash(const std::string &password, const std::string &salt)
{
    unsigned char out[32];
    // The rounds, digest and output length all shape the result: change one and the same password
    // and salt give a different hash.
    PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), reinterpret_cast<const unsigned char *>(salt.data()),
                      int(salt.size()), 20000, EVP_sha256(), sizeof out, out);
    return _hex(out, sizeof out);
}

// Returns the larger of start and the stored number, and stores the one after it. With no file and
// start 1 it returns 1 and stores 2; with 7 stored and start 10 it returns 10 and stores 11. The
// caller must hold StateLock, or two callers could read the same number.
std::optional<long long> next_counter(const fs::path &state, const std::string &name, long long start, std::string *why)
{
    const fs::path path = state / "counters.json";
    Json counters = Json::object();
    // Only a truly absent file starts from empty counters. Anything standing there that cannot be
    // read, even a dangling link, is an error.
    if (_present(path)) {
        auto read = read_json(path);
        if (!read || !_counters_ok(*read)) {
            // Starting the numbers over would hand out ones already taken.
            if (why)
                *why = _damaged(path, "not an object of whole numbers below the largest");
            return std::nullopt;
        }
        counters = std::move(*read);
    }
    long long next = start;
    if (counters.contains(name))
        next = std::max(start, counters[name].get<long long>());
    if (next >= LLONG_MAX - 1) {
        // Its next one would be the largest number, which the start-up reads as damage.
        if (why)
            *why = "the counter \"" + name + "\" in " + path.string() + " has run out of numbers";
        return std::nullopt;
    }
    counters[name] = next + 1;
    // Saved before the number is handed out, so a failure afterwards leaves a gap in the numbers,
    // not a duplicate.
    if (!write_json(path, counters)) {
        if (why)
            *why = "cannot write " + path.string();
        return std::nullopt;
    }
    return next;
}

// Tests by really writing, which also catches a full disk or a read-only mount. Each probe is
// never committed, so its destructor removes it at the end of the turn. PendingFile makes no
// folders, so these must exist already, as they do after init_state.
std::optional<std::string> unwritable(const Layout &layout)
{
    for (const fs::path &dir : {layout.root, layout.clients(), layout.uploads(), layout.orders(), layout.galleries(), layout.update()}) {
        PendingFile probe(dir, ".probe");
        if (!probe.ok() || !probe.write("probe", 5))
            return "cannot write to the state folder " + dir.string() + ": " + std::strerror(errno ? errno : EIO);
    }
    return std::nullopt;
}

// Reports the first problem found, or nullopt. Only the secret is required: the other settings may
// be absent but not of the wrong type, and no counters file is normal, since next_counter creates
// it. The counters pass the same test as in next_counter.
std::optional<std::string> state_problem(const Layout &layout)
{
    const auto config = read_json(layout.config());
    if (!config || !config->is_object())
        return _damaged(layout.config(), "not a JSON object");
    if (!signing_secret(*config))
        return _damaged(layout.config(), "no \"secret\" to sign storage URLs with");
    for (const char *key : {"start_balance", "hwid_limit"})
        if (config->contains(key) && !(*config)[key].is_number_integer())
            return _damaged(layout.config(), std::string("\"") + key + "\" is not a whole number");
    if (config->contains("start_status") && !(*config)["start_status"].is_string())
        return _damaged(layout.config(), "\"start_status\" is not a text");
    if (_present(layout.counters())) {
        const auto counters = read_json(layout.counters());
        if (!counters || !_counters_ok(*counters))
            return _damaged(layout.counters(), "not an object of whole numbers below the largest");
    }
    return std::nullopt;
}

// A missing, non-text or empty secret all give nullopt, so a value returned here does not trip the
// empty-key throw in hmac_sha256_hex.
std::optional<std::string> signing_secret(const Json &config)
{
    const auto it = config.is_object() ? config.find("secret") : config.end();
    if (!config.is_object() || it == config.end() || !it->is_string() || it->get<std::string>().empty())
        return std::nullopt;
    return it->get<std::string>();
}

// Picks a number above every counted name in the folder as well as the stored counter, so a lost
// or older counters file does not lead back to used numbers. With 1001, 1005 and "draft" present
// the floor is 1006; if the counter says 1003, the order gets 1006 and 1007 is stored.
std::optional<long long> new_order_folder(const Layout &layout, std::string *why)
{
    std::error_code ec;
    fs::create_directories(layout.orders(), ec);
    long long floor = 1001;
    for (const auto &e : fs::directory_iterator(layout.orders(), ec)) {
        const std::string name = e.path().filename().string();
        // Eighteen digits always fit in a long long, even after adding 1, so stoll cannot throw
        // here.
        if (!name.empty() && name.size() <= 18 && name.find_first_not_of("0123456789") == std::string::npos)
            floor = std::max(floor, std::stoll(name) + 1);
    }
    if (ec) {
        if (why)
            *why = "cannot list " + layout.orders().string() + ": " + ec.message();
        return std::nullopt;
    }
    for (;;) {
        const auto number = next_counter(layout.root, "order_id", floor, why);
        if (!number)
            return std::nullopt;
        const fs::path dir = layout.orders() / std::to_string(*number);
        // mkdir both tests and claims the name in one step, so success means that this call made
        // the folder.
        if (::mkdir(dir.c_str(), 0777) == 0)
            return number;
        if (errno != EEXIST) {
            if (why)
                *why = "cannot create " + dir.string() + ": " + std::strerror(errno);
            return std::nullopt;
        }
        floor = *number + 1; // made since the listing, under a name the listing could not count
    }
}

// With no dot or slash allowed, an id that passes is a single path component and cannot lead out
// of its folder. The 36 characters of new_uuid pass.
bool is_plain_id(const std::string &id)
{
    if (id.empty() || id.size() > 64)
        return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-'))
            return false;
    return true;
}

// Only checks, and lets bytes from 0x80 up through, so UTF-8 names pass. The leading-dot rule also
// shuts out "." and "..".
bool is_plain_file_name(const std::string &name)
{
    if (name.empty() || name.size() > 200 || name[0] == '.')
        return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\')
            return false;
    return true;
}

// Repairs a name instead of refusing it: "C:\tmp\..my photo.jpg" becomes "my_photo.jpg". The
// replacement goes byte by byte, so in the C locale a two-byte UTF-8 letter turns into two
// underscores. A name with nothing left becomes "file", and the result has at most 120 characters.
std::string safe_file_name(const std::string &name)
{
    const size_t slash = name.find_last_of("/\\");
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    std::string out;
    for (unsigned char c : base)
        out.push_back((std::isalnum(c) || c == '.' || c == '_' || c == '-') ? char(c) : '_');
    while (!out.empty() && out.front() == '.')
        out.erase(out.begin());
    if (out.empty())
        out = "file";
    return out.substr(0, 120);
}

// Eight random digits keep two uploads of the same name apart, as in "1f2e3d4c_a_b.jpg" for "a
// b.jpg". They also come first, so a dot at the start of the name does not fail the test in
// is_storage_key.
std::string new_storage_key(const std::string &file_name)
{
    const size_t slash = file_name.find_last_of("/\\");
    const std::string base = slash == std::string::npos ? file_name : file_name.substr(slash + 1);
    std::string key = random_hex(4) + "_";
    for (unsigned char c : base)
        if (key.size() < STORAGE_KEY_LIMIT)
            key.push_back(_is_key_char(c) ? char(c) : '_');
    return key;
}

bool is_storage_key(const std::string &key)
{
    if (key.empty() || key.size() > STORAGE_KEY_LIMIT || key[0] == '.')
        return false;
    for (unsigned char c : key)
        if (!_is_key_char(c))
            return false;
    return true;
}

std::string storage_file_name(const std::string &key)
{
    // A longer key would not surely fit as a file name, so it is stored under 65 characters: "~"
    // and its hash. As "~" is not a key character, this cannot match a valid key kept under its
    // own name.
    return key.size() <= 200 ? key : "~" + sha256_hex(key);
}

// Meant for a time when nothing is being written: a pending file still in use has the same kind of
// name and would be removed too.
void remove_leftovers(const Layout &layout)
{
    const auto any = [](const std::string &name) { return _is_pending_name(name); };
    for (const fs::path &dir : {layout.root, layout.clients(), layout.orders(), layout.galleries()})
        _remove_files(dir, any);
    std::error_code ec;
    // One level down as well, because add_gallery_order writes orders.json inside the gallery's
    // own folder.
    for (const auto &e : fs::directory_iterator(layout.galleries(), ec)) {
        std::error_code ec2;
        if (e.symlink_status(ec2).type() == fs::file_type::directory)
            _remove_files(e.path(), any);
    }
    // Here only two stems are picked, so other files with a pending-style name stay in the update
    // folder.
    _remove_files(layout.update(), [](const std::string &name) {
        return _is_pending_name(name, "update.json") || _is_pending_name(name, ".probe");
    });
}

void init_state(const Layout &layout)
{
    // Held to the end, so two processes starting together cannot each find no config and write
    // different secrets.
    StateLock lock(layout.root);
    for (const fs::path &p : {layout.clients(), layout.uploads(), layout.orders(), layout.galleries(), layout.update()})
        fs::create_directories(p);
    if (!fs::exists(layout.config()))
        write_json(layout.config(),
                   Json{{"start_balance", 100000}, {"start_status", "new"}, {"hwid_limit", 3}, {"secret", random_hex(32)}});
    if (!fs::exists(layout.prices()))
        write_json(layout.prices(), Json::parse(DEFAULT_PRICES));
}

// Fills in what the order lacks, appends it to the gallery's list and returns the completed order.
// Values the caller already set are kept. order_in should be an object, since setting a key on an
// array or a text throws.
std::optional<Json> add_gallery_order(const Layout &layout, const std::string &token, const Json &order_in, std::string *why)
{
    // The token is checked first because it becomes part of a path in the very next test.
    if (!is_plain_id(token) || !fs::exists(layout.galleries() / token / "gallery.json")) {
        if (why)
            *why = "no gallery with the token " + token;
        return std::nullopt;
    }
    // Covers both the counter and the read, append and write of the list; without it two orders
    // arriving together could overwrite each other.
    StateLock lock(layout.root);
    const fs::path path = layout.galleries() / token / "orders.json";
    Json orders = read_json(path).value_or(Json::array());
    if (!orders.is_array())
        orders = Json::array();
    Json order = order_in;
    if (!order.contains("order_id"))
        order["order_id"] = new_uuid();
    if (!order.contains("order_number")) {
        // All galleries share this one counter, so an order number is not repeated between them.
        // If the write below fails, the number is spent and the next order gets a higher one.
        const auto number = next_counter(layout.root, "gallery_order_number", 1, why);
        if (!number)
            return std::nullopt;
        order["order_number"] = *number;
    }
    if (!order.contains("created_at"))
        order["created_at"] = utc_now();
    orders.push_back(order);
    if (!write_json(path, orders)) {
        if (why)
            *why = "cannot write " + path.string();
        return std::nullopt;
    }
    return order;
}

} // namespace lab
