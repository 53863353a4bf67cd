#include "fake_service.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

namespace testsupport {

namespace {

// Ends the connection from that client port to our port at once, before anything is answered:
// the library has no call for it, so the socket is found among the process's descriptors.
void _hang_up(int our_port, int client_port)
{
    // Entries here are named by descriptor number. QDir::System is what brings in those that lead
    // to sockets; QDir::Files alone leaves them out.
    const QStringList fds = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot);
    for (const QString &name : fds) {
        bool ok = false;
        const int fd = name.toInt(&ok);
        if (!ok)
            continue;
        sockaddr_in mine{}, peer{};
        socklen_t a = sizeof mine, b = sizeof peer;
        // getsockname() fails on a descriptor that is no socket and getpeername() on a socket
        // without a peer, so plain files and the listening socket drop out here.
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&mine), &a) != 0 || mine.sin_family != AF_INET
            || getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &b) != 0)
            continue;
        // Both ports must match, because a client in this same process owns the mirror image: with
        // the server on 5000 and the client on 41000, our socket reads 5000 and 41000, the
        // client's 41000 and 5000. shutdown() ends the connection but leaves the descriptor open,
        // so the library can still close it itself.
        if (ntohs(mine.sin_port) == our_port && ntohs(peer.sin_port) == client_port)
            ::shutdown(fd, SHUT_RDWR);
    }
}

