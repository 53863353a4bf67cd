#include "connection.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <malloc.h>
#include <mutex>
#include <netdb.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace lab {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- Limits --------------------------------------------------------------------------------------

// A request line and headers must arrive within this time and size: a client trickling them byte
// by byte would otherwise hold a worker for hours, and an endless line would grow without bound.
constexpr auto HEAD_TIME = 10s;
constexpr size_t HEAD_LIMIT = size_t(64) << 10;
// The longest request line and the longest header field line, each with its CRLF.
constexpr size_t LINE_LIMIT = 8192;
// A body must keep coming at this rate on average once BODY_GRACE has passed, for the same reason,
// and a reply must be taken at it: a client that stops reading holds its connection no longer.
constexpr auto BODY_GRACE = 10s;
constexpr size_t BODY_RATE = size_t(16) << 10; // bytes a second
// While connections wait for a worker, a head must be whole, and a body must keep the rate, this
// soon after the accept: slow clients then cannot hold every worker while ordinary calls queue.
constexpr auto BUSY_GRACE = 1s;
// A worker looks at a connection it has just taken for at least this long, so that bytes still in
// flight after a wait in the queue are not mistaken for a client that stopped sending.
constexpr auto TAKEN_FLOOR = 200ms;
// How long a refused connection is read away so that its client sees the answer, not a reset.
constexpr auto LINGER_TIME = 3s;
constexpr size_t LINGER_MAX = 1024;
// The malloc arenas the workers share: one per thread, as glibc would make, keeps each arena's
// freed memory resident on its own and multiplies the peak under load.
constexpr int ARENAS = 4;
// Blocks from this size on (request bodies, their text and values) are mapped and given back when
// freed; glibc would raise the bound after the first such free and keep later ones in the arenas.
constexpr int MMAP_FROM = 128 << 10;
constexpr int TRIM_FROM = 1 << 20;
// The library's router matches paths with regular expressions that recurse once per character,
// some 350 bytes of stack each: a path of 8 KiB took 3 MiB in every worker serving one. The longest
// path the service has (a storage key of 1,024 bytes under its gallery) is far shorter.
constexpr size_t PATH_LIMIT = 1280;
// Header fields of one request, as many real servers allow.
constexpr size_t FIELDS_LIMIT = 100;
// Download bodies sent off the workers at once, and the piece read from their source for one send.
constexpr size_t SEND_MAX = 1024;
constexpr size_t SEND_PIECE = size_t(64) << 10;

// ---- Per worker ----------------------------------------------------------------------------------

thread_local bool t_hang_up = false;
thread_local bool t_too_large = false; // the current request's body passed the payload limit
thread_local Clock::time_point t_accepted; // when the connection a worker now serves was accepted

// Gives back the pages of this thread's stack below the current frame: one deep request would
// otherwise keep them resident in every worker for good.
void _release_stack()
{
    static thread_local std::pair<uintptr_t, uintptr_t> stack = [] {
        pthread_attr_t attr;
        void *addr = nullptr;
        size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstack(&attr, &addr, &size);
            pthread_attr_destroy(&attr);
        }
        return std::pair<uintptr_t, uintptr_t>(uintptr_t(addr), size);
    }();
    if (stack.first == 0)
        return;
    const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
    const char here = 0;
    const uintptr_t low = ((stack.first + page - 1) & ~(page - 1)) + page;
    const uintptr_t high = (uintptr_t(&here) - (uintptr_t(64) << 10)) & ~(page - 1); // a margin under this frame
    if (high > low)
        ::madvise(reinterpret_cast<void *>(low), high - low, MADV_DONTNEED);
}

void _log(const std::string &line) { std::cout << "[lab_service] " << line << std::endl; }

const char *_reason(int status)
{
    switch (status) {
    case 400: return "Bad Request";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
    }
}

bool _is_tchar(unsigned char c)
{
    return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool _is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), _is_tchar); }

bool _is_ctl(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
}

// uri-host [ ":" port ] as a Host field has it: an IP literal in brackets or a name of unreserved
// characters, sub-delimiters and %XX escapes (an IPv4 address is one such name), and digits after
// the colon.
bool _is_host(std::string_view v)
{
    std::string_view port;
    if (!v.empty() && v.front() == '[') {
        const size_t close = v.find(']');
        if (close == std::string_view::npos || close == 1)
            return false;
        const std::string_view literal = v.substr(1, close - 1);
        const bool future = literal.front() == 'v' || literal.front() == 'V';
        if (!std::all_of(literal.begin(), literal.end(), [future](char c) {
                const auto u = static_cast<unsigned char>(c);
                return std::isxdigit(u) || c == ':' || c == '.'
                       || (future && (std::isalnum(u) || std::strchr("-._~!$&'()*+,;=", c) != nullptr));
            }))
            return false;
        const std::string_view rest = v.substr(close + 1);
        if (!rest.empty() && rest.front() != ':')
            return false;
        port = rest.empty() ? rest : rest.substr(1);
    } else {
        const size_t colon = v.find(':');
        const std::string_view name = v.substr(0, colon);
        port = colon == std::string_view::npos ? std::string_view() : v.substr(colon + 1);
        for (size_t i = 0; i < name.size(); ++i) {
            const auto u = static_cast<unsigned char>(name[i]);
            if (name[i] == '%') {
                if (i + 2 >= name.size() || !std::isxdigit(static_cast<unsigned char>(name[i + 1]))
                    || !std::isxdigit(static_cast<unsigned char>(name[i + 2])))
                    return false;
                i += 2;
            } else if (!std::isalnum(u) && std::strchr("-._~!$&'()*+,;=", name[i]) == nullptr) {
                return false;
            }
        }
    }
    return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The extensions after a chunk size: *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] ).
