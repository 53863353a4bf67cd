#pragma once
// The photobook tab's rename session in session.json in the application data folder: its two
// folders, its flags, the session id and the rename state's JSON form, stored as given.
#include <QString>
#include <optional>
#include <stdexcept>

#include "core/error.h"
#include "core/json_io.h"

namespace core {

// A session that could not be written; carries the Russian message to show.
class SessionError : public Error {
public:
    using Error::Error;
};

// The application data folder and session.json in it, computed from HOME on each call.
QString SESSION_DIR();
QString SESSION_FILE();

// Writes the whole file (folders in text form, then the flags, the id or null, the state).
// Throws SessionError on any failure.
void save_session(const QString &source_folder, const QString &target_folder, const Json &state_dict, bool finished,
                  bool prepared = false, const std::optional<QString> &session_id = std::nullopt);
// The stored session id when it has a true value; otherwise a new random UUID, written nowhere.
QString ensure_session_id();
// The file's top-level value as stored; no value when missing, unreadable or not valid JSON.
std::optional<Json> load_session();
// Deletes the file when it exists; a failed delete is ignored.
void clear_session();

// A path as the platform spells it: "/" separators, no trailing separator, no "." or empty parts.
QString path_text(const QString &path);

} // namespace core
