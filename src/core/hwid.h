#pragma once
// This computer's identity for the service: the hardware identifier and the computer name.
#include <QString>

namespace core {

// The shell command whose output identifies the machine where the platform has one.
inline const QString HWID_COMMAND = QStringLiteral(
    "ioreg -d2 -c IOPlatformExpertDevice | awk -F\\\" '/IOPlatformUUID/{print $(NF-1)}'");

// 64 lower-case hex digits: SHA-256 of the platform UUID, else of the fallback text. Never fails.
QString get_hwid();
// The host name without surrounding white space, or "Компьютер". Never fails.
QString get_hostname();

// Standard output of a shell command line, trimmed; "" on any failure or after timeout_ms.
QString _run(const QString &command, int timeout_ms = 5000);
// The platform command's output through _run.
QString _get_macos_hwid();
// The identifier for a given source text, falling back when it is empty or only "|".
QString _hwid_from_source(const QString &source);

} // namespace core