bool _same_name(const QByteArray &a, const QByteArray &b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

// Takes the length from the string, so bytes after a zero byte are kept.
QByteArray _b(const std::string &s) { return QByteArray(s.data(), qsizetype(s.size())); }

// Header names the server library adds to the request for its own bookkeeping.
bool _is_library_header(const std::string &name)
{
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

QByteArray _percent_decode(QByteArray s)
{
    // This has to come before the decoding, or an encoded plus would become a space too: a+b%2Bc
    // gives "a b+c".
    s.replace('+', ' ');
    return QByteArray::fromPercentEncoding(s);
}

// Splits a query into decoded pairs in the order sent, repeated names included. Only the first =
// divides a pair: a=1=2&b&&c= gives a with 1=2, b and c with empty values, and nothing for the gap
// between the two & signs.
QList<QPair<QByteArray, QByteArray>> _query_items(const QByteArray &query)
{
    QList<QPair<QByteArray, QByteArray>> items;
    for (const QByteArray &pair : query.split('&')) {
        if (pair.isEmpty())
            continue;
        const int eq = pair.indexOf('=');
        if (eq < 0)
            items.append({_percent_decode(pair), QByteArray()});
        else
            items.append({_percent_decode(pair.left(eq)), _percent_decode(pair.mid(eq + 1))});
    }
    return items;
}

// The value of a parameter in a header value like `form-data; name="x"; filename="y"`.
QByteArray _param(const QByteArray &value, const QByteArray &key)
{
    // What stands before the first semicolon is the main value, such as form-data, and is skipped;
    // without a semicolon there are no parameters.
    int i = 0;
    while (i < value.size()) {
        const int semi = value.indexOf(';', i);
        if (semi < 0)
            break;
        i = semi + 1;
        while (i < value.size() && value[i] == ' ')
            ++i;
        const int eq = value.indexOf('=', i);
        if (eq < 0)
            break;
        const QByteArray name = value.mid(i, eq - i).trimmed();
        int j = eq + 1;
        QByteArray v;
        // A quoted value runs to its closing quote, so it may hold semicolons. Without a closing
        // quote it takes the rest of the text.
        if (j < value.size() && value[j] == '"') {
            const int close = value.indexOf('"', j + 1);
            const int end = close < 0 ? int(value.size()) : close;
            v = value.mid(j + 1, end - j - 1);
            i = end + 1;
        } else {
            const int next = value.indexOf(';', j);
            const int end = next < 0 ? int(value.size()) : next;
            v = value.mid(j, end - j).trimmed();
            // Stops on the semicolon rather than after it, because the next turn of the loop
            // searches for one from i.
            i = end;
        }
        if (_same_name(name, key))
            return v;
    }
    return {};
}

// Cuts a raw multipart body into parts. With the boundary B, a part lies between a --B line and
// the next line end followed by --B, and --B-- ends the list. A part with no boundary after it, as
// in a body cut short, is not returned.
QList<MultipartPart> _parse_multipart(const QByteArray &content_type, const QByteArray &body)
{
    QList<MultipartPart> parts;
    const QByteArray boundary = _param(content_type, "boundary");
    if (boundary.isEmpty())
        return parts;
    const QByteArray delim = "--" + boundary;
    int pos = body.indexOf(delim);
    while (pos >= 0) {
        int start = pos + int(delim.size());
        if (body.mid(start, 2) == "--")
            break;
        if (body.mid(start, 2) == "\r\n")
            start += 2;
        // The line end before a boundary belongs to the boundary. Searching for the two together
        // keeps it out of the part's data, while line ends inside the data stay.
        const int next = body.indexOf("\r\n" + delim, start);
        if (next < 0)
            break;
        const QByteArray raw = body.mid(start, next - start);
        const int head_end = raw.indexOf("\r\n\r\n");
        MultipartPart part;
        if (head_end >= 0) {
            for (const QByteArray &line : raw.left(head_end).split('\n')) {
                // The last header line has no \r left, since its line end is part of the
                // blank-line mark that was cut off, so \r is removed only where present.
                const QByteArray l = line.endsWith('\r') ? line.chopped(1) : line;
                const int colon = l.indexOf(':');
                if (colon <= 0)
                    continue;
                const QByteArray name = l.left(colon).trimmed();
                const QByteArray value = l.mid(colon + 1).trimmed();
                if (_same_name(name, "Content-Disposition")) {
                    part.name = _param(value, "name");
                    part.filename = _param(value, "filename");
                } else if (_same_name(name, "Content-Type")) {
                    part.content_type = value;
                }
            }
            part.data = raw.mid(head_end + 4);
        }
        // A part without a blank line after its headers is still added, with its fields empty, so
        // it counts in the number of parts.
        parts.append(part);
        // next points at \r\n, so two further is the first dash of the delimiter, where the loop
        // expects pos to be.
        pos = next + 2;
    }
    return parts;
}

// A throw-away CA and a server certificate for 127.0.0.1, made once per test process.
struct _Certs {
    // Owns the files that the paths below name, and removes them when the object is destroyed.
    QTemporaryDir dir;
    QString ca, cert, key;
    // Empty when all the openssl steps worked; otherwise FakeService throws with this text.
    QString error;

    _Certs()
    {
        const QString d = dir.path() + QLatin1Char('/');
        ca = d + QStringLiteral("ca.pem");
        cert = d + QStringLiteral("server.pem");
        key = d + QStringLiteral("server.key");
        // TLS clients match an address against the IP entries of subjectAltName, so the server
        // certificate needs one for 127.0.0.1.
        QFile ext(d + QStringLiteral("server.ext"));
        if (ext.open(QIODevice::WriteOnly))
            ext.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                      "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n");
        ext.close();
        const QString ec = QStringLiteral("ec");
        const QString curve = QStringLiteral("ec_paramgen_curve:prime256v1");
        // The order matters: the first step makes the self-signed CA, the second the server's key
        // and signing request, and the third signs that request with the CA's key, so it needs the
        // files of both. The -nodes option leaves the keys without a passphrase, which nobody
        // would be there to type.
        const QList<QStringList> steps = {
            {"req", "-x509", "-newkey", ec, "-pkeyopt", curve, "-nodes", "-keyout", d + "ca.key", "-out", ca, "-days", "2",
             "-subj", "/CN=Vellumo Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"},
            {"req", "-newkey", ec, "-pkeyopt", curve, "-nodes", "-keyout", key, "-out", d + "server.csr", "-subj",
             "/CN=127.0.0.1"},
            {"x509", "-req", "-in", d + "server.csr", "-CA", ca, "-CAkey", d + "ca.key", "-CAcreateserial", "-out", cert,
             "-days", "2", "-extfile", d + "server.ext"},
        };
        for (const QStringList &args : steps) {
            QProcess p;
            p.setProcessChannelMode(QProcess::MergedChannels);
            p.start(QStringLiteral("openssl"), args);
            // A program that could not be started has printed nothing, so errorString() is added
            // to the message to say why.
            if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
                error = QStringLiteral("openssl %1 failed: %2")
                            .arg(args.first(), QString::fromLocal8Bit(p.readAll()) + p.errorString());
                return;
            }
        }
    }

    static const _Certs &get()
    {
        // Built on the first call, so a process that only uses plain HTTP services does not run
        // openssl. Later HTTPS services share the same files, which stay until the process ends.
        static const _Certs certs;
        return certs;
    }
};

} // namespace

