#pragma once
// Sending an order: the ZIP archive of an order folder, its chunked upload with the finish call,
// and the device verification calls that share the same service plumbing.
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <stdexcept>

#include "core/error.h"
#include "core/json_io.h"

namespace core {

// ---- Order archive ---------------------------------------------------------------------------

// Called with (bytes done, bytes total).
using ByteProgress = std::function<void(qint64 done, qint64 total)>;

// Packs the order folder (without its manifest) into a new ZIP archive at target_zip, entry
// names in the lab's layout; reports once per file; returns the archive's size in bytes.
// Throws std::runtime_error with the file system's or the ZIP writer's text.
qint64 create_order_zip(const QString &order_folder, const QString &target_zip, const ByteProgress &progress_cb = {});

// ---- Order upload ----------------------------------------------------------------------------

inline constexpr qint64 CHUNK_SIZE = 104857600;
inline constexpr qint64 SEND_BLOCK = 1048576;

// Called with (stage, done, total); stage is "archive", "split", "upload" or "finish".
using StageProgress = std::function<void(const QString &stage, qint64 done, qint64 total)>;

// Archives, splits, uploads and finishes one order; returns the finish reply. Any failure throws
// std::runtime_error with an English technical text; the temporary folder is always removed.
Json upload_order_from_folder(const QString &order_folder, const QString &client_id, const QString &fio,
                              const std::optional<Json> &order_info = std::nullopt, const StageProgress &progress_cb = {});

// The finish call went out and no readable answer came back (a time-out, a connection lost after
// the request was sent, a success status with a body that is not JSON): the service may have
// stored the order. what() is the transport's or the JSON parser's own text.
class FinishUnansweredError : public std::runtime_error {
public:
    FinishUnansweredError(const std::string &what, qint64 archive_bytes)
        : std::runtime_error(what), archive_bytes(archive_bytes)
    {
    }
    qint64 archive_bytes; // size of the archive that was uploaded
};

// How long the finish call may wait for its answer: the service answers only once it has put
// the archive together from its parts. 30 s for an archive of one part, 10 s more for each
// further part; VELLUMO_FINISH_TIMEOUT_MS replaces the 30 s for a local stand-in only.
int finish_timeout_ms(qint64 archive_bytes);

// Cuts the file into "<file>.partNNNN" files of chunk_size bytes beside it; returns their paths.
QStringList split_file(const QString &file_path, qint64 chunk_size, const ByteProgress &progress_cb = {});

// POSTs JSON to API_BASE + endpoint; throws on transport failure, status 400-599 or a non-JSON reply.
Json _api_post_json(const QString &endpoint, const Json &payload, int timeout = 30);
// Streams one upload part as a multipart form; throws "Server error ..." or "Network error: ...".
Json _api_post_chunk(const QString &upload_id, int chunk_index, const QString &chunk_path, int timeout = 300);
// The same call to a given URL.
Json _post_chunk_to(const QString &url, const QString &upload_id, int chunk_index, const QString &chunk_path,
                    int timeout = 300);

// The full name as it may appear in an archive name (at most 50 characters, "client" when empty).
QString _sanitize_fio(const QString &fio);
// Local time as yyyyMMdd_HHmmss.
QString _now_timestamp();

// ---- Outcome of an unanswered finish ----------------------------------------------------------

// What tells one sent order apart in the client's history: an order number the history did not
// hold before the send began, with the name and total that the finish call carried.
struct SentOrder {
    std::optional<QStringList> known_ids; // none: the history could not be read before the send
    Json order_name;                      // as sent (null when none)
    Json price_total;                     // as sent
    qint64 archive_bytes = 0;
};

// The order numbers of the client's history as text; none when the service cannot be asked.
std::optional<QStringList> history_order_ids(const QString &client_id, int timeout = 5);
// The sent order as the given history entries show it; none when no entry matches.
std::optional<Json> match_sent_order(const Json &orders, const SentOrder &sent);

enum class Held { Yes, No, Unknown };
struct HeldOrder {
    Held held = Held::Unknown;
    Json reply; // when held: {"order_id", "size_bytes"} as a finish reply gives them
};
// Whether the service holds one of the sent orders; Unknown when its history cannot be read, or
// when, for a send whose history before it is unknown, the history holds an order of its name
// and total that may be an earlier one.
HeldOrder held_order(const QString &client_id, const QList<SentOrder> &sent, int timeout = 5);

// ---- Finish items ----------------------------------------------------------------------------

inline const QStringList _SERVER_BOOK_TYPES = {QStringLiteral("book"), QStringLiteral("photo"), QStringLiteral("canvas"),
                                               QStringLiteral("complex_book")};
inline const QStringList _STR_FIELDS = {QStringLiteral("type"),          QStringLiteral("folder_name"),
                                        QStringLiteral("package_index"), QStringLiteral("package_name"),
                                        QStringLiteral("format"),        QStringLiteral("package"),
                                        QStringLiteral("spread_type"),   QStringLiteral("lamination_type"),
                                        QStringLiteral("material"),      QStringLiteral("spread_distribution"),
                                        QStringLiteral("paper_type")};
inline const QStringList _INT_FIELDS = {QStringLiteral("books_count"), QStringLiteral("spreads_count"),
                                        QStringLiteral("quantity"), QStringLiteral("unit_price"),
                                        QStringLiteral("total_price")};

// The manifest items in the form the finish call sends; a non-list gives an empty list.
Json _finish_items(const Json &items);
// One normalised item, or nothing when it must not be sent.
std::optional<Json> _finish_item(const Json &item);

// One line of JSON with ", " and ": " separators, non-ASCII kept as it is.
QString _json_line(const Json &value);

// ---- Device verification and unbinding -------------------------------------------------------

// The account already has its limit of bound computers.
class HwidLimitError : public Error {
public:
    // Device entries ({"hwid", "hostname"}) in the service's order; a non-list gives none.
    explicit HwidLimitError(const Json &hwids);
    Json hwids; // always a list
};

// The device list of a refusal at the limit of bound computers, read from a reply's "detail": an
// object whose "error" is "HWID_LIMIT" gives its "hwids" when that is a list, else an empty list;
// any other detail gives none.
std::optional<Json> hwid_limit_list(const Json &detail);
// The entries of a device list that name a computer: objects with a text "hwid", in order; a
// non-list gives none.
Json device_list(const Json &hwids);

// This computer is not bound to the account.
class HwidNotBoundError : public Error {
public:
    using Error::Error;
};

// Any other refusal of this computer.
class HwidMismatchError : public Error {
public:
    using Error::Error;
};

// The service knows no client with this id.
class ClientNotFoundError : public Error {
public:
    using Error::Error;
};

// Asks the service to admit this computer; returns its reply. Throws one of the four errors
// above, or std::runtime_error ("Network error: ...", "Server error: ...", a JSON parse text).
Json verify_hwid(const QString &client_id, const QString &hwid, const QString &hostname = {}, int timeout = 10);
// Unbinds one computer from the account; returns the reply (null for an empty 2xx reply).
Json unbind_specific_hwid(const QString &client_id, const QString &hwid, int timeout = 10);

// True for a client id in UUID form (8-4-4-4-12 hexadecimal digits).
bool is_uuid_client_id(const QString &client_id);

} // namespace core
