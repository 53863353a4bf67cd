/*
 * A request runs in a stack-held Call that owns the libcurl handle, the header list and the reply
 * being built. _setup applies the shared options, the entry point then adds its verb, body source
 * or callbacks, and _perform runs the transfer and turns the outcome into the Response. The order
 * matters: download replaces the body callback that _setup installed, and a request's headers must
 * be complete before _setup turns them into a list. Callbacks write through raw pointers into
 * stack objects, which must stay in place until _perform returns.
 */
#include "core/http.h"

#include <QFile>
#include <QtGlobal>
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace core::http {

namespace {

// Owns an easy handle and the header list for one call.
struct Call {
    CURL *curl = nullptr;
    curl_slist *headers = nullptr;
    char error[CURL_ERROR_SIZE] = {};
    Response resp;
    QByteArray ca_file; // must outlive curl_easy_perform

    Call()
    {
        // Must come before curl_easy_init, which would otherwise run the global set-up itself,
        // outside the once-guard.
        global_init();
        curl = curl_easy_init();
    }
    ~Call()
    {
        // The handle goes first because it still points at the header list.
        if (curl)
            curl_easy_cleanup(curl);
        if (headers)
            curl_slist_free_all(headers);
    }
    // A copy would free the handle twice, and the handle's options hold addresses inside this
    // object.
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;
};

bool _same_name(const QByteArray &a, const QByteArray &b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

bool _lists(const Headers &headers, const QByteArray &name)
{
    return std::any_of(headers.begin(), headers.end(), [&](const auto &h) { return _same_name(h.first, name); });
}

void _add_header(Call &c, const QByteArray &name, const QByteArray &value)
{
    // "Name:" removes libcurl's own header of that name and sends nothing.
    const QByteArray line = value.isEmpty() ? name + ':' : name + ": " + value;
    // curl_slist_append copies the text, so line may end with this function.
    c.headers = curl_slist_append(c.headers, line.constData());
}

size_t _on_header(char *data, size_t size, size_t count, void *user)
{
    auto *resp = static_cast<Response *>(user);
    // data is not null-terminated, so the length comes from here; returning any other count makes
    // libcurl abort the transfer.
    const size_t n = size * count;
    QByteArray line(data, qsizetype(n));
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    if (line.startsWith("HTTP/")) {
        // A new status line (after an interim 1xx reply) starts the header block afresh.
        resp->headers.clear();
        resp->reason.clear();
        // "HTTP/1.1 404 Not Found" has its spaces at 8 and 12, which leaves "Not Found"; "HTTP/1.1
        // 200" has no second space and leaves the reason empty.
        const int sp1 = line.indexOf(' ');
        const int sp2 = sp1 < 0 ? -1 : line.indexOf(' ', sp1 + 1);
        if (sp2 > 0)
            resp->reason = QString::fromLatin1(line.mid(sp2 + 1).trimmed());
        return n;
    }
    if (line.isEmpty())
        return n;
    const int colon = line.indexOf(':');
    // Only the first colon splits, so a value such as a URL keeps its own colons; a line with no
    // name before the colon is dropped.
    if (colon > 0)
        resp->headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    return n;
}

size_t _on_body(char *data, size_t size, size_t count, void *user)
{
    static_cast<QByteArray *>(user)->append(data, qsizetype(size * count));
    return size * count;
}

ErrorKind _kind(CURLcode code)
{
    // Codes not listed, such as a failed write or a callback's abort, become Other, for which
    // describe_error shows error_text instead of a fixed phrase.
    switch (code) {
    case CURLE_OK:
        return ErrorKind::None;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return ErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
        return ErrorKind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
        return ErrorKind::Tls;
    default:
        return ErrorKind::Other;
    }
}

void _setup(Call &c, const Request &req)
{
    CURL *h = c.curl;
    curl_easy_setopt(h, CURLOPT_URL, req.url.toUtf8().constData());
    // Keeps libcurl from using signals for timeouts, which would be unsafe with calls in several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    // Some URLs come from service replies (storage links, update packages): nothing but HTTP(S).
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
    if (req.follow_redirects) {
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
        // Never downgrade: a redirect from https may only lead to https.
        const bool secure = req.url.startsWith(QLatin1String("https:"), Qt::CaseInsensitive);
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    }
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 makes the certificate have to match the host name, not merely be valid.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, c.error);

    c.ca_file = qgetenv("CURL_CA_BUNDLE");
    if (c.ca_file.isEmpty())
        c.ca_file = qgetenv("SSL_CERT_FILE");
    if (!c.ca_file.isEmpty())
        curl_easy_setopt(h, CURLOPT_CAINFO, c.ca_file.constData());

    // With timeout_ms 30000 and no connect timeout, connecting may take the full 30000 ms; when
    // both are 0, libcurl's own default stays.
    const long connect_ms = req.connect_timeout_ms > 0 ? req.connect_timeout_ms : req.timeout_ms;
    if (connect_ms > 0)
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    if (req.stall_timeout_ms > 0) {
        // Long transfers: bound each wait for data rather than the whole call.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // Whole seconds, rounded up: 1500 ms gives 2 and 200 ms gives 1, where plain division
        // would give 0 and turn the check off.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, long((req.stall_timeout_ms + 999) / 1000));
    } else if (req.timeout_ms > 0) {
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(req.timeout_ms));
    }

    for (const auto &[name, value] : req.headers)
        _add_header(c, name, value);

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, _on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &c.resp);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, _on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &c.resp.body);
}