bool _is_chunk_extensions(std::string_view s)
{
    size_t at = 0;
    const auto space = [&] {
        while (at < s.size() && (s[at] == ' ' || s[at] == '\t'))
            ++at;
    };
    const auto token = [&] {
        const size_t from = at;
        while (at < s.size() && _is_tchar(static_cast<unsigned char>(s[at])))
            ++at;
        return at > from;
    };
    while (at < s.size()) {
        space();
        if (at == s.size() || s[at] != ';')
            return false;
        ++at;
        space();
        if (!token())
            return false;
        const size_t after_name = at;
        space();
        if (at == s.size() || s[at] != '=') {
            at = after_name; // the spaces belong before the next ";"
            continue;
        }
        ++at;
        space();
        if (at < s.size() && s[at] == '"') {
            for (++at;; ++at) {
                if (at == s.size() || _is_ctl(s[at]))
                    return false;
                if (s[at] == '"')
                    break;
                if (s[at] == '\\' && (++at == s.size() || _is_ctl(s[at])))
                    return false;
            }
            ++at;
        } else if (!token()) {
            return false;
        }
    }
    return true;
}

bool _same_name(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view _trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Calls fn with each trimmed element of a comma-separated field value.
template <typename Fn> void _each_element(std::string_view value, Fn fn)
{
    for (;;) {
        const size_t comma = value.find(',');
        fn(_trim(value.substr(0, comma)));
        if (comma == std::string_view::npos)
            return;
        value.remove_prefix(comma + 1);
    }
}

} // namespace

// ---- Lingering -----------------------------------------------------------------------------------

// Connections that were answered and shut down for writing, read away until their clients close or
// LINGER_TIME passes. One thread serves them all, so no worker waits on a client that keeps sending.
class Lingerer {
public:
    Lingerer() : _thread([this] { _run(); }) {}
    ~Lingerer()
    {
        {
            std::lock_guard<std::mutex> g(_m);
            _stop = true;
        }
        _thread.join();
        for (const Entry &e : _entries)
            ::close(e.fd);
    }
    Lingerer(const Lingerer &) = delete;
    Lingerer &operator=(const Lingerer &) = delete;

    // Takes the socket over: it is shut down for writing now and closed later.
    void add(int fd)
    {
        ::shutdown(fd, SHUT_WR);
        std::lock_guard<std::mutex> g(_m);
        if (_stop || _entries.size() >= LINGER_MAX) {
            ::close(fd);
            return;
        }
        _entries.push_back({fd, Clock::now() + LINGER_TIME, false});
    }

private:
    struct Entry {
        int fd;
        Clock::time_point until;
        bool done;
    };

    void _run()
    {
        std::vector<pollfd> polled;
        std::array<char, 16384> sink;
        for (;;) {
            {
                std::lock_guard<std::mutex> g(_m);
                if (_stop)
                    return;
                polled.clear();
                for (const Entry &e : _entries)
                    polled.push_back({e.fd, POLLIN, 0});
            }
            if (::poll(polled.data(), polled.size(), 100) < 0 && errno != EINTR)
                std::this_thread::sleep_for(100ms);
            std::vector<int> finished;
            for (const pollfd &p : polled) {
                if (p.revents == 0)
                    continue;
                for (int round = 0; round < 16; ++round) { // a fast sender does not keep the others waiting
                    const ssize_t n = ::recv(p.fd, sink.data(), sink.size(), MSG_DONTWAIT);
                    if (n > 0)
                        continue;
                    if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
                        finished.push_back(p.fd);
                    break;
                }
            }
            std::lock_guard<std::mutex> g(_m);
            const Clock::time_point now = Clock::now();
            for (Entry &e : _entries)
                e.done = e.until <= now || std::find(finished.begin(), finished.end(), e.fd) != finished.end();
            for (const Entry &e : _entries)
                if (e.done)
                    ::close(e.fd);
            std::erase_if(_entries, [](const Entry &e) { return e.done; });
        }
    }

    std::mutex _m;
    std::vector<Entry> _entries;
    bool _stop = false;
    std::thread _thread;
};

// ---- Sending off the workers ---------------------------------------------------------------------

// A reply body that a worker handed to the sending thread once its head was written.
struct SentOff {
    httplib::ContentProvider provider;
    httplib::ContentProviderResourceReleaser release;
    size_t length = 0;
    bool taken = false; // the worker left the body to the sending thread
};

// Download bodies sent from one thread that waits on all their sockets at once, reading each piece
// from its source when the socket can take it: a client that reads slowly, or not at all, holds no
// worker while ordinary calls wait. A body that stalls for the write time-out, or is taken slower than
// a body must come, is cut off; a whole one has its connection read away and closed.
class Sender {
public:
    Sender(Lingerer &lingerer, const std::atomic<socket_t> &listener)
        : _lingerer(lingerer), _listener(listener), _wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
          _thread([this] { _run(); })
    {
    }
    ~Sender()
    {
        {
            std::lock_guard<std::mutex> g(_m);
            _stop = true;
        }
        _signal();
        _thread.join();
        for (Entry &e : _incoming)
            _end(e, false);
        if (_wake >= 0)
            ::close(_wake);
    }
    Sender(const Sender &) = delete;
    Sender &operator=(const Sender &) = delete;

    // Holds a place for one body; false when all are taken (the worker then sends it itself).
    bool reserve()
    {
        size_t now = _count.load();
        do
            if (now >= SEND_MAX || _wake < 0)
                return false;
        while (!_count.compare_exchange_weak(now, now + 1));
        return true;
    }
    void unreserve() { --_count; }

    // Takes the socket and the body over, in the place held for it.
    void add(int fd, std::shared_ptr<SentOff> job, Clock::duration stall)
    {
        const Clock::time_point now = Clock::now();
        {
            std::lock_guard<std::mutex> g(_m);
            _incoming.push_back({fd, std::move(job), 0, now, now, stall});
        }
        _signal();
    }

private:
    struct Entry {
        int fd;
        std::shared_ptr<SentOff> job;
        size_t sent;
        Clock::time_point started, moved;
        Clock::duration stall;
    };

