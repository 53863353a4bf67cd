#pragma once
// The signed-in client's balance, status and name as the service reports them.
#include <QString>
#include <optional>

namespace core {

struct BalanceRecord {
    qint64 balance = 0;                     // whole roubles; below 0 is a debt
    QString status = QStringLiteral("new"); // "new" marks a new client
    QString fio;                            // full name
};

// One request per call; nothing when there is no usable client or the lookup fails in any way.
std::optional<BalanceRecord> load_balance();

} // namespace core