// Returns a reference into c, so callers move the Response out before c is destroyed.
Response &_perform(Call &c)
{
    // Set only now, when the list is complete; libcurl keeps the pointer and does not copy the
    // list.
    if (c.headers)
        curl_easy_setopt(c.curl, CURLOPT_HTTPHEADER, c.headers);
    const CURLcode code = curl_easy_perform(c.curl);
    long status = 0;
    // Read even after a failure: a transfer that broke off midway keeps the status it had
    // received, next to its error.
    curl_easy_getinfo(c.curl, CURLINFO_RESPONSE_CODE, &status);
    c.resp.status = status;
    c.resp.error = _kind(code);
    // The buffer starts zeroed, so a non-zero first byte means libcurl wrote a detailed message;
    // otherwise the code's general text is used.
    if (code != CURLE_OK)
        c.resp.error_text = QString::fromUtf8(c.error[0] ? c.error : curl_easy_strerror(code)).trimmed();
    return c.resp;
}

Response _no_handle()
{
    Response r;
    r.error = ErrorKind::Other;
    r.error_text = QStringLiteral("could not create an HTTP handle");
    return r;
}

// A null body means GET, and method is then not looked at. A body that is empty but not null is
// still sent, with length 0.
Response _send(const Request &req, const char *method, const QByteArray *body)
{
    Call c;
    if (!c.curl)
        return _no_handle();
    _setup(c, req);
    if (body) {
        curl_easy_setopt(c.curl, CURLOPT_POST, 1L);
        // The explicit size lets the body contain zero bytes. libcurl does not copy POSTFIELDS, so
        // body must outlive _perform. Unless the caller lists a Content-Type, libcurl sends its
        // form type.
        curl_easy_setopt(c.curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body->size()));
        curl_easy_setopt(c.curl, CURLOPT_POSTFIELDS, body->constData());
    }
    if (!body)
        curl_easy_setopt(c.curl, CURLOPT_HTTPGET, 1L);
    else if (std::strcmp(method, "POST") != 0)
        curl_easy_setopt(c.curl, CURLOPT_CUSTOMREQUEST, method);
    return std::move(_perform(c));
}

// Borrowed pointers for one download call; it owns none of them.
struct Download {
    QFile *file = nullptr;
    QByteArray *error_body = nullptr;
    CURL *curl = nullptr;
    const ProgressFn *progress = nullptr;
    bool write_failed = false;
};

size_t _on_download(char *data, size_t size, size_t count, void *user)
{
    auto *d = static_cast<Download *>(user);
    const size_t n = size * count;
    long status = 0;
    // The status is already known here, because the headers arrive before the body.
    curl_easy_getinfo(d->curl, CURLINFO_RESPONSE_CODE, &status);
    // An error page is kept for the caller, never written where the file belongs.
    if (status < 200 || status >= 300) {
        d->error_body->append(data, qsizetype(n));
        return n;
    }
    if (d->file->write(data, qint64(n)) != qint64(n)) {
        d->write_failed = true;
        // A count other than n stops the transfer; download then reports the file's own error
        // text.
        return 0;
    }
    return n;
}

int _on_download_progress(void *user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t)
{
    auto *d = static_cast<Download *>(user);
    // An empty function never cancels; a non-zero return aborts the transfer, which ends as Other.
    if (*d->progress && !(*d->progress)(qint64(dlnow), qint64(dltotal)))
        return 1;
    return 0;
}

// The bytes of piece from pos up to len are still to be handed to libcurl; remaining counts what
// has yet to be pulled from the reader, not what has yet to be sent.
struct Stream {
    const ReaderFn *reader = nullptr;
    qint64 remaining = 0;
    std::vector<char> piece;
    size_t pos = 0;
    size_t len = 0;
    bool failed = false;
    QString failure;
};

size_t _on_read(char *buf, size_t size, size_t count, void *user)
{
    auto *s = static_cast<Stream *>(user);
    // Refills only once the piece is used up. A body of 1500000 bytes asks the reader for 1048576
    // and then, if that came in full, 451424.
    if (s->pos == s->len) {
        // Ends the body at the declared length without asking the reader for more.
        if (s->remaining <= 0)
            return 0;
        const qint64 want = std::min<qint64>(STREAM_PIECE, s->remaining);
        const qint64 got = (*s->reader)(s->piece.data(), want);
        // A short read is fine, as the next refill asks for the rest; ending early or claiming
        // more than want is not.
        if (got <= 0 || got > want) {
            s->failed = true;
            s->failure = got < 0 ? QStringLiteral("reading the request body failed")
                                 : QStringLiteral("request body shorter than its Content-Length");
            return CURL_READFUNC_ABORT;
        }
        s->remaining -= got;
        s->pos = 0;
        s->len = size_t(got);
    }
    // libcurl may offer less room than the piece holds; pos keeps the place for the next call.
    const size_t n = std::min(size * count, s->len - s->pos);
    std::memcpy(buf, s->piece.data() + s->pos, n);
    s->pos += n;
    return n;
}

} // namespace

