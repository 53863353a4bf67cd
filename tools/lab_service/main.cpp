// A local stand-in of the lab's service for end-to-end tests and trials on one machine. It speaks
// the program's API on 127.0.0.1 and keeps every bit of state in the folder given with --state.
//
//   lab_service serve --state DIR [--port N]
//   lab_service add-gallery-order --state DIR --token T [--customer NAME] [--type photo]
//               [--group G] [--size S] [--quantity N] [--price P] [--session S] FILE...
//   lab_service set-update --state DIR --version V --package FILE [--mandatory]
//   lab_service set-finish --state DIR [--delay-ms N] [--drop]
#include <httplib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <climits>
#include <clocale>
#include <dirent.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

#include "archive_check.h"
#include "connection.h"
#include "state.h"

using namespace lab;

namespace {

// ---- Limits --------------------------------------------------------------------------------------

// Enough workers that dozens of slow clients, each cut off soon after its accept, leave room for the rest.
constexpr size_t WORKERS = 128;
// The program's JSON calls carry a few KiB; a body past this is refused before it is held.
constexpr size_t JSON_LIMIT = size_t(4) << 20;
// And nest no deeper than the program's own documents may.
constexpr int JSON_DEPTH = 64;
// Bodies past this size take room from a budget shared by all calls: a few large ones at a time.
constexpr size_t JSON_SMALL = size_t(64) << 10;
constexpr size_t JSON_BUDGET = size_t(24) << 20;
// Chunk posts carry order parts of up to 100 MiB, written to disk as they arrive.
constexpr size_t PAYLOAD_LIMIT = size_t(200) << 20;
// What a gallery created without its life in days gets: the program's fixed life of a gallery.
constexpr long long DEFAULT_GALLERY_DAYS = 9;
constexpr long long MAX_GALLERY_DAYS = 36500;
// A download asking for more pieces than this gets the whole file: each piece costs a part head,
// and overlapping pieces would send the file many times over.
constexpr size_t RANGE_LIMIT = 16;
// The longest wait set-finish may ask of a finish.
constexpr unsigned long long FINISH_DELAY_LIMIT = 600000;
// The largest order total, and the deepest debt a balance may reach: whole numbers past it are no
// longer exact in every JSON reader, and the balance's arithmetic would come near wrapping round.
constexpr long long MAX_TOTAL = (1LL << 53) - 1;
// An upload with no part and no finish for this long is given up, and how often that is looked for
// (LAB_SERVICE_SWEEP_MS sets the interval for tests).
constexpr time_t IDLE_UPLOAD_SECONDS = 24 * 3600;
constexpr unsigned long long SWEEP_MS = 3600 * 1000;

bool _billable_total(const Json &total)
{
    if (total.is_number_unsigned())
        return total.get<unsigned long long>() <= (unsigned long long)MAX_TOTAL;
    return total.is_number_integer() && total.get<long long>() >= 0 && total.get<long long>() <= MAX_TOTAL;
}

// ---- Small helpers -----------------------------------------------------------------------------

void _log(const std::string &line) { std::cout << "[lab_service] " << line << std::endl; }

// For a handler that leaves some of the request body unread, so that the rest is not read as the
// next request: the connection is closed after this response.
void _hang_up(httplib::Response &res) { hang_up(res); }

void _reply(httplib::Response &res, int status, const Json &body)
{
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json; charset=utf-8");
}

void _fail(httplib::Response &res, int status, const Json &detail) { _reply(res, status, Json{{"detail", detail}}); }

// The answer to a body that could not be read to its end; the connection ends with it.
void _unread(httplib::Response &res, const std::string &why)
{
    _hang_up(res);
    if (body_too_large())
        return _fail(res, 413, "request body too large: at most " + std::to_string(PAYLOAD_LIMIT) + " bytes");
    _fail(res, res.status >= 400 ? res.status : 400, why);
}

// What a body holds while it is read: its text, and room for the parser's copy and the value of a
// text that is one long string.
constexpr size_t _text_need(size_t received) { return 3 * received; }
// And while it is parsed: its text, the parser's copy and the values built so far.
constexpr size_t _parse_need(size_t text, size_t values) { return 2 * text + values; }

// What a value of the parse takes, besides the text it came from: the value in its container (with
// the room a growing container keeps), a container's own block, a key, a string's own block.
size_t _value_cost(Json::parse_event_t event, const Json &parsed)
{
    const auto heap = [](const Json &s) {
        const size_t n = s.is_string() ? s.get_ref<const std::string &>().size() : 0;
        return n > 15 ? n + 17 : 0; // past the short-string buffer, with malloc's own words
    };
    switch (event) {
    case Json::parse_event_t::object_start:
    case Json::parse_event_t::array_start:
        return 2 * sizeof(Json) + 40;
    case Json::parse_event_t::key:
        return 2 * sizeof(std::string) + heap(parsed);
    case Json::parse_event_t::value:
        return 2 * sizeof(Json) + (parsed.is_string() ? sizeof(std::string) + 16 + heap(parsed) : 0);
    default:
        return 0;
    }
}

// One call's share of what the JSON bodies being read hold at once, up to JSON_BUDGET, beyond what
// a body of JSON_SMALL bytes holds: many large bodies at a time would otherwise each hold up to
// JSON_LIMIT as text, again in the parser's copy of a long string, and as a value that may take
// many times the text (an array of small numbers takes some 16 bytes for every two). Shares are
// counted by what has come and been built, not by what a head declares, so a body that is declared
// but does not come holds none; when a body needs more than is left, the bodies being read that
// hold less are cut first, so that under a crowd some still get through. Given back once the call
// has been answered.
class JsonHold {
public:
    JsonHold()
    {
        std::lock_guard<std::mutex> g(_m);
        _all.push_back(this);
    }
    ~JsonHold()
    {
        std::lock_guard<std::mutex> g(_m);
        _total -= _held;
        std::erase(_all, this);
    }
    JsonHold(const JsonHold &) = delete;
    JsonHold &operator=(const JsonHold &) = delete;

    // The share of a body that holds this many bytes.
    static size_t share(size_t need) { return need > _text_need(JSON_SMALL) ? need - _text_need(JSON_SMALL) : 0; }

    // Grows the share to hold this many bytes; false when there is no room for it, or when this
    // body was cut for another.
    bool reserve(size_t need)
    {
        const size_t want = share(need);
        std::lock_guard<std::mutex> g(_m);
        if (_cut)
            return false;
        while (want > _held && _total + (want - _held) > JSON_BUDGET) {
            JsonHold *least = nullptr;
            for (JsonHold *h : _all)
                if (h != this && !h->_cut && !h->_settled && h->_held > 0 && h->_held < _held
                    && (least == nullptr || h->_held < least->_held))
                    least = h;
            if (least == nullptr)
                return false;
            least->_cut = true; // it stops at its next piece or value
            _total -= least->_held;
            least->_held = 0;
        }
        if (want > _held) {
            _total += want - _held;
            _held = want;
        }
        return true;
    }
    // The body is parsed: its share is no longer given up for another.
    void settle()
    {
        std::lock_guard<std::mutex> g(_m);
        _settled = true;
    }

private:
    static inline std::mutex _m;
    static inline std::vector<JsonHold *> _all;
    static inline size_t _total = 0;
    size_t _held = 0;
    bool _cut = false, _settled = false;
};

// The request's JSON object, read as it arrives up to JSON_LIMIT bytes; none (with 413 sent) past
// that or when its values alone would take the whole budget, none (with 503 sent) while other large
// bodies fill the budget, and none (with 400 sent) for any other body.
std::optional<Json> _body_object(const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &read,
                                 JsonHold &hold)
{
    const auto refuse = [&res](int status, const std::string &why) -> std::optional<Json> {
        _hang_up(res);
        _fail(res, status, why);
        return std::nullopt;
    };
    const auto too_long = [&refuse] {
        return refuse(413, "request body too large: at most " + std::to_string(JSON_LIMIT) + " bytes");
    };
    if (req.is_multipart_form_data())
        return refuse(400, "body must be a JSON object");
    const std::string length = req.get_header_value("Content-Length");
    const unsigned long long declared = length.empty() ? 0 : std::strtoull(length.c_str(), nullptr, 10);
    if (declared > JSON_LIMIT)
        return too_long();
    const auto busy = [&refuse, &res] {
        res.set_header("Retry-After", "1");
        return refuse(503, "the service is reading other large requests: try again shortly");
    };
    std::string text;
    text.reserve(size_t(declared)); // pages are taken only as the text comes
    bool over = false, full = false;
    const bool whole = read([&](const char *data, size_t n) {
        over = text.size() + n > JSON_LIMIT; // sent in chunks or compressed: counted as it comes
        full = !over && !hold.reserve(_text_need(text.size() + n));
        if (!over && !full)
            text.append(data, n);
        return !over && !full;
    });
    if (over)
        return too_long();
    if (full)
        return busy();
    if (!whole)
        return refuse(res.status >= 400 ? res.status : 400, "the body could not be read to its end");
    // The depth is checked as each level opens, so a deep body is dropped before a deep value exists:
    // printing a value into the state recurses once per level. What the values take is counted as
    // they are built.
    struct TooDeep {};
    struct NoRoom {};
    size_t values = 0, counted = 0;
    Json v;
    try {
        v = Json::parse(
            text,
            [&](int depth, Json::parse_event_t event, Json &parsed) {
                if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start)
                    && depth >= JSON_DEPTH)
                    throw TooDeep{};
                values += _value_cost(event, parsed);
                if (values - counted >= JSON_SMALL) {
                    counted = values;
                    if (!hold.reserve(_parse_need(text.size(), values)))
                        throw NoRoom{};
                }
                return true;
            },
            false);
    } catch (const TooDeep &) {
        _fail(res, 400, "the JSON body nests deeper than " + std::to_string(JSON_DEPTH) + " levels");
        return std::nullopt;
    } catch (const NoRoom &) {
        if (JsonHold::share(_parse_need(text.size(), values)) > JSON_BUDGET) {
            _fail(res, 413, "request body too large: its values would take more than " + std::to_string(JSON_BUDGET)
                                + " bytes");
            return std::nullopt;
        }
        return busy();
    }
    hold.settle();
    if (v.is_discarded() || !v.is_object()) {
        _fail(res, 400, "body must be a JSON object");
        return std::nullopt;
    }
    return v;
}