    void _signal()
    {
        const uint64_t one = 1;
        if (_wake >= 0 && ::write(_wake, &one, sizeof one) < 0) {
            // the counter is already up: the thread wakes anyway
        }
    }

    // Ends a body: a whole one lingers so that its client reads it to its end, a cut one is reset,
    // so neither side keeps what was never taken.
    void _end(Entry &e, bool whole)
    {
        if (e.job->release)
            e.job->release(whole);
        if (whole) {
            _lingerer.add(e.fd);
        } else {
            const linger reset{1, 0};
            ::setsockopt(e.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(e.fd);
        }
        --_count;
    }

    // Sends what the socket takes now; true once the body is whole, false while more is to come;
    // none when it failed.
    std::optional<bool> _send(Entry &e, std::string &piece, httplib::DataSink &sink)
    {
        for (int round = 0; round < 8 && e.sent < e.job->length; ++round) { // the others get their turn
            const size_t want = std::min(SEND_PIECE, e.job->length - e.sent);
            piece.clear();
            if (!e.job->provider(e.sent, want, sink) || piece.empty())
                return std::nullopt;
            const ssize_t n = ::send(e.fd, piece.data(), std::min(piece.size(), want), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                    break;
                return std::nullopt;
            }
            e.sent += size_t(n);
            e.moved = Clock::now();
            if (size_t(n) < piece.size())
                break; // what was not taken is read again from the source next time
        }
        return e.sent == e.job->length;
    }

    void _run()
    {
        std::vector<Entry> entries;
        std::vector<pollfd> polled;
        std::string piece;
        piece.reserve(SEND_PIECE);
        httplib::DataSink sink;
        sink.write = [&piece](const char *data, size_t n) {
            piece.append(data, n);
            return true;
        };
        sink.is_writable = [] { return true; };
        sink.done = [] {};
        for (;;) {
            {
                std::lock_guard<std::mutex> g(_m);
                if (_stop)
                    break;
                std::move(_incoming.begin(), _incoming.end(), std::back_inserter(entries));
                _incoming.clear();
            }
            polled.clear();
            polled.push_back({_wake, POLLIN, 0});
            for (const Entry &e : entries)
                polled.push_back({e.fd, POLLOUT, 0});
            if (::poll(polled.data(), polled.size(), 250) < 0 && errno != EINTR)
                std::this_thread::sleep_for(100ms);
            if (polled[0].revents != 0) {
                uint64_t count;
                while (::read(_wake, &count, sizeof count) > 0) {
                }
            }
            const bool stopping = _listener == INVALID_SOCKET;
            for (size_t i = 0; i < entries.size(); ++i) {
                Entry &e = entries[i];
                const short revents = polled[i + 1].revents;
                std::optional<bool> whole = false;
                if (revents & (POLLERR | POLLNVAL))
                    whole.reset();
                else if (revents & (POLLOUT | POLLHUP))
                    whole = _send(e, piece, sink);
                if (whole && !*whole) {
                    const Clock::time_point now = Clock::now();
                    const auto owed = std::chrono::duration_cast<Clock::duration>(
                        std::chrono::microseconds(e.sent * 1000000 / BODY_RATE));
                    if (stopping || now - e.moved > e.stall || now > e.started + BODY_GRACE + owed)
                        whole.reset();
                }
                if (!whole || *whole) {
                    _end(e, whole.has_value());
                    e.fd = -1;
                }
            }
            std::erase_if(entries, [](const Entry &e) { return e.fd < 0; });
        }
        for (Entry &e : entries)
            _end(e, false);
    }

    Lingerer &_lingerer;
    const std::atomic<socket_t> &_listener;
    int _wake;
    std::atomic<size_t> _count{0};
    std::mutex _m;
    std::vector<Entry> _incoming;
    bool _stop = false;
    std::thread _thread;
};

namespace {

thread_local Sender *t_sender = nullptr;           // the sending thread of the server this worker serves
thread_local std::shared_ptr<SentOff> t_sent_off; // a body the worker just left to it

// ---- Connections ---------------------------------------------------------------------------------

// When a wait ends: at calm while no connection waits for a worker, at busy while some do.
struct Due {
    Clock::time_point calm, busy;
};

// One accepted connection. Reads go through a buffer; every wait is bounded by the read or write
// time-out and ends soon once the service stops. The request line and headers are read and checked
// here, bounded by HEAD_TIME and HEAD_LIMIT, and handed to the library only when they are sound, in
// a form that leaves it nothing to decide about framing: the target as a path, one Content-Length
// for a body of known length, no Transfer-Encoding (a chunked body is read here and handed on as
// plain bytes up to its end) and no Range (each route reads its own). The body is bounded by
// BODY_GRACE and BODY_RATE, and so is the reply. Both clocks start at the accept for the first
// request, so time spent waiting for a worker counts.
class Connection : public httplib::Stream {
public:
    enum class Next { Request, Closed, Refused };

    Connection(socket_t sock, const std::atomic<socket_t> &listener, const std::atomic<size_t> &waiting,
               Clock::duration read_time, Clock::duration write_time, size_t payload_max)
        : _sock(sock), _listener(listener), _waiting(waiting), _read_time(read_time), _write_time(write_time),
          _taken(Clock::now()), _payload_max(payload_max)
    {
    }

