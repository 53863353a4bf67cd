#pragma once
// A fake of the service on 127.0.0.1 with an ephemeral port, plain HTTP or HTTPS. Each test sets
// the replies it needs per method and path; every request is recorded for assertions.
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>

#include "core/json_io.h"

namespace testsupport {

using Headers = QList<QPair<QByteArray, QByteArray>>;

struct MultipartPart {
    QByteArray name;
    QByteArray filename;
    QByteArray content_type;
    QByteArray data;
};

struct RecordedRequest {
    QByteArray method;
    QByteArray path;                                  // without the query
    QByteArray query;                                 // raw, without "?"
    QList<QPair<QByteArray, QByteArray>> query_items; // decoded
    Headers headers;                                  // as received (the server library keeps them sorted by name)
    QByteArray body;
    QList<MultipartPart> parts; // parsed when the body is multipart/form-data

    QByteArray header(const QByteArray &name) const; // first value, case-insensitive
    QByteArray query_value(const QByteArray &key) const;
    std::optional<core::Json> json() const;
    const MultipartPart *part(const QByteArray &name) const;
};

struct Reply {
    int status = 200;
    QByteArray body;
    QByteArray content_type = "application/json";
    Headers headers;
    int delay_ms = 0;  // sleep before answering (time-out tests)
    bool drop = false; // promise the body, send half of it, then close the connection
    bool hang_up = false; // after the delay, close the connection without any answer

    static Reply json(const core::Json &value, int status = 200);
    static Reply text(const QByteArray &body, int status = 200, const QByteArray &type = "text/plain");
};

using Handler = std::function<Reply(const RecordedRequest &)>;

class FakeService {
public:
    // https: makes a throw-away CA and server certificate for 127.0.0.1 with the openssl command.
    explicit FakeService(bool https = false);
    ~FakeService();
    FakeService(const FakeService &) = delete;
    FakeService &operator=(const FakeService &) = delete;

    QString base_url() const; // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT"
    int port() const;
    QString ca_file() const; // PEM of the test CA (https only)

    // Exact method and path ("/api/prices"); a later call replaces an earlier one.
    void set_reply(const QByteArray &method, const QByteArray &path, const Reply &reply);
    void set_json(const QByteArray &method, const QByteArray &path, const core::Json &value, int status = 200);
    void set_handler(const QByteArray &method, const QByteArray &path, Handler handler);
    // Replies for any path starting with prefix, used when no exact route matches.
    void set_prefix_handler(const QByteArray &method, const QByteArray &prefix, Handler handler);

    QList<RecordedRequest> requests() const;
    QList<RecordedRequest> requests_to(const QByteArray &path) const;
    void clear_requests();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// A bare TCP listener on 127.0.0.1 that keeps each request's exact bytes (request line, headers
// in order, body read by Content-Length) and answers every request with one fixed reply.
class RawCaptureServer {
public:
    explicit RawCaptureServer(const QByteArray &status_line = "HTTP/1.1 200 OK", const QByteArray &body = "{}",
                              const QByteArray &content_type = "application/json");
    ~RawCaptureServer();
    QString base_url() const;
    int port() const;
    void set_reply(const QByteArray &status_line, const QByteArray &body, const QByteArray &content_type = "application/json");
    QList<QByteArray> raw_requests() const; // head and body of each request, in arrival order
    QList<QByteArray> raw_heads() const;    // the head only (up to and including the blank line)
    int connection_count() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace testsupport
