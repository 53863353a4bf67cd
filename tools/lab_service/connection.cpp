#include "connection.h"

#include <algorithm>
#include <array>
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
// A body must keep coming at this rate on average once BODY_GRACE has passed, for the same reason.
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

// ---- Per worker ----------------------------------------------------------------------------------

thread_local bool t_hang_up = false;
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

namespace {

// ---- Connections ---------------------------------------------------------------------------------

// When a wait ends: at calm while no connection waits for a worker, at busy while some do.
struct Due {
    Clock::time_point calm, busy;
};

// One accepted connection. Reads go through a buffer; every wait is bounded by the read or write
// time-out and ends soon once the service stops. The request line and headers are read and checked
// here, bounded by HEAD_TIME and HEAD_LIMIT, and handed to the library only when they are sound;
// the body is bounded by BODY_GRACE and BODY_RATE. Both clocks start at the accept for the first
// request, so time spent waiting for a worker counts.
class Connection : public httplib::Stream {
public:
    enum class Next { Request, Closed, Refused };

    Connection(socket_t sock, const std::atomic<socket_t> &listener, const std::atomic<size_t> &waiting,
               Clock::duration read_time, Clock::duration write_time)
        : _sock(sock), _listener(listener), _waiting(waiting), _read_time(read_time), _write_time(write_time),
          _taken(Clock::now())
    {
    }

