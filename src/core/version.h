#pragma once
#include <QString>

namespace core {

// Application version: three dot-separated decimal numbers.
inline const QString VERSION = QStringLiteral("2.0.0");

} // namespace core
