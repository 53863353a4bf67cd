#pragma once
// Self-update: asking the service for the current version, downloading and verifying the
// package, unpacking it, and handing over to the updater program.
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <stdexcept>

#include "core/error.h"
#include "core/json_io.h"

namespace core {

// The address that answers which version is current; read at call time, so a test's service
// base applies.
QString check_url();
#define CHECK_URL (::core::check_url())

// A refused update step, with its Russian message and nothing more.
class UpdateError : public Error {
public:
    using Error::Error;
};

// The check reply when it offers a version newer than current_version, otherwise nothing. A
// failed check also gives nothing; failure, when given, then receives its reason in Russian.
std::optional<Json> check_update(const QString &current_version, int timeout = 5, QString *failure = nullptr);
// True when remote's version tuple is greater than local's.
bool _is_newer(const Json &remote, const Json &local);
// The numbers of a version text before its first "-", as decimal digits without leading zeros
// (so any length compares by value); ("0", "0", "0") when unreadable or not text.
QStringList _version_tuple(const Json &version);

// Called with (bytes done, total bytes); may throw to stop the download.
using UpdateProgress = std::function<void(qint64 done, qint64 total)>;

// The private working folder of updates, "<temp>/vellumo-<uid>/Vellumo_update" (not created).
QString update_work_dir();
// Downloads the package named by update_info, checks its SHA-256, unpacks it into a fresh
// "new" folder of the working folder and returns that folder's path. Throws UpdateError.
QString download_update(const Json &update_info, const UpdateProgress &progress_cb = {});
// SHA-256 of a file as 64 lower-case hexadecimal digits; throws std::runtime_error.
QString _sha256(const QString &path);

// Starts the updater program of new_dir with the package details and ends the process at once.
// Throws UpdateError for the four refusals, std::runtime_error when the start fails.
void apply_update(const QString &new_dir, const Json &update_info);

// Internals the tests adjust: the stall limit of the download, the bound on the unpacked size,
// and the exit after the hand-over (nullptr: the OS's immediate exit).
inline int _download_stall_timeout_s = 30;
inline qint64 _max_unpacked_bytes = qint64(4) << 30;
inline void (*_exit_after_handover)(int) = nullptr;

} // namespace core