    // Waits up to idle for the next request and reads its head. Request: the head is sound and
    // the library may read it; Closed: nothing (more) came in time; Refused: the head was answered
    // with an error, and the connection ends.
    Next next_request(Clock::time_point accepted, Clock::duration idle)
    {
        const bool first = _served++ == 0;
        _head.clear();
        _head_at = 0;
        _status = 0;
        _length.reset();
        _codings.clear();
        _no_body = false;
        _fields = 0;
        _body_size = 0;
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
    // one that ends a connection, and the body was read to its end (a chunked one is, when it was
    // taken: the service refuses such a request with the connection's end).
    bool reusable() const
    {
        if (_broken || ends_connection(_status))
            return false;
        return _codings.empty() ? _body_size >= _length.value_or(0) : _status < 400;
    }
    std::string_view refusal() const { return _refusal; }

    bool is_readable() const override
    {
        const Clock::time_point until = Clock::now() + _read_time;
        return _head_at < _head.size() || _pos < _len || _wait(POLLIN, Due{until, until});
    }
    bool is_writable() const override
    {
        const Clock::time_point until = Clock::now() + _write_time;
        return _wait(POLLOUT, Due{until, until});
    }

    ssize_t read(char *ptr, size_t size) override
    {
        if (_head_at < _head.size()) {
            const size_t n = std::min(size, _head.size() - _head_at);
            std::memcpy(ptr, _head.data() + _head_at, n);
            _head_at += n;
            return ssize_t(n);
        }
        if (_pos == _len) {
            const Clock::time_point cap = Clock::now() + _read_time;
            const auto owed = std::chrono::duration_cast<Clock::duration>(
                std::chrono::microseconds(_body_size * 1000000 / BODY_RATE));
            const int got = _fill(Due{std::min(cap, _body_from + BODY_GRACE + owed),
                                      std::min(cap, _body_from + BUSY_GRACE + owed)});
            if (got <= 0) {
                _broken = _broken || got < 0;
                return got;
            }
        }
        const size_t n = std::min(size, _len - _pos);
        std::memcpy(ptr, _buf.data() + _pos, n);
        _pos += n;
        _body_size += n;
        return ssize_t(n);
    }

    ssize_t write(const char *ptr, size_t size) override
    {
        if (_status == 0 && size >= 12 && std::memcmp(ptr, "HTTP/1.", 7) == 0) {
            const int status = std::atoi(ptr + 9);
            if (status != 100)
                _status = status;
            else if (_body_size == 0)
                _body_from = Clock::now(); // the client sends its body only now
        }
        const Clock::time_point until = Clock::now() + _write_time;
        for (;;) {
            if (!_wait(POLLOUT, Due{until, until}))
                return -1;
            const ssize_t n = ::send(_sock, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0)
                return n;
            if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
                return -1;
        }
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override { _address(true, ip, port); }
    void get_local_ip_and_port(std::string &ip, int &port) const override { _address(false, ip, port); }
    socket_t socket() const override { return _sock; }

private:
    struct Fault {
        int status;
        std::string why;
    };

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

    // Reads the head up to its empty line, checking each line as it ends.
    Next _read_head(Due due)
    {
        size_t line_from = 0;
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
                std::optional<Fault> fault;
                if (line_from == 0)
                    fault = _request_line(line);
                else if (line.empty())
                    fault = _framing();
                else
                    fault = _field(line);
                if (fault)
                    return _refuse(*fault);
                if (line_from != 0 && line.empty())
                    return Next::Request;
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
        if (version != "HTTP/1.1" && version != "HTTP/1.0") {
            const bool well_formed = version.size() == 8 && version.substr(0, 5) == "HTTP/" && std::isdigit(version[5])
                                     && version[6] == '.' && std::isdigit(version[7]);
            return well_formed ? Fault{505, "only HTTP/1.0 and HTTP/1.1 are served"}
                               : Fault{400, "the request line has no valid HTTP version"};
        }
        if (!_is_token(method))
            return Fault{400, "the request method is not a token"};
        static const std::string_view known[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"};
        if (std::find(std::begin(known), std::end(known), method) == std::end(known))
            return Fault{501, "the request method is not served"};
        _no_body = method == "GET" || method == "HEAD" || method == "OPTIONS";
        // The path as the router sees it, each %XX one byte.
        const std::string_view path = target.substr(0, target.find('?'));
        size_t decoded = path.size();
        for (size_t at = 0; (at = path.find('%', at)) != std::string_view::npos && at + 2 < path.size(); ++at)
            if (std::isxdigit(static_cast<unsigned char>(path[at + 1])) && std::isxdigit(static_cast<unsigned char>(path[at + 2])))
                decoded -= 2;
        if (decoded > PATH_LIMIT)
            return Fault{414, "the request path is too long"};
        return std::nullopt;
    }

    std::optional<Fault> _field(std::string_view line)
    {
        if (line.front() == ' ' || line.front() == '\t')
            return Fault{400, "folded header lines are not accepted"};
        if (++_fields > FIELDS_LIMIT)
            return Fault{431, "too many header fields"};
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || !_is_token(line.substr(0, colon)))
            return Fault{400, "a header field has no valid name"};
        const std::string_view name = line.substr(0, colon), value = _trim(line.substr(colon + 1));
        if (std::any_of(value.begin(), value.end(), [](char c) {
                const auto u = static_cast<unsigned char>(c);
                return (u < 0x20 && u != '\t') || u == 0x7f;
            }))
            return Fault{400, "a header field value holds a control character"};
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
            return fault;
        }
        if (_same_name(name, "Transfer-Encoding")) {
            _each_element(value, [&](std::string_view e) { _codings.emplace_back(e); });
            return std::nullopt;
        }
        return std::nullopt;
    }

    // What the head says of the body, once it is whole.
    std::optional<Fault> _framing() const
    {
        if (!_codings.empty()) {
            for (const std::string &c : _codings)
                if (!_same_name(c, "chunked"))
                    return Fault{501, c.empty() ? std::string("an empty transfer coding") : "the transfer coding \"" + c + "\" is not supported"};
            if (_codings.size() > 1)
                return Fault{400, "the body is chunked more than once"};
            if (_length)
                return Fault{400, "both Content-Length and Transfer-Encoding are given"};
        }
        if (_no_body && (!_codings.empty() || _length.value_or(0) > 0))
            return Fault{400, "this method carries no body"};
        return std::nullopt;
    }

    // Answers a head that cannot be served; the connection ends after it.
    Next _refuse(const Fault &fault)
    {
        _status = fault.status;
        _refusal = std::to_string(fault.status) + " " + fault.why;
        const std::string body = nlohmann::json{{"detail", fault.why}}.dump();
        const std::string response = "HTTP/1.1 " + std::to_string(fault.status) + " " + _reason(fault.status)
                                     + "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: "
                                     + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        for (size_t sent = 0; sent < response.size();) {
            const ssize_t n = write(response.data() + sent, response.size() - sent);
            if (n <= 0)
                break;
            sent += size_t(n);
        }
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
    Clock::time_point _taken, _body_from;
    std::array<char, 16384> _buf;
    size_t _pos = 0, _len = 0;
    size_t _served = 0;
    std::string _head; // the current request's head, handed to the library from _head_at on
    size_t _head_at = 0;
    std::optional<size_t> _length;    // its Content-Length
    std::vector<std::string> _codings; // its transfer codings
    bool _no_body = false, _broken = false;
    size_t _fields = 0, _body_size = 0;
    int _status = 0; // of the response sent to the current request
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

bool ends_connection(int status)
{
    return status == 400 || status == 408 || status == 411 || status == 413 || status == 414 || status == 431
           || status == 501 || status == 505;
}

LabServer::LabServer(size_t workers) : _lingerer(std::make_unique<Lingerer>())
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
    bool ok = false, linger = false;
    {
        Connection conn(sock, svr_sock_, _waiting, seconds(read_timeout_sec_) + microseconds(read_timeout_usec_),
                        seconds(write_timeout_sec_) + microseconds(write_timeout_usec_));
        t_hang_up = false;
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
            // Ranges are the routes' own business: the library would apply them to every reply, JSON
            // too, with no end clipped, no 416 and no total in the ranges sent.
            ok = process_request(conn, left == 1, closed, [](httplib::Request &req) { req.ranges.clear(); });
            if (!ok || closed || t_hang_up || !conn.reusable()) {
                linger = ok && (t_hang_up || !conn.reusable()); // the client may still be sending
                break;
            }
        }
        t_hang_up = false;
    }
    if (linger) {
        _lingerer->add(sock);
    } else {
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
    }
    _release_stack();
    return ok;
}

} // namespace lab
