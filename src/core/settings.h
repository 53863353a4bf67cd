#pragma once
// User preferences in settings.json in the application data folder. Nothing is cached: every
// getter reads the file anew and every setter rewrites the whole file in place. Failures are
// absorbed; a missing or damaged file reads as empty.
#include <QList>
#include <QString>

#include "core/json_io.h"

namespace core {

// The application data folder and settings.json in it. Functions rather than constants so that
// they follow HOME when it changes (tests run under a temporary HOME).
QString SETTINGS_DIR();
QString SETTINGS_FILE();

// The file's top-level object; an empty object when the file is missing, unreadable, not valid
// JSON or holds something other than an object (then the next setter starts afresh).
Json load_settings();
// Creates the folder when needed and writes data as the whole file; false on any failure.
bool save_settings(const Json &data);

// The stored folder as written; the home folder when missing or when not a text.
QString get_last_dir();
void set_last_dir(const QString &path);
// The stored theme name, not validated; "dark" when missing or when not a text.
QString get_theme();
void set_theme(const QString &name);
// Stores the first two characters in upper case when the second is a colon; otherwise nothing.
void set_last_drive(const QString &drive);
// Truth value of the stored flag (null, 0, "", [] and {} are false); false when missing.
bool get_hint_collapsed();
void set_hint_collapsed(bool value);
// Exactly two sizes, or an empty list when missing or not convertible.
QList<int> get_splitter_sizes();
// Stores the sizes only when there are exactly two.
void set_splitter_sizes(const QList<int> &sizes);

} // namespace core