std::string _str(const Json &obj, const char *key)
{
    const auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string _trim(std::string s)
{
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// The digits of a telephone number, a leading 8 read as 7.
std::string _phone_key(const std::string &phone)
{
    std::string digits;
    for (char c : phone)
        if (c >= '0' && c <= '9')
            digits.push_back(c);
    if (!digits.empty() && digits[0] == '8')
        digits[0] = '7';
    return digits;
}

bool _same(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string _iso_after_days(long long days)
{
    const std::time_t t = std::time(nullptr) + std::time_t(days * 86400);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// The name of a stored upload part.
std::string _part_name(long long index)
{
    char name[32];
    std::snprintf(name, sizeof name, "%06lld.part", index);
    return name;
}

// A chunk index as sent: decimal digits only; -1 for anything else.
long long _chunk_index(const std::string &text)
{
    try {
        size_t used = 0;
        const long long index = std::stoll(text, &used);
        return used == text.size() ? index : -1;
    } catch (...) {
        return -1;
    }
}

// One stretch of a file, first and last byte counted.
struct ByteRange {
    unsigned long long first, last;
};

// What a Range header asks of a file: all of it (no header, a unit other than bytes, a header that
// does not parse, too many ranges), ranges clipped to the file, or nothing the file has.
struct RangeAsk {
    enum Kind { WHOLE, PARTS, UNSATISFIABLE } kind = WHOLE;
    std::vector<ByteRange> parts;
};

// Decimal digits as a number, kept at the largest one past it; none for anything else.
std::optional<unsigned long long> _digits(const std::string &text)
{
    if (text.empty())
        return std::nullopt;
    unsigned long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const unsigned d = unsigned(c - '0');
        value = value > (ULLONG_MAX - d) / 10 ? ULLONG_MAX : value * 10 + d;
    }
    return value;
}

RangeAsk _ranges(const std::string &header, unsigned long long size)
{
    const RangeAsk whole;
    const size_t eq = header.find('=');
    std::string unit = eq == std::string::npos ? std::string() : _trim(header.substr(0, eq));
    std::transform(unit.begin(), unit.end(), unit.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (unit != "bytes")
        return whole;
    RangeAsk ask{RangeAsk::PARTS, {}};
    size_t specs = 0;
    std::stringstream list(header.substr(eq + 1));
    for (std::string spec; std::getline(list, spec, ',');) {
        spec = _trim(spec);
        if (spec.empty()) // a list may hold empty elements
            continue;
        const size_t dash = spec.find('-');
        if (++specs > RANGE_LIMIT || dash == std::string::npos)
            return whole;
        const std::string first_text = spec.substr(0, dash), last_text = spec.substr(dash + 1);
        if (first_text.empty()) { // the last so many bytes
            const auto suffix = _digits(last_text);
            if (!suffix)
                return whole;
            if (*suffix > 0 && size > 0)
                ask.parts.push_back({size - std::min(*suffix, size), size - 1});
            continue;
        }
        const auto first = _digits(first_text);
        const auto last = last_text.empty() ? std::optional<unsigned long long>(ULLONG_MAX) : _digits(last_text);
        if (!first || !last || *last < *first)
            return whole;
        if (*first < size)
            ask.parts.push_back({*first, std::min(*last, size - 1)});
    }
    if (specs == 0)
        return whole;
    if (ask.parts.empty())
        ask.kind = RangeAsk::UNSATISFIABLE;
    return ask;
}

// A piece of a reply: its own text, or (with no text) length bytes of a file from the offset from.
struct Piece {
    std::string text;
    unsigned long long from, length;
    unsigned long long size() const { return text.empty() ? length : text.size(); }
};

// One mutex per upload, made on first use and dropped once nobody holds or waits for it, so posts of
// one upload's parts and its finish take turns while other uploads go on.
class UploadLocks {
    struct Entry {
        std::mutex m;
        int users = 0;
    };

public:
    class Guard {
    public:
        Guard(UploadLocks &owner, const std::string &id) : _owner(owner), _id(id)
        {
            {
                std::lock_guard<std::mutex> g(_owner._m);
                auto &entry = _owner._entries[_id];
                if (!entry)
                    entry = std::make_unique<Entry>();
                ++entry->users;
                _entry = entry.get();
            }
            _entry->m.lock();
        }
        ~Guard()
        {
            _entry->m.unlock();
            std::lock_guard<std::mutex> g(_owner._m);
            if (--_entry->users == 0)
                _owner._entries.erase(_id);
        }
        Guard(const Guard &) = delete;
        Guard &operator=(const Guard &) = delete;

    private:
        UploadLocks &_owner;
        std::string _id;
        Entry *_entry = nullptr;
    };

private:
    std::mutex _m;
    std::map<std::string, std::unique_ptr<Entry>> _entries;
};

// What the finishes do, as set-finish left it: wait so long before answering, or (drop) wait,
// store nothing and end the connection unanswered.
struct FinishKnob {
    unsigned long long delay_ms = 0;
    bool drop = false;
};

FinishKnob _finish_knob(const Layout &layout)
{
    FinishKnob knob;
    const auto value = read_json(layout.finish());
    if (!value || !value->is_object())
        return knob;
    const auto delay = value->find("delay_ms"), drop = value->find("drop");
    if (delay != value->end() && delay->is_number_unsigned())
        knob.delay_ms = std::min(delay->get<unsigned long long>(), FINISH_DELAY_LIMIT);
    knob.drop = drop != value->end() && drop->is_boolean() && drop->get<bool>();
    return knob;
}

// Ends the request's connection at once, before anything is answered: its socket is the one whose
// two ends are the request's. False when no such socket is found.
bool _drop_connection(const httplib::Request &req)
{
    DIR *fds = ::opendir("/proc/self/fd");
    if (!fds)
        return false;
    bool found = false;
    while (const dirent *e = ::readdir(fds)) {
        const int fd = std::atoi(e->d_name);
        sockaddr_storage local{}, peer{};
        socklen_t local_size = sizeof local, peer_size = sizeof peer;
        if (fd <= 2 || fd == ::dirfd(fds) || ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_size) != 0
            || ::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_size) != 0)
            continue;
        char local_host[NI_MAXHOST], local_port[NI_MAXSERV], peer_host[NI_MAXHOST], peer_port[NI_MAXSERV];
        if (::getnameinfo(reinterpret_cast<sockaddr *>(&local), local_size, local_host, sizeof local_host, local_port,
                          sizeof local_port, NI_NUMERICHOST | NI_NUMERICSERV)
                != 0
            || ::getnameinfo(reinterpret_cast<sockaddr *>(&peer), peer_size, peer_host, sizeof peer_host, peer_port,
                             sizeof peer_port, NI_NUMERICHOST | NI_NUMERICSERV)
                   != 0)
            continue;
        if (std::atoi(local_port) == req.local_port && std::atoi(peer_port) == req.remote_port
            && req.remote_addr == peer_host) {
            ::shutdown(fd, SHUT_RDWR);
            found = true;
            break;
        }
    }
    ::closedir(fds);
    return found;
}

// ---- The service ---------------------------------------------------------------------------------

class Service {
public:
    explicit Service(const fs::path &state) : _layout{state} {}

    void routes(httplib::Server &s);
    // Mends what a process stopped during a finish left: run before serving.
    void recover();
    void set_base(const std::string &base) { _base = base; }
    // Removes the uploads that had no part and no finish for a day: a client that gave up on one
    // would otherwise keep its parts on the disk for good.
    void sweep_idle();

private:
    Layout _layout;
    std::string _base;
    UploadLocks _upload_locks;

    Json _config() const { return read_json(_layout.config()).value_or(Json::object()); }
    Json _prices() const { return read_json(_layout.prices()).value_or(Json::object()); }
    std::optional<Json> _client(const std::string &id) const
    {
        if (!is_plain_id(id))
            return std::nullopt;
        auto c = read_json(_layout.client(id));
        return c && c->is_object() ? c : std::nullopt;
    }
    std::optional<Json> _client_by_phone(const std::string &phone) const;
    bool _save_client(const Json &client) const { return write_json(_layout.client(_str(client, "client_id")), client); }

    // Binds hwid to the client when there is room; false (client unchanged) at the limit.
    bool _bind(Json &client, const std::string &hwid, const Json &hostname) const;
    Json _limit_detail(const Json &client) const;

    void _register(const httplib::Request &, httplib::Response &, const Json &body);
    void _login(const httplib::Request &, httplib::Response &, const Json &body);
    void _verify(const httplib::Request &, httplib::Response &, const Json &body);
    void _unbind(const httplib::Request &, httplib::Response &, const Json &body);
    void _balance(const httplib::Request &, httplib::Response &);
    void _upload_init(const httplib::Request &, httplib::Response &, const Json &body);
    void _upload_chunk(const httplib::Request &, httplib::Response &, const httplib::ContentReader &);
    // Where the bytes of a chunk go while they arrive: a new file beside the part it will become, or
    // aside in the uploads folder while the fields naming it are still to come; none when they
    // already name no part of a known upload.
    std::unique_ptr<PendingFile> _chunk_file(const std::optional<std::string> &id,
                                             const std::optional<std::string> &index_text);
    void _upload_finish(const httplib::Request &, httplib::Response &, const Json &body);
    // Stores and bills the finished upload as an order, or answers why not.
    void _store_order(httplib::Response &, const Json &body);
    // The order stored from an upload; none when there is none.
    std::optional<Json> _order_of_upload(const std::string &upload_id) const;
    // Bills a stored order unless its client's record tells it was; false when that cannot be saved.
    bool _bill(const Json &order) const;
    void _discard_upload(const fs::path &dir) const;
    void _my_orders(const httplib::Request &, httplib::Response &);
    void _gallery_create(const httplib::Request &, httplib::Response &, const Json &body);
    void _gallery_update(const httplib::Request &, httplib::Response &, const Json &body);
    void _gallery_upload_url(const httplib::Request &, httplib::Response &, const Json &body);
    void _gallery_orders(const httplib::Request &, httplib::Response &);
    void _storage_put(const httplib::Request &, httplib::Response &, const httplib::ContentReader &);
    void _check_update(const httplib::Request &, httplib::Response &);
    void _update_file(const httplib::Request &, httplib::Response &);
};

std::optional<Json> Service::_client_by_phone(const std::string &phone) const
{
    const std::string key = _phone_key(phone);
    if (key.empty())
        return std::nullopt;
    // Only a record under its own name counts: a copy left by a write broken off, or one put
    // aside, would hand out a balance and a billing history that are no longer true.
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(_layout.clients(), ec)) {
        const std::string name = e.path().filename().string();
        if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".json") != 0)
            continue;
        const std::string id = name.substr(0, name.size() - 5);
        auto c = _client(id);
        if (c && _str(*c, "client_id") == id && _phone_key(_str(*c, "phone")) == key)
            return c;
    }
    return std::nullopt;
}

