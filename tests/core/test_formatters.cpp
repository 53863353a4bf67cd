/*
 * Checks the text that the core formatters produce for prices, dates, byte sizes and Russian
 * plural forms, and the strict reading of decimal text into a 64-bit integer. Most checks are
 * table driven: a slot ending in _data fills rows of input and expected result, then Qt Test runs
 * the slot of the same base name once per row, where QFETCH reads the columns back. The tables
 * thus serve as the written contract of the formatters, edge cases included. The locale check
 * stands apart, since it changes process-wide state and has to put it back.
 */
#include <QLocale>
#include <QTest>

#include <clocale>
#include <limits>

#include "core/formatters.h"

using core::DisplayNumber;
using core::Json;

// Qt Test stores column values by meta-type, so both types are declared here before addColumn and
// QFETCH use them.
Q_DECLARE_METATYPE(DisplayNumber)
Q_DECLARE_METATYPE(std::optional<qint64>)

class TestFormatters : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test pairs slots by name: price_data() runs before price(). Renaming one of a pair
    // without the other leaves the test without its rows, and QFETCH then fails.
    void price_data();
    void price();
    void price_errors_data();
    void price_errors();
    void date_data();
    void date();
    void size_data();
    void size();
    // Has no _data partner, so it runs once with a fixed input.
    void size_ignores_locale();
    void plural_data();
    void plural();
    void decimal_value_data();
    void decimal_value();
};

void TestFormatters::price_data()
{
    QTest::addColumn<DisplayNumber>("value");
    QTest::addColumn<bool>("dash_for_zero");
    QTest::addColumn<QString>("expected");
    QTest::newRow("none") << DisplayNumber() << false << QStringLiteral("—");
    QTest::newRow("empty optional") << DisplayNumber(std::optional<qint64>()) << false << QStringLiteral("—");
    QTest::newRow("json null") << DisplayNumber(Json()) << false << QStringLiteral("—");
    QTest::newRow("zero") << DisplayNumber(0) << false << QStringLiteral("0 ₽");
    QTest::newRow("zero as dash") << DisplayNumber(0) << true << QStringLiteral("—");
    QTest::newRow("0.0 as dash") << DisplayNumber(0.0) << true << QStringLiteral("—");
    // The dash applies to a value that is zero before its fraction is cut: 0.4 prints as 0 yet is
    // not replaced by a dash.
    QTest::newRow("0.4 is not zero") << DisplayNumber(0.4) << true << QStringLiteral("0 ₽");
    // Text never counts as zero for the dash, even when it reads "0".
    QTest::newRow("text zero is not zero") << DisplayNumber("0") << true << QStringLiteral("0 ₽");
    QTest::newRow("999") << DisplayNumber(999) << false << QStringLiteral("999 ₽");
    QTest::newRow("12345") << DisplayNumber(12345) << false << QStringLiteral("12 345 ₽");
    QTest::newRow("million") << DisplayNumber(qint64(1000000)) << false << QStringLiteral("1 000 000 ₽");
    QTest::newRow("negative") << DisplayNumber(-1234567) << false << QStringLiteral("-1 234 567 ₽");
    QTest::newRow("cut not rounded") << DisplayNumber(12345.99) << false << QStringLiteral("12 345 ₽");
    // Cutting goes toward zero, and the sign must vanish with the fraction: -0.5 gives "0", not
    // "-0".
    QTest::newRow("-0.5 cuts to 0") << DisplayNumber(-0.5) << false << QStringLiteral("0 ₽");
    QTest::newRow("negative fraction") << DisplayNumber(-1234.99) << false << QStringLiteral("-1 234 ₽");
    // Outer blanks and leading zeros are dropped before grouping, while the minus stays.
    QTest::newRow("text with blanks and sign")
        << DisplayNumber(QStringLiteral(" -0012345 ")) << false << QStringLiteral("-12 345 ₽");
    // These 23 digits do not fit in 64 bits, so text has to be grouped as digits and not through
    // an integer conversion.
    QTest::newRow("text beyond 64 bits") << DisplayNumber("12345678901234567890123") << false
                                         << QStringLiteral("12 345 678 901 234 567 890 123 ₽");
    // The magnitude of this value has no qint64 counterpart, so plain negation would overflow.
    QTest::newRow("int64 min") << DisplayNumber(std::numeric_limits<qint64>::min()) << false
                               << QStringLiteral("-9 223 372 036 854 775 808 ₽");
    // Forced into a qint64 this value would turn into -1, so the unsigned range must be kept.
    QTest::newRow("unsigned beyond qint64")
        << DisplayNumber(std::numeric_limits<quint64>::max()) << false << QStringLiteral("18 446 744 073 709 551 615 ₽");
    QTest::newRow("json integer") << DisplayNumber(Json::parse("4500")) << false << QStringLiteral("4 500 ₽");
    QTest::newRow("json float") << DisplayNumber(Json::parse("4500.7")) << false << QStringLiteral("4 500 ₽");
    QTest::newRow("json text") << DisplayNumber(Json("4500")) << false << QStringLiteral("4 500 ₽");
}

