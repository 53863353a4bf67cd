/*
 * Checks how the base address is chosen: an override is taken only when its host is loopback, and
 * a refused one gives the built-in base plus one log line. initTestCase saves the built-in base
 * before it sets the environment variable, and the refused rows compare against that saved value.
 * Printed output is judged by pointing standard output at a temporary file during the call.
 */
#include <QTemporaryFile>
#include <QtTest>

#include <cstdio>
#include <unistd.h>

#include "core/api.h"

namespace {

// What fn writes to standard output, caught at the descriptor level (log lines use stdio).
template <typename Fn> QByteArray _stdout_of(Fn fn)
{
    QTemporaryFile file;
    if (!file.open())
        return "<no temp file>";
    // Text still buffered from earlier must go out first, or it would land in the file and count
    // as fn's output.
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(file.handle(), STDOUT_FILENO);
    fn();
    // Flushed while the descriptor still points at the file; after the restore, fn's buffered text
    // would go to the real output.
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    // The duplicated descriptor shares the file's offset, which fn's writes have moved to their
    // end.
    file.seek(0);
    return file.readAll();
}

} // namespace

class TestApi : public QObject {
    Q_OBJECT
    QString _builtin;

private Q_SLOTS:
    void initTestCase()
    {
        _builtin = core::resolve_api_base(QString());
        qputenv("VELLUMO_API_BASE", "http://127.0.0.1:8765/");
    }

    void override_only_for_loopback_data()
    {
        QTest::addColumn<QString>("env");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("127.0.0.1 with port") << "http://127.0.0.1:8765" << true;
        QTest::newRow("other 127/8 address") << "https://127.200.3.4" << true;
        QTest::newRow("localhost") << "http://localhost:5000" << true;
        QTest::newRow("LOCALHOST") << "http://LOCALHOST:5000" << true;
        QTest::newRow("::1") << "http://[::1]:8080" << true;
        QTest::newRow("path kept") << "http://127.0.0.1:1/base" << true;
        QTest::newRow("remote host") << "https://api.example.com" << false;
        QTest::newRow("private address") << "http://192.168.1.5:8000" << false;
        QTest::newRow("128.0.0.1") << "http://128.0.0.1" << false;
        // The host only begins with a loopback address, so a prefix comparison would wrongly
        // accept this row and the next.
        QTest::newRow("loopback as subdomain") << "http://127.0.0.1.evil.example" << false;
        QTest::newRow("localhost as subdomain") << "http://localhost.evil.example" << false;
        QTest::newRow("loopback as user info") << "http://127.0.0.1@evil.example" << false;
        QTest::newRow("other IPv6") << "http://[2001:db8::1]" << false;
        QTest::newRow("IPv4-mapped") << "http://[::ffff:8.8.8.8]" << false;
        QTest::newRow("other scheme") << "ftp://127.0.0.1" << false;
        QTest::newRow("no scheme") << "127.0.0.1:8000" << false;
        QTest::newRow("garbage") << "not a url" << false;
    }
    void override_only_for_loopback()
    {
        QFETCH(QString, env);
        QFETCH(bool, accepted);
        QCOMPARE(core::is_loopback_url(env), accepted);
        QString base;
        const QByteArray out = _stdout_of([&] { base = core::resolve_api_base(env); });
        if (accepted) {
            QCOMPARE(base, env);
            QVERIFY(out.isEmpty());
        } else {
            QCOMPARE(base, _builtin);
            QCOMPARE(out.count('\n'), 1);
            QVERIFY(out.startsWith("[API] "));
        }
    }

    void builtin_base_is_plain()
    {
        QVERIFY(!_builtin.isEmpty());
        QVERIFY(!_builtin.endsWith('/'));
        const QByteArray out = _stdout_of([] { core::resolve_api_base(QString()); });
        QVERIFY(out.isEmpty());
    }

    void api_url_uses_override()
    {
        // The environment value ends in a slash and the base does not, so joining it with
        // "/api/prices" gives a single slash.
        QCOMPARE(core::api_base(), QStringLiteral("http://127.0.0.1:8765"));
        QCOMPARE(API_BASE, QStringLiteral("http://127.0.0.1:8765"));
        QCOMPARE(core::api_url("/api/prices"), QStringLiteral("http://127.0.0.1:8765/api/prices"));
    }
};

QTEST_GUILESS_MAIN(TestApi)
#include "test_api.moc"
