#include "platform/hwid_source.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <algorithm>
#include <optional>
#include <sys/utsname.h>

namespace platform {
namespace {

constexpr unsigned _IFF_LOOPBACK = 0x8;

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
    return ok && (flags & _IFF_LOOPBACK);
}

} // namespace

quint64 node_number(const QString &net_dir)
{
    QStringList names = QDir(net_dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
    // Byte order of the names, so the choice never depends on the listing or the locale.
    std::sort(names.begin(), names.end(), [](const QString &a, const QString &b) { return a.toUtf8() < b.toUtf8(); });
    for (const QString &name : names) {
        const QString dir = net_dir + QLatin1Char('/') + name;
        if (_is_loopback(dir, name))
            continue;
        if (const auto mac = _parse_mac(_read_small(dir + QStringLiteral("/address"))))
            return *mac;
    }
    return FALLBACK_NODE;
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
