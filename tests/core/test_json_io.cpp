// The one reader of outside JSON: nesting is bounded before a deep value can exist.
#include <QtTest>

#include "core/json_io.h"
#include "fixtures.h"

using core::Json;

// Feeds core::json_parse input on both sides of JSON_MAX_DEPTH, then passes a deep document
// through the file readers to show they keep the same bound. The tests share no state. A refusal
// shows as an empty result, with the reason written through the error pointer.
class TestJsonIo : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void nesting_limit_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("accepted");
        const int limit = core::JSON_MAX_DEPTH;
        QTest::newRow("arrays at the limit") << testsupport::nested_json({}, limit) << true;
        QTest::newRow("arrays one past") << testsupport::nested_json({}, limit + 1) << false;
        // The object around the arrays is one level of its own.
        QTest::newRow("object and arrays at the limit") << testsupport::nested_json("a", limit - 1) << true;
        QTest::newRow("object and arrays one past") << testsupport::nested_json("a", limit) << false;
        QByteArray objects;
        // Opens one object more than the limit around the value 1, and the same number of closing
        // braces follows. The text is valid JSON, so depth is the only ground for refusing it.
        for (int i = 0; i < limit + 1; ++i)
            objects += "{\"k\":";
        objects += "1" + QByteArray(limit + 1, '}');
        QTest::newRow("objects one past") << objects << false;
        QTest::newRow("far past") << testsupport::nested_json() << false;
        // The real depth is one. Counting brackets without tracking strings would refuse it.
        QTest::newRow("brackets inside a text do not count") << "{\"t\": \"" + QByteArray(100000, '[') + "\"}" << true;
    }
    void nesting_limit()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, accepted);
        QString error;
        const std::optional<Json> parsed = core::json_parse(bytes, &error);
        QCOMPARE(parsed.has_value(), accepted);
        if (accepted) {
            // What is accepted can be copied and printed.
            const Json copy = *parsed;
            QCOMPARE(core::json_dump(copy).isEmpty(), false);
        } else {
            QCOMPARE(error, QStringLiteral("nesting deeper than %1 levels").arg(core::JSON_MAX_DEPTH));
        }
    }

    void file_reader_shares_the_limit()
    {
        QTemporaryDir dir;
        QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
        const QString path = dir.filePath(QStringLiteral("deep.json"));
        QVERIFY(testsupport::write_file(path, testsupport::nested_json("x")));
        QString error;
        QVERIFY(!core::read_json_file(path, &error));
        QVERIFY(error.startsWith(QStringLiteral("nesting deeper")));
        // read_json_object reports no error: a refused file looks like an empty object to its
        // caller.
        QCOMPARE(core::json_dump(core::read_json_object(path)), QByteArray("{}"));
    }

    void invalid_json_error_names_no_content()
    {
        QString error;
        QVERIFY(!core::json_parse("{\"password\": \"secret", &error));
        // The text breaks off inside a string. Only a byte position is reported, so a password in
        // a damaged file does not spread with the error message.
        QVERIFY2(error.startsWith(QStringLiteral("invalid JSON at byte ")), qPrintable(error));
        QVERIFY(!error.contains(QStringLiteral("secret")));
    }
};

QTEST_GUILESS_MAIN(TestJsonIo)
#include "test_json_io.moc"