void TestFormatters::price()
{
    QFETCH(DisplayNumber, value);
    QFETCH(bool, dash_for_zero);
    QFETCH(QString, expected);
    // The second argument is true, so a missing value gives a dash here; price_errors_data()
    // covers the opposite setting.
    QCOMPARE(core::format_price(value, true, dash_for_zero), expected);
}

void TestFormatters::price_errors_data()
{
    QTest::addColumn<DisplayNumber>("value");
    QTest::addColumn<bool>("dash_for_none");
    // The one row where the flag is false: a missing value is an error unless a dash is allowed.
    // The other rows pass true to show that the dash does not hide malformed input.
    QTest::newRow("none without dash") << DisplayNumber() << false;
    QTest::newRow("fraction text") << DisplayNumber("12.5") << true;
    QTest::newRow("words") << DisplayNumber("abc") << true;
    QTest::newRow("blank text") << DisplayNumber("  ") << true;
    QTest::newRow("sign only") << DisplayNumber("-") << true;
    QTest::newRow("infinity") << DisplayNumber(std::numeric_limits<double>::infinity()) << true;
    QTest::newRow("nan") << DisplayNumber(std::numeric_limits<double>::quiet_NaN()) << true;
    QTest::newRow("json list") << DisplayNumber(Json::parse("[1]")) << true;
    QTest::newRow("json boolean") << DisplayNumber(Json(true)) << true;
}

void TestFormatters::price_errors()
{
    QFETCH(DisplayNumber, value);
    QFETCH(bool, dash_for_none);
    QVERIFY_THROWS_EXCEPTION(core::FormatError, core::format_price(value, dash_for_none));
    // plural() has no dash option, so a missing value throws here too, as does the malformed
    // input.
    QVERIFY_THROWS_EXCEPTION(core::FormatError, core::plural(value, "a", "b", "c"));
}