    // Waits up to idle for the next request and reads its head. Request: the head is sound and
    // the library may read it; Closed: nothing (more) came in time; Refused: the head was answered
    // with an error, and the connection ends.
    Next next_request(Clock::time_point accepted, Clock::duration idle)
    {
        const bool first = _served++ == 0;
        _head.clear();
        _out.clear();
        _out_at = 0;
        _status = 0;
        _length.reset();
        _codings.clear();
        _ranges.clear();
        _no_body = _http10 = _close = _keep_alive = _ends = _last = false;
        _fields = _hosts = 0;
        _body = Body::NONE;
        _left = 0;
        _chunk = Chunk::SIZE;
        _line.clear();
        _trailer_size = _trailer_fields = 0;
        _body_fault.clear();
        _body_status = 400;
        _body_size = 0;
        _chunked_total = 0;
        _content_coding.clear();
        t_too_large = false;
        if (_pos == _len) {
            // An idle connection makes room at once for those waiting for a worker.
            const Clock::time_point now = Clock::now();
            const Due wait = first ? Due{accepted + idle, accepted + BUSY_GRACE} : Due{now + idle, now};
            if (_fill(wait) <= 0)
                return Next::Closed;
        }
        const Clock::time_point start = first ? accepted : Clock::now();
        _body_from = start;
        return _read_head(Due{start + HEAD_TIME, start + BUSY_GRACE});
    }

    // True when another request may follow on this connection: nothing failed, the status is not
    // one that ends a connection, and the body was read to its end.
    bool reusable() const { return !_broken && !ends_connection(_status) && _body_done() && _body_fault.empty(); }
    // True when the response written ends the connection.
    bool ended() const { return _ends; }
    // Tells that this request is the last the connection serves.
    void set_last(bool last) { _last = last; }
    // True when the client asked that the connection end after this request.
    bool close_asked() const { return _close || (_http10 && !_keep_alive); }
    // The Range fields of the request, kept from the library.
    const std::vector<std::string> &ranges() const { return _ranges; }
    std::string_view refusal() const { return _refusal; }
    // Why the request's chunked body could not be read as one; empty when it could.
    std::string_view body_fault() const { return _body_fault; }
    // The status that fault calls for.
    int body_status() const { return _body_status; }

    bool is_readable() const override
    {
        const Clock::time_point until = Clock::now() + _read_time;
        return _out_at < _out.size() || _pos < _len || _wait(POLLIN, Due{until, until});
    }
    bool is_writable() const override
    {
        const Clock::time_point until = Clock::now() + _write_time;
        return _wait(POLLOUT, Due{until, until});
    }

    // The head as the library is to read it, then the body's bytes up to its end, where the stream
    // ends for the library; -1 when the body does not come in time, ends early or is malformed.
    ssize_t read(char *ptr, size_t size) override
    {
        if (_out_at < _out.size()) {
            const size_t n = std::min(size, _out.size() - _out_at);
            std::memcpy(ptr, _out.data() + _out_at, n);
            _out_at += n;
            return ssize_t(n);
        }
        switch (_body) {
        case Body::NONE:
            return 0;
        case Body::LENGTH: {
            if (_left == 0)
                return 0;
            if (!_more())
                return -1;
            return ssize_t(_take(ptr, size));
        }
        case Body::CHUNKED:
            return _read_chunked(ptr, size);
        }
        return -1;
    }

    // Writes all of it, or fails: when the write time-out passes with nothing taken, once the reply
    // is taken slower than a body must come, and, while connections wait for a worker, when nothing
    // is taken for BUSY_GRACE (what the socket's buffers took at first counts as taken at once).
    ssize_t write(const char *ptr, size_t size) override
    {
        const Clock::time_point now = Clock::now();
        const size_t asked = size;
        std::string rewritten;
        if (_status == 0 && size >= 12 && std::memcmp(ptr, "HTTP/1.", 7) == 0) {
            const int status = std::atoi(ptr + 9);
            if (status != 100) {
                _status = status;
                if (_close_head(std::string_view(ptr, size), rewritten)) {
                    ptr = rewritten.data();
                    size = rewritten.size();
                }
            } else if (_body_size == 0) {
                _body_from = now; // the client sends its body only now
            }
            _reply_from = now;
            _reply_size = 0;
        }
        const Clock::time_point cap = now + _write_time;
        size_t sent = 0;
        while (sent < size) {
            const auto owed = std::chrono::duration_cast<Clock::duration>(
                std::chrono::microseconds(_reply_size * 1000000 / BODY_RATE));
            const Clock::time_point calm = std::min(cap, _reply_from + BODY_GRACE + owed);
            const Clock::time_point busy = std::min({calm, _reply_from + BUSY_GRACE + owed, Clock::now() + BUSY_GRACE});
            if (!_wait(POLLOUT, Due{calm, busy}))
                return -1;
            const ssize_t n = ::send(_sock, ptr + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) {
                sent += size_t(n);
                _reply_size += size_t(n);
            } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                return -1;
            }
        }
        return ssize_t(asked);
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override { _address(true, ip, port); }
    void get_local_ip_and_port(std::string &ip, int &port) const override { _address(false, ip, port); }
    socket_t socket() const override { return _sock; }

private:
    struct Fault {
        int status;
        std::string why;
    };
    enum class Body { NONE, LENGTH, CHUNKED };
    // Where a chunked body's reading is: at a size line, in a chunk's data, at the CR or LF after
    // it, in the trailer section, or past the end.
    enum class Chunk { SIZE, DATA, DATA_CR, DATA_LF, TRAILER, DONE };

