#pragma once
// Per-account storage of galleries. The per-account folder galleries/<client_id>/ in the
// application data folder holds the account's own files (gallery list, thumbnails, order caches).
#include <QString>
#include <stdexcept>

namespace core {

// The per-account folder could not be created; carries the Russian message to show.
class UserDirError : public std::runtime_error {
public:
    explicit UserDirError(const QString &message);
    const QString &message() const { return _message; }

private:
    QString _message;
};

// The folder name made from a client id: trimmed, every character other than an ASCII letter,
// digit, "-" or "_" turned into "_"; "_anonymous" when nothing is left.
QString user_dir_name(const QString &client_id);
// galleries/<name> in the application data folder (asked for anew), created with its parents.
// Throws UserDirError when it cannot be created.
QString user_dir(const QString &client_id = {});
// The signed-in client's id, trimmed; "" without a record or id. Never throws.
QString _current_client_id();

} // namespace core