void TestFormatters::date_data()
{
    QTest::addColumn<QString>("iso");
    QTest::addColumn<QString>("expected");
    QTest::newRow("utc Z") << "2026-10-19T20:33:07Z"
                           << "19.10.2026 20:33";
    // The clock time is printed as written: the -02:00 offset is accepted but not applied, so
    // 23:30 does not become 01:30 of the next day.
    QTest::newRow("offset kept as written") << "2026-10-19T23:30:59.999-02:00"
                                            << "19.10.2026 23:30";
    QTest::newRow("seconds dropped") << "2026-10-19T20:33:59"
                                     << "19.10.2026 20:33";
    QTest::newRow("date alone") << "2026-10-19"
                                << "19.10.2026 00:00";
    QTest::newRow("blank separator") << "2026-10-19 20:33"
                                     << "19.10.2026 20:33";
    // The escape takes exactly eight hex digits, so "20:33" after it is ordinary text. The
    // separator is one character but two UTF-16 units in a QString, and skipping a single unit
    // would leave half of it before the hour.
    QTest::newRow("separator beyond the BMP") << "2026-10-19\U0001F4F720:33"
                                              << "19.10.2026 20:33";
    QTest::newRow("hours only") << "2026-10-19T07"
                                << "19.10.2026 07:00";
    QTest::newRow("long fraction and offset") << "2026-01-02T03:04:05.123456789+05:30"
                                              << "02.01.2026 03:04";
    QTest::newRow("basic form") << "20261019T2033"
                                << "19.10.2026 20:33";
    QTest::newRow("empty") << ""
                           << "—";
    QTest::newRow("null") << QString() << "—";
    // From here on the input is not an accepted date, and it comes back unchanged instead of
    // raising an error.
    QTest::newRow("not a date") << "вчера"
                                << "вчера";
    QTest::newRow("lower-case z") << "2026-10-19T20:33:07z"
                                  << "2026-10-19T20:33:07z";
    // The returned text must be the original, with its final Z, not a copy altered during parsing.
    QTest::newRow("Z kept on failure") << "2026-13-19T20:33Z"
                                       << "2026-13-19T20:33Z";
    QTest::newRow("no 30 February") << "2026-02-30"
                                    << "2026-02-30";
    QTest::newRow("hour 24") << "2026-10-19T24:00"
                             << "2026-10-19T24:00";
    QTest::newRow("separator without time") << "2026-10-19T"
                                            << "2026-10-19T";
    QTest::newRow("trailing junk") << "2026-10-19T20:33 MSK"
                                   << "2026-10-19T20:33 MSK";
}

void TestFormatters::date()
{
    QFETCH(QString, iso);
    QFETCH(QString, expected);
    QCOMPARE(core::format_date(iso), expected);
}

void TestFormatters::size_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("expected");
    QTest::newRow("negative") << qint64(-5) << "-5 Б";
    QTest::newRow("512") << qint64(512) << "512 Б";
    QTest::newRow("1023") << qint64(1023) << "1023 Б";
    QTest::newRow("1024") << qint64(1024) << "1.0 КБ";
    // 1280 / 1024 is exactly 1.25 and 1792 / 1024 exactly 1.75, so both are true ties; the even
    // last digit wins, giving 1.2 and 1.8.
    QTest::newRow("half to even down") << qint64(1280) << "1.2 КБ";
    QTest::newRow("half to even up") << qint64(1792) << "1.8 КБ";
    QTest::newRow("1536") << qint64(1536) << "1.5 КБ";
    // The unit is chosen from the byte count, before rounding: 1048575 is one short of 1 МБ, so it
    // stays in КБ although 1023.999 rounds to 1024.0.
    QTest::newRow("unit before rounding КБ") << qint64(1048575) << "1024.0 КБ";
    QTest::newRow("1 МБ") << qint64(1048576) << "1.0 МБ";
    QTest::newRow("1.5 МБ") << qint64(1572864) << "1.5 МБ";
    QTest::newRow("unit before rounding МБ") << qint64(1073741823) << "1024.0 МБ";
    QTest::newRow("1 ГБ") << qint64(1073741824) << "1.00 ГБ";
    QTest::newRow("1.5 ГБ") << qint64(1610612736) << "1.50 ГБ";
    // The first factor is qint64 so that the product is computed in 64 bits.
    QTest::newRow("no unit above ГБ") << qint64(5) * 1024 * 1073741824 << "5120.00 ГБ";
}

void TestFormatters::size()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, expected);
    QCOMPARE(core::format_size(bytes), expected);
}

void TestFormatters::size_ignores_locale()
{
    // A Russian desktop uses a decimal comma; the sizes must not follow it.
    const QLocale old_default;
    // Both the Qt default locale and the C locale are switched, as number formatting may follow
    // either one.
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    const char *had = std::setlocale(LC_ALL, nullptr);
    // Copied because a later setlocale call may overwrite the string it returned.
    const std::string saved = had ? had : "C";
    if (!std::setlocale(LC_ALL, "ru_RU.UTF-8")) {
        // A failed setlocale leaves the C locale as it was, so only the Qt default is restored,
        // and before QSKIP, which returns from the function.
        QLocale::setDefault(old_default);
        QSKIP("no Russian C locale on this machine");
    }
    const QString text = core::format_size(1536);
    // Both locales are restored before the comparison, because a failing QCOMPARE returns at once
    // and would leak the Russian locale into later tests.
    std::setlocale(LC_ALL, saved.c_str());
    QLocale::setDefault(old_default);
    QCOMPARE(text, QStringLiteral("1.5 КБ"));
}