// Ignores case, as HTTP header names do, and returns the first match. An absent header gives an
// empty value.
QByteArray RecordedRequest::header(const QByteArray &name) const
{
    for (const auto &[n, v] : headers)
        if (_same_name(n, name))
            return v;
    return {};
}

// Compares decoded names, with case, and returns the first value if the name is repeated.
QByteArray RecordedRequest::query_value(const QByteArray &key) const
{
    for (const auto &[k, v] : query_items)
        if (k == key)
            return v;
    return {};
}

std::optional<core::Json> RecordedRequest::json() const { return core::json_parse(body); }

// The result points into this request's own parts, so keep the request alive while using it.
// Calling this on a temporary copy leaves a dangling pointer.
const MultipartPart *RecordedRequest::part(const QByteArray &name) const
{
    for (const MultipartPart &p : parts)
        if (p.name == name)
            return &p;
    return nullptr;
}

// Invalid UTF-8 in the value is replaced while dumping instead of making it throw. The content
// type stays at Reply's default.
Reply Reply::json(const core::Json &value, int status)
{
    Reply r;
    r.status = status;
    // Compact, as the service sends it.
    r.body = QByteArray::fromStdString(value.dump(-1, ' ', false, core::Json::error_handler_t::replace));
    return r;
}

Reply Reply::text(const QByteArray &body, int status, const QByteArray &type)
{
    Reply r;
    r.status = status;
    r.body = body;
    r.content_type = type;
    return r;
}

// The mutex covers exact, prefixes and recorded, which the test and the server's threads both use.
// The fields above it are set by the constructor.
struct FakeService::Impl {
    bool https = false;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = -1;
    QString ca;

    mutable std::mutex mutex;
    std::map<std::pair<QByteArray, QByteArray>, Handler> exact;
    struct Prefix {
        QByteArray method, prefix;
        Handler handler;
    };
    std::vector<Prefix> prefixes;
    QList<RecordedRequest> recorded;

