#pragma once
// How the stand-in service reads its connections: the library's server with its connection loop
// taken over, so that every head is checked as strictly as a real server would before the library
// sees it, every body is framed here (by its length, by chunks, or as none), every client's time
// counts from its accept, and no worker waits on a client that dawdles, sending or reading, while
// other connections wait for a worker.
#include <httplib.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

namespace lab {

// Asks that the connection be closed after this response: the request body may be left unread,
// and what follows it must not be read as the next request.
void hang_up(httplib::Response &res);
// True for a status that tells the request could not be read as one: the connection ends with it.
bool ends_connection(int status);
// A client's bytes as printable ASCII for a log line or a reply: a backslash doubled, every byte
// outside the printable range as \xNN, so no line can be forged and no JSON dump can fail on them.
std::string printable(std::string_view bytes);
// True when the current request's body was cut for passing the server's payload limit.
bool body_too_large();
// Sets a reply body of this length, read from the provider as the client takes it and sent by the
// server's sending thread rather than by the worker, so that a client that reads slowly or not at
// all holds no worker; the connection ends after it. While that thread is full the worker sends it.
void send_off(httplib::Response &res, size_t length, const std::string &type, httplib::ContentProvider provider,
              httplib::ContentProviderResourceReleaser release);

class Lingerer;
class Sender;

class LabServer : public httplib::Server {
public:
    // Serves with this many workers; the process's malloc arenas and thread stacks are set up for them.
    explicit LabServer(size_t workers);
    ~LabServer() override;

private:
    bool process_and_close_socket(socket_t sock) override;

    std::atomic<size_t> _waiting{0}; // accepted connections no worker has taken yet
    std::unique_ptr<Lingerer> _lingerer;
    std::unique_ptr<Sender> _sender; // ends before the lingerer it hands connections to
};

} // namespace lab