bool Service::_bind(Json &client, const std::string &hwid, const Json &hostname) const
{
    Json &hwids = client["hwids"];
    if (!hwids.is_array())
        hwids = Json::array();
    for (Json &e : hwids)
        if (_str(e, "hwid") == hwid) {
            if (hostname.is_string())
                e["hostname"] = hostname;
            return true;
        }
    const Json config = _config();
    const long long limit = config.value("hwid_limit", 3LL);
    if (static_cast<long long>(hwids.size()) >= limit)
        return false;
    hwids.push_back(Json{{"hwid", hwid}, {"hostname", hostname.is_string() ? hostname : Json("")}});
    return true;
}

Json Service::_limit_detail(const Json &client) const
{
    Json list = Json::array();
    for (const Json &e : client.value("hwids", Json::array()))
        list.push_back(Json{{"hwid", _str(e, "hwid")}, {"hostname", _str(e, "hostname")}});
    return Json{{"error", "HWID_LIMIT"},
                {"message", "К аккаунту уже привязано максимальное число компьютеров."},
                {"hwids", list}};
}

void Service::_register(const httplib::Request &, httplib::Response &res, const Json &body)
{
    const std::string fio = _trim(_str(body, "fio")), phone = _trim(_str(body, "phone"));
    const std::string password = _str(body, "password"), hwid = _str(body, "hwid");
    if (fio.empty() || _phone_key(phone).size() != 11 || password.size() < 6)
        return _fail(res, 422, "Заполните ФИО, телефон и пароль");
    StateLock lock(_layout.root);
    if (_client_by_phone(phone))
        return _fail(res, 409, "Клиент с таким телефоном уже зарегистрирован");
    const Json config = _config();
    const std::string salt = random_hex(16);
    Json client{{"client_id", new_uuid()},
                {"fio", fio},
                {"phone", phone},
                {"email", _trim(_str(body, "email"))},
                {"address", _trim(_str(body, "address"))},
                {"registered", utc_now()},
                {"balance", config.value("start_balance", 0LL)},
                {"status", config.value("start_status", std::string("new"))},
                {"password_salt", salt},
                {"password_hash", password_hash(password, salt)},
                {"hwids", Json::array()}};
    if (!hwid.empty())
        _bind(client, hwid, Json(""));
    if (!_save_client(client))
        return _fail(res, 500, "cannot store the client");
    _reply(res, 200, Json{{"status", "ok"}, {"client_id", client["client_id"]}, {"registered", client["registered"]}});
}

void Service::_login(const httplib::Request &, httplib::Response &res, const Json &body)
{
    StateLock lock(_layout.root);
    auto client = _client_by_phone(_str(body, "phone"));
    if (!client
        || !_same(password_hash(_str(body, "password"), _str(*client, "password_salt")), _str(*client, "password_hash")))
        return _fail(res, 401, "Неверный телефон или пароль");
    const std::string unbind = _str(body, "unbind_hwid"), hwid = _str(body, "hwid");
    const Json before = *client;
    if (!unbind.empty()) {
        Json &hwids = (*client)["hwids"];
        Json kept = Json::array();
        for (const Json &e : hwids.is_array() ? hwids : Json::array())
            if (_str(e, "hwid") != unbind)
                kept.push_back(e);
        hwids = kept;
    }
    const Json hostname = body.contains("hostname") ? body["hostname"] : Json();
    // Written only when something changed, and a change that cannot be kept is no success.
    const bool bound = hwid.empty() || _bind(*client, hwid, hostname);
    if (*client != before && !_save_client(*client))
        return _fail(res, 500, "cannot store the client");
    if (!bound) // an unbinding above still counts
        return _fail(res, 403, _limit_detail(*client));
    _reply(res, 200,
           Json{{"status", "ok"},
                {"client_id", (*client)["client_id"]},
                {"fio", (*client)["fio"]},
                {"email", (*client)["email"]},
                {"phone", (*client)["phone"]},
                {"address", (*client)["address"]},
                {"registered", (*client)["registered"]}});
}

void Service::_verify(const httplib::Request &, httplib::Response &res, const Json &body)
{
    StateLock lock(_layout.root);
    auto client = _client(_str(body, "client_id"));
    if (!client)
        return _fail(res, 404, "Client not found");
    const std::string hwid = _str(body, "hwid");
    if (hwid.empty())
        return _fail(res, 422, "hwid is required");
    bool known = false;
    for (const Json &e : client->value("hwids", Json::array()))
        known = known || _str(e, "hwid") == hwid;
    const Json before = *client;
    if (!_bind(*client, hwid, body.value("hostname", Json())))
        return _fail(res, 403, _limit_detail(*client));
    if (*client != before && !_save_client(*client))
        return _fail(res, 500, "cannot store the client");
    _reply(res, 200, Json{{"status", "ok"}, {"action", known ? "matched" : "bound"}});
}