    // Decides whether the connection ends after the response whose head (and perhaps more) this
    // is, and when it does, writes into out that head with one "Connection: close" and no
    // Keep-Alive: the library adds its own field to what a handler set. False when it stays as it is.
    bool _close_head(std::string_view data, std::string &out)
    {
        const size_t end = data.find("\r\n\r\n");
        if (end == std::string_view::npos)
            return false;
        const size_t first = data.find("\r\n") + 2;
        std::string kept;
        bool says_close = false;
        for (size_t at = first; at < end + 2;) {
            const size_t eol = data.find("\r\n", at);
            const std::string_view line = data.substr(at, eol - at);
            const size_t colon = line.find(':');
            const std::string_view name = line.substr(0, colon);
            if (_same_name(name, "Connection")) {
                _each_element(line.substr(colon + 1), [&](std::string_view e) { says_close = says_close || _same_name(e, "close"); });
            } else if (!_same_name(name, "Keep-Alive")) {
                kept.append(line).append("\r\n");
            }
            at = eol + 2;
        }
        _ends = says_close || t_hang_up || ends_connection(_status) || !_body_done() || !_body_fault.empty() || _broken
                || close_asked() || _last;
        if (!_ends)
            return false;
        out.reserve(data.size() + 32);
        out.assign(data.substr(0, first)).append(kept).append("Connection: close\r\n\r\n").append(data.substr(end + 4));
        return true;
    }

    bool _body_done() const
    {
        return _body == Body::NONE || (_body == Body::LENGTH && _left == 0)
               || (_body == Body::CHUNKED && _chunk == Chunk::DONE);
    }

    // Waits for the events until the due time, looking at least once and for at least TAKEN_FLOOR
    // after the worker took the connection, so what has come already is read even past it; false
    // on time-out, on an error and once the service stops.
    bool _wait(short events, Due due) const
    {
        for (;;) {
            if (_listener == INVALID_SOCKET)
                return false;
            const Clock::time_point until = std::max(_waiting > 0 ? due.busy : due.calm, _taken + TAKEN_FLOOR);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            pollfd p{_sock, events, 0};
            const int r = ::poll(&p, 1, int(std::clamp<long long>(left, 0, 250))); // short steps: a stop or a queue is seen
            if (r > 0)
                return true; // a hang-up or error counts too: the read or write that follows tells it
            if ((r < 0 && errno != EINTR) || left <= 0)
                return false;
        }
    }

    // Reads what comes next into the buffer: 1, 0 at the end of the stream, -1 when the wait ends or fails.
    int _fill(Due due)
    {
        for (;;) {
            if (!_wait(POLLIN, due))
                return -1;
            const ssize_t n = ::recv(_sock, _buf.data(), _buf.size(), MSG_DONTWAIT);
            if (n > 0) {
                _pos = 0;
                _len = size_t(n);
                return 1;
            }
            if (n == 0)
                return 0;
            if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
                return -1;
        }
    }

    // Has some of the body in the buffer; false when none comes in time or the stream ends first.
    bool _more()
    {
        if (_pos < _len)
            return true;
        const Clock::time_point cap = Clock::now() + _read_time;
        const auto owed = std::chrono::duration_cast<Clock::duration>(
            std::chrono::microseconds(_body_size * 1000000 / BODY_RATE));
        if (_fill(Due{std::min(cap, _body_from + BODY_GRACE + owed), std::min(cap, _body_from + BUSY_GRACE + owed)}) <= 0) {
            _broken = true;
            return false;
        }
        _body_size += _len;
        return true;
    }

    ssize_t _body_refused(std::string why)
    {
        _body_fault = std::move(why);
        return -1;
    }

    // Copies what the buffer holds of the body's current length or chunk, up to size.
    size_t _take(char *ptr, size_t size)
    {
        const size_t n = std::min({size, _left, _len - _pos});
        std::memcpy(ptr, _buf.data() + _pos, n);
        _pos += n;
        _left -= n;
        return n;
    }

    ssize_t _read_chunked(char *ptr, size_t size)
    {
        for (;;) {
            switch (_chunk) {
            case Chunk::DATA: {
                if (!_more())
                    return -1;
                const size_t n = _take(ptr, size);
                if (_left == 0)
                    _chunk = Chunk::DATA_CR;
                return ssize_t(n);
            }
            case Chunk::DATA_CR:
            case Chunk::DATA_LF:
                if (!_more())
                    return -1;
                if (_buf[_pos++] != (_chunk == Chunk::DATA_CR ? '\r' : '\n'))
                    return _body_refused("a chunk's data is not followed by CRLF");
                _chunk = _chunk == Chunk::DATA_CR ? Chunk::DATA_LF : Chunk::SIZE;
                break;
            case Chunk::SIZE:
            case Chunk::TRAILER: {
                if (!_framing_line())
                    return -1;
                if (_chunk == Chunk::SIZE) {
                    if (std::optional<std::string> why = _chunk_size(_line))
                        return _body_refused(std::move(*why));
                    _chunk = _left > 0 ? Chunk::DATA : Chunk::TRAILER;
                } else if (_line.empty()) {
                    _chunk = Chunk::DONE;
                    return 0;
                } else {
                    // Trailer fields are read and dropped: nothing here needs one.
                    std::string_view name, value;
                    if (++_trailer_fields > FIELDS_LIMIT)
                        return _body_refused("too many trailer fields");
                    if (std::optional<Fault> fault = _split_field(_line, name, value))
                        return _body_refused("a trailer field is malformed: " + fault->why);
                }
                _line.clear();
                break;
            }
            case Chunk::DONE:
                return 0;
            }
        }
    }

    // Reads a size or trailer line of a chunked body into _line, without its CRLF; false when it does
    // not come in time or is malformed.
    bool _framing_line()
    {
        for (;;) {
            if (!_more())
                return false;
            while (_pos < _len) {
                const char c = _buf[_pos++];
                if (c == '\n') {
                    if (_line.empty() || _line.back() != '\r') {
                        _body_refused("a line of the chunked body does not end with CRLF");
                        return false;
                    }
                    _line.pop_back();
                    return true;
                }
                _line.push_back(c);
                if (_line.size() >= LINE_LIMIT || (_chunk == Chunk::TRAILER && ++_trailer_size >= HEAD_LIMIT)) {
                    _body_refused(_chunk == Chunk::SIZE ? "a chunk size line is too long" : "the trailer section is too large");
                    return false;
                }
            }
        }
    }