    // Tries the exact path as sent, then the exact path decoded, then the longest prefix of the
    // path as sent. With prefixes /api/ and /api/orders/, a request for /api/orders/7 goes to the
    // second. An empty Handler means no match.
    Handler find(const QByteArray &method, const QByteArray &path, const QByteArray &decoded)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const QByteArray &p : {path, decoded}) {
            auto it = exact.find({method, p});
            if (it != exact.end())
                return it->second;
        }
        const Prefix *best = nullptr;
        for (const Prefix &p : prefixes)
            if (p.method == method && path.startsWith(p.prefix) && (!best || p.prefix.size() > best->prefix.size()))
                best = &p;
        // The handler is copied while the lock is held, since best points into a vector that a
        // setter on another thread may change.
        return best ? best->handler : Handler();
    }

    void serve(const httplib::Request &req, httplib::Response &res)
    {
        RecordedRequest rec;
        rec.method = _b(req.method);
        const QByteArray target = _b(req.target);
        // Splits at the first question mark: /x?a=1?b gives the path /x and the query a=1?b. Both
        // are recorded still percent-encoded.
        const int q = target.indexOf('?');
        rec.path = q < 0 ? target : target.left(q);
        rec.query = q < 0 ? QByteArray() : target.mid(q + 1);
        rec.query_items = _query_items(rec.query);
        for (const auto &[name, value] : req.headers) {
            if (_is_library_header(name))
                continue;
            if (name == _original_type_key)
                continue;
            rec.headers.append({_b(name), _b(value)});
        }
        // The multipart type was hidden from the library so that it keeps the raw body; put it back.
        if (req.has_header(_original_type_key)) {
            const QByteArray original = _b(req.get_header_value(_original_type_key));
            for (auto &h : rec.headers)
                if (_same_name(h.first, "Content-Type"))
                    h.second = original;
        }
        rec.body = _b(req.body);
        // Must be read after the type was put back, or an upload would not be recognised as
        // multipart.
        const QByteArray type = rec.header("Content-Type");
        if (type.trimmed().toLower().startsWith("multipart/form-data"))
            rec.parts = _parse_multipart(type, rec.body);

        {
            // Recorded before the handler runs and before any delay, so a test can see a request
            // whose reply is still held back. The lock ends with this block because find() takes
            // the same mutex, which cannot be locked twice by one thread.
            std::lock_guard<std::mutex> lock(mutex);
            recorded.append(rec);
        }
        // In a path a plus sign is just a plus, so _percent_decode() would be wrong here.
        Handler h = find(rec.method, rec.path, QByteArray::fromPercentEncoding(rec.path));
        // The handler runs without the lock, so it may call the service's setters. The library
        // serves connections on several threads, so handlers that share data must guard it
        // themselves.
        Reply reply = h ? h(rec) : Reply::json(core::Json{{"detail", "Not Found"}}, 404);
        // Comes before the hang-up and the cut-off reply, so a delay can be combined with either.
        if (reply.delay_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
        if (reply.hang_up) {
            // From here on the library writes to a socket that is already shut, so the client gets
            // no status line.
            _hang_up(port, req.remote_port);
            res.set_header("Connection", "close");
            return;
        }
        res.status = reply.status;
        if (reply.drop) {
            // Announces the whole body, sends half and closes: the client sees a cut-off reply.
            res.set_header("Content-Type", reply.content_type.toStdString());
            res.set_header("Content-Length", std::to_string(reply.body.size()));
            res.set_header("Connection", "close");
            // The division rounds down: of a 7-byte body, 3 bytes are put here. An empty body has
            // nothing to cut off, so this case needs a body.
            res.body = reply.body.left(reply.body.size() / 2).toStdString();
            return;
        }
        for (const auto &[name, value] : reply.headers)
            res.set_header(name.toStdString(), value.toStdString());
        // With an empty content_type none is set here, which lets a handler supply its own through
        // headers.
        if (reply.content_type.isEmpty())
            res.body = reply.body.toStdString();
        else
            res.set_content(reply.body.toStdString(), reply.content_type.toStdString());
    }

    // The pre-routing hook keeps the real multipart type under this name, and serve() leaves it
    // out of the recorded headers.
    static constexpr const char *_original_type_key = "X-Fake-Service-Original-Type";
};