void Service::_unbind(const httplib::Request &req, httplib::Response &res, const Json &body)
{
    StateLock lock(_layout.root);
    auto client = _client(req.matches[1]);
    if (!client)
        return _fail(res, 404, "Client not found");
    const std::string hwid = _str(body, "hwid");
    Json kept = Json::array();
    bool found = false;
    for (const Json &e : client->value("hwids", Json::array())) {
        if (_str(e, "hwid") == hwid)
            found = true;
        else
            kept.push_back(e);
    }
    if (!found)
        return _fail(res, 404, "HWID not bound to this client");
    (*client)["hwids"] = kept;
    if (!_save_client(*client))
        return _fail(res, 500, "cannot store the client");
    _reply(res, 200, Json{{"status", "ok"}, {"unbound", hwid}});
}

void Service::_balance(const httplib::Request &req, httplib::Response &res)
{
    auto client = _client(req.matches[1]);
    if (!client)
        return _fail(res, 404, "Client not found");
    _reply(res, 200,
           Json{{"client_id", (*client)["client_id"]},
                {"fio", (*client)["fio"]},
                {"balance", (*client)["balance"]},
                {"status", (*client)["status"]}});
}

void Service::_upload_init(const httplib::Request &, httplib::Response &res, const Json &body)
{
    const std::string client_id = _str(body, "client_id"), filename = _str(body, "filename");
    const Json total = body.value("total_chunks", Json());
    if (!_client(client_id))
        return _fail(res, 404, "Client not found");
    if (!is_plain_file_name(filename) || filename.size() < 5 || filename.compare(filename.size() - 4, 4, ".zip") != 0)
        return _fail(res, 422, "filename must be a plain .zip file name");
    if (!total.is_number_integer() || total.get<long long>() < 1 || total.get<long long>() > 100000)
        return _fail(res, 422, "total_chunks must be a positive integer");
    const std::string id = new_uuid();
    StateLock lock(_layout.root);
    if (!write_json(_layout.uploads() / id / "upload.json", Json{{"upload_id", id},
                                                                 {"client_id", client_id},
                                                                 {"filename", filename},
                                                                 {"total_chunks", total},
                                                                 {"created", utc_now()}}))
        return _fail(res, 500, "cannot store the upload");
    _reply(res, 200, Json{{"upload_id", id}});
}

std::unique_ptr<PendingFile> Service::_chunk_file(const std::optional<std::string> &id,
                                                  const std::optional<std::string> &index_text)
{
    if (!id || !index_text) // the fields come later: keep the bytes aside until they do
        return std::make_unique<PendingFile>(_layout.uploads(), ".chunk");
    if (!is_plain_id(*id))
        return nullptr;
    const fs::path dir = _layout.uploads() / *id;
    UploadLocks::Guard guard(_upload_locks, *id);
    auto meta = read_json(dir / "upload.json");
    const long long index = _chunk_index(*index_text);
    if (!meta || index < 0 || index >= meta->value("total_chunks", 0LL))
        return nullptr;
    std::error_code ec;
    fs::create_directories(dir / "chunks", ec);
    return std::make_unique<PendingFile>(dir / "chunks", _part_name(index));
}

void Service::_upload_chunk(const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &read)
{
    // The body is always read to its end, so a refused call leaves the connection usable.
    if (!req.is_multipart_form_data()) {
        if (!read([](const char *, size_t) { return true; }) && body_too_large())
            return _unread(res, "the body could not be read to its end");
        return _fail(res, 422, "upload_id, chunk_index and chunk are required");
    }
    // The first field of each name counts; the part's bytes go straight to a new file, so a part
    // is never held in memory.
    constexpr size_t field_limit = 1024;
    std::optional<std::string> id, index_text;
    std::string *field = nullptr;
    bool has_chunk = false, in_chunk = false;
    std::unique_ptr<PendingFile> file;
    size_t size = 0;
    const bool whole = read(
        [&](const httplib::MultipartFormData &part) {
            field = nullptr;
            in_chunk = false;
            if (part.name == "chunk" && !has_chunk) {
                has_chunk = in_chunk = true;
                file = _chunk_file(id, index_text);
            } else if (part.name == "upload_id" && !id) {
                field = &id.emplace();
            } else if (part.name == "chunk_index" && !index_text) {
                field = &index_text.emplace();
            }
            return true;
        },
        [&](const char *data, size_t n) {
            if (in_chunk) {
                size += n;
                if (file)
                    file->write(data, n);
            } else if (field && field->size() + n > field_limit) {
                field->clear(); // no id or index is this long: read it as an invalid one
                field = nullptr;
            } else if (field) {
                field->append(data, n);
            }
            return true;
        });
    if (!whole)
        return _unread(res, "the form could not be read to its end");
    if (!id || !index_text || !has_chunk)
        return _fail(res, 422, "upload_id, chunk_index and chunk are required");
    const fs::path dir = _layout.uploads() / *id;
    auto meta = is_plain_id(*id) ? read_json(dir / "upload.json") : std::nullopt;
    if (!meta)
        return _fail(res, 404, "Upload not found");
    const long long index = _chunk_index(*index_text);
    if (index < 0 || index >= (*meta)["total_chunks"].get<long long>())
        return _fail(res, 422, "chunk_index out of range");
    UploadLocks::Guard guard(_upload_locks, *id);
    if (!fs::exists(dir / "upload.json")) // finished while the part arrived
        return _fail(res, 404, "Upload not found");
    std::error_code ec;
    fs::create_directories(dir / "chunks", ec);
    if (!file || !file->commit(dir / "chunks" / _part_name(index)))
        return _fail(res, 500, "cannot store the chunk");
    _reply(res, 200, Json{{"status", "ok"}, {"chunk_index", index}, {"size", size}});
}

// A folder an order is put together in beside its upload, removed unless it is moved into place.
class Staging {
public:
    explicit Staging(const fs::path &upload_dir) : _path(upload_dir / ("order." + random_hex(8) + ".tmp"))
    {
        if (::mkdir(_path.c_str(), 0777) != 0)
            _path.clear();
    }
    ~Staging()
    {
        std::error_code ec;
        if (!_path.empty())
            fs::remove_all(_path, ec);
    }
    Staging(const Staging &) = delete;
    Staging &operator=(const Staging &) = delete;

    bool ok() const { return !_path.empty(); }
    const fs::path &path() const { return _path; }
    // Moves the folder over the empty one reserved for it.
    bool commit(const fs::path &target)
    {
        if (_path.empty() || ::rename(_path.c_str(), target.c_str()) != 0)
            return false;
        _path.clear();
        return true;
    }

private:
    fs::path _path;
};

// Orders up to this size are joined into one archive file by copying where the file system shares
// no blocks between files; past it the parts are kept as they came (linked into the order folder)
// and read as one, since copying and flushing takes some seconds per gigabyte.
constexpr unsigned long long JOIN_LIMIT = 64ULL << 20;

void Service::_upload_finish(const httplib::Request &req, httplib::Response &res, const Json &body)
{
    const FinishKnob knob = _finish_knob(_layout);
    if (knob.drop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(knob.delay_ms));
        _hang_up(res);
        if (_drop_connection(req))
            return _log("finish dropped unanswered, as set-finish asks");
        return _fail(res, 500, "the finish was to be dropped, but its connection was not found");
    }
    _store_order(res, body);
    std::this_thread::sleep_for(std::chrono::milliseconds(knob.delay_ms));
}

bool Service::_bill(const Json &order) const
{
    const Json finish = order.value("finish", Json());
    const Json price = finish.is_object() ? finish.value("price_total", Json()) : Json();
    const Json number = order.value("order_id", Json());
    auto client = _client(_str(order, "client_id"));
    if (!client || !price.is_number_integer() || !(*client)["balance"].is_number_integer() || !number.is_number_integer())
        return true; // nothing to bill, as the lab would not either
    Json &billed = (*client)["billed_orders"];
    if (!billed.is_array())
        billed = Json::array();
    for (const Json &n : billed)
        if (n == number)
            return true;
    // The order's number goes into the client's record with the new balance, in one write: an
    // order is billed once, however often a finish broken off is completed.
    (*client)["balance"] = (*client)["balance"].get<long long>() - price.get<long long>();
    billed.push_back(number);
    return _save_client(*client);
}

