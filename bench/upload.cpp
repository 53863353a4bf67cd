// Order archive and chunk upload throughput against Info-ZIP and curl, with the upload's peak memory.
// Usage: bench_upload [total MiB = 2048] [files = 500]
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/uploader.h"
#include "peak_memory.h"
#include "upload_data.h"

namespace {

// A loopback service that reads each request whole, throws the body away and answers the
// upload's three calls; nothing is kept, so it adds nothing to memory.
class Sink {
public:
    // The zeroed address has port 0, so the system picks a free port and getsockname reads it back
    // for base_url. The thread starts last, once the socket and port it shares are set.
    Sink()
    {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        ::listen(_fd, 16);
        ::getsockname(_fd, reinterpret_cast<sockaddr *>(&addr), &len);
        _port = ntohs(addr.sin_port);
        _thread = std::thread([this] { run(); });
    }
    // The descriptor is closed only after the join, since the thread polls it until then. An idle
    // thread sees the flag within one 50 ms poll; a request being served is finished first.
    ~Sink()
    {
        _stop = true;
        _thread.join();
        ::close(_fd);
    }
    QString base_url() const { return QStringLiteral("http://127.0.0.1:%1").arg(_port); }

private:
    // Connections are served one after another on this single thread, which lets one 1 MiB buffer
    // do for all of them.
    void run()
    {
        std::vector<char> buf(1 << 20);
        while (!_stop) {
            pollfd p{_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int c = ::accept(_fd, nullptr, nullptr);
            if (c >= 0)
                serve(c, buf);
        }
    }

    static void serve(int c, std::vector<char> &buf)
    {
        // Reads up to the blank line that ends the headers. The last read may bring the first
        // bytes of the body too, so head can hold more than headers.
        QByteArray head;
        qsizetype end = -1;
        while ((end = head.indexOf("\r\n\r\n")) < 0) {
            const ssize_t n = ::recv(c, buf.data(), 65536, 0);
            if (n <= 0) {
                ::close(c);
                return;
            }
            head.append(buf.data(), n);
        }
        // Stays 0 when no Content-Length header comes, and then no body is read before the answer.
        qint64 length = 0;
        for (const QByteArray &line : head.left(end).split('\n'))
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        // Takes off the body bytes already in head. With 1000 declared, head at 300 bytes and the
        // blank line at 196, headers and separator take 200, so 100 have come and 900 are left.
        qint64 left = length - (head.size() - end - 4);
        while (left > 0) {
            const ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
            if (n <= 0)
                break;
            left -= n;
        }
        // The default answer, which chunk posts get; only init and finish need fields of their
        // own.
        QByteArray body = "{\"ok\": true}";
        if (head.startsWith("POST /api/upload/init "))
            body = "{\"upload_id\": \"bench-1\"}";
        else if (head.startsWith("POST /api/upload/finish "))
            body = "{\"order_id\": 1, \"size_bytes\": 0}";
        const QByteArray reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                                 + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        ::send(c, reply.constData(), size_t(reply.size()), MSG_NOSIGNAL);
        ::shutdown(c, SHUT_WR);
        // Reads on until the client closes its side: closing a socket with unread bytes can reset
        // the connection and lose the reply on its way.
        while (::recv(c, buf.data(), 65536, 0) > 0) {
        }
        ::close(c);
    }

    int _fd = -1;
    int _port = 0;
    // Set by the destructor's thread and read by the serving one, hence atomic.
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

using bench::mib;
using bench::run_timed;
using bench::write_random;

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const qint64 total_mib = argc > 1 ? QByteArray(argv[1]).toLongLong() : 2048;
    const int files = argc > 2 ? QByteArray(argv[2]).toInt() : 500;
    const qint64 total = total_mib * 1048576;

    QTemporaryDir work;
    // Set after work is created, so later temporary files that follow TMPDIR land inside it and go
    // when it is removed.
    qputenv("TMPDIR", QFile::encodeName(work.path()));
    Sink sink;
    qputenv("VELLUMO_API_BASE", sink.base_url().toUtf8());

    const QString order = work.path() + QStringLiteral("/order_001");
    const QStringList batches = {QStringLiteral("book_001"), QStringLiteral("photo_001/10x15 фото"),
                                 QStringLiteral("canvas_001/A4"), QStringLiteral("big_order_001/10x15")};
    // Must not be zero, as the xorshift in write_random would then yield only zeros. The state
    // carries over from file to file, so their contents differ, while the fixed seed repeats the
    // same data each run.
    quint64 state = 0x9E3779B97F4A7C15ULL;
    for (int i = 0; i < files; ++i) {
        const QString dir = batches[i % batches.size()];
        // Every fourth file goes to the book batch under a two-part name, 50 to a group: i = 204
        // gives 204 / 4 = 51, so 002-01.jpg. The other batches use i itself.
        const QString name = i % batches.size() == 0 ? QStringLiteral("%1-%2.jpg")
                                                           .arg(i / 4 / 50 + 1, 3, 10, QLatin1Char('0'))
                                                           .arg(i / 4 % 50, 2, 10, QLatin1Char('0'))
                                                     : QStringLiteral("%1.jpg").arg(i);
        // The first files take one byte more until the remainder is used up, so the sizes add up
        // to total: 2048 MiB over 500 files is 4294967 bytes each, and 4294968 for the first 148.
        const qint64 size = total / files + (i < total % files ? 1 : 0);
        if (!write_random(order + QLatin1Char('/') + dir + QLatin1Char('/') + name, size, state)) {
            std::fprintf(stderr, "could not write the order folder\n");
            return 1;
        }
    }
    std::printf("order folder: %d files, %.0f MiB of incompressible data\n", files, mib(total));
    std::fflush(stdout);

    // The whole upload first, so the peak memory figure is the upload's own.
    const long rss_before = bench::peak_rss_kib();
    QElapsedTimer t;
    t.start();
    core::upload_order_from_folder(order, QStringLiteral("bench"), QStringLiteral("Bench"), std::nullopt);
    const double upload_s = t.elapsed() / 1000.0;
    const long rss_peak = bench::peak_rss_kib();
    std::printf("whole upload (archive, split, %lld-byte parts, finish): %.2f s, peak RSS %.1f MiB (%.1f MiB before)\n",
                static_cast<long long>(core::CHUNK_SIZE), upload_s, rss_peak / 1024.0, rss_before / 1024.0);

    const QString ours = work.path() + QStringLiteral("/ours.zip");
    t.restart();
    core::create_order_zip(order, ours);
    const double ours_s = t.elapsed() / 1000.0;
    std::printf("archive: create_order_zip %.1f MB/s (%.2f s)\n", mib(total) / ours_s, ours_s);
    const QString peer = work.path() + QStringLiteral("/peer.zip");
    // Runs inside the order folder so that entry names are relative to it; the archive itself is
    // written outside, so zip doesn't meet its own output.
    const double zip_s = run_timed(
        QStringLiteral("zip"), {QStringLiteral("-1"), QStringLiteral("-r"), QStringLiteral("-q"), peer, QStringLiteral(".")},
        order);
    if (zip_s > 0)
        std::printf("  zip -1 -r -q %.1f MB/s (%.2f s): create_order_zip is %.2fx as fast (target at least 10x)\n",
                    mib(total) / zip_s, zip_s, zip_s / ours_s);
    else
        std::printf("  zip not available\n");
    // The data doesn't compress, so each archive is about as big as the order; dropping this one
    // frees that space before the copy.
    QFile::remove(peer);
    const QString copy = work.path() + QStringLiteral("/copy");
    const double cp_s = run_timed(QStringLiteral("cp"), {QStringLiteral("-r"), order, copy});
    if (cp_s > 0)
        std::printf("  cp -r %.1f MB/s (%.2f s): create_order_zip takes %.2fx its time (target at most 2x)\n",
                    mib(total) / cp_s, cp_s, ours_s / cp_s);
    else
        std::printf("  cp not available\n");
    QDir(copy).removeRecursively();
    std::printf("peak RSS of the whole upload %.1f MiB (target under 64 MiB)\n", rss_peak / 1024.0);
    std::fflush(stdout);

    const QStringList parts = core::split_file(ours, core::CHUNK_SIZE);
    // Chunk rates are worked out from the parts' real sizes, which include the archive's own
    // overhead, not from total.
    qint64 part_bytes = 0;
    for (const QString &p : parts)
        part_bytes += QFileInfo(p).size();
    // Splitting is left out of the time. No init call is needed here, because the sink answers a
    // chunk whatever its upload id.
    t.restart();
    for (int i = 0; i < parts.size(); ++i)
        core::_api_post_chunk(QStringLiteral("bench-1"), i, parts[i]);
    const double chunks_s = t.elapsed() / 1000.0;
    // One curl process per part, in sequence like the loop above, so process start-up counts in
    // its time. The first failure ends the loop and drops the curl figure.
    t.restart();
    bool curl_ok = true;
    for (int i = 0; i < parts.size() && curl_ok; ++i)
        curl_ok = bench::curl_post_chunk(sink.base_url() + QStringLiteral("/api/upload/chunk"), QStringLiteral("bench-1"), i,
                                         parts[i])
                  >= 0;
    const double curl_s = t.elapsed() / 1000.0;
    std::printf("chunks: %d parts, %.0f MiB: ours %.1f MB/s (%.2f s)", int(parts.size()), mib(part_bytes),
                mib(part_bytes) / chunks_s, chunks_s);
    if (curl_ok)
        std::printf(", curl %.1f MB/s (%.2f s), ratio %.2fx\n", mib(part_bytes) / curl_s, curl_s, curl_s / chunks_s);
    else
        std::printf(", curl not available\n");
    return 0;
}
