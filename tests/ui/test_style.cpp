// Themes, the two application style sheets and the style-class helpers, checked on rendered pixels.
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSplitter>
#include <QVBoxLayout>
#include <QtTest>

#include "pixels.h"
#include "ui/style.h"

using namespace ui;

namespace {
// One rule of a sheet as text. A grouped selector such as "QLineEdit, QTextEdit" stays a single
// string and is not split at the commas.
struct Rule {
    QString selector;
    QString body; // declarations joined by "; "
};

// Cuts a sheet into its rules, in the order they stand. "A { x: 1; y: 2; }" becomes selector "A"
// with body "x: 1; y: 2", so line breaks and indentation between declarations do not count when
// bodies are compared.
QList<Rule> parse(const QString &sheet)
{
    QList<Rule> rules;
    // Everything between the previous closing brace and the next opening one is taken as the
    // selector. The body may be empty, and nested braces are not supported.
    static const QRegularExpression re(QStringLiteral("([^{}]+)\\{([^}]*)\\}"));
    auto it = re.globalMatch(sheet);
    while (it.hasNext()) {
        const auto m = it.next();
        QStringList decls;
        // Skipping empty parts does not drop the line break after the last semicolon, which is why
        // each part is trimmed and tested as well.
        for (const QString &d : m.captured(2).split(QLatin1Char(';'), Qt::SkipEmptyParts))
            if (!d.trimmed().isEmpty())
                decls << d.trimmed();
        rules.append({m.captured(1).trimmed(), decls.join(QStringLiteral("; "))});
    }
    return rules;
}

// Finds the first rule whose selector is exactly this text; a later rule with the same selector is
// not looked at. A missing rule gives a marker instead of an empty string, so it differs from a
// rule with an empty body and is easy to spot in a failed comparison.
QString body_of(const QString &sheet, const QString &selector)
{
    for (const Rule &r : parse(sheet))
        if (r.selector == selector)
            return r.body;
    return QStringLiteral("<no rule>");
}

// Renders the whole widget for every call and reads one pixel. Grabbing polishes the widget first,
// so it also works for widgets that were never shown. The position is in image pixels, which match
// widget coordinates at a device pixel ratio of 1.
QColor pixel(QWidget *w, int x, int y) { return w->grab().toImage().pixelColor(x, y); }

// Notes the theme it finds each time a new application sheet reaches it.
class ThemeReader : public QWidget {
public:
    // One entry for each style change, oldest first.
    QStringList seen;

protected:
    // Reads the theme during the event itself, since asking after apply_theme has returned would
    // not show what a widget sees while the sheet is being changed.
    void changeEvent(QEvent *event) override
    {
        if (event->type() == QEvent::StyleChange)
            seen << get_current_theme();
        QWidget::changeEvent(event);
    }
};
} // namespace

