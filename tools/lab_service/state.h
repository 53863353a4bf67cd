#pragma once
// The stand-in service's state: JSON files and uploaded bytes in one folder, read anew on every
// request and replaced atomically, so a second process (the tool's own commands) may change it
// while the service runs.
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace lab {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Holds the state folder's lock (a thread mutex and an flock on <state>/.lock) while alive.
class StateLock {
public:
    explicit StateLock(const fs::path &state);
    ~StateLock();
    StateLock(const StateLock &) = delete;
    StateLock &operator=(const StateLock &) = delete;

private:
    std::unique_lock<std::mutex> _guard;
    int _fd = -1;
};

// A new file under a name no other writer picks (<hint>.<random>.tmp in dir), filled piece by piece,
// then flushed and renamed into place; removed when dropped before that.
class PendingFile {
public:
    PendingFile(const fs::path &dir, const std::string &hint);
    ~PendingFile();
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;

    bool ok() const { return _fd >= 0 && !_failed; }
    bool write(const char *data, size_t size);
    enum class Append { Done, NotCloned, Failed };
    // Appends the whole of a regular file: its blocks shared where the file system clones ranges,
    // else (unless clone_only, which leaves the file as it was and gives NotCloned) copied.
    Append append(const fs::path &source, bool clone_only = false);
    // Flushes, closes and renames the file over target (a folder on the same file system).
    bool commit(const fs::path &target);

private:
    bool _copy(int from, unsigned long long size);

    fs::path _path;
    int _fd = -1;
    bool _failed = false;
    unsigned long long _size = 0;
};

// A JSON value from a regular file; none when missing, unreadable or anything but a file.
std::optional<Json> read_json(const fs::path &path);
// Writes a new file beside path, flushes it and renames it over path, creating the folders; false on failure.
bool write_json(const fs::path &path, const Json &value);
bool write_bytes(const fs::path &path, const std::string &bytes);

// Random lower-case hex of n bytes; a UUID of version 4.
std::string random_hex(int n);
std::string new_uuid();
// The current UTC time as 2026-01-31T23:59:59Z.
std::string utc_now();
std::string sha256_hex(const std::string &bytes);
// The SHA-256 of a file's bytes, read piece by piece; none when it cannot be read.
std::optional<std::string> sha256_file(const fs::path &path);
// HMAC-SHA256 as hex; throws std::invalid_argument for an empty key, which would sign for anyone.
std::string hmac_sha256_hex(const std::string &key, const std::string &message);
// PBKDF2-HMAC-SHA256 of the password with the salt (hex), as hex.
std::string password_hash(const std::string &password, const std::string &salt);

// The next number of a named counter in <state>/counters.json, never below start; none (with why)
// when the file is damaged, which is then left as it is, or cannot be written.
std::optional<long long> next_counter(const fs::path &state, const std::string &name, long long start,
                                      std::string *why = nullptr);

// Where each kind of record lives.
struct Layout {
    fs::path root;
    fs::path config() const { return root / "config.json"; }
    fs::path prices() const { return root / "prices.json"; }
    fs::path clients() const { return root / "clients"; }
    fs::path client(const std::string &id) const { return clients() / (id + ".json"); }
    fs::path uploads() const { return root / "uploads"; }
    fs::path orders() const { return root / "orders"; }
    fs::path galleries() const { return root / "galleries"; }
    fs::path update() const { return root / "update"; }
    fs::path counters() const { return root / "counters.json"; }
    // How finishes behave for tests of a client's lost or late answers (set-finish); none: as usual.
    fs::path finish() const { return root / "finish.json"; }
};

// Why the state folder cannot be written (a probe file cannot be made in it or in one of its
// folders), naming the folder; none when it can.
std::optional<std::string> unwritable(const Layout &layout);

// Why the state cannot be served (a config.json or counters.json that does not read as what it
// must hold, named with its path); none when it can.
std::optional<std::string> state_problem(const Layout &layout);
// The config's signing secret; none when it is missing or empty.
std::optional<std::string> signing_secret(const Json &config);
// Makes a new order folder under orders/, numbered past the order counter and past every numbered
// folder already there, so no order is ever written over; its number, or none (with why).
std::optional<long long> new_order_folder(const Layout &layout, std::string *why);

// True for an identifier the service hands out itself (hex digits and hyphens only), so it can
// name a file or folder.
bool is_plain_id(const std::string &id);
// True for a name that can only ever be one entry of one folder: no separator, no control
// character, not hidden, not "." or "..", at most 200 bytes.
bool is_plain_file_name(const std::string &name);
// A file name reduced to its last component with only [A-Za-z0-9._-] kept; never "", "." or "..".
std::string safe_file_name(const std::string &name);

// Storage keys are what a real object storage takes, up to this many bytes.
constexpr size_t STORAGE_KEY_LIMIT = 1024;
// A new storage key for a photo's file name: a random prefix and the name's last component with
// only [A-Za-z0-9._-] kept, whole up to STORAGE_KEY_LIMIT.
std::string new_storage_key(const std::string &file_name);
// True for a key new_storage_key could have made: 1 to STORAGE_KEY_LIMIT bytes of [A-Za-z0-9._-],
// not beginning with a dot.
bool is_storage_key(const std::string &key);
// The one file name a storage key is kept under: the key itself while it fits a file name, else
// "~" and the key's SHA-256 (no key holds a "~", so the two never meet).
std::string storage_file_name(const std::string &key);

// Removes what atomic writes broken off left (<name>.<hex>.tmp) in the state folder, clients/,
// orders/, galleries/ and each gallery's folder; in update/ only those of update.json and of the
// probes, since the package there keeps the name the operator gave it. uploads/ is mended apart.
void remove_leftovers(const Layout &layout);

// Creates the folders and the default config and price lists of a new state folder.
void init_state(const Layout &layout);

// Appends one visitor order to a gallery; returns it, or none (with why) when the gallery is unknown.
std::optional<Json> add_gallery_order(const Layout &layout, const std::string &token, const Json &order, std::string *why);

} // namespace lab