    // Sets _left from a chunk size line: hex digits, then optional extensions; why it is refused.
    std::optional<std::string> _chunk_size(std::string_view line)
    {
        size_t digits = 0;
        unsigned long long size = 0;
        for (; digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits])); ++digits) {
            if (size > (ULLONG_MAX >> 4))
                return std::string("a chunk size is larger than any body");
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(line[digits])));
            size = size * 16 + unsigned(c <= '9' ? c - '0' : c - 'a' + 10);
        }
        if (digits == 0 || !_is_chunk_extensions(line.substr(digits)))
            return std::string("a chunk size is not hex digits with optional extensions");
        // The chunk that would pass the limit of a declared length is refused before it is read.
        if (size > _payload_max - _chunked_total) {
            t_too_large = true;
            _body_status = 413;
            return "the chunked body passes " + std::to_string(_payload_max) + " bytes";
        }
        _chunked_total += size_t(size);
        _left = size_t(size);
        return std::nullopt;
    }

    // Reads the head up to its empty line, checking each line as it ends.
    Next _read_head(Due due)
    {
        size_t line_from = 0;
        bool skipped = false;
        for (;;) {
            if (_pos == _len && _fill(due) <= 0)
                return Next::Closed;
            while (_pos < _len) {
                const char c = _buf[_pos++];
                _head.push_back(c);
                if (c != '\n') {
                    if (_head.size() - line_from >= LINE_LIMIT)
                        return line_from == 0 ? _refuse({414, "the request line is too long"})
                                              : _refuse({431, "a header field is too long"});
                    if (_head.size() >= HEAD_LIMIT)
                        return _refuse({431, "the request head is too large"});
                    continue;
                }
                if (_head.size() - line_from < 2 || _head[_head.size() - 2] != '\r')
                    return _refuse({400, "a line of the request head does not end with CRLF"});
                const std::string_view line(_head.data() + line_from, _head.size() - line_from - 2);
                if (line_from == 0 && line.empty() && !skipped) {
                    skipped = true; // a client may end its previous body with an extra CRLF
                    _head.clear();
                    continue;
                }
                std::optional<Fault> fault;
                if (line_from == 0)
                    fault = _request_line(line);
                else if (line.empty())
                    fault = _framing();
                else
                    fault = _field(line);
                if (fault)
                    return _refuse(*fault);
                if (line_from != 0 && line.empty()) {
                    _out += "\r\n";
                    return Next::Request;
                }
                line_from = _head.size();
            }
        }
    }

    std::optional<Fault> _request_line(std::string_view line)
    {
        const size_t a = line.find(' '), b = a == std::string_view::npos ? a : line.find(' ', a + 1);
        if (b == std::string_view::npos || line.find(' ', b + 1) != std::string_view::npos)
            return Fault{400, "the request line is not \"METHOD TARGET HTTP/1.1\""};
        const std::string_view method = line.substr(0, a), target = line.substr(a + 1, b - a - 1),
                               version = line.substr(b + 1);
        if (target.empty() || std::any_of(target.begin(), target.end(), [](char c) {
                const auto u = static_cast<unsigned char>(c);
                return u <= 0x20 || u == 0x7f;
            }))
            return Fault{400, "the request target holds a control character or is empty"};
        const auto digit = [](char c) { return c >= '0' && c <= '9'; };
        if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !digit(version[5]) || version[6] != '.'
            || !digit(version[7]))
            return Fault{400, "the request line has no valid HTTP version"};
        if (version[5] != '1')
            return Fault{505, "only HTTP/1.x is served"};
        _http10 = version[7] == '0';
        // A later minor version is answered as the highest this service speaks.
        const std::string_view served = _http10 ? "HTTP/1.0" : "HTTP/1.1";
        if (!_is_token(method))
            return Fault{400, "the request method is not a token"};
        static const std::string_view known[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"};
        if (std::find(std::begin(known), std::end(known), method) == std::end(known))
            return Fault{501, "the request method is not served"};
        _no_body = method == "GET" || method == "HEAD" || method == "OPTIONS";
        // An absolute-form target names this service: what it asks for is its path and query.
        std::string_view origin = target;
        const size_t scheme_end = target.find("://");
        if (target.front() != '/' && scheme_end != std::string_view::npos
            && (_same_name(target.substr(0, scheme_end), "http") || _same_name(target.substr(0, scheme_end), "https"))) {
            const size_t path_at = target.find_first_of("/?", scheme_end + 3);
            origin = path_at == std::string_view::npos ? std::string_view() : target.substr(path_at);
        }
        // The path as the router sees it, each %XX one byte.
        const std::string_view path = origin.substr(0, origin.find('?'));
        size_t decoded = path.size();
        for (size_t at = 0; (at = path.find('%', at)) != std::string_view::npos && at + 2 < path.size(); ++at)
            if (std::isxdigit(static_cast<unsigned char>(path[at + 1])) && std::isxdigit(static_cast<unsigned char>(path[at + 2])))
                decoded -= 2;
        if (decoded > PATH_LIMIT)
            return Fault{414, "the request path is too long"};
        _out.append(method).append(" ");
        if (origin.empty() || origin.front() == '?')
            _out.append("/");
        _out.append(origin).append(" ").append(served).append("\r\n");
        return std::nullopt;
    }

    // A field line's name and value, or why it is not one.
    static std::optional<Fault> _split_field(std::string_view line, std::string_view &name, std::string_view &value)
    {
        if (line.front() == ' ' || line.front() == '\t')
            return Fault{400, "folded header lines are not accepted"};
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || !_is_token(line.substr(0, colon)))
            return Fault{400, "a header field has no valid name"};
        name = line.substr(0, colon);
        value = _trim(line.substr(colon + 1));
        if (std::any_of(value.begin(), value.end(), _is_ctl))
            return Fault{400, "a header field value holds a control character"};
        return std::nullopt;
    }

    std::optional<Fault> _field(std::string_view line)
    {
        if (line.front() != ' ' && line.front() != '\t' && ++_fields > FIELDS_LIMIT)
            return Fault{431, "too many header fields"};
        std::string_view name, value;
        if (std::optional<Fault> fault = _split_field(line, name, value))
            return fault;
        if (_same_name(name, "Content-Length")) {
            std::optional<Fault> fault;
            _each_element(value, [&](std::string_view e) {
                if (fault)
                    return;
                if (e.empty() || !std::all_of(e.begin(), e.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                    fault = Fault{400, "Content-Length is not a number"};
                    return;
                }
                while (e.size() > 1 && e.front() == '0')
                    e.remove_prefix(1);
                if (e.size() > 18) {
                    fault = Fault{413, "the request body is too large"};
                    return;
                }
                const size_t n = std::stoull(std::string(e));
                if (_length && *_length != n)
                    fault = Fault{400, "Content-Length is given with different values"};
                _length = n;
            });
            return fault; // handed on once, when the head is whole
        }
        if (_same_name(name, "Transfer-Encoding")) {
            size_t listed = 0;
            _each_element(value, [&](std::string_view e) {
                if (!e.empty()) { // empty list elements do not count
                    _codings.emplace_back(e);
                    ++listed;
                }
            });
            if (listed == 0)
                return Fault{400, "Transfer-Encoding names no coding"};
            return std::nullopt; // the body is handed on without its chunks
        }
        if (_same_name(name, "Content-Encoding")) {
            // Never handed on: the library would inflate the body past any limit.
            _each_element(value, [this](std::string_view e) {
                if (_content_coding.empty() && !e.empty() && !_same_name(e, "identity"))
                    _content_coding = printable(e);
            });
            return std::nullopt;
        }
        if (_same_name(name, "Range")) {
            _ranges.emplace_back(value); // the library would refuse any it cannot parse, before the route
            return std::nullopt;
        }
        if (_same_name(name, "Host")) {
            if (++_hosts > 1)
                return Fault{400, "the request names more than one Host"};
            if (!_is_host(value))
                return Fault{400, "the Host field is not a host and port"};
        } else if (_same_name(name, "Connection")) {
            _each_element(value, [this](std::string_view e) {
                _close = _close || _same_name(e, "close");
                _keep_alive = _keep_alive || _same_name(e, "keep-alive");
            });
        }
        _out.append(line).append("\r\n");
        return std::nullopt;
    }

    // What the head says of the body, once it is whole.
    std::optional<Fault> _framing()
    {
        if (!_codings.empty()) {
            for (const std::string &c : _codings)
                if (!_same_name(c, "chunked"))
                    return Fault{501, "the transfer coding \"" + printable(c) + "\" is not supported"};
            if (_codings.size() > 1)
                return Fault{400, "the body is chunked more than once"};
            if (_length)
                return Fault{400, "both Content-Length and Transfer-Encoding are given"};
        }
        if (_no_body && (!_codings.empty() || _length.value_or(0) > 0))
            return Fault{400, "this method carries no body"};
        if (!_http10 && _hosts == 0)
            return Fault{400, "an HTTP/1.1 request must name its Host"};
        if (!_content_coding.empty() && (!_codings.empty() || _length.value_or(0) > 0))
            return Fault{415, "the content coding \"" + _content_coding + "\" is not accepted: send the body as it is"};
        // Without a length or chunks there is no body: what follows is the next request.
        if (!_codings.empty()) {
            _body = Body::CHUNKED;
            // An HTTP/1.0 client may not know where this body ended: nothing after it is read.
            if (_http10)
                _close = true;
        } else if (_length) {
            _body = *_length > 0 ? Body::LENGTH : Body::NONE;
            _left = *_length;
            _out.append("Content-Length: ").append(std::to_string(*_length)).append("\r\n");
        }
        return std::nullopt;
    }

    // Answers a head that cannot be served; the connection ends after it.
    Next _refuse(const Fault &fault)
    {
        _status = fault.status;
        _reply_from = Clock::now();
        _reply_size = 0;
        _refusal = std::to_string(fault.status) + " " + fault.why;
        const std::string body = nlohmann::json{{"detail", fault.why}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        const std::string response = "HTTP/1.1 " + std::to_string(fault.status) + " " + _reason(fault.status)
                                     + "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: "
                                     + std::to_string(body.size())
                                     + (fault.status == 415 ? "\r\nAccept-Encoding: identity" : "")
                                     + "\r\nConnection: close\r\n\r\n" + body;
        write(response.data(), response.size());
        return Next::Refused;
    }

    void _address(bool peer, std::string &ip, int &port) const
    {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        const auto sa = reinterpret_cast<sockaddr *>(&addr);
        char host[NI_MAXHOST], serv[NI_MAXSERV];
        if ((peer ? ::getpeername(_sock, sa, &len) : ::getsockname(_sock, sa, &len)) == 0
            && ::getnameinfo(sa, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
            ip = host;
            port = std::atoi(serv);
        }
    }

    socket_t _sock;
    const std::atomic<socket_t> &_listener;
    const std::atomic<size_t> &_waiting;
    Clock::duration _read_time, _write_time;
    Clock::time_point _taken, _body_from, _reply_from;
    std::array<char, 16384> _buf;
    size_t _pos = 0, _len = 0;
    size_t _served = 0;
    std::string _head;      // the current request's head as it came
    std::string _out;       // and as the library reads it, from _out_at on
    size_t _out_at = 0;
    std::optional<size_t> _length;     // its Content-Length
    std::vector<std::string> _codings; // its transfer codings
    std::vector<std::string> _ranges;  // its Range fields
    bool _no_body = false, _http10 = false, _close = false, _keep_alive = false, _broken = false;
    bool _ends = false, _last = false; // the response ends the connection; this request is the last
    size_t _fields = 0, _hosts = 0;
    Body _body = Body::NONE;
    size_t _left = 0; // of the body's length, or of the current chunk
    Chunk _chunk = Chunk::SIZE;
    std::string _line; // a chunked body's size or trailer line as it comes
    size_t _trailer_size = 0, _trailer_fields = 0;
    std::string _body_fault;
    int _body_status = 400;
    size_t _payload_max;
    size_t _chunked_total = 0;  // of the chunk sizes so far
    std::string _content_coding; // the first one other than identity, printable
    size_t _body_size = 0;  // bytes of the body received
    size_t _reply_size = 0; // bytes of the reply sent
    int _status = 0;        // of the response sent to the current request
    std::string _refusal;
};

// The library's thread pool, telling each job when its connection was accepted and counting the
// connections that wait for a worker.
class Workers : public httplib::ThreadPool {
public:
    Workers(size_t n, std::atomic<size_t> &waiting) : ThreadPool(n), _waiting(waiting) {}
    void enqueue(std::function<void()> fn) override
    {
        ++_waiting;
        ThreadPool::enqueue([this, fn = std::move(fn), at = Clock::now()] {
            --_waiting;
            t_accepted = at;
            fn();
        });
    }

private:
    std::atomic<size_t> &_waiting;
};

} // namespace

void hang_up(httplib::Response &res)
{
    t_hang_up = true;
    res.set_header("Connection", "close");
}

void send_off(httplib::Response &res, size_t length, const std::string &type, httplib::ContentProvider provider,
              httplib::ContentProviderResourceReleaser release)
{
    Sender *const sender = t_sender;
    if (length == 0 || sender == nullptr || !sender->reserve()) {
        res.set_content_provider(length, type, std::move(provider), std::move(release));
        return;
    }
    auto job = std::make_shared<SentOff>();
    job->provider = std::move(provider);
    job->release = std::move(release);
    job->length = length;
    res.set_header("Connection", "close");
    // Called once the head is written: the worker leaves the body there.
    res.set_content_provider(
        length, type,
        [job](size_t offset, size_t, httplib::DataSink &) {
            if (offset == 0 && !job->taken) {
                job->taken = true;
                t_sent_off = job;
            }
            return false;
        },
        [job, sender](bool ok) {
            if (job->taken)
                return;
            sender->unreserve(); // a HEAD request, or a head that could not be written
            if (job->release)
                job->release(ok);
        });
}

std::string printable(std::string_view bytes)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\')
            out += "\\\\";
        else if (u >= 0x20 && u < 0x7f)
            out += c;
        else
            out.append("\\x").append(1, hex[u >> 4]).append(1, hex[u & 15]);
    }
    return out;
}