void Service::_discard_upload(const fs::path &dir) const
{
    // Closed first, so nothing can finish it again while the rest goes; then out of sight at once,
    // so a break leaves no upload with some of its parts.
    std::error_code closed;
    fs::remove(dir / "upload.json", closed);
    const fs::path gone = _layout.uploads() / (".gone." + dir.filename().string() + "." + random_hex(8) + ".tmp");
    std::error_code ec;
    fs::remove_all(::rename(dir.c_str(), gone.c_str()) == 0 ? gone : dir, ec);
    if (ec)
        _log("cannot remove " + dir.string() + ": " + ec.message());
}

std::optional<Json> Service::_order_of_upload(const std::string &id) const
{
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(_layout.orders(), ec)) {
        std::error_code ec2;
        if (e.symlink_status(ec2).type() != fs::file_type::directory)
            continue;
        auto order = read_json(e.path() / "order.json");
        if (order && order->is_object() && _str(*order, "upload_id") == id && (*order)["order_id"].is_number_integer())
            return order;
    }
    return std::nullopt;
}

void Service::_store_order(httplib::Response &res, const Json &body)
{
    const std::string id = _str(body, "upload_id");
    UploadLocks::Guard guard(_upload_locks, id);
    const fs::path dir = _layout.uploads() / id;
    auto meta = is_plain_id(id) ? read_json(dir / "upload.json") : std::nullopt;
    // A finish sent again, its answer lost or its first try still at work, gets the order stored
    // for it; an upload kept because its order could not be billed at start is billed now.
    if (auto stored = is_plain_id(id) ? _order_of_upload(id) : std::nullopt) {
        if (meta) {
            StateLock lock(_layout.root);
            if (!_bill(*stored))
                return _fail(res, 500, "cannot bill the order");
            _discard_upload(dir);
        }
        return _reply(res, 200,
                      Json{{"status", "ok"},
                           {"order_id", (*stored)["order_id"]},
                           {"size_bytes", stored->value("size_bytes", Json(0))},
                           {"filename", stored->value("archive", Json(""))}});
    }
    if (!meta)
        return _fail(res, 404, "Upload not found");
    ::utimensat(AT_FDCWD, (dir / "upload.json").c_str(), nullptr, 0); // a finish tried: not idle
    // What the lab can bill: whole roubles, no more than a JSON reader keeps exact; 0 is an order
    // for free. The upload stays, so the client can finish it again with a total that is.
    const Json sent_total = body.value("price_total", Json());
    if (!_billable_total(sent_total))
        return _fail(res, 422, "price_total must be a whole number of roubles from 0 to " + std::to_string(MAX_TOTAL));
    const long long price_total = sent_total.get<long long>();
    const long long total = (*meta)["total_chunks"].get<long long>();
    std::vector<fs::path> parts;
    std::string missing;
    unsigned long long bytes = 0;
    for (long long i = 0; i < total; ++i) {
        parts.push_back(dir / "chunks" / _part_name(i));
        std::error_code ec;
        const bool file = fs::is_regular_file(fs::symlink_status(parts.back(), ec));
        const auto size = file ? fs::file_size(parts.back(), ec) : 0;
        if (!file || ec)
            missing += (missing.empty() ? "" : ", ") + std::to_string(i);
        else
            bytes += size;
    }
    if (!missing.empty())
        return _fail(res, 422, "missing chunks: " + missing);

    // The archive is put together and checked beside the parts before the state is locked: that
    // takes long for a big order, and logins and other finishes go on meanwhile.
    const std::string filename = _str(*meta, "filename");
    Staging stage(dir);
    // Every write is checked and the archive flushed before it is named: a disk that fills up
    // must fail the finish, not leave a short archive that reads as the client's broken ZIP.
    const auto give_up = [&](const std::string &what) {
        _log("upload " + id + ": " + what);
        _fail(res, 500, what);
    };
    if (!stage.ok())
        return give_up("cannot assemble the archive");
    using Clock = std::chrono::steady_clock;
    const Clock::time_point started = Clock::now();
    std::vector<std::string> stored; // relative to the order folder
    {
        PendingFile out(stage.path(), filename);
        bool ok = out.ok(), whole = true;
        for (size_t i = 0; ok && whole && i < parts.size(); ++i) {
            const auto appended = out.append(parts[i], bytes > JOIN_LIMIT);
            ok = appended != PendingFile::Append::Failed;
            whole = appended == PendingFile::Append::Done;
        }
        if (!ok || (whole && !out.commit(stage.path() / filename)))
            return give_up("cannot assemble the archive");
        if (whole)
            stored.push_back(filename);
    }
    if (stored.empty()) {
        // Too big to copy in time: the parts themselves, linked in, make up the archive.
        const std::string folder = filename + ".parts";
        if (::mkdir((stage.path() / folder).c_str(), 0777) != 0)
            return give_up("cannot assemble the archive");
        for (size_t i = 0; i < parts.size(); ++i) {
            const std::string name = folder + "/" + parts[i].filename().string();
            if (::link(parts[i].c_str(), (stage.path() / name).c_str()) != 0) {
                PendingFile copy(stage.path() / folder, parts[i].filename().string());
                if (copy.append(parts[i]) != PendingFile::Append::Done || !copy.commit(stage.path() / name))
                    return give_up("cannot assemble the archive");
            }
            stored.push_back(name);
        }
    }
    std::vector<fs::path> files;
    for (const std::string &f : stored)
        files.push_back(stage.path() / f);
    const Clock::time_point joined = Clock::now();
    long long entries = 0;
    if (auto problem = archive_problem(files, &entries))
        return _fail(res, 422, "the upload is not a valid ZIP archive: " + *problem);
    const auto seconds = [](Clock::duration d) {
        char text[32];
        std::snprintf(text, sizeof text, "%.3f s", std::chrono::duration<double>(d).count());
        return std::string(text);
    };
    _log("upload " + id + ": " + std::to_string(bytes) + " bytes put together and checked (joined in "
         + seconds(joined - started) + (stored.size() > 1 ? " as " + std::to_string(stored.size()) + " parts kept" : " as one file")
         + ", checked in " + seconds(Clock::now() - joined) + "), " + std::to_string(entries) + " entries");

    // Numbering, the order's files and the billing under the state lock; the order comes into
    // being whole, by one rename, and a break after it is completed at the next start.
    StateLock lock(_layout.root);
    // A debt is allowed, as the lab allows it, but not one past what a total may be.
    const auto client = _client(_str(*meta, "client_id"));
    const Json balance = client ? client->value("balance", Json()) : Json();
    if (price_total > 0 && balance.is_number_integer() && !balance.is_number_unsigned()
        && balance.get<long long>() < price_total - MAX_TOTAL)
        return _fail(res, 422, "the balance cannot be billed " + std::to_string(price_total) + " more");
    std::string why;
    const auto number = new_order_folder(_layout, &why);
    if (!number) {
        _log("no order folder: " + why);
        return _fail(res, 500, "cannot number the order: " + why);
    }
    const long long order_id = *number;
    const fs::path order_dir = _layout.orders() / std::to_string(order_id);
    const Json price = body.value("price_total", Json());
    const Json items = body.value("items", Json::array());
    Json order{{"order_id", order_id}, {"client_id", (*meta)["client_id"]},
               {"upload_id", id},      {"archive", filename},
               {"size_bytes", bytes},  {"entries", entries},
               {"date", utc_now()},    {"status", "new"},
               {"finish", body}};
    if (stored.size() > 1 || stored[0] != filename)
        order["archive_parts"] = stored;
    if (!write_json(stage.path() / "manifest.json", Json{{"items", items}, {"price_total", price}})
        || !write_json(stage.path() / "order.json", order) || !stage.commit(order_dir)) {
        ::rmdir(order_dir.c_str());
        return give_up("cannot store the order");
    }
    // The lab bills the order against the client's balance.
    if (!_bill(order)) {
        const fs::path back = dir / ("unbilled." + random_hex(8) + ".tmp");
        std::error_code ec;
        fs::remove_all(::rename(order_dir.c_str(), back.c_str()) == 0 ? back : order_dir, ec);
        return give_up("cannot bill the order");
    }
    _discard_upload(dir);
    _log("order " + std::to_string(order_id) + " stored: " + (order_dir / stored[0]).string());
    _reply(res, 200, Json{{"status", "ok"}, {"order_id", order_id}, {"size_bytes", bytes}, {"filename", filename}});
}

