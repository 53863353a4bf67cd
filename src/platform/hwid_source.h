#pragma once
// What the device identifier falls back to where no platform UUID command exists: the node
// number of one network interface and the kernel's name and machine type.
#include <QString>

namespace platform {

// Stands in for the node number when no interface has a hardware address, so the identifier
// still stays the same from run to run.
inline constexpr quint64 FALLBACK_NODE = 0x010000000000ULL;

// The 48-bit hardware address, as an integer, of the first interface by name under net_dir that
// is not a loopback and has a non-zero six-byte address: a permanent address before one set later,
// a randomly drawn one never; FALLBACK_NODE when there is none.
quint64 node_number(const QString &net_dir = QStringLiteral("/sys/class/net"));
// uname's system name ("Linux") and machine type ("x86_64").
QString system_name();
QString machine_type();
// "<node number>|<system name>|<machine type>".
QString fallback_text();

} // namespace platform
