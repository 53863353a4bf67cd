// The local service under hostile load. First, ordinary calls while many clients hold connections
// open, sending request bodies a byte a second (and connecting again whenever they are cut off):
// the latency of the ordinary calls. The same beside clients that download ranges of the update
// slowly, and beside clients that ask for the package and never read it. Then rounds of large
// JSON posts after rounds of downloads, and many threads of mixed calls, every route, sound and
// hostile: the calls answered and the service's peak resident memory (VmHWM).
// Usage: bench_lab_service_load [mixed seconds = 60] [threads = 64] [slow clients = 500] [slow seconds = 20]
//                               [only this kind of mixed call]
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lab_service.h"
#include "upload_data.h"

namespace {

using testsupport::connect_loopback;
using testsupport::reset_hwm;
using testsupport::vm_hwm_kib;

using Clock = std::chrono::steady_clock;

// Sends the bytes and reads the answer to its end; the status, or -1 when none came within 30 s.
int send_call(int port, const std::string &bytes, std::string *body = nullptr)
{
    const int fd = connect_loopback(port);
    if (fd < 0)
        return -1;
    // The limit holds for each single send or recv, so a call whose bytes keep trickling can last
    // longer than 30 s in all.
    const timeval patience{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    // A send may take only part of the bytes, so the loop goes on from where it stopped. A failed
    // send ends the sending but not the call: a service that refuses a large body early may have
    // answered already, and that answer is still read below.
    for (size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += size_t(n);
    }
    std::string got;
    char buf[16384];
    // The answer ends where the service closes the connection, as no Content-Length is looked at.
    // A request that leaves the connection open would hold the caller here until the receive
    // timeout; bytes that came before it still count as an answer.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        got.append(buf, size_t(n));
    ::close(fd);
    // "HTTP/1.1 200" is 12 characters, the shortest start that holds a whole status; the code
    // itself begins at offset 9.
    if (got.rfind("HTTP/1.", 0) != 0 || got.size() < 12)
        return -1;
    if (body) {
        // The body is what follows the first blank line, with any transfer coding left in it. When
        // the call returns -1 the caller's string keeps its old contents.
        const size_t at = got.find("\r\n\r\n");
        *body = at == std::string::npos ? std::string() : got.substr(at + 4);
    }
    return std::atoi(got.c_str() + 9);
}

// The "Connection: close" is what lets send_call read to the end of the stream. Each header line
// in extra must bring its own CRLF, because the blank line that ends the head follows it directly.
std::string request(const std::string &method, const std::string &target, const std::string &body = {},
                    const std::string &extra = {})
{
    // Only a GET with no body goes without a Content-Length: an empty POST states 0, and a GET
    // given a body states its size, which the mixed calls use.
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra
           + (body.empty() && method == "GET" ? std::string() : "Content-Length: " + std::to_string(body.size()) + "\r\n")
           + "\r\n" + body;
}

std::string json_call(const std::string &method, const std::string &target, const nlohmann::json &body)
{
    return request(method, target, body.dump(), "Content-Type: application/json\r\n");
}

// A text field of a JSON reply; empty when the reply is no object or lacks it.
std::string field(const std::string &reply, const char *key)
{
    // Parsing without exceptions turns a broken or empty reply into a discarded value, which is no
    // object and so gives the empty string. The key is looked for first because indexing a const
    // object with a missing key is undefined.
    const nlohmann::json v = nlohmann::json::parse(reply, nullptr, false);
    return v.is_object() && v.contains(key) && v[key].is_string() ? v[key].get<std::string>() : std::string();
}

// Takes the list by value because it sorts it; the caller's order stays as it was.
double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    // Picks the nearest rank without interpolating. With 20 values and p = 0.95, 0.95 * 19 + 0.5 =
    // 18.55 gives index 18, the second largest; p = 1 gives the last, the maximum.
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// Clients that keep `count` connections open, each sending a request body a byte a second and
// connecting again once the service cuts it off.
class SlowBodies {
public:
    SlowBodies(int port, int count) : _port(port), _count(count), _thread([this] { _run(); }) {}
    // The thread sees the flag on its next pass and closes its own sockets before it ends, so once
    // the destructor returns none of these connections is open on this side.
    ~SlowBodies()
    {
        _stop = true;
        _thread.join();
    }
    long cut_off() const { return _cut; }

private:
    void _run()
    {
        // The head promises 60000 bytes and brings one. At a byte a second the rest would take
        // more than 16 hours, so the request stays unfinished for as long as a run lasts.
        const std::string head = "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                 "Content-Length: 60000\r\n\r\n{";
        std::vector<int> fds;
        const auto open_one = [&] {
            const int fd = connect_loopback(_port);
            if (fd >= 0 && ::send(fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0)
                return fd;
            if (fd >= 0)
                ::close(fd);
            return -1;
        };
        // One clock serves all the connections: they all get their byte in the same pass, whenever
        // each was opened.
        Clock::time_point next_byte = Clock::now() + std::chrono::seconds(1);
        while (!_stop) {
            // Fills the set up to the wanted count, at the start and after losses. The first
            // failure ends the attempt until the next pass, so a service that takes no more
            // connections is not asked in a tight loop; the poll below waits up to 50 ms even with
            // no sockets.
            while (int(fds.size()) < _count && !_stop) {
                const int fd = open_one();
                if (fd < 0)
                    break;
                fds.push_back(fd);
            }
            std::vector<pollfd> polled;
            for (int fd : fds)
                polled.push_back({fd, POLLIN, 0});
            ::poll(polled.data(), polled.size(), 50);
            const bool trickle = Clock::now() >= next_byte;
            // Advancing by a fixed second, not from the present time, keeps the average rate when
            // a pass runs late: the missed bytes follow on the next passes.
            if (trickle)
                next_byte += std::chrono::seconds(1);
            std::vector<int> kept;
            char buf[4096];
            for (const pollfd &p : polled) {
                bool gone = false;
                if (p.revents != 0) {
                    // Whatever the service answers is read and thrown away; the connection counts
                    // as cut off only at the end of the stream or on a real error, not when an
                    // answer arrives.
                    const ssize_t n = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
                    gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
                }
                // A full send buffer (EAGAIN) just skips this byte; any other failed send means
                // the connection is lost.
                if (!gone && trickle)
                    gone = ::send(p.fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1 && errno != EAGAIN;
                if (gone) {
                    ::close(p.fd);
                    ++_cut;
                } else {
                    kept.push_back(p.fd);
                }
            }
            // The closed sockets drop out here, and the filling loop at the top of the next pass
            // replaces them.
            fds.swap(kept);
        }
        for (int fd : fds)
            ::close(fd);
    }

    int _port, _count;
    // Written by the owner's thread and read by the worker, as the count below is written by the
    // worker and read by the owner while it runs, so both are atomic.
    std::atomic_bool _stop{false};
    std::atomic_long _cut{0};
    // Declared last because members are initialized in this order: the thread starts at once and
    // uses the port, the count and both atomics.
    std::thread _thread;
};

// Ordinary GETs from 20 threads for the given seconds, each on a connection of its own.
struct Latencies {
    // Failed calls are recorded too, so one that waits out its timeout weighs on the percentiles
    // as well as on the failed count.
    std::vector<double> seconds;
    int failed = 0;
};

Latencies ordinary_calls(int port, int for_s, const std::function<void(Clock::time_point)> &drain_until)
{
    std::mutex m;
    Latencies out;
    std::vector<std::thread> ordinary;
    // The time is checked before each call, so a call begun just before the end is still waited
    // for and counted.
    const Clock::time_point until = Clock::now() + std::chrono::seconds(for_s);
    for (int i = 0; i < 20; ++i)
        ordinary.emplace_back([&] {
            // Each thread starts its next call only when the last has ended, so a slower service
            // also yields fewer samples, at most 20 calls at a time.
            while (Clock::now() < until) {
                const Clock::time_point t = Clock::now();
                const int status = send_call(port, request("GET", "/api/prices"));
                const double s = std::chrono::duration<double>(Clock::now() - t).count();
                // The lock covers only the recording; holding it during the call would put the 20
                // threads in a queue and spoil the timing.
                std::lock_guard<std::mutex> g(m);
                out.seconds.push_back(s);
                out.failed += status != 200;
            }
        });
    // Runs on the caller's thread while the others make their calls, and reads the service's log
    // so that a full pipe cannot stall what is being measured.
    drain_until(until);
    for (std::thread &t : ordinary)
        t.join();
    return out;
}

void print_latencies(const char *beside, const Latencies &l, int for_s)
{
    const double p95 = percentile(l.seconds, 0.95);
    std::printf("%s: %zu ordinary GETs from 20 threads in %d s: p50 %.3f s, p95 %.3f s (goal at most 3 s: %s), "
                "max %.3f s, %d not answered 200\n",
                beside, l.seconds.size(), for_s, percentile(l.seconds, 0.5), p95, p95 <= 3.0 ? "met" : "missed",
                percentile(l.seconds, 1.0), l.failed);
    std::fflush(stdout);
}

// Clients that keep `count` connections open on a file of the update, each asking for a range of
// `range` bytes and reading it at `rate` bytes a second (none: never reading), and connecting again
// with the next range once the service closes the connection or, for a non-reader, after a while.
class SlowDownloads {
public:
    // A range of 0 asks for the whole file without a Range header. Otherwise the range must not
    // exceed file_size, since the starting point is taken modulo file_size - range + 1 in unsigned
    // arithmetic.
    SlowDownloads(int port, int count, std::string path, size_t file_size, size_t range, size_t rate)
        : _port(port), _count(count), _path(std::move(path)), _file_size(file_size), _range(range), _rate(rate),
          _thread([this] { _run(); })
    {
    }
    ~SlowDownloads()
    {
        _stop = true;
        _thread.join();
    }
    long reconnects() const { return _reconnects; }
    double mib_read() const { return double(_read) / 1048576.0; }

private:
    struct Client {
        int fd;
        Clock::time_point opened;
    };

    void _run()
    {
        std::vector<Client> clients;
        size_t next_from = 0;
        const auto open_one = [&]() -> Client {
            const int fd = connect_loopback(_port);
            if (fd < 0)
                return {-1, {}};
            std::string extra;
            if (_range > 0) {
                // Spreads the ranges over the file while keeping each inside it. With 16777216
                // bytes and ranges of 10000000 there are 6777217 possible starts: the first client
                // begins at 0, the second at 1000003, and the eighth at 7000021 - 6777217 =
                // 222804.
                const size_t from = next_from % (_file_size - _range + 1);
                next_from += 1000003;
                extra = "Range: bytes=" + std::to_string(from) + "-" + std::to_string(from + _range - 1) + "\r\n";
            }
            const std::string ask = request("GET", _path, {}, extra);
            // A request sent only in part would leave the service waiting for its end and measure
            // something else, so a short send counts as a failure.
            if (::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != ssize_t(ask.size())) {
                ::close(fd);
                return {-1, {}};
            }
            return {fd, Clock::now()};
        };
        // Each reader may take rate/20 bytes every 50 ms.
        const size_t share = _rate / 20;
        // At least one byte, so that the buffer is not empty for the clients that never read.
        std::vector<char> buf(std::max<size_t>(share, 1));
        while (!_stop) {
            while (int(clients.size()) < _count && !_stop) {
                const Client c = open_one();
                if (c.fd < 0)
                    break;
                clients.push_back(c);
            }
            // This sleep sets the pace of the reading. The work of a pass comes on top of it, so
            // the rate is a ceiling and not an exact figure.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::vector<pollfd> polled;
            // A client that never reads has data waiting all the time, so readability would tell
            // it nothing; it asks to be told when the service closes its side instead.
            for (const Client &c : clients)
                polled.push_back({c.fd, short(_rate > 0 ? POLLIN : POLLRDHUP), 0});
            ::poll(polled.data(), polled.size(), 0);
            std::vector<Client> kept;
            const Clock::time_point now = Clock::now();
            for (size_t i = 0; i < clients.size(); ++i) {
                // Only non-readers go by the hang-up flags. A reader may still have data buffered
                // after the service closed, so it reads on until recv returns 0.
                bool gone = (polled[i].revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0 && _rate == 0;
                if (_rate == 0 && now - clients[i].opened > std::chrono::seconds(8))
                    gone = true; // a non-reader the service still holds asks anew
                if (_rate > 0 && polled[i].revents != 0) {
                    const ssize_t n = ::recv(clients[i].fd, buf.data(), share, MSG_DONTWAIT);
                    if (n > 0)
                        _read += n;
                    gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
                }
                if (gone) {
                    ::close(clients[i].fd);
                    // Counts every connection given up here: ranges that ended, connections the
                    // service closed, and non-readers that left after their 8 s.
                    ++_reconnects;
                } else {
                    kept.push_back(clients[i]);
                }
            }
            clients.swap(kept);
        }
        for (const Client &c : clients)
            ::close(c.fd);
    }

    int _port, _count;
    std::string _path;
    size_t _file_size, _range, _rate;
    std::atomic_bool _stop{false};
    std::atomic_long _reconnects{0}, _read{0};
    // Last for the same reason as in SlowBodies: the thread uses all the members above from its
    // first moment.
    std::thread _thread;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The arguments go by position, so giving a later one means giving those before it too.
    const int mixed_s = argc > 1 ? std::atoi(argv[1]) : 60;
    const int threads = argc > 2 ? std::atoi(argv[2]) : 64;
    const int slow = argc > 3 ? std::atoi(argv[3]) : 500;
    const int slow_s = argc > 4 ? std::atoi(argv[4]) : 20;
    const std::string only = argc > 5 ? argv[5] : "";

    QTemporaryDir work;
    testsupport::LabService lab;
    if (!lab.ok()) {
        std::fprintf(stderr, "the service did not start:\n%s\n", qPrintable(lab.log()));
        return 1;
    }
    const qint64 pid = lab.pid();
    const int port = QUrl(lab.base_url()).port();
    quint64 seed = 0x9E3779B97F4A7C15ULL;
    // A large package first, for the ranged downloads; then the one the update check offers.
    constexpr size_t large_size = size_t(16) << 20;
    const QString large = work.path() + QStringLiteral("/Vellumo-8.9.0.zip");
    const QString package = work.path() + QStringLiteral("/Vellumo-9.0.0.zip");
    // The chain stops at the first failure, so a package is offered only once its file is written.
    // 9.0.0 must come second to be the version on offer, while both files are downloaded by name
    // further on.
    if (!bench::write_random(large, large_size, seed)
        || lab.run({QStringLiteral("set-update"), QStringLiteral("--version"), QStringLiteral("8.9.0"),
                    QStringLiteral("--package"), large})
               != 0
        || !bench::write_random(package, 4 << 20, seed)
        || lab.run({QStringLiteral("set-update"), QStringLiteral("--version"), QStringLiteral("9.0.0"),
                    QStringLiteral("--package"), package})
               != 0) {
        std::fprintf(stderr, "could not offer an update package\n");
        return 1;
    }
    std::string body;
    // The mixed calls log in with this phone and password, and one of them registers the same
    // phone again, so these values must stay the same in all three places.
    send_call(port, json_call("POST", "/api/register",
                             {{"fio", "Bench"}, {"phone", "+79000000001"}, {"password", "bench-1"}, {"hwid", "bench"}}),
             &body);
    const std::string client_id = field(body, "client_id");
    send_call(port, json_call("POST", "/api/gallery/create", {{"name", "Bench"}, {"days", 9}}), &body);
    const std::string gallery = field(body, "token");
    if (client_id.empty() || gallery.empty()) {
        std::fprintf(stderr, "the service did not register the client or create the gallery\n");
        return 1;
    }
    // The service logs every call: its output is read on, or it would stop once the pipe is full.
    const auto drain_until = [&lab](Clock::time_point until) {
        while (Clock::now() < until) {
            lab.log();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    };
    std::printf("service idle: peak RSS %.1f MiB\n", vm_hwm_kib(pid) / 1024.0);
    std::fflush(stdout);

    // ---- Ordinary calls beside slow bodies ----
    {
        // The braces bound the load: when slow_bodies goes out of scope its clients are stopped
        // and closed, so they do not weigh on the next phase.
        SlowBodies slow_bodies(port, slow);
        drain_until(Clock::now() + std::chrono::seconds(2)); // every slow client has connected
        const Latencies l = ordinary_calls(port, slow_s, drain_until);
        const std::string beside = std::to_string(slow) + " slow-body clients (1 byte/s, "
                                   + std::to_string(slow_bodies.cut_off()) + " cut off and back)";
        print_latencies(beside.c_str(), l, slow_s);
    }
    drain_until(Clock::now() + std::chrono::seconds(3)); // the lingering ones are let go

    // ---- Ordinary calls beside slow downloads and beside clients that never read ----
    {
        // The size and name must match the package written above, since the ranges are reckoned
        // from them. Together the 200 clients ask for at most 40 MB a second.
        SlowDownloads downloads(port, 200, "/files/update/Vellumo-8.9.0.zip", large_size, 10000000, 200000);
        drain_until(Clock::now() + std::chrono::seconds(2));
        const Latencies l = ordinary_calls(port, slow_s, drain_until);
        char beside[160];
        std::snprintf(beside, sizeof beside, "200 clients downloading 10 MB ranges at 200 KB/s (%.0f MiB read, %ld ended)",
                      downloads.mib_read(), downloads.reconnects());
        print_latencies(beside, l, slow_s);
    }
    drain_until(Clock::now() + std::chrono::seconds(3));
    {
        // With range and rate both 0 each client asks for the whole 4 MiB and leaves it unread, so
        // the service has to hold an answer it cannot finish sending.
        SlowDownloads non_readers(port, 400, "/files/update/Vellumo-9.0.0.zip", 4 << 20, 0, 0);
        drain_until(Clock::now() + std::chrono::seconds(2));
        const Latencies l = ordinary_calls(port, slow_s, drain_until);
        const std::string beside = "400 clients asking for the package and never reading ("
                                   + std::to_string(non_readers.reconnects()) + " times back)";
        print_latencies(beside.c_str(), l, slow_s);
    }
    drain_until(Clock::now() + std::chrono::seconds(6)); // the lingering ones are let go

    // ---- Rounds of large JSON posts after rounds of downloads ----
    {
        std::atomic_long downloaded{0};
        for (int round = 0; round < 4; ++round) {
            std::vector<std::thread> t;
            for (int i = 0; i < 64; ++i)
                t.emplace_back([&] {
                    std::string got;
                    // Only bodies of calls answered 200 are counted. If all are, 4 rounds of 64
                    // downloads of 4 MiB make 1024 MiB.
                    if (send_call(port, request("GET", "/files/update/Vellumo-9.0.0.zip"), &got) == 200)
                        downloaded += long(got.size());
                });
            for (std::thread &th : t)
                th.join();
            lab.log();
        }
        // Resetting after the downloads keeps their own peak out of the figure, while memory the
        // service has not given back since then still counts.
        const bool reset = reset_hwm(pid);
        // The other 33 bytes of the JSON bring the body to 3999993, just under 4000000. It is
        // built once and shared by the threads, which only read it.
        const std::string big = json_call("POST", "/api/login",
                                          {{"phone", std::string(4000000 - 40, 'a')}, {"password", "bench-1"}});
        // A 401 shows that the body was read and the login then turned down, and a 503 that the
        // service was busy; anything else, a lost call included, goes to other.
        std::atomic_int parsed{0}, busy{0}, other{0};
        // Needs no atomic: only the watching thread writes it during a round, and the main thread
        // touches it after joining that thread.
        long peak = 0;
        for (int round = 0; round < 8; ++round) {
            std::vector<std::thread> t;
            for (int i = 0; i < 64; ++i)
                t.emplace_back([&] {
                    const int status = send_call(port, big);
                    (status == 401 ? parsed : status == 503 ? busy : other)++;
                });
            // The main thread is held in the joins below, so a second one reads the peak and
            // drains the log meanwhile. The flag is set only when all the posts have ended.
            std::atomic_bool done{false};
            std::thread watch([&] {
                while (!done) {
                    peak = std::max(peak, vm_hwm_kib(pid));
                    lab.log();
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            });
            for (std::thread &th : t)
                th.join();
            done = true;
            watch.join();
        }
        // Catches a rise after the last look of the watching thread.
        peak = std::max(peak, vm_hwm_kib(pid));
        std::printf("after 4 rounds of 64 package downloads (%.0f MiB sent), 8 rounds of 64 concurrent 4 MB JSON posts: "
                    "%d read, %d refused as busy, %d other; service peak RSS %.1f MiB%s (goal under 64 MiB: %s)\n",
                    double(downloaded) / 1048576.0, parsed.load(), busy.load(), other.load(), peak / 1024.0,
                    reset ? "" : " (peak since start)", peak < 64 * 1024 ? "met" : "missed");
        std::fflush(stdout);
    }

    drain_until(Clock::now() + std::chrono::seconds(3)); // the lingering ones are let go

    // ---- Mixed calls ----
    const bool phases = reset_hwm(pid);
    if (!phases)
        std::printf("  (the peak cannot be reset here: the figure below is the peak so far)\n");
    const std::string boundary = "----bench-7f3a";
    const std::string chunk_bytes(256 << 10, 'c');
    // The multipart body by hand: the upload's id, part index 0 and the data. The data is all one
    // letter, so the boundary cannot occur in it.
    const auto chunk_form = [&](const std::string &upload) {
        return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"upload_id\"\r\n\r\n" + upload + "\r\n--" + boundary
               + "\r\nContent-Disposition: form-data; name=\"chunk_index\"\r\n\r\n0\r\n--" + boundary
               + "\r\nContent-Disposition: form-data; name=\"chunk\"; filename=\"x.part\"\r\nContent-Type: "
                 "application/octet-stream\r\n\r\n"
               + chunk_bytes + "\r\n--" + boundary + "--\r\n";
    };
    // Each call builds its request anew (some depend on an earlier answer) and names itself.
    using Call = std::function<std::string(std::mt19937 &)>;
    // Many threads run these at once without a lock: they only read the captured strings, which
    // outlive them because main joins the workers before it returns.
    std::vector<std::pair<std::string, Call>> calls = {
        {"prices", [](auto &) { return request("GET", "/api/prices"); }},
        {"photo prices", [](auto &) { return request("GET", "/api/photo-prices"); }},
        {"canvas prices", [](auto &) { return request("GET", "/api/canvas-prices"); }},
        {"balance", [&](auto &) { return request("GET", "/api/client/" + client_id); }},
        {"history", [&](auto &) { return request("GET", "/api/my-orders?client_id=" + client_id); }},
        {"login", [](auto &) { return json_call("POST", "/api/login", {{"phone", "+79000000001"}, {"password", "bench-1"}}); }},
        {"verify", [&](auto &) { return json_call("POST", "/api/verify", {{"client_id", client_id}, {"hwid", "bench"}}); }},
        {"register taken", [](auto &) {
             return json_call("POST", "/api/register", {{"fio", "B"}, {"phone", "+79000000001"}, {"password", "bench-1"}});
         }},
        {"upload init and chunk", [&](auto &) {
             // One part is announced, matching index 0 in the form. The init is sent from inside
             // the builder, so only the chunk's answer enters the tallies.
             std::string reply;
             send_call(port, json_call("POST", "/api/upload/init",
                                      {{"client_id", client_id}, {"filename", "Load_20260101_000000.zip"}, {"total_chunks", 1}}),
                      &reply);
             const std::string upload = field(reply, "upload_id");
             return request("POST", "/api/upload/chunk", chunk_form(upload),
                            "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n");
         }},
        {"finish unknown", [](auto &) {
             return json_call("POST", "/api/upload/finish", {{"upload_id", "0123abcd-0000-4000-8000-000000000000"}, {"items", nlohmann::json::array()}});
         }},
        {"gallery update", [&](auto &) { return json_call("PUT", "/api/gallery/" + gallery, {{"name", "Bench 2"}}); }},
        {"gallery orders", [&](auto &) { return request("GET", "/api/gallery/" + gallery + "/orders"); }},
        {"storage put", [&](auto &) {
             std::string reply;
             send_call(port, json_call("POST", "/api/gallery/" + gallery + "/upload-url", {{"filename", "IMG.JPG"}}), &reply);
             const std::string url = field(reply, "upload_url");
             // The reply holds a whole URL, but a request needs just the path and query, so it is
             // cut at "/storage/". Without that text a made-up path is used and the PUT is sent
             // all the same.
             const size_t at = url.find("/storage/");
             return request("PUT", at == std::string::npos ? "/storage/x/y" : url.substr(at), std::string(64 << 10, 'j'));
         }},
        {"check update", [](auto &) { return request("GET", "/api/check-update", {}, "User-Agent: Vellumo/1.0.0\r\n"); }},
        {"update download", [](auto &) { return request("GET", "/files/update/Vellumo-9.0.0.zip"); }},
        {"update range", [](auto &) { return request("GET", "/files/update/Vellumo-9.0.0.zip", {}, "Range: bytes=0-99,1000-1099\r\n"); }},
        // Hostile ones.
        {"traversal", [](auto &) { return request("GET", "/files/update/..%2f..%2fconfig.json"); }},
        {"bad signature", [&](auto &) {
             return request("PUT", "/storage/" + gallery + "/a.jpg?expires=9999999999&signature=00", std::string(1 << 20, 'x'));
         }},
        {"JSON past the limit", [](auto &) { return json_call("POST", "/api/register", {{"fio", std::string(5 << 20, 'a')}}); }},
        {"JSON in chunks", [](auto &) {
             // Chunk sizes are written in hex: 10000 is 65536 bytes, so 48 chunks make 3 MiB. The
             // array opened in the first is never closed, so its fault shows only at the end of
             // the body.
             std::string chunks;
             for (int i = 0; i < 48; ++i)
                 chunks += "10000\r\n" + std::string(0x10000, i == 0 ? '[' : ' ') + "\r\n";
             // Written out whole because request() would add a Content-Length to a POST.
             return "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n" + chunks + "0\r\n\r\n";
         }},
        {"deep JSON", [](auto &) {
             return request("POST", "/api/login", std::string(100000, '['), "Content-Type: application/json\r\n");
         }},
        {"body on a GET", [](auto &) { return request("GET", "/api/prices", std::string(1 << 20, 'g')); }},
        {"long request line", [](auto &) { return request("GET", "/api/prices?q=" + std::string(70 << 10, 'q')); }},
        {"long path", [](auto &) { return request("GET", "/api/client/" + std::string(8000, 'p')); }},
        {"bad version", [](auto &) { return std::string("GET /api/prices HTTP/1.2.3\r\nHost: 127.0.0.1\r\n\r\n"); }},
        {"two lengths", [](auto &) {
             // Like the other raw requests without "Connection: close", this one ends when the
             // service closes the connection, or at the receive timeout.
             return std::string("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nContent-Length: 9\r\n\r\n{}");
         }},
        {"unknown coding", [](auto &) {
             return std::string("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: xchunked\r\n\r\n{}");
         }},
        {"many headers", [](auto &) {
             std::string h = "GET /api/prices HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
             // About 608 bytes a header, so some 53 KiB of head in 90 lines.
             for (int i = 0; i < 90; ++i)
                 h += "X-" + std::to_string(i) + ": " + std::string(600, 'h') + "\r\n";
             return h + "\r\n";
         }},
        {"unknown route with a body", [](auto &) { return request("POST", "/api/nothing", std::string(2 << 20, 'n')); }},
    };
    if (!only.empty())
        std::erase_if(calls, [&only](const auto &call) { return call.first != only; });
    if (calls.empty()) {
        std::fprintf(stderr, "no call of the kind \"%s\"\n", only.c_str());
        return 2;
    }
    // Sized after the filter so that the indexes match calls; a vector of atomics cannot grow
    // later. All counts start at zero.
    std::vector<std::atomic_long> answered(calls.size()), refused(calls.size()), lost(calls.size());
    std::vector<std::thread> workers;
    const Clock::time_point until = Clock::now() + std::chrono::seconds(mixed_s);
    long peak = 0;
    for (int i = 0; i < threads; ++i)
        workers.emplace_back([&, i] {
            // Fixed seeds, 1 for the first thread and 7920 for the second, give each thread its
            // own order of calls and the same one in every run.
            std::mt19937 random(unsigned(i) * 7919U + 1);
            while (Clock::now() < until) {
                const size_t k = random() % calls.size();
                // No answer counts as lost, a status below 400 as answered, and the rest as
                // refused: 206 is answered, 422 refused. For hostile calls a refusal is an
                // ordinary result.
                const int status = send_call(port, calls[k].second(random));
                (status < 0 ? lost : status < 400 ? answered : refused)[k]++;
            }
        });
    while (Clock::now() < until) {
        // Slices of half a second let the peak be read between spells of draining the log, and the
        // min keeps the last slice from running past the end.
        drain_until(std::min(until, Clock::now() + std::chrono::milliseconds(500)));
        peak = std::max(peak, vm_hwm_kib(pid));
    }
    for (std::thread &t : workers)
        t.join();
    // Calls still under way at the end may have raised the peak while they were being joined.
    peak = std::max(peak, vm_hwm_kib(pid));
    long total = 0, total_lost = 0;
    for (size_t k = 0; k < calls.size(); ++k) {
        total += answered[k] + refused[k] + lost[k];
        total_lost += lost[k];
        // Names only the kinds that lost calls, so a loss can be traced by running that kind alone
        // through the last argument.
        if (lost[k] > 0)
            std::printf("  %s: %ld without an answer\n", calls[k].first.c_str(), lost[k].load());
    }
    std::printf("%d threads of mixed calls (%zu kinds, sound and hostile) for %d s: %ld calls (%.0f/s), %ld without an "
                "answer; service peak RSS %.1f MiB (goal under 64 MiB)\n",
                threads, calls.size(), mixed_s, total, double(total) / mixed_s, total_lost, peak / 1024.0);
    return 0;
}
