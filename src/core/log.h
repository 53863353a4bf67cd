#pragma once
// Tagged diagnostic lines: "[TAG] message", UTF-8, flushed at once. No levels, no log file.
#include <QString>

namespace core {

// "[tag] message": the one form of a tagged line (tag without brackets).
QString tagged(const QString &tag, const QString &message);
// Writes tagged(tag, message) to standard output.
void log_line(const QString &tag, const QString &message);
// Writes a whole line as given to standard output.
void log_raw(const QString &line);
// Writes a whole line as given to standard error (the "[FINISH] ..." lines of the upload).
void log_err(const QString &line);

// Tests watch the lines here: called with each line once it is written, in the writing thread.
inline void (*_log_observer)(const QString &line) = nullptr;

} // namespace core
