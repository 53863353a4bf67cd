#pragma once
// The one base URL of the service.
#include <QString>

namespace core {

// The built-in base URL, or VELLUMO_API_BASE from the environment when it names a loopback host.
QString api_base();
// The base that a given VELLUMO_API_BASE value yields (the built-in one unless it is loopback).
QString resolve_api_base(const QString &env);
// api_base() + path ("/api/..."); path must start with "/".
QString api_url(const QString &path);
// text percent-encoded for one path segment or query value: every byte of its UTF-8 but the
// unreserved characters (letters, digits, "-", ".", "_", "~") is escaped, "/" included.
QString url_segment(const QString &text);
// True when the URL's host is 127.0.0.0/8, ::1 or localhost.
bool is_loopback_url(const QString &url);

} // namespace core

#define API_BASE (::core::api_base())