void TestFormatters::plural_data()
{
    QTest::addColumn<DisplayNumber>("n");
    QTest::addColumn<QString>("expected");
    const QList<qint64> one = {1, 21, 101, -1};
    const QList<qint64> few = {2, 3, 4, 22, 104};
    // 11, 12 and 14 take this form despite their last digits, and so do 111 and 112: the last two
    // digits decide first. 104 ends in 04 and stays in the list above.
    const QList<qint64> many = {0, 5, 11, 12, 14, 19, 20, 25, 111, 112};
    for (qint64 n : one)
        QTest::addRow("%lld", n) << DisplayNumber(n) << "книга";
    for (qint64 n : few)
        QTest::addRow("%lld", n) << DisplayNumber(n) << "книги";
    for (qint64 n : many)
        QTest::addRow("%lld", n) << DisplayNumber(n) << "книг";
    // The fraction is cut before the form is chosen: 21.9 counts as 21, where rounding to 22 would
    // give another form.
    QTest::newRow("fraction cut") << DisplayNumber(21.9) << "книга";
    // Too long for 64 bits; the ending 22 is enough to pick the form.
    QTest::newRow("text") << DisplayNumber(" 1000000000000000000000022 ") << "книги";
}

void TestFormatters::plural()
{
    QFETCH(DisplayNumber, n);
    QFETCH(QString, expected);
    QCOMPARE(core::plural(n, QStringLiteral("книга"), QStringLiteral("книги"), QStringLiteral("книг")), expected);
}

void TestFormatters::decimal_value_data()
{
    using Value = std::optional<qint64>;
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("with_sign");
    QTest::addColumn<Value>("expected");
    const qint64 max = std::numeric_limits<qint64>::max();
    QTest::newRow("Latin") << "042" << true << Value(42);
    QTest::newRow("signs") << "-7" << true << Value(-7);
    QTest::newRow("plus") << "+7" << true << Value(7);
    QTest::newRow("sign refused") << "+7" << false << Value();
    QTest::newRow("Arabic-Indic") << QString::fromUtf8("\u0663\u0661") << true << Value(31);
    // Digits 7 and 0 outside the first plane, each stored as a surrogate pair, so the text must be
    // read by code point.
    QTest::newRow("beyond the first plane") << QString::fromUcs4(U"\U0001D7D5\U0001D7CE") << false << Value(70);
    QTest::newRow("largest") << "9223372036854775807" << true << Value(max);
    QTest::newRow("one beyond") << "9223372036854775808" << true << Value();
    // The limit applies to the digits without their sign, so this value is refused although a
    // qint64 could hold it.
    QTest::newRow("smallest is beyond too") << "-9223372036854775808" << true << Value();
    QTest::newRow("empty") << "" << true << Value();
    QTest::newRow("sign alone") << "-" << true << Value();
    QTest::newRow("blank inside") << "1 2" << true << Value();
    // Unlike the text given to format_price(), blanks are not trimmed here.
    QTest::newRow("blank around") << " 12" << true << Value();
    QTest::newRow("fraction") << "1.5" << true << Value();
    // A superscript two has a digit value in Unicode but is not a decimal digit, so it is refused.
    QTest::newRow("superscript") << QString::fromUtf8("\u00b2") << true << Value();
}

void TestFormatters::decimal_value()
{
    QFETCH(QString, text);
    QFETCH(bool, with_sign);
    QFETCH(std::optional<qint64>, expected);
    QCOMPARE(core::decimal_value(text, with_sign), expected);
}

// Runs the slots under QCoreApplication, so no display is needed. The moc output is included below
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestFormatters)
#include "test_formatters.moc"