// Binds the port before starting the thread, so port() and base_url() are ready when the
// constructor returns. Failures with the certificates, the server or the bind throw
// std::runtime_error, all before the thread exists, so there is nothing to join then.
FakeService::FakeService(bool https) : d(std::make_unique<Impl>())
{
    d->https = https;
    if (https) {
        const _Certs &certs = _Certs::get();
        if (!certs.error.isEmpty())
            throw std::runtime_error(certs.error.toStdString());
        d->ca = certs.ca;
        d->server = std::make_unique<httplib::SSLServer>(certs.cert.toLocal8Bit().constData(),
                                                         certs.key.toLocal8Bit().constData());
    } else {
        d->server = std::make_unique<httplib::Server>();
    }
    if (!d->server->is_valid())
        throw std::runtime_error("fake service: server could not be set up");

    Impl *impl = d.get();
    d->server->set_pre_routing_handler([](const httplib::Request &req, httplib::Response &) {
        // The library would parse a multipart body itself and drop the raw bytes; the request
        // object is ours to adjust before it reads the body.
        auto &r = const_cast<httplib::Request &>(req);
        auto it = r.headers.find("Content-Type");
        if (it != r.headers.end() && QByteArray::fromStdString(it->second).trimmed().toLower().startsWith("multipart/")) {
            const std::string original = it->second;
            it->second = "application/octet-stream";
            r.headers.emplace(Impl::_original_type_key, original);
        }
        // Unhandled lets the library go on to read the body and call the handlers set below.
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // One handler on a catch-all pattern leaves the choice by path to find(). The library also
    // sends HEAD to the Get handler, but the method stays HEAD in the record and in the lookup.
    auto handler = [impl](const httplib::Request &req, httplib::Response &res) { impl->serve(req, res); };
    d->server->Get(".*", handler);
    d->server->Post(".*", handler);
    d->server->Put(".*", handler);
    d->server->Patch(".*", handler);
    d->server->Delete(".*", handler);
    d->server->Options(".*", handler);

    // The system picks a free port, so services and test processes running side by side do not
    // clash.
    d->port = d->server->bind_to_any_port("127.0.0.1");
    if (d->port <= 0)
        throw std::runtime_error("fake service: could not bind 127.0.0.1");
    httplib::Server *srv = d->server.get();
    d->thread = std::thread([srv] { srv->listen_after_bind(); });
    // stop() is a no-op until the loop runs, so wait for it before anyone can stop us.
    for (int i = 0; i < 5000 && !srv->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeService::~FakeService()
{
    // stop() makes listen_after_bind() return, which ends the thread. The join has to come before
    // d is destroyed, because the thread and the handlers use the server and Impl through plain
    // pointers.
    d->server->stop();
    if (d->thread.joinable())
        d->thread.join();
}

QString FakeService::base_url() const
{
    // There is no slash at the end, so the path added to it must begin with one.
    return QStringLiteral("%1://127.0.0.1:%2").arg(d->https ? QStringLiteral("https") : QStringLiteral("http")).arg(d->port);
}

int FakeService::port() const { return d->port; }

// Empty for a plain HTTP service.
QString FakeService::ca_file() const { return d->ca; }

void FakeService::set_reply(const QByteArray &method, const QByteArray &path, const Reply &reply)
{
    // The lambda holds its own copy of the reply and gives it to each matching request until the
    // handler is replaced.
    set_handler(method, path, [reply](const RecordedRequest &) { return reply; });
}

void FakeService::set_json(const QByteArray &method, const QByteArray &path, const core::Json &value, int status)
{
    set_reply(method, path, Reply::json(value, status));
}

void FakeService::set_handler(const QByteArray &method, const QByteArray &path, Handler handler)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    // Upper case, because find() compares with the method as it stands in the request. Setting the
    // same method and path again replaces the handler.
    d->exact[{method.toUpper(), path}] = std::move(handler);
}

void FakeService::set_prefix_handler(const QByteArray &method, const QByteArray &prefix, Handler handler)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    // A prefix already known for this method gets the new handler in place, so the list holds no
    // duplicates.
    for (auto &p : d->prefixes) {
        if (p.method == method.toUpper() && p.prefix == prefix) {
            p.handler = std::move(handler);
            return;
        }
    }
    d->prefixes.push_back({method.toUpper(), prefix, std::move(handler)});
}

QList<RecordedRequest> FakeService::requests() const
{
    // Hands out a copy made under the lock, which requests arriving later do not change.
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->recorded;
}

QList<RecordedRequest> FakeService::requests_to(const QByteArray &path) const
{
    QList<RecordedRequest> out;
    // Compares the path as sent, still percent-encoded and without its query. requests() takes the
    // lock itself, so it must not be held here.
    for (const RecordedRequest &r : requests())
        if (r.path == path)
            out.append(r);
    return out;
}

void FakeService::clear_requests()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->recorded.clear();
}

// ---------------------------------------------------------------------------------------------

struct RawCaptureServer::Impl {
    int listen_fd = -1;
    int port = 0;
    std::thread thread;
    // Atomic, since the destructor sets it while run() reads it without the mutex.
    std::atomic<bool> stopping{false};

    mutable std::mutex mutex;
    QByteArray status_line, body, content_type;
    // requests holds head and body as received, heads only the head with its blank line. Both are
    // appended together, so the same index means the same request.
    QList<QByteArray> requests, heads;
    int connections = 0;

    // Reads until the pattern or the byte count is reached; false on close, error or a long stall.
    static bool read_more(int fd, QByteArray &buf)
    {
        // The limit of 10 s per wait keeps a silent client from holding the only thread for good,
        // and with it the join in the destructor.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0)
            return false;
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buf.append(chunk, qsizetype(n));
        return true;
    }

    // Serves one request and closes the connection. If the client ends or stalls before the blank
    // line, nothing is recorded or answered.
    void handle(int fd)
    {
        QByteArray buf;
        int head_end = -1;
        while ((head_end = buf.indexOf("\r\n\r\n")) < 0)
            if (!read_more(fd, buf))
                break;
        if (head_end >= 0) {
            const QByteArray head = buf.left(head_end + 4);
            // Stays 0 without a Content-Length header, so such a request is complete at its blank
            // line.
            qint64 length = 0;
            for (const QByteArray &line : head.split('\n')) {
                const int colon = line.indexOf(':');
                if (colon > 0 && _same_name(line.left(colon).trimmed(), "Content-Length"))
                    length = line.mid(colon + 1).trimmed().toLongLong();
            }
            // The head's size includes the blank line: a head of 120 bytes with a length of 30 is
            // read up to 150. If the client stops early, what came is still recorded and answered.
            while (buf.size() < head.size() + length)
                if (!read_more(fd, buf))
                    break;
            QByteArray reply;
            {
                // The reply is put together under the lock, so a set_reply() at the same moment
                // cannot mix an old status line with a new body. It is sent after the lock is
                // released, so a slow client does not block the test.
                std::lock_guard<std::mutex> lock(mutex);
                heads.append(head);
                requests.append(buf);
                reply = status_line + "\r\nContent-Type: " + content_type
                        + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            }
            qsizetype sent = 0;
            while (sent < reply.size()) {
                // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a
                // write to a closed connection into an error instead of a SIGPIPE, which would end
                // the test process.
                const ssize_t n = ::send(fd, reply.constData() + sent, size_t(reply.size() - sent), MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += n;
            }
        }
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    }

    void run()
    {
        while (!stopping) {
            pollfd p{listen_fd, POLLIN, 0};
            // Wakes at least every 50 ms to look at stopping, so an idle server ends soon after
            // the destructor asks.
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int fd = ::accept(listen_fd, nullptr, nullptr);
            if (fd < 0)
                continue;
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Counted before anything is read, so a connection that sends no full head counts
                // too, and the number can exceed that of the recorded requests.
                ++connections;
            }
            handle(fd);
        }
    }
};

RawCaptureServer::RawCaptureServer(const QByteArray &status_line, const QByteArray &body, const QByteArray &content_type)
    : d(std::make_unique<Impl>())
{
    // No lock is needed yet, since the thread starts only at the end of this constructor.
    d->status_line = status_line;
    d->body = body;
    d->content_type = content_type;
    d->listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (d->listen_fd < 0)
        throw std::runtime_error("raw capture server: no socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the system for a free one; getsockname() below writes the port it chose back
    // into addr.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(d->listen_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(d->listen_fd, 16) != 0
        || ::getsockname(d->listen_fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        ::close(d->listen_fd);
        // The destructor does not run when a constructor throws, which is why the socket was
        // closed by hand just before.
        throw std::runtime_error("raw capture server: could not listen on 127.0.0.1");
    }
    d->port = ntohs(addr.sin_port);
    Impl *impl = d.get();
    d->thread = std::thread([impl] { impl->run(); });
}

RawCaptureServer::~RawCaptureServer()
{
    // Flag, join, close: closing the socket first would leave run() polling a descriptor number
    // that may already belong to something else.
    d->stopping = true;
    if (d->thread.joinable())
        d->thread.join();
    ::close(d->listen_fd);
}

QString RawCaptureServer::base_url() const { return QStringLiteral("http://127.0.0.1:%1").arg(d->port); }

int RawCaptureServer::port() const { return d->port; }

void RawCaptureServer::set_reply(const QByteArray &status_line, const QByteArray &body, const QByteArray &content_type)
{
    // Takes effect for requests whose reply has not been put together yet. The status line comes
    // without a line end, as in HTTP/1.1 200 OK, since handle() adds it.
    std::lock_guard<std::mutex> lock(d->mutex);
    d->status_line = status_line;
    d->body = body;
    d->content_type = content_type;
}

QList<QByteArray> RawCaptureServer::raw_requests() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->requests;
}

QList<QByteArray> RawCaptureServer::raw_heads() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->heads;
}

int RawCaptureServer::connection_count() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->connections;
}

} // namespace testsupport
