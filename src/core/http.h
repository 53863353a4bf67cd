#pragma once
// The only unit that talks to libcurl. Every call is one-shot with its own easy handle, so any
// thread may call it. TLS verification is always on; the CA bundle is CURL_CA_BUNDLE, else
// SSL_CERT_FILE, else the system's. HTTP/1.1, no cookies, no retries; redirects are followed only
// by a request that sets follow_redirects.
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <functional>
#include <optional>
#include <stdexcept>

#include "core/error.h"
#include "core/json_io.h"

namespace core::http {

using Headers = QList<QPair<QByteArray, QByteArray>>; // in order, as sent or received

enum class ErrorKind { None, Connect, Timeout, Tls, Other };

struct Response {
    long status = 0; // HTTP status; 0 when no reply arrived
    QString reason;  // reason phrase of the status line ("OK")
    Headers headers; // reply headers in order
    QByteArray body;
    ErrorKind error = ErrorKind::None;
    QString error_text; // libcurl's description when error != None

    bool ok() const { return error == ErrorKind::None && status >= 200 && status < 300; }
    bool transport_ok() const { return error == ErrorKind::None; }
    QByteArray header(const QByteArray &name) const; // first value, case-insensitive; empty if none
    std::optional<Json> json() const;                // body parsed as JSON
};

// Raised only by callers that turn a Response into an error; the wrapper itself never throws.
class HttpError : public Error {
public:
    using Error::Error;
};

struct Request {
    QString url;
    Headers headers;               // sent exactly; a value-less "Name:" entry suppresses libcurl's own header
    int timeout_ms = 30000;        // whole transfer
    int connect_timeout_ms = 0;    // 0: same as timeout_ms
    int stall_timeout_ms = 0;      // > 0: no whole-transfer limit; fails when no byte moves this long
    bool follow_redirects = false; // lookups without secrets only; from https only to https
};

// libcurl global state; call once at start (main) before any thread calls into this unit.
void global_init();

Response get(const Request &req);
Response post(const Request &req, const QByteArray &body); // raw body, caller's Content-Type
Response post_json(const Request &req, const Json &body);  // adds Content-Type: application/json
Response put(const Request &req, const QByteArray &body);

// Progress of a download: bytes so far and the total (0 when unknown). Returning false aborts.
using ProgressFn = std::function<bool(qint64 done, qint64 total)>;
// Streams the reply body into the file at path (created or truncated). When the call does not end
// ok() (non-2xx reply, transport error, abort) the file is removed; an error reply's body is
// returned in Response::body.
Response download(const Request &req, const QString &path, const ProgressFn &progress = {});

// Fills buf with up to max bytes; returns the count, 0 at the end, -1 on a read failure.
using ReaderFn = std::function<qint64(char *buf, qint64 max)>;
inline constexpr qint64 STREAM_PIECE = 1048576;
// POST with an exact Content-Length, the body pulled from reader in STREAM_PIECE pieces, on a fresh
// connection. Only the caller's headers plus Host and Content-Length are sent.
Response post_stream(const Request &req, qint64 content_length, const ReaderFn &reader);

// "could not connect", "timed out", "TLS failure" or libcurl's text; "HTTP <status> <reason>" for
// a reply that is not 2xx; empty when ok().
QString describe_error(const Response &r);

} // namespace core::http