void Service::recover()
{
    remove_leftovers(_layout);
    // Parts left half-written, orders staged and never stored, uploads half removed.
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(_layout.uploads(), ec)) {
        const std::string name = e.path().filename().string();
        std::error_code ec2;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) {
            fs::remove_all(e.path(), ec2);
            continue;
        }
        if (!e.is_directory(ec2) || e.is_symlink(ec2))
            continue;
        if (fs::symlink_status(e.path() / "upload.json", ec2).type() == fs::file_type::not_found
            && !_order_of_upload(name)) {
            _discard_upload(e.path()); // closed by a finish or a sweep broken off, or never opened
            continue;
        }
        for (const fs::path &folder : {e.path(), e.path() / "chunks"})
            for (const auto &f : fs::directory_iterator(folder, ec2)) {
                const std::string n = f.path().filename().string();
                std::error_code ec3;
                if (n.size() > 4 && n.compare(n.size() - 4, 4, ".tmp") == 0)
                    fs::remove_all(f.path(), ec3);
            }
    }
    for (const auto &e : fs::directory_iterator(_layout.orders(), ec)) {
        const std::string name = e.path().filename().string();
        std::error_code ec2;
        if (name.empty() || name.size() > 18 || name.find_first_not_of("0123456789") != std::string::npos
            || e.is_symlink(ec2) || !e.is_directory(ec2))
            continue;
        const fs::path record = e.path() / "order.json";
        if (fs::symlink_status(record, ec2).type() == fs::file_type::not_found) {
            // Never stored: what a finish broken off by older versions of this tool left.
            fs::remove_all(e.path(), ec2);
            _log("removed " + e.path().string() + ": no order was stored in it");
            continue;
        }
        const auto order = read_json(record);
        const std::string upload = order && order->is_object() ? _str(*order, "upload_id") : std::string();
        if (upload.empty() || !is_plain_id(upload) || !fs::exists(_layout.uploads() / upload, ec2))
            continue;
        // Stored, but its finish was broken off before the billing or the upload's removal.
        if (!_bill(*order)) {
            _log("order " + name + ": cannot bill it; its upload is kept until it can be");
            continue;
        }
        _discard_upload(_layout.uploads() / upload);
        _log("order " + name + ": its broken-off finish completed");
    }
    sweep_idle();
}

void Service::sweep_idle()
{
    const auto touched = [](const fs::path &p, time_t &newest) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0)
            newest = std::max(newest, st.st_mtime);
    };
    std::vector<std::string> ids;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(_layout.uploads(), ec)) {
        std::error_code ec2;
        const std::string name = e.path().filename().string();
        if (is_plain_id(name) && e.symlink_status(ec2).type() == fs::file_type::directory)
            ids.push_back(name);
    }
    for (const std::string &id : ids) {
        UploadLocks::Guard guard(_upload_locks, id);
        const fs::path dir = _layout.uploads() / id;
        // A part written or renamed into place changes its folder's time, a finish the record's.
        time_t newest = 0;
        for (const fs::path &p : {dir, dir / "upload.json", dir / "chunks"})
            touched(p, newest);
        std::error_code ec2;
        for (const auto &part : fs::directory_iterator(dir / "chunks", ec2))
            touched(part.path(), newest);
        // One whose order is stored but could not be billed waits for the finish sent again.
        if (newest == 0 || newest + IDLE_UPLOAD_SECONDS > std::time(nullptr) || _order_of_upload(id))
            continue;
        _discard_upload(dir);
        _log("upload " + id + " removed: no part and no finish for a day");
    }
}

void Service::_my_orders(const httplib::Request &req, httplib::Response &res)
{
    const std::string client_id = req.get_param_value("client_id");
    if (!_client(client_id))
        return _fail(res, 404, "Client not found");
    std::vector<Json> found;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(_layout.orders(), ec)) {
        auto o = read_json(e.path() / "order.json");
        if (o && o->is_object() && _str(*o, "client_id") == client_id)
            found.push_back(*o);
    }
    std::sort(found.begin(), found.end(),
              [](const Json &a, const Json &b) { return a["order_id"].get<long long>() > b["order_id"].get<long long>(); });
    Json orders = Json::array();
    long long sum = 0;
    for (const Json &o : found) {
        const Json &f = o["finish"];
        const Json price = f.value("price_total", Json(0));
        if (price.is_number_integer())
            sum += price.get<long long>();
        orders.push_back(Json{{"order_id", o["order_id"]},
                              {"order_name", f.value("order_name", Json())},
                              {"comment", f.value("comment", Json())},
                              {"date", o["date"]},
                              {"status", o["status"]},
                              {"price_total", price},
                              {"price_total_base", price},
                              {"client_discount", 0},
                              {"size_bytes", o["size_bytes"]},
                              {"items", f.value("items", Json::array())}});
    }
    _reply(res, 200, Json{{"orders", orders}, {"total_orders", orders.size()}, {"total_sum", sum}});
}

void Service::_gallery_create(const httplib::Request &, httplib::Response &res, const Json &body)
{
    const std::string token = random_hex(16);
    // Without a whole number of days the gallery gets the program's fixed life.
    const Json days_sent = body.value("days", Json());
    long long days = DEFAULT_GALLERY_DAYS;
    if (days_sent.is_number_integer()) {
        // Past this the expiry date would leave the calendar (and the arithmetic) behind.
        const bool huge = days_sent.is_number_unsigned() && days_sent.get<unsigned long long>() > MAX_GALLERY_DAYS;
        days = huge ? 0 : days_sent.get<long long>();
        if (days < 1 || days > MAX_GALLERY_DAYS)
            return _fail(res, 422, "days must be a whole number from 1 to " + std::to_string(MAX_GALLERY_DAYS));
    }
    Json gallery = body;
    gallery["token"] = token;
    gallery["url"] = _base + "/g/" + token;
    gallery["created_at"] = utc_now();
    gallery["expires_at"] = _iso_after_days(days);
    StateLock lock(_layout.root);
    if (!write_json(_layout.galleries() / token / "gallery.json", gallery)
        || !write_json(_layout.galleries() / token / "orders.json", Json::array()))
        return _fail(res, 500, "cannot store the gallery");
    _reply(res, 200, Json{{"status", "ok"}, {"token", token}, {"url", gallery["url"]}, {"expires_at", gallery["expires_at"]}});
}

void Service::_gallery_update(const httplib::Request &req, httplib::Response &res, const Json &body)
{
    const std::string token = req.matches[1];
    StateLock lock(_layout.root);
    const fs::path path = _layout.galleries() / token / "gallery.json";
    auto gallery = is_plain_id(token) ? read_json(path) : std::nullopt;
    if (!gallery || !gallery->is_object())
        return _fail(res, 404, "Gallery not found");
    for (auto it = body.begin(); it != body.end(); ++it)
        if (it.key() != "token" && it.key() != "url" && it.key() != "created_at" && it.key() != "expires_at")
            (*gallery)[it.key()] = it.value();
    (*gallery)["updated_at"] = utc_now();
    write_json(path, *gallery);
    _reply(res, 200, Json{{"status", "ok"}, {"token", token}});
}

void Service::_gallery_upload_url(const httplib::Request &req, httplib::Response &res, const Json &body)
{
    const std::string token = req.matches[1];
    if (!is_plain_id(token) || !fs::exists(_layout.galleries() / token / "gallery.json"))
        return _fail(res, 404, "Gallery not found");
    const std::string filename = _str(body, "filename");
    if (filename.empty())
        return _fail(res, 422, "filename is required");
    const auto secret = signing_secret(_config());
    if (!secret)
        return _fail(res, 500, "no signing secret in " + _layout.config().string());
    const std::string key = new_storage_key(filename);
    const std::string expires = std::to_string(static_cast<long long>(std::time(nullptr)) + 3600);
    const std::string signature = hmac_sha256_hex(*secret, "PUT\n" + token + "/" + key + "\n" + expires);
    _reply(res, 200,
           Json{{"upload_url", _base + "/storage/" + token + "/" + key + "?expires=" + expires + "&signature=" + signature},
                {"key", key}});
}

void Service::_storage_put(const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &read)
{
    const std::string token = req.matches[1], key = req.matches[2];
    const std::string expires = req.get_param_value("expires"), signature = req.get_param_value("signature");
    const auto secret = signing_secret(_config());
    if (!secret) { // without it any signature would do
        _hang_up(res);
        return _fail(res, 500, "no signing secret in " + _layout.config().string());
    }
    const std::string expected = hmac_sha256_hex(*secret, "PUT\n" + token + "/" + key + "\n" + expires);
    long long until = 0;
    try {
        until = std::stoll(expires);
    } catch (...) {
    }
    if (!is_plain_id(token) || !is_storage_key(key) || !_same(signature, expected)) {
        _hang_up(res);
        return _fail(res, 403, "SignatureDoesNotMatch");
    }
    if (until < static_cast<long long>(std::time(nullptr))) {
        _hang_up(res);
        return _fail(res, 403, "Request has expired");
    }
    if (req.is_multipart_form_data()) {
        _hang_up(res);
        return _fail(res, 400, "the object must be the body itself");
    }
    // The object goes to disk as it arrives, beside thumbs/ rather than in it: there a file left
    // by a break could not be told from an object stored under a name like it.
    const fs::path dir = _layout.galleries() / token / "thumbs";
    std::error_code ec;
    fs::create_directories(dir, ec);
    const std::string stored = storage_file_name(key);
    PendingFile file(dir.parent_path(), "thumbs." + stored);
    const bool whole = read([&file](const char *data, size_t n) {
        file.write(data, n);
        return true;
    });
    if (!whole)
        return _unread(res, "the body could not be read to its end");
    if (!file.commit(dir / stored))
        return _fail(res, 500, "cannot store the object");
    res.status = 200;
}

