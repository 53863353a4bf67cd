#pragma once
// The signed-in client's record, kept in two copies side by side in the application data folder:
// client.json (the main copy) and .client_data (the companion). Loading repairs a missing or
// stale copy from the other; saving writes both, and only the main copy decides success.
// Both files are private to the user (0600), and no line printed here carries the record's content.
#include <QString>
#include <optional>

#include "core/json_io.h"

namespace core {

// Paths computed from HOME on each call, so they follow a changed HOME (tests).
QString APPDATA_DIR();
QString APPDATA_FILE(); // the main copy
QString BACKUP_FILE();  // the companion copy, in _get_app_dir()

// The record (an object with at least one member), or no value when neither copy holds one.
std::optional<Json> load_client_data();
// Writes the main copy, then the companion copy; true when the main copy was written.
bool save_client_data(const Json &data);
// Deletes both copies, each on its own.
void clear_client_data();

// One copy: the object it holds, or no value when missing, unreadable or not an object.
std::optional<Json> _read_json(const QString &path);
// Writes one copy in place with mode 0600, creating missing folders (the data folder as 0700).
bool _write_json(const QString &path, const Json &data, bool hidden = false);
// The folder of the companion copy: APPDATA_DIR().
QString _get_app_dir();

} // namespace core
