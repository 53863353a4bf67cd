#include "platform/hwid_source.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <algorithm>
#include <optional>
#include <sys/utsname.h>

namespace platform {
namespace {

constexpr unsigned LOOPBACK_FLAG = 0x8;
// How the kernel came by an interface's address (addr_assign_type).
constexpr char ADDR_ASSIGN_PERMANENT[] = "0";
constexpr char ADDR_ASSIGN_RANDOM[] = "1";

QByteArray _read_small(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.read(256).trimmed();
}

// "aa:bb:cc:dd:ee:ff" as an integer; nothing for any other shape or an all-zero address.
std::optional<quint64> _parse_mac(const QByteArray &text)
{
    const QList<QByteArray> bytes = text.split(':');
    if (bytes.size() != 6)
        return std::nullopt;
    quint64 value = 0;
    for (const QByteArray &b : bytes) {
        bool ok = false;
        const uint v = b.toUInt(&ok, 16);
        if (!ok || b.size() != 2 || v > 0xff)
            return std::nullopt;
        value = (value << 8) | v;
    }
    if (value == 0)
        return std::nullopt;
    return value;
}

bool _is_loopback(const QString &iface_dir, const QString &name)
{
    if (name == QLatin1String("lo"))
        return true;
    bool ok = false;
    const uint flags = QString::fromLatin1(_read_small(iface_dir + QStringLiteral("/flags"))).toUInt(&ok, 16);
    return ok && (flags & LOOPBACK_FLAG);
}

} // namespace

quint64 node_number(const QString &net_dir)
{
    QStringList names = QDir(net_dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
    // Byte order of the names, so the choice never depends on the listing or the locale.
    std::sort(names.begin(), names.end(), [](const QString &a, const QString &b) { return a.toUtf8() < b.toUtf8(); });
    std::optional<quint64> assigned;
    for (const QString &name : names) {
        const QString dir = net_dir + QLatin1Char('/') + name;
        if (_is_loopback(dir, name))
            continue;
        // A bridge or container link made at boot draws a new random address each time, and
        // would give the computer a new identity after every restart.
        const QByteArray how = _read_small(dir + QStringLiteral("/addr_assign_type"));
        if (how == ADDR_ASSIGN_RANDOM)
            continue;
        const auto mac = _parse_mac(_read_small(dir + QStringLiteral("/address")));
        if (!mac)
            continue;
        if (how.isEmpty() || how == ADDR_ASSIGN_PERMANENT)
            return *mac;
        if (!assigned)
            assigned = mac;
    }
    return assigned.value_or(FALLBACK_NODE);
}

QString system_name()
{
    utsname u{};
    return ::uname(&u) == 0 ? QString::fromUtf8(u.sysname) : QString();
}

QString machine_type()
{
    utsname u{};
    return ::uname(&u) == 0 ? QString::fromUtf8(u.machine) : QString();
}

QString fallback_text()
{
    return QStringLiteral("%1|%2|%3").arg(QString::number(node_number()), system_name(), machine_type());
}

} // namespace platform