void Service::_gallery_orders(const httplib::Request &req, httplib::Response &res)
{
    const std::string token = req.matches[1];
    if (!is_plain_id(token) || !fs::exists(_layout.galleries() / token / "gallery.json"))
        return _fail(res, 404, "Gallery not found");
    Json orders = read_json(_layout.galleries() / token / "orders.json").value_or(Json::array());
    if (!orders.is_array())
        orders = Json::array();
    _reply(res, 200, Json{{"token", token}, {"orders", orders}, {"count", orders.size()}});
}

void Service::_check_update(const httplib::Request &req, httplib::Response &res)
{
    auto info = read_json(_layout.update() / "update.json");
    const std::string file = info && info->is_object() ? _str(*info, "file") : std::string();
    const auto sha256 = !file.empty() && safe_file_name(file) == file ? sha256_file(_layout.update() / file) : std::nullopt;
    if (sha256)
        return _reply(res, 200,
                      Json{{"version", (*info)["version"]},
                           {"url", _base + "/files/update/" + file},
                           {"sha256", *sha256},
                           {"mandatory", info->value("mandatory", false)}});
    // No package: offer the version the program says it runs, which is never newer.
    std::string version = "0.0.0";
    const std::string ua = req.get_header_value("User-Agent");
    if (ua.rfind("Vellumo/", 0) == 0 && ua.size() > 8)
        version = ua.substr(8);
    _reply(res, 200, Json{{"version", version}});
}

void Service::_update_file(const httplib::Request &req, httplib::Response &res)
{
    const std::string file = req.matches[1];
    const int fd = safe_file_name(file) == file ? ::open((_layout.update() / file).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)
                                                : -1;
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0)
            ::close(fd);
        return _fail(res, 404, "Not Found");
    }
    const unsigned long long size = static_cast<unsigned long long>(st.st_size);
    const RangeAsk ask = req.has_header("Range") ? _ranges(req.get_header_value("Range"), size) : RangeAsk{};
    res.set_header("Accept-Ranges", "bytes");
    if (ask.kind == RangeAsk::UNSATISFIABLE) {
        ::close(fd);
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        return _fail(res, 416, "Range Not Satisfiable");
    }
    const auto content_range = [size](const ByteRange &r) {
        return "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" + std::to_string(size);
    };
    // The reply as a row of pieces: texts of its own, and stretches of the file read when sent.
    std::vector<Piece> pieces;
    std::string type = "application/zip";
    if (ask.kind == RangeAsk::WHOLE) {
        pieces.push_back({{}, 0, size});
    } else if (ask.parts.size() == 1) {
        res.status = 206;
        res.set_header("Content-Range", content_range(ask.parts[0]));
        pieces.push_back({{}, ask.parts[0].first, ask.parts[0].last - ask.parts[0].first + 1});
    } else {
        res.status = 206;
        const std::string boundary = random_hex(16);
        for (const ByteRange &r : ask.parts) {
            pieces.push_back({"--" + boundary + "\r\nContent-Type: " + type + "\r\nContent-Range: " + content_range(r)
                                  + "\r\n\r\n",
                              0, 0});
            pieces.push_back({{}, r.first, r.last - r.first + 1});
            pieces.push_back({"\r\n", 0, 0});
        }
        pieces.push_back({"--" + boundary + "--\r\n", 0, 0});
        type = "multipart/byteranges; boundary=" + boundary;
    }
    size_t total = 0;
    for (const Piece &p : pieces)
        total += p.size();
    // Sent from the disk piece by piece: many downloads at once hold no whole package each, and no
    // worker waits for a client that reads slowly.
    send_off(
        res, total, type,
        [fd, pieces = std::move(pieces)](size_t offset, size_t length, httplib::DataSink &sink) {
            size_t at = 0;
            for (const Piece &p : pieces) {
                if (offset >= at + p.size()) {
                    at += p.size();
                    continue;
                }
                const size_t skip = offset - at, n = std::min(length, size_t(p.size() - skip));
                if (!p.text.empty())
                    return sink.write(p.text.data() + skip, n);
                std::array<char, 1 << 16> buf;
                ssize_t got;
                do
                    got = ::pread(fd, buf.data(), std::min(n, buf.size()), off_t(p.from + skip));
                while (got < 0 && errno == EINTR);
                return got > 0 && sink.write(buf.data(), size_t(got)); // a package cut short ends the response
            }
            return false;
        },
        [fd](bool) { ::close(fd); });
}

void Service::routes(httplib::Server &s)
{
    using R = const httplib::Request &;
    using W = httplib::Response &;
    using Read = const httplib::ContentReader &;
    auto bind = [this](void (Service::*fn)(R, W)) { return [this, fn](R req, W res) { (this->*fn)(req, res); }; };
    // The calls that take a JSON object read their bodies themselves, up to JSON_LIMIT.
    auto json = [this](void (Service::*fn)(R, W, const Json &)) {
        return [this, fn](R req, W res, Read read) {
            JsonHold hold;
            if (const auto body = _body_object(req, res, read, hold))
                (this->*fn)(req, res, *body);
        };
    };
    s.Post("/api/register", json(&Service::_register));
    s.Post("/api/login", json(&Service::_login));
    s.Post("/api/verify", json(&Service::_verify));
    s.Post(R"(/api/client/([^/]+)/unbind-specific)", json(&Service::_unbind));
    s.Get(R"(/api/client/([^/]+))", bind(&Service::_balance));
    s.Get("/api/prices", [this](R, W res) { _reply(res, 200, _prices().value("photobook", Json::object())); });
    s.Get("/api/photo-prices", [this](R, W res) {
        _reply(res, 200, Json{{"prices", _prices().value("photo", Json::array())}});
    });
    s.Get("/api/canvas-prices", [this](R, W res) {
        _reply(res, 200, Json{{"prices", _prices().value("canvas", Json::array())}});
    });
    s.Post("/api/upload/init", json(&Service::_upload_init));
    s.Post("/api/upload/chunk", [this](R req, W res, Read read) { _upload_chunk(req, res, read); });
    s.Post("/api/upload/finish", json(&Service::_upload_finish));
    s.Get("/api/my-orders", bind(&Service::_my_orders));
    s.Post("/api/gallery/create", json(&Service::_gallery_create));
    s.Put(R"(/api/gallery/([^/]+))", json(&Service::_gallery_update));
    s.Post(R"(/api/gallery/([^/]+)/upload-url)", json(&Service::_gallery_upload_url));
    s.Get(R"(/api/gallery/([^/]+)/orders)", bind(&Service::_gallery_orders));
    s.Put(R"(/storage/([^/]+)/([^/]+))", [this](R req, W res, Read read) { _storage_put(req, res, read); });
    s.Get("/api/check-update", bind(&Service::_check_update));
    s.Get(R"(/files/update/([^/]+))", bind(&Service::_update_file));
    // Any other call with a body is refused unread: the library would otherwise read it whole
    // into memory first.
    const auto unknown = [](R, W res, Read) {
        _hang_up(res);
        _fail(res, 404, "Not Found");
    };
    s.Post(".*", unknown);
    s.Put(".*", unknown);
    s.Patch(".*", unknown);
    s.Delete(".*", unknown);
    s.set_error_handler([](R, W res) {
        // What follows the request cannot be told from its body.
        if (ends_connection(res.status))
            _hang_up(res);
        if (res.body.empty())
            _fail(res, res.status, res.status == 404 ? "Not Found" : "Error");
    });
    s.set_logger([](R req, const httplib::Response &res) {
        _log(req.method + " " + printable(req.path) + " " + std::to_string(res.status));
    });
    s.set_exception_handler([](R, W res, std::exception_ptr ep) {
        _hang_up(res); // the body may be read only in part
        std::string what = "internal error";
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception &e) {
            what = e.what();
        } catch (...) {
        }
        _fail(res, 500, what);
    });
}

// ---- Commands ------------------------------------------------------------------------------------

