#pragma once
// The base of the program's typed errors: each carries its Russian text for the user, which is
// also its what() in UTF-8. A family of errors derives its own class from this one.
#include <QString>
#include <stdexcept>

namespace core {

class Error : public std::runtime_error {
public:
    explicit Error(const QString &message) : std::runtime_error(message.toStdString()), _message(message) {}
    const QString &message() const { return _message; }

private:
    QString _message;
};

} // namespace core