// Checks the sheets in two ways: as text, by cutting them into rules and comparing selectors and
// bodies, and as pixels, by rendering small widgets under an applied theme. The theme name and the
// application's sheet are shared by all tests and carry over from one to the next, so the tests
// that render widgets apply a theme first. The tests that only read sheet texts do not depend on
// the current theme.
class TestStyle : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Has to stay the first test: Qt Test runs the slots in the order they are declared, and later
    // ones change the theme.
    void current_theme_starts_dark() { QCOMPARE(get_current_theme(), QStringLiteral("dark")); }

    // Only the exact lower-case name "light" gives the light theme. Other spellings, an empty name
    // and unknown names all end up as dark.
    void apply_theme_installs_sheet_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("theme");
        QTest::newRow("light") << "light"
                               << "light";
        QTest::newRow("dark") << "dark"
                              << "dark";
        QTest::newRow("capitalised") << "Light"
                                     << "dark";
        QTest::newRow("empty") << ""
                               << "dark";
        QTest::newRow("unknown") << "solarized"
                                 << "dark";
    }
    void apply_theme_installs_sheet()
    {
        QFETCH(QString, name);
        QFETCH(QString, theme);
        // Starting from light makes the fallback to dark a real change; otherwise a call that
        // ignored an unknown name could pass on a theme left over from before.
        apply_theme(qApp, QStringLiteral("light"));
        apply_theme(qApp, name);
        QCOMPARE(get_current_theme(), theme);
        // The application's sheet is the base sheet followed directly by the theme's text
        // appendix.
        const QString expected = theme == QLatin1String("light") ? get_stylesheet_light() + LIGHT_THEME_TEXT_QSS
                                                                 : get_stylesheet() + DARK_THEME_TEXT_QSS;
        QCOMPARE(qApp->styleSheet(), expected);
        // Applying the same name again must leave one copy of the sheet and the same theme, with
        // nothing added a second time.
        apply_theme(qApp, name);
        QCOMPARE(qApp->styleSheet(), expected);
        QCOMPARE(get_current_theme(), theme);
    }

    // This setter changes the name alone, so name and sheet can disagree until apply_theme is
    // called. It treats names as apply_theme does: "LIGHT" is not "light" and so gives dark.
    void set_current_theme_leaves_sheet()
    {
        apply_theme(qApp, QStringLiteral("dark"));
        const QString before = qApp->styleSheet();
        set_current_theme(QStringLiteral("light"));
        QCOMPARE(get_current_theme(), QStringLiteral("light"));
        QCOMPARE(qApp->styleSheet(), before);
        set_current_theme(QStringLiteral("LIGHT"));
        QCOMPARE(get_current_theme(), QStringLiteral("dark"));
    }

    // Widgets that paint themselves react to the new sheet; by then the new name must be readable.
    void new_sheet_finds_new_theme()
    {
        apply_theme(qApp, QStringLiteral("dark"));
        ThemeReader reader;
        // The reader is never shown, and showing is what normally polishes a widget. Polishing it
        // by hand puts it under the application's sheet, so the changes below reach it.
        reader.ensurePolished();
        // Light comes first because dark is already in force, which makes both rounds a real
        // change of theme.
        for (const QString &name : {QStringLiteral("light"), QStringLiteral("dark")}) {
            // Drops what was noted in the previous round, or while the reader was being polished.
            reader.seen.clear();
            apply_theme(qApp, name);
            QVERIFY(!reader.seen.isEmpty());
            // The first entry counts, not the last: a widget must find the new name at the
            // earliest event, even if more events follow.
            QCOMPARE(reader.seen.first(), name);
        }
    }

    void sheets_hold_values_not_names()
    {
        // A name with this prefix in the finished text would mean that a colour had not been
        // replaced by its value.
        for (const QString &s : {get_stylesheet(), get_stylesheet_light(), DARK_THEME_TEXT_QSS, LIGHT_THEME_TEXT_QSS})
            QVERIFY(!s.contains(QStringLiteral("COLOR_")));
        QVERIFY(get_stylesheet().startsWith(QStringLiteral("* {")));
    }

    // The light sheet follows the dark one rule for rule, its own radio indicator included.
    void sheets_share_rule_order()
    {
        // Only selectors and their order are compared, as the values are meant to differ. A rule
        // added to one sheet therefore needs a partner at the same place in the other, even if it
        // changes nothing there.
        QStringList dark, light;
        for (const Rule &r : parse(get_stylesheet()))
            dark << r.selector;
        for (const Rule &r : parse(get_stylesheet_light()))
            light << r.selector;
        QCOMPARE(light, dark);
    }

    // Rules whose look no pixel check below reaches; the push buttons and the label classes are
    // checked by their rendered pixels instead.
    void rule_texts_data()
    {
        // Selectors must be spelled as in the sheet, groups included. Bodies are written the way
        // parse joins them: one space after each semicolon and none at the end.
        QTest::addColumn<bool>("light");
        QTest::addColumn<QString>("selector");
        QTest::addColumn<QString>("body");
        QTest::newRow("font") << false << "*"
                              << "font-family: \"Segoe UI\", \"San Francisco\", \"Ubuntu\", sans-serif; "
                                 "font-size: 10pt; outline: none";
        QTest::newRow("right panel dark") << false << "QFrame#rightPanel"
                                          << "background: #323232; border-radius: 12px; padding: 4px";
        // The themes differ in more than colour here: the light panel has a smaller radius and no
        // padding.
        QTest::newRow("right panel light") << true << "QFrame#rightPanel"
                                           << "background: #e8e8e8; border-radius: 6px";
        // The fourth number is the opacity out of 255, so 200 lets about a fifth of what lies
        // behind the bar show through; the light bar's 220 lets less through.
        QTest::newRow("bar dark") << false << "QFrame#floatingBar"
                                  << "background: rgba(37, 37, 37, 200); border: 1px solid #3a3a3a; border-radius: 8px";
        QTest::newRow("bar light") << true << "QFrame#floatingBar"
                                   << "background: rgba(240, 240, 240, 220); border: 1px solid #c8c8c8; "
                                      "border-radius: 8px";
        QTest::newRow("line edit light") << true << "QLineEdit, QTextEdit, QPlainTextEdit, QSpinBox"
                                         << "background: #ffffff; color: #1a1a1a; border: 1px solid #c8c8c8; "
                                            "border-radius: 4px; padding: 6px 10px; "
                                            "selection-background-color: #1473e6";
        QTest::newRow("vscroll hover dark") << false << "QScrollBar::handle:vertical:hover"
                                            << "background: #1473e6";
        // In the dark sheet the horizontal handle turns grey under the cursor, while the vertical
        // one above turns blue.
        QTest::newRow("hscroll hover dark") << false << "QScrollBar::handle:horizontal:hover"
                                            << "background: #5a5a5a";
        QTest::newRow("vscroll hover light") << true << "QScrollBar::handle:vertical:hover"
                                             << "background: #909090";
        QTest::newRow("tab light") << true << "QTabBar::tab"
                                   << "background: #e8e8e8; color: #5a5a5a; border: 1px solid #c8c8c8; "
                                      "border-bottom: none; padding: 10px 20px; margin-right: 2px; "
                                      "border-top-left-radius: 4px; border-top-right-radius: 4px; "
                                      "font-size: 10pt; min-width: 120px";
        QTest::newRow("tab selected dark") << false << "QTabBar::tab:selected"
                                           << "background: #323232; color: #ffffff; "
                                              "border-bottom: 3px solid #1473e6; font-weight: 600";
        QTest::newRow("header section") << false << "QHeaderView::section"
                                        << "background: #252525; color: #999999; padding: 10px; border: none; "
                                           "border-right: 1px solid #1e1e1e; border-bottom: 1px solid #1e1e1e; "
                                           "font-size: 10pt; font-weight: 600";
        QTest::newRow("radio light") << true << "QRadioButton"
                                     << "color: #1a1a1a; spacing: 8px";
        QTest::newRow("radio indicator light") << true << "QRadioButton::indicator"
                                               << "width: 16px; height: 16px; border-radius: 9px; "
                                                  "border: 2px solid #8a8a8a; background: #ffffff";
        QTest::newRow("radio checked light") << true << "QRadioButton::indicator:checked"
                                             << "border: 2px solid #1473e6; background: #1473e6";
        // Same background and dividing lines as the dark header section above, so the corner reads
        // as part of the header.
        QTest::newRow("table corner dark") << false << "QTableCornerButton::section"
                                           << "background: #252525; border: none; border-right: 1px solid #1e1e1e; "
                                              "border-bottom: 1px solid #1e1e1e";
        QTest::newRow("table corner light") << true << "QTableCornerButton::section"
                                            << "background: #e0e0e0; border: none; border-right: 1px solid #c8c8c8; "
                                               "border-bottom: 1px solid #c8c8c8";
        QTest::newRow("check indicator light") << true << "QCheckBox::indicator"
                                               << "width: 15px; height: 15px; border-radius: 3px; "
                                                  "border: 1px solid #c8c8c8; background: #ffffff";
    }
    // If a selector is missing from the sheet, the failure shows the marker from body_of as the
    // actual text.
    void rule_texts()
    {
        QFETCH(bool, light);
        QFETCH(QString, selector);
        QFETCH(QString, body);
        QCOMPARE(body_of(light ? get_stylesheet_light() : get_stylesheet(), selector), body);
    }

    void appendix_texts_data()
    {
        // These rows look in the appendix alone, so a rule of the same name in the base sheet
        // cannot satisfy them.
        QTest::addColumn<bool>("light");
        QTest::addColumn<QString>("selector");
        QTest::addColumn<QString>("body");
        QTest::newRow("total dark") << false << "QLabel#totalLabel"
                                    << "color: #ffffff; background: #1e1e1e";
        QTest::newRow("total light") << true << "QLabel#totalLabel"
                                     << "color: #000000; background: #f8f9fa";
        QTest::newRow("warning dark") << false << "QLabel#thicknessWarning"
                                      << "color: #e67e22";
        QTest::newRow("warning light") << true << "QLabel#thicknessWarning"
                                       << "color: #a55200";
        // The selector matches the widget's class property, and its quotes are part of the text
        // being looked up.
        QTest::newRow("folder small light") << true << "QToolButton[class=\"folderButtonSmall\"]"
                                            << "background: transparent; border: 1px solid transparent; "
                                               "border-radius: 8px; color: #1a1a1a; font-size: 11pt; "
                                               "font-weight: bold";
        // 20, 115, 230 is #1473e6 in decimal. At 40 of 255 the fill has about 16 percent opacity,
        // and the border at 80 has about 31 percent.
        QTest::newRow("folder hover") << false << "QToolButton[class=\"folderButton\"]:hover"
                                      << "background: rgba(20,115,230,40); border: 1px solid rgba(20,115,230,80)";
    }
    // A widget's own two sheets follow every theme change, and the widget repaints in the new one.
    void theme_sheet_follows_apply_theme()
    {
        apply_theme(qApp, QStringLiteral("dark"));
        QLabel label(QStringLiteral("Подсказки"));
        // The dark sheet comes first, then the light one. The one for the current theme is set at
        // once, as the next check shows.
        set_theme_style_sheet(&label, QStringLiteral("color: #999999;"), QStringLiteral("color: #5a5a5a;"));
        QCOMPARE(label.styleSheet(), QStringLiteral("color: #999999;"));
        // The helper is not called again: changing the theme is enough to swap the label's own
        // sheet.
        apply_theme(qApp, QStringLiteral("light"));
        QCOMPARE(label.styleSheet(), QStringLiteral("color: #5a5a5a;"));
        // The label is never shown or laid out, so it is given the size its text needs before it
        // is rendered.
        label.resize(label.sizeHint());
        // Looks for the exact colour anywhere in the label, because where the strokes fall depends
        // on the font.
        QVERIFY(testsupport::has_colour(label.grab().toImage(), label.rect(), QColor(0x5a, 0x5a, 0x5a)));
        // Switching back shows that the link lasts beyond the first change.
        apply_theme(qApp, QStringLiteral("dark"));
        QCOMPARE(label.styleSheet(), QStringLiteral("color: #999999;"));
    }
    void appendix_texts()
    {
        QFETCH(bool, light);
        QFETCH(QString, selector);
        QFETCH(QString, body);
        QCOMPARE(body_of(light ? LIGHT_THEME_TEXT_QSS : DARK_THEME_TEXT_QSS, selector), body);
    }

    // For each theme, class and state the rows give the colour in the middle of the button and the
    // colour of its top edge. Where the two are equal, no separate border line is visible.
    void button_pixels_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QString>("cls");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QColor>("face");
        QTest::addColumn<QColor>("border");
        QTest::newRow("dark plain") << "dark"
                                    << ""
                                    << "normal" << QColor("#3a3a3a") << QColor("#3a3a3a");
        QTest::newRow("dark plain hover") << "dark"
                                          << ""
                                          << "hover" << QColor("#4a4a4a") << QColor("#1473e6");
        QTest::newRow("dark plain pressed") << "dark"
                                            << ""
                                            << "pressed" << QColor("#2a2a2a") << QColor("#3a3a3a");
        QTest::newRow("dark plain disabled") << "dark"
                                             << ""
                                             << "disabled" << QColor("#323232") << QColor("#1e1e1e");
        QTest::newRow("dark primary") << "dark"
                                      << "primary"
                                      << "normal" << QColor("#1473e6") << QColor("#1473e6");
        QTest::newRow("dark primary hover") << "dark"
                                            << "primary"
                                            << "hover" << QColor("#2b8aff") << QColor("#2b8aff");
        // Only the face darkens; the border keeps the normal blue, so a pressed button gets a
        // visible edge.
        QTest::newRow("dark primary pressed") << "dark"
                                              << "primary"
                                              << "pressed" << QColor("#0f5bbf") << QColor("#1473e6");
        // The same colours as in the normal state, so these two pixels do not tell a disabled
        // primary button from an enabled one.
        QTest::newRow("dark primary disabled") << "dark"
                                               << "primary"
                                               << "disabled" << QColor("#1473e6") << QColor("#1473e6");
        QTest::newRow("dark secondary hover") << "dark"
                                              << "secondary"
                                              << "hover" << QColor("#3a3a3a") << QColor("#1473e6");
        QTest::newRow("dark secondary disabled") << "dark"
                                                 << "secondary"
                                                 << "disabled" << QColor("#3a3a3a") << QColor("#1e1e1e");
        QTest::newRow("dark tertiary hover") << "dark"
                                             << "tertiary"
                                             << "hover" << QColor("#3a3a3a") << QColor("#3a3a3a");
        QTest::newRow("light plain") << "light"
                                     << ""
                                     << "normal" << QColor("#e0e0e0") << QColor("#d8d8d8");
        QTest::newRow("light plain disabled") << "light"
                                              << ""
                                              << "disabled" << QColor("#e8e8e8") << QColor("#c8c8c8");
        QTest::newRow("light primary disabled") << "light"
                                                << "primary"
                                                << "disabled" << QColor("#1473e6") << QColor("#1473e6");
        QTest::newRow("light secondary disabled") << "light"
                                                  << "secondary"
                                                  << "disabled" << QColor("#e0e0e0") << QColor("#c8c8c8");
    }
    void button_pixels()
    {
        QFETCH(QString, theme);
        QFETCH(QString, cls);
        QFETCH(QString, state);
        QFETCH(QColor, face);
        QFETCH(QColor, border);
        apply_theme(qApp, theme);
        QPushButton button;
        button.resize(120, 40);
        // For the plain rows the helper is not called at all, so they test a button that never had
        // a class.
        if (!cls.isEmpty())
            apply_button_class(&button, cls);
        // The button has to be a real window on screen, or the mouse moves below would not put it
        // in the hover state.
        button.show();
        QVERIFY(QTest::qWaitForWindowExposed(&button));
        if (state == QLatin1String("hover")) {
            // Two moves, so a new window under a resting cursor still gets its enter event.
            QTest::mouseMove(&button, QPoint(5, 5));
            QTest::mouseMove(&button, QPoint(60, 20));
        } else if (state == QLatin1String("pressed"))
            button.setDown(true);
        else if (state == QLatin1String("disabled"))
            button.setEnabled(false);
        // The middle of a 120 by 40 button. It has no text, so nothing covers the face there.
        QCOMPARE(pixel(&button, 60, 20), face);
        // The top edge halfway along, well away from the rounded corners.
        QCOMPARE(pixel(&button, 60, 0), border);
    }

    void tertiary_button_is_see_through()
    {
        apply_theme(qApp, QStringLiteral("dark"));
        QWidget host;
        host.setStyleSheet(QStringLiteral("background: #102030;"));
        auto *button = new QPushButton(&host);
        apply_button_class(button, QStringLiteral("tertiary"));
        button->setGeometry(0, 0, 120, 40);
        // Read from a grab of the host and not of the button, so that what lies behind the button
        // is in the picture as well.
        QCOMPARE(pixel(&host, 60, 20), QColor("#102030"));
        QCOMPARE(pixel(&host, 60, 0), QColor("#102030"));
    }

    // Sets the class on a button that has already been polished and shown. Qt does not work out
    // the sheet again just because a property changes, so the helper has to see to that. No wait
    // is needed before reading a pixel, since each grab paints afresh.
    void class_applies_to_shown_button()
    {
        apply_theme(qApp, QStringLiteral("dark"));
        QPushButton button;
        button.resize(120, 40);
        button.show();
        QVERIFY(QTest::qWaitForWindowExposed(&button));
        QCOMPARE(pixel(&button, 60, 20), QColor("#3a3a3a"));
        apply_button_class(&button, QStringLiteral("primary"));
        QCOMPARE(button.property("class").toString(), QStringLiteral("primary"));
        QCOMPARE(pixel(&button, 60, 20), QColor("#1473e6"));
        // A class no rule knows must bring back the plain look and not leave the previous blue
        // behind.
        apply_button_class(&button, QStringLiteral("no-such-class"));
        QCOMPARE(pixel(&button, 60, 20), QColor("#3a3a3a"));
    }

    // The border_px column is the thickness of the border in pixels. The object name is a column
    // of its own because some rules go by name, others by class.
    void label_pixels_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QString>("cls");
        QTest::addColumn<QString>("object_name");
        QTest::addColumn<int>("border_px");
        QTest::addColumn<QColor>("border");
        QTest::addColumn<QColor>("face");
        QTest::newRow("preview label dark") << "dark"
                                            << "preview"
                                            << "previewLabel" << 2 << QColor("#3a3a3a") << QColor("#1a1a1a");
        QTest::newRow("preview label light") << "light"
                                             << "preview"
                                             << "previewLabel" << 2 << QColor("#cccccc") << QColor("#f0f0f0");
        // The same class without the object name: the border is thinner and has another colour, so
        // the 2 pixels of the rows above come from the name.
        QTest::newRow("preview class only") << "dark"
                                            << "preview"
                                            << "" << 1 << QColor("#1e1e1e") << QColor("#1a1a1a");
        QTest::newRow("stats dark") << "dark"
                                    << "stats"
                                    << "" << 1 << QColor("#3a3a3a") << QColor("#252525");
        QTest::newRow("hint light") << "light"
                                    << "hint"
                                    << "" << 1 << QColor("#d8d8d8") << QColor("#e0e0e0");
    }
    // Walks in from the left edge at half height, clear of the corners. With a border of 2, the
    // pixels at x = 0 and 1 must have the border colour and x = 2 the face colour, so a border
    // that is too thin or too thick fails.
    void label_pixels()
    {
        QFETCH(QString, theme);
        QFETCH(QString, cls);
        QFETCH(QString, object_name);
        QFETCH(int, border_px);
        QFETCH(QColor, border);
        QFETCH(QColor, face);
        apply_theme(qApp, theme);
        QLabel label;
        // Named before the label is first polished, because a later change of name would not make
        // Qt match the rules by name again.
        label.setObjectName(object_name);
        label.resize(100, 60);
        apply_label_class(&label, cls);
        for (int x = 0; x < border_px; ++x)
            QCOMPARE(pixel(&label, x, 30), border);
        QCOMPARE(pixel(&label, border_px, 30), face);
    }

    void primary_button_in_message_box()
    {
        apply_theme(qApp, QStringLiteral("dark"));
        QMessageBox box;
        QPushButton *ok = box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
        // addButton has already polished the button, so the class needs the repolishing helper.
        apply_button_class(ok, QStringLiteral("primary"));
        // Shown without exec, which would block the test until someone closed the box.
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        QVERIFY(ok->width() >= 90);
        // Two pixels below the top edge, because the caption covers the middle of the button.
        QCOMPARE(pixel(ok, ok->width() / 2, 2), QColor("#1473e6"));
        box.hide();
    }

    void splitter_handle_thickness_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<int>("thickness");
        QTest::newRow("dark") << "dark" << 2;
        QTest::newRow("light") << "light" << 4;
    }
    // The test sets no handle width itself, so the value read back is the one the style takes from
    // the sheet. Two children are needed for a handle between them, and the splitter is shown so
    // that the sheet has been applied before the width is read.
    void splitter_handle_thickness()
    {
        QFETCH(QString, theme);
        QFETCH(int, thickness);
        apply_theme(qApp, theme);
        QSplitter splitter(Qt::Horizontal);
        splitter.addWidget(new QWidget);
        splitter.addWidget(new QWidget);
        splitter.resize(300, 100);
        splitter.show();
        QVERIFY(QTest::qWaitForWindowExposed(&splitter));
        QCOMPARE(splitter.handleWidth(), thickness);
    }
};

// Supplies a main function that creates the QApplication, which qApp in the tests refers to, and
// then runs the slots.
QTEST_MAIN(TestStyle)
#include "test_style.moc"
