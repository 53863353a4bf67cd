/*
 * Settles the service's base URL once per process and builds request addresses on it. The first
 * api_base() call reads VELLUMO_API_BASE, lets resolve_api_base() accept or drop it, and keeps the
 * result, so later changes to the environment have no effect.
 */
#include "core/api.h"

#include <arpa/inet.h>
#include <QUrl>

#include "core/log.h"

#ifndef VELLUMO_API_BASE_DEFAULT
#define VELLUMO_API_BASE_DEFAULT "https://api.vellumo.ru"
#endif

namespace core {

QString url_segment(const QString &text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); }

bool is_loopback_url(const QString &url)
{
    const QUrl u(url, QUrl::StrictMode);
    if (!u.isValid() || (u.scheme() != QLatin1String("http") && u.scheme() != QLatin1String("https")))
        return false;
    const QString host = u.host();
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QByteArray h = host.toLatin1();
    in_addr v4{};
    if (inet_pton(AF_INET, h.constData(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, h.constData(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

QString resolve_api_base(const QString &env)
{
    // The override exists only so tests and local trials can reach a fake service on this
    // machine; a remote value would let the environment send logins elsewhere.
    QString value = QString::fromUtf8(VELLUMO_API_BASE_DEFAULT);
    if (!env.isEmpty()) {
        if (is_loopback_url(env))
            value = env;
        else
            log_line(QStringLiteral("API"), QStringLiteral("VELLUMO_API_BASE ignored: not a loopback address"));
    }
    while (value.endsWith(QLatin1Char('/')))
        value.chop(1);
    return value;
}

QString api_base()
{
    static const QString base = resolve_api_base(qEnvironmentVariable("VELLUMO_API_BASE"));
    return base;
}

QString api_url(const QString &path) { return api_base() + path; }

} // namespace core