struct Args {
    std::map<std::string, std::string> options;
    std::vector<std::string> rest;
    bool flag(const std::string &name) const { return options.count(name) != 0; }
    std::string get(const std::string &name, const std::string &fallback = {}) const
    {
        const auto it = options.find(name);
        return it == options.end() ? fallback : it->second;
    }
};

Args _parse(int argc, char **argv, int from, const std::vector<std::string> &flags)
{
    Args a;
    for (int i = from; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--", 0) == 0) {
            const std::string name = arg.substr(2);
            if (std::find(flags.begin(), flags.end(), name) != flags.end())
                a.options[name] = "1";
            else if (i + 1 < argc)
                a.options[name] = argv[++i];
            else
                a.options[name] = "";
        } else {
            a.rest.push_back(arg);
        }
    }
    return a;
}

int _usage()
{
    std::cerr << "usage:\n"
                 "  lab_service serve --state DIR [--port N]\n"
                 "  lab_service add-gallery-order --state DIR --token T [--customer NAME] [--type photo|book|canvas]\n"
                 "              [--group G] [--size S] [--quantity N] [--price P] [--session S] FILE...\n"
                 "  lab_service set-update --state DIR --version V --package FILE [--mandatory]\n"
                 "  lab_service set-finish --state DIR [--delay-ms N] [--drop]\n"
                 "              (each finish then answers N ms late, or with --drop stores nothing and hangs up;\n"
                 "              no flags: finishes answer as usual)\n";
    return 2;
}

int _serve(const Args &args)
{
    const fs::path state = fs::absolute(args.get("state"));
    // A state that cannot be written would be served as if it could: logins kept nothing, orders
    // failed, and no address was left for those waiting for it.
    try {
        init_state(Layout{state});
    } catch (const fs::filesystem_error &e) {
        std::cerr << "lab_service: cannot write to the state folder " << state.string() << ": " << e.code().message() << "\n";
        return 1;
    }
    if (const auto problem = unwritable(Layout{state})) {
        std::cerr << "lab_service: " << *problem << "\n";
        return 1;
    }
    if (const auto problem = state_problem(Layout{state})) {
        std::cerr << "lab_service: " << *problem << "; mend or remove it\n";
        return 1;
    }

    // Stop cleanly on SIGINT and SIGTERM: one thread waits for them, the others never see them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    LabServer server(WORKERS);
    Service service(state);
    {
        StateLock lock(state);
        service.recover();
    }
    service.routes(server);
    server.set_read_timeout(5);
    server.set_write_timeout(5);
    server.set_keep_alive_timeout(5);
    server.set_payload_max_length(PAYLOAD_LIMIT);
    // The library listens with a queue of 5 connections, fixed when it was built. A client posting
    // many chunks at once overflows that whenever this process is slow to accept, and some of those
    // connections end in a reset. So the bound socket is kept and listened on again with the
    // system's longest queue.
    socket_t listener = INVALID_SOCKET;
    server.set_socket_options([&listener](socket_t sock) {
        httplib::default_socket_options(sock);
        listener = sock;
    });
    int port = std::stoi(args.get("port", "0"));
    if (port == 0)
        port = server.bind_to_any_port("127.0.0.1");
    else if (!server.bind_to_port("127.0.0.1", port))
        port = -1;
    if (port > 0 && ::listen(listener, SOMAXCONN) != 0)
        port = -1;
    if (port <= 0) {
        std::cerr << "lab_service: cannot listen on 127.0.0.1:" << args.get("port", "0") << "\n";
        return 1;
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    service.set_base(base);
    if (!write_bytes(state / "service.url", base + "\n")) {
        std::cerr << "lab_service: cannot write " << (state / "service.url").string() << "\n";
        return 1;
    }
    _log("listening on " + base + ", state in " + state.string());

    std::atomic_bool signalled{false};
    std::thread waiter([&] {
        int sig = 0;
        sigwait(&set, &sig);
        signalled = true;
        server.stop();
    });
    const char *sweep_text = std::getenv("LAB_SERVICE_SWEEP_MS");
    const auto sweep_ms = sweep_text ? _digits(sweep_text) : std::nullopt;
    std::mutex sweep_mutex;
    std::condition_variable sweep_wake;
    bool stopping = false;
    std::thread sweeper([&] {
        std::unique_lock<std::mutex> hold(sweep_mutex);
        const auto every = std::chrono::milliseconds(sweep_ms && *sweep_ms > 0 ? std::min(*sweep_ms, SWEEP_MS) : SWEEP_MS);
        while (!sweep_wake.wait_for(hold, every, [&] { return stopping; })) {
            hold.unlock();
            service.sweep_idle();
            hold.lock();
        }
    });
    server.listen_after_bind();
    if (!signalled) // listening ended on its own: wake the waiter so it can end
        pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    {
        std::lock_guard<std::mutex> hold(sweep_mutex);
        stopping = true;
    }
    sweep_wake.notify_all();
    sweeper.join();
    std::error_code ec;
    fs::remove(state / "service.url", ec);
    _log("stopped");
    return 0;
}

int _add_gallery_order(const Args &args)
{
    if (args.rest.empty() || args.get("token").empty())
        return _usage();
    std::string files;
    for (const std::string &f : args.rest)
        files += (files.empty() ? "" : ";") + f;
    const std::string type = args.get("type", "photo");
    Json item{{"filename", files},
              {"product_group", args.get("group", "Фотографии")},
              {"product_size", args.get("size", "10x15")},
              {"quantity", std::stoll(args.get("quantity", "1"))},
              {"price", std::stod(args.get("price", "30"))}};
    Json order{{"customer_name", args.get("customer", "Посетитель")}, {"product_type", type}, {"items", Json::array({item})}};
    if (args.flag("session"))
        order["session_id"] = args.get("session");
    std::string why;
    const auto added = add_gallery_order(Layout{fs::absolute(args.get("state"))}, args.get("token"), order, &why);
    if (!added) {
        std::cerr << "lab_service: " << why << "\n";
        return 1;
    }
    std::cout << added->dump(2, ' ', false, Json::error_handler_t::replace) << std::endl;
    return 0;
}

int _set_update(const Args &args)
{
    const Layout layout{fs::absolute(args.get("state"))};
    const fs::path package = args.get("package");
    if (args.get("version").empty() || package.empty() || !fs::is_regular_file(package))
        return _usage();
    init_state(layout);
    const std::string file = safe_file_name(package.filename().string());
    std::error_code ec;
    fs::copy_file(package, layout.update() / file, fs::copy_options::overwrite_existing, ec);
    if (ec
        || !write_json(layout.update() / "update.json",
                       Json{{"version", args.get("version")}, {"file", file}, {"mandatory", args.flag("mandatory")}})) {
        std::cerr << "lab_service: cannot store the package\n";
        return 1;
    }
    std::cout << "update " << args.get("version") << " offered from " << (layout.update() / file).string() << std::endl;
    return 0;
}

int _set_finish(const Args &args)
{
    const Layout layout{fs::absolute(args.get("state"))};
    const auto delay = _digits(args.get("delay-ms", "0"));
    if (!delay || *delay > FINISH_DELAY_LIMIT)
        return _usage();
    const bool drop = args.flag("drop");
    if (!drop && *delay == 0) {
        std::error_code ec;
        fs::remove(layout.finish(), ec);
        if (ec) {
            std::cerr << "lab_service: cannot remove " << layout.finish().string() << ": " << ec.message() << "\n";
            return 1;
        }
        std::cout << "finishes answer as usual" << std::endl;
        return 0;
    }
    if (!write_json(layout.finish(), Json{{"delay_ms", *delay}, {"drop", drop}})) {
        std::cerr << "lab_service: cannot write " << layout.finish().string() << "\n";
        return 1;
    }
    std::cout << (drop ? "finishes are dropped unanswered after " : "finishes answer after ") << *delay << " ms"
              << std::endl;
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Entry names in the archives are UTF-8; libarchive converts them through the locale.
    if (!std::setlocale(LC_ALL, "C.UTF-8"))
        std::setlocale(LC_ALL, "");
    if (argc < 2)
        return _usage();
    const std::string command = argv[1];
    const Args args = _parse(argc, argv, 2, {"mandatory", "drop"});
    if (args.get("state").empty())
        return _usage();
    try {
        if (command == "serve")
            return _serve(args);
        if (command == "add-gallery-order")
            return _add_gallery_order(args);
        if (command == "set-update")
            return _set_update(args);
        if (command == "set-finish")
            return _set_finish(args);
    } catch (const std::exception &e) {
        std::cerr << "lab_service: " << e.what() << "\n";
        return 1;
    }
    return _usage();
}