QByteArray Response::header(const QByteArray &name) const
{
    for (const auto &[n, v] : headers)
        if (_same_name(n, name))
            return v;
    return {};
}

std::optional<Json> Response::json() const { return json_parse(body); }

void global_init()
{
    // Concurrent first callers wait here until the set-up has finished.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Response get(const Request &req) { return _send(req, "GET", nullptr); }

Response post(const Request &req, const QByteArray &body) { return _send(req, "POST", &body); }

Response put(const Request &req, const QByteArray &body) { return _send(req, "PUT", &body); }

Response post_json(const Request &req, const Json &body)
{
    // A copy, so the caller's header list stays as it was; a Content-Type already in it wins.
    Request r = req;
    if (!_lists(r.headers, "Content-Type"))
        r.headers.append({QByteArray("Content-Type"), QByteArray("application/json")});
    const QByteArray bytes = json_dump(body);
    return _send(r, "POST", &bytes);
}

Response download(const Request &req, const QString &path, const ProgressFn &progress)
{
    QFile file(path);
    // Opened before any network traffic, so a path that cannot be written fails without a request.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        Response r;
        r.error = ErrorKind::Other;
        r.error_text = file.errorString();
        return r;
    }
    Call c;
    if (!c.curl) {
        file.close();
        file.remove();
        return _no_handle();
    }
    _setup(c, req);
    curl_easy_setopt(c.curl, CURLOPT_HTTPGET, 1L);
    Download d;
    d.file = &file;
    d.error_body = &c.resp.body;
    d.curl = c.curl;
    d.progress = &progress;
    // Replaces the callback and target from _setup, so it must follow that call.
    curl_easy_setopt(c.curl, CURLOPT_WRITEFUNCTION, _on_download);
    curl_easy_setopt(c.curl, CURLOPT_WRITEDATA, &d);
    curl_easy_setopt(c.curl, CURLOPT_XFERINFOFUNCTION, _on_download_progress);
    curl_easy_setopt(c.curl, CURLOPT_XFERINFODATA, &d);
    // libcurl does not call the progress function unless this is 0.
    curl_easy_setopt(c.curl, CURLOPT_NOPROGRESS, 0L);
    Response r = std::move(_perform(c));
    // The last bytes may still sit in QFile's buffer: a full disk shows only when they are flushed.
    if (d.write_failed || (r.ok() && !file.flush())) {
        // Setting the error makes ok() false, so the file is removed below even after a 2xx reply.
        r.error = ErrorKind::Other;
        r.error_text = file.errorString();
    }
    file.close();
    // A half-written or error file must not pass for the real one.
    if (!r.ok())
        file.remove();
    return r;
}

Response post_stream(const Request &req, qint64 content_length, const ReaderFn &reader)
{
    Call c;
    if (!c.curl)
        return _no_handle();
    Request r = req;
    // libcurl would otherwise add these on its own; the caller's list is the whole list.
    for (const char *name : {"Accept", "Expect", "Content-Type"})
        if (!_lists(r.headers, name))
            r.headers.append({QByteArray(name), QByteArray()});
    // Uses r, not req, so that the value-less entries added above reach the header list.
    _setup(c, r);
    Stream s;
    s.reader = &reader;
    s.remaining = content_length;
    s.piece.resize(size_t(STREAM_PIECE));
    curl_easy_setopt(c.curl, CURLOPT_POST, 1L);
    // With no POSTFIELDS set, libcurl pulls the body through _on_read; this must be the same
    // number as s.remaining.
    curl_easy_setopt(c.curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(content_length));
    curl_easy_setopt(c.curl, CURLOPT_READFUNCTION, _on_read);
    curl_easy_setopt(c.curl, CURLOPT_READDATA, &s);
    curl_easy_setopt(c.curl, CURLOPT_UPLOAD_BUFFERSIZE, long(STREAM_PIECE));
    curl_easy_setopt(c.curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c.curl, CURLOPT_FORBID_REUSE, 1L);
    Response resp = std::move(_perform(c));
    // libcurl reports only that a callback aborted, so the reader's reason replaces its text.
    if (s.failed) {
        resp.error = ErrorKind::Other;
        resp.error_text = s.failure;
    }
    return resp;
}

QString describe_error(const Response &r)
{
    switch (r.error) {
    case ErrorKind::None:
        // A 404 gives "HTTP 404 Not Found"; with an empty reason, trimming leaves "HTTP 404".
        return r.ok() ? QString() : QStringLiteral("HTTP %1 %2").arg(r.status).arg(r.reason).trimmed();
    case ErrorKind::Connect:
        return QStringLiteral("could not connect");
    case ErrorKind::Timeout:
        return QStringLiteral("timed out");
    case ErrorKind::Tls:
        return QStringLiteral("TLS failure");
    case ErrorKind::Other:
        break;
    }
    return r.error_text;
}

} // namespace core::http
