#include "core/balance.h"

namespace core {

std::optional<BalanceRecord> load_balance() { return std::nullopt; }

} // namespace core