bool body_too_large() { return t_too_large; }

bool ends_connection(int status)
{
    return status == 400 || status == 408 || status == 411 || status == 413 || status == 414 || status == 431
           || status == 501 || status == 505;
}

LabServer::LabServer(size_t workers)
    : _lingerer(std::make_unique<Lingerer>()), _sender(std::make_unique<Sender>(*_lingerer, svr_sock_))
{
    mallopt(M_ARENA_MAX, ARENAS);
    mallopt(M_MMAP_THRESHOLD, MMAP_FROM);
    mallopt(M_TRIM_THRESHOLD, TRIM_FROM);
    new_task_queue = [this, workers] { return new Workers(workers, _waiting); };
}

LabServer::~LabServer() = default;

bool LabServer::process_and_close_socket(socket_t sock)
{
    using namespace std::chrono;
    const Clock::time_point accepted = t_accepted;
    const Clock::duration write_time = seconds(write_timeout_sec_) + microseconds(write_timeout_usec_);
    bool ok = false, linger = false;
    std::shared_ptr<SentOff> sent_off;
    {
        Connection conn(sock, svr_sock_, _waiting, seconds(read_timeout_sec_) + microseconds(read_timeout_usec_),
                        write_time, payload_max_length_);
        t_hang_up = false;
        t_sender = _sender.get();
        for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
            const Connection::Next next = conn.next_request(accepted, seconds(keep_alive_timeout_sec_));
            if (next == Connection::Next::Refused) {
                _log("refused: " + std::string(conn.refusal()));
                linger = true;
                break;
            }
            if (next != Connection::Next::Request)
                break;
            bool closed = false;
            const bool last = left == 1 || conn.close_asked();
            conn.set_last(last);
            // Ranges are the routes' own business: the library would apply them to every reply, JSON
            // too, with no end clipped, no 416 and no total in the ranges sent.
            ok = process_request(conn, last, closed, [&conn](httplib::Request &req) {
                req.ranges.clear();
                for (const std::string &range : conn.ranges())
                    req.headers.emplace("Range", range);
            });
            if (!conn.body_fault().empty())
                _log("refused: " + std::to_string(conn.body_status()) + " " + std::string(conn.body_fault()));
            if (t_sent_off) {
                sent_off = std::move(t_sent_off);
                t_sent_off.reset();
                break;
            }
            if (!ok || closed || last || t_hang_up || !conn.reusable() || conn.ended()) {
                linger = ok; // the client may still be sending: it is read away, so the answer is seen
                break;
            }
        }
        t_hang_up = false;
        t_sender = nullptr;
    }
    if (sent_off) {
        _sender->add(sock, std::move(sent_off), write_time);
    } else if (linger) {
        _lingerer->add(sock);
    } else {
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
    }
    _release_stack();
    return ok;
}

} // namespace lab
