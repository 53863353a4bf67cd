/*
 * Builds the Qt style sheets for the dark and light themes and keeps track of which theme is in
 * force. Two builders turn a palette and fixed shades into rule text, and apply_theme joins main
 * sheet and appendix and sets them on the application. Widgets that need a sheet of their own per
 * theme carry both variants as dynamic properties, which apply_theme reads again on each switch.
 * Everything depends on one file-wide theme name, so it has to be set before a widget's variant is
 * chosen. The remaining helpers set style classes, total labels and heading fonts on single
 * widgets.
 */
#include "ui/style.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QStyle>

namespace ui {
namespace {

// Holds either "light" or "dark", since set_current_theme turns other names into "dark"; the
// comparisons below rely on that and test for "light" alone.
QString _current_theme = QStringLiteral("dark");

// The two sheets of a widget given by set_theme_style_sheet.
constexpr const char *DARK_SHEET_PROPERTY = "_vellumo_dark_sheet";
constexpr const char *LIGHT_SHEET_PROPERTY = "_vellumo_light_sheet";

// Picks the sheet by the theme in force, so the theme name must be set first. A property that was
// not set reads as an empty string and would clear the widget's sheet, which is why apply_theme
// checks for the property before calling this.
void _apply_theme_sheet(QWidget *w)
{
    const char *which = _current_theme == QLatin1String("light") ? LIGHT_SHEET_PROPERTY : DARK_SHEET_PROPERTY;
    const QString sheet = w->property(which).toString();
    // Setting a style sheet makes Qt restyle the widget and its children even when the text is the
    // same, so an unchanged sheet is left alone.
    if (w->styleSheet() != sheet)
        w->setStyleSheet(sheet);
}

// Writes one rule block. The semicolons are added here, so declarations come without them:
// selector "QMenuBar" with "color: red" gives "QMenuBar {", an indented "color: red;" and "}",
// each on its own line.
QString _rule(const QString &selector, const QStringList &declarations)
{
    QString out = selector + QStringLiteral(" {\n");
    for (const QString &d : declarations)
        out += QStringLiteral("    ") + d + QStringLiteral(";\n");
    out += QStringLiteral("}\n");
    return out;
}

// Joins a property name and a value that is known only at run time, mostly a palette colour:
// "color" and "#ffffff" give "color: #ffffff". The semicolon is left to _rule.
QString _v(const char *property, const QString &value) { return QString::fromLatin1(property) + QStringLiteral(": ") + value; }

// One builder for both sheets: the light sheet follows the dark one rule for rule except where
// the `light` branches say otherwise.
QString _build_sheet(const ThemePalette &p, bool light)
{
    // The outline of text fields, progress bars, combo boxes and check boxes: the palette's border
    // in the light theme, its border_light in the dark one.
    const QString border_soft = light ? p.border : p.border_light;
    // The order of the rules below matters: where two rules of equal weight set the same property,
    // Qt takes the later one. Moving a block can therefore change the look without changing any
    // value.
    QString s;

    // Global rules and panels
    s += _rule("*", {QStringLiteral("font-family: \"Segoe UI\", \"San Francisco\", \"Ubuntu\", sans-serif"),
                     QStringLiteral("font-size: 10pt"), QStringLiteral("outline: none")});
    s += _rule("QMainWindow, QDialog", {_v("background", p.bg), _v("color", p.text)});
    // Matched by object name, so a panel gets this look only if it is a QFrame named rightPanel.
    // The dark shade is fixed here and does not follow the palette.
    if (light)
        s += _rule("QFrame#rightPanel", {_v("background", p.panel), QStringLiteral("border-radius: 6px")});
    else
        s += _rule("QFrame#rightPanel", {QStringLiteral("background: #323232"), QStringLiteral("border-radius: 12px"),
                                         QStringLiteral("padding: 4px")});
    // The bar is translucent in both themes: alpha runs to 255, so 220 covers about 86 percent and
    // 200 about 78 percent of what lies beneath.
    if (light)
        s += _rule("QFrame#floatingBar",
                   {QStringLiteral("background: rgba(240, 240, 240, 220)"),
                    _v("border", QStringLiteral("1px solid ") + p.border), QStringLiteral("border-radius: 8px")});
    else
        s += _rule("QFrame#floatingBar",
                   {QStringLiteral("background: rgba(37, 37, 37, 200)"),
                    _v("border", QStringLiteral("1px solid ") + p.border_light), QStringLiteral("border-radius: 8px")});
    // The object name gives this selector more weight than the general QPushButton rules and the
    // class rules further down, so the compact padding and height hold in the bar although those
    // rules come later.
    s += _rule("QFrame#floatingBar QPushButton",
               {QStringLiteral("padding: 4px 8px"), QStringLiteral("min-height: 22px"), QStringLiteral("font-size: 9pt")});
    // A type selector matches subclasses too, and all type selectors weigh the same, so this rule
    // reaches every widget and beats plain type rules standing before it. Widgets that need a
    // background of their own must have their rule after this one, which is why QDialog's
    // background is given again further down.
    s += _rule("QWidget", {QStringLiteral("background: transparent"), _v("color", p.text)});

    // Labels and collapsible headings
    s += _rule("QLabel", {_v("color", p.text), QStringLiteral("background: transparent")});
    // Selectors of the form [class="..."] compare the whole value of the widget's dynamic property
    // "class". A widget thus has one such class at a time, set through apply_label_class or
    // apply_button_class.
    s += _rule("QLabel[class=\"preview\"]",
               {_v("background", p.preview_bg), _v("color", p.text_muted),
                _v("border", QStringLiteral("1px solid ") + p.border), QStringLiteral("border-radius: 4px")});
    s += _rule("QLabel[class=\"status\"]",
               {_v("color", p.text_dim), QStringLiteral("font-size: 9pt"), QStringLiteral("padding: 4px 0")});
    s += _rule("QLabel[class=\"stats\"]", {_v("background", p.panel_dark), _v("color", p.text), QStringLiteral("padding: 10px"),
                                           _v("border", QStringLiteral("1px solid ") + p.border_light),
                                           QStringLiteral("border-radius: 4px"), QStringLiteral("font-size: 10pt")});
    s += _rule("QLabel[class=\"hint\"]",
               {light ? QStringLiteral("color: #2a2a2a") : QStringLiteral("color: #d0d0d0"), QStringLiteral("font-size: 11pt"),
                QStringLiteral("font-weight: 500"), QStringLiteral("padding: 10px 8px"), _v("background", p.panel_dark),
                QStringLiteral("border-radius: 4px"), _v("border", QStringLiteral("1px solid ") + p.border_light)});
    s += _rule("QToolButton[class=\"collapseHeader\"]",
               {QStringLiteral("background: transparent"), _v("color", p.text_dim), QStringLiteral("border: none"),
                QStringLiteral("font-weight: 600"), QStringLiteral("padding: 4px 6px"), QStringLiteral("text-align: left")});
    s += _rule("QToolButton[class=\"collapseHeader\"]:hover", {_v("color", p.text)});
    s += _rule("QLabel[class=\"title\"]",
               {QStringLiteral("font-size: 16pt"), QStringLiteral("font-weight: bold"),
                light ? QStringLiteral("color: #1a1a1a") : QStringLiteral("color: #f0f0f0"), QStringLiteral("padding: 4px 0")});

    // Push buttons
    s += _rule("QPushButton",
               {_v("background", p.btn), _v("color", p.text), _v("border", QStringLiteral("1px solid ") + p.border_light),
                QStringLiteral("border-radius: 4px"), QStringLiteral("padding: 5px 12px"), QStringLiteral("font-size: 10pt"),
                QStringLiteral("min-height: 24px")});
    s += _rule("QPushButton:hover", {_v("background", p.btn_hover), _v("border-color", p.accent)});
    // A button held down is hovered as well, and both states weigh the same, so the pressed rule
    // has to follow the hover rule to show.
    s += _rule("QPushButton:pressed", {_v("background", p.btn_press)});
    s += _rule("QPushButton:disabled", {_v("background", p.panel), _v("color", p.text_muted), _v("border-color", p.border)});
    s += _rule("QPushButton[class=\"primary\"]",
               {_v("background", p.accent), QStringLiteral("color: #ffffff"),
                _v("border", QStringLiteral("1px solid ") + p.accent), QStringLiteral("font-weight: 600")});
    // A class selector weighs as much as a state and the primary rule stands after the plain hover
    // and pressed rules, so its background would hide theirs. Primary buttons therefore need hover
    // and pressed rules of their own.
    s += _rule("QPushButton[class=\"primary\"]:hover", {_v("background", p.accent_hover), _v("border-color", p.accent_hover)});
    s += _rule("QPushButton[class=\"primary\"]:pressed", {_v("background", p.accent_press)});
    s += _rule("QPushButton[class=\"secondary\"]", {_v("background", p.btn), _v("color", p.text)});
    // The border is transparent rather than absent. It keeps the button's size steady on hover and
    // gives the hover rule, which sets only border-color, a line to colour.
    s += _rule("QPushButton[class=\"tertiary\"]", {QStringLiteral("background: transparent"), _v("color", p.text_dim),
                                                   QStringLiteral("border: 1px solid transparent")});
    s += _rule("QPushButton[class=\"tertiary\"]:hover",
               {_v("background", p.btn), _v("color", p.text), _v("border-color", p.border_light)});

    // Text fields
    s += _rule("QLineEdit, QTextEdit, QPlainTextEdit, QSpinBox",
               {_v("background", p.input_bg), _v("color", p.text), _v("border", QStringLiteral("1px solid ") + border_soft),
                QStringLiteral("border-radius: 4px"), QStringLiteral("padding: 6px 10px"),
                _v("selection-background-color", p.accent)});
    s += _rule("QLineEdit:focus, QTextEdit:focus, QPlainTextEdit:focus, QSpinBox:focus", {_v("border-color", p.accent)});

    // List views
    s += _rule("QListView", {_v("background", p.bg), _v("border", QStringLiteral("1px solid ") + p.border),
                             QStringLiteral("border-radius: 4px"), QStringLiteral("outline: none")});
    s += _rule("QListView::item", {_v("color", p.text), QStringLiteral("border-radius: 6px"), QStringLiteral("padding: 4px")});
    s += _rule("QListView::item:hover", {_v("background", p.btn), _v("color", p.text)});
    // Follows the hover rule so that a selected item keeps the accent colour while the pointer is
    // over it.
    s += _rule("QListView::item:selected", {_v("background", p.accent), QStringLiteral("color: #ffffff")});

    // Progress bars
    s += _rule("QProgressBar", {_v("background", p.input_bg), _v("border", QStringLiteral("1px solid ") + border_soft),
                                QStringLiteral("border-radius: 4px"), _v("color", p.text), QStringLiteral("text-align: center"),
                                QStringLiteral("height: 22px")});
    // The radius is the frame's 4px less its 1px border, so the filled part follows the inner edge
    // of the frame.
    s += _rule("QProgressBar::chunk", {_v("background", p.accent), QStringLiteral("border-radius: 3px")});

    // Scroll bars
    s += _rule("QScrollBar:vertical", {_v("background", p.scroll_bg), QStringLiteral("width: 10px"),
                                       QStringLiteral("margin: 0"), QStringLiteral("border: none")});
    // The 2px margin on both sides leaves a 6px handle in the 10px bar. The minimum height keeps
    // the handle large enough to grab when the content is very long.
    s += _rule("QScrollBar::handle:vertical", {_v("background", p.scroll_fg), QStringLiteral("min-height: 30px"),
                                               QStringLiteral("border-radius: 5px"), QStringLiteral("margin: 2px")});
    s += _rule("QScrollBar::handle:vertical:hover",
               {light ? _v("background", p.scroll_hover) : QStringLiteral("background: #1473e6")});
    // Zero height takes the arrow buttons away, leaving their space to the groove; the horizontal
    // bar does the same with zero width.
    s += _rule("QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical",
               {QStringLiteral("background: none"), QStringLiteral("height: 0")});
    s += _rule("QScrollBar:horizontal", {_v("background", p.scroll_bg), QStringLiteral("height: 10px"),
                                         QStringLiteral("margin: 0"), QStringLiteral("border: none")});
    s += _rule("QScrollBar::handle:horizontal", {_v("background", p.scroll_fg), QStringLiteral("min-width: 30px"),
                                                 QStringLiteral("border-radius: 5px"), QStringLiteral("margin: 2px")});
    s += _rule("QScrollBar::handle:horizontal:hover", {_v("background", p.scroll_hover)});
    s += _rule("QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal",
               {QStringLiteral("background: none"), QStringLiteral("width: 0")});

    // Splitters
    s += _rule("QSplitter::handle", {light ? _v("background", p.border_light) : QStringLiteral("background: #3a3a3a")});
    s += _rule("QSplitter::handle:hover", {light ? _v("background", p.accent) : QStringLiteral("background: #1473e6")});
    // For a splitter handle, horizontal means panes lying side by side, so its thickness is the
    // width; for stacked panes it is the height.
    s += _rule("QSplitter::handle:horizontal", {light ? QStringLiteral("width: 4px") : QStringLiteral("width: 2px")});
    s += _rule("QSplitter::handle:vertical", {light ? QStringLiteral("height: 4px") : QStringLiteral("height: 2px")});

    // Dialogs and message boxes
    s += _rule("QDialog", {_v("background", p.bg)});
    s += _rule("QMessageBox", {_v("background", p.bg)});
    s += _rule("QMessageBox QLabel", {_v("color", p.text)});
    s += _rule("QMessageBox QPushButton", {QStringLiteral("min-width: 90px"), QStringLiteral("padding: 6px 16px")});
    s += _rule("QMessageBox QPushButton[class=\"primary\"]",
               {_v("background", p.accent), QStringLiteral("color: #ffffff"),
                _v("border", QStringLiteral("1px solid ") + p.accent), QStringLiteral("font-weight: 600")});
    s += _rule("QMessageBox QPushButton[class=\"primary\"]:hover", {_v("background", p.accent_hover)});

    // Menus
    s += _rule("QMenuBar", {_v("background", p.panel), _v("color", p.text)});
    s += _rule("QMenuBar::item:selected", {_v("background", p.accent)});
    s += _rule("QMenu",
               {_v("background", p.panel), _v("color", p.text), _v("border", QStringLiteral("1px solid ") + p.border)});
    s += _rule("QMenu::item:selected", {_v("background", p.accent)});

    // Tabs
    s += _rule("QTabWidget::pane", {_v("background", p.bg), _v("border", QStringLiteral("1px solid ") + p.border),
                                    QStringLiteral("border-radius: 4px"), QStringLiteral("top: -1px")});
    s += _rule("QTabWidget::tab-bar", {QStringLiteral("alignment: left")});
    // The qproperty- prefix sets the Qt property itself, here drawBase to false, so the tab bar
    // does not draw its base line across the pane's border.
    s += _rule("QTabBar", {_v("background", p.panel), QStringLiteral("qproperty-drawBase: 0")});
    // The themes differ here in shape as well as colour: light tabs are framed and at least 120px
    // wide, dark ones are frameless, more rounded and at least 140px wide. The dark shades are
    // written out, so a change to the dark palette does not reach the tabs.
    if (light) {
        s += _rule("QTabBar::tab",
                   {_v("background", p.panel), _v("color", p.text_dim), _v("border", QStringLiteral("1px solid ") + p.border),
                    QStringLiteral("border-bottom: none"), QStringLiteral("padding: 10px 20px"),
                    QStringLiteral("margin-right: 2px"), QStringLiteral("border-top-left-radius: 4px"),
                    QStringLiteral("border-top-right-radius: 4px"), QStringLiteral("font-size: 10pt"),
                    QStringLiteral("min-width: 120px")});
        s += _rule("QTabBar::tab:hover", {_v("background", p.btn), _v("color", p.text)});
        s += _rule("QTabBar::tab:selected",
                   {_v("background", p.bg), _v("color", p.text), _v("border-bottom", QStringLiteral("2px solid ") + p.accent),
                    QStringLiteral("font-weight: 600")});
    } else {
        s += _rule("QTabBar::tab", {QStringLiteral("background: #2b2b2b"), QStringLiteral("color: #999999"),
                                    QStringLiteral("border: none"), QStringLiteral("border-top-left-radius: 8px"),
                                    QStringLiteral("border-top-right-radius: 8px"), QStringLiteral("padding: 12px 24px"),
                                    QStringLiteral("margin-right: 4px"), QStringLiteral("min-width: 140px")});
        s += _rule("QTabBar::tab:hover", {QStringLiteral("background: #3a3a3a"), QStringLiteral("color: #f0f0f0")});
        s += _rule("QTabBar::tab:selected",
                   {QStringLiteral("background: #323232"), QStringLiteral("color: #ffffff"),
                    QStringLiteral("border-bottom: 3px solid #1473e6"), QStringLiteral("font-weight: 600")});
    }

    // Tables and their headers
    s += _rule("QTableWidget", {_v("background", p.bg), _v("alternate-background-color", p.panel), _v("color", p.text),
                                _v("gridline-color", p.border_light), _v("border", QStringLiteral("1px solid ") + p.border),
                                QStringLiteral("border-radius: 4px"), _v("selection-background-color", p.accent),
                                QStringLiteral("selection-color: #ffffff"), QStringLiteral("font-size: 10pt")});
    s += _rule("QTableWidget::item", {QStringLiteral("padding: 8px 10px"), QStringLiteral("border: none")});
    s += _rule("QTableWidget::item:selected", {_v("background", p.accent), QStringLiteral("color: #ffffff")});
    s += _rule("QTableWidget::item:hover", {_v("background", p.btn)});
    s += _rule("QHeaderView", {_v("background", p.panel)});
    // Only the right and bottom edges are drawn, so neighbouring sections share a single line
    // instead of showing two.
    s += _rule("QHeaderView::section",
               {_v("background", p.panel_dark), _v("color", p.text_dim), QStringLiteral("padding: 10px"),
                QStringLiteral("border: none"), _v("border-right", QStringLiteral("1px solid ") + p.border),
                _v("border-bottom", QStringLiteral("1px solid ") + p.border), QStringLiteral("font-size: 10pt"),
                QStringLiteral("font-weight: 600")});
    s += _rule("QHeaderView::section:hover", {_v("background", p.btn), _v("color", p.text)});
    // The corner where the two headers meet is otherwise painted black by the platform.
    s += _rule("QTableCornerButton::section", {_v("background", p.panel_dark), QStringLiteral("border: none"),
                                               _v("border-right", QStringLiteral("1px solid ") + p.border),
                                               _v("border-bottom", QStringLiteral("1px solid ") + p.border)});

    // Combo boxes
    s += _rule("QComboBox",
               {_v("background", p.bg), _v("color", p.text), _v("border", QStringLiteral("1px solid ") + border_soft),
                QStringLiteral("border-radius: 4px"), QStringLiteral("padding: 6px 10px"), QStringLiteral("min-width: 100px")});
    s += _rule("QComboBox:hover", {_v("border-color", p.accent)});
    s += _rule("QComboBox::drop-down", {QStringLiteral("border: none"), QStringLiteral("width: 20px")});
    // Styles the drop-down list, a view inside the combo box that the QComboBox rule itself does
    // not match.
    s += _rule("QComboBox QAbstractItemView",
               {_v("background", p.panel), _v("color", p.text), _v("border", QStringLiteral("1px solid ") + border_soft),
                _v("selection-background-color", p.accent), QStringLiteral("selection-color: #ffffff")});

    // Radio buttons and check boxes
    if (!light) {
        s += _rule("QRadioButton", {QStringLiteral("color: #f0f0f0"), QStringLiteral("spacing: 8px")});
        s += _rule("QRadioButton::indicator",
                   {QStringLiteral("width: 16px"), QStringLiteral("height: 16px"), QStringLiteral("border-radius: 9px"),
                    QStringLiteral("border: 2px solid #5a5a5a"), QStringLiteral("background: transparent")});
        // Border and background take the same colour, so a chosen button shows as a filled disc
        // without an inner dot.
        s += _rule("QRadioButton::indicator:checked",
                   {QStringLiteral("border: 2px solid #1473e6"), QStringLiteral("background: #1473e6")});
    } else {
        // Without its own indicator the platform's pale circle vanishes on the light panels.
        s += _rule("QRadioButton", {_v("color", p.text), QStringLiteral("spacing: 8px")});
        s += _rule("QRadioButton::indicator",
                   {QStringLiteral("width: 16px"), QStringLiteral("height: 16px"), QStringLiteral("border-radius: 9px"),
                    _v("border", QStringLiteral("2px solid ") + p.text_muted), _v("background", p.input_bg)});
        s += _rule("QRadioButton::indicator:checked",
                   {_v("border", QStringLiteral("2px solid ") + p.accent), _v("background", p.accent)});
    }
    s += _rule("QCheckBox", {_v("color", p.text), QStringLiteral("spacing: 8px")});
    s += _rule("QCheckBox::indicator",
               {QStringLiteral("width: 15px"), QStringLiteral("height: 15px"), QStringLiteral("border-radius: 3px"),
                _v("border", QStringLiteral("1px solid ") + border_soft), _v("background", p.input_bg)});
    s += _rule("QCheckBox::indicator:hover", {_v("border-color", p.accent)});
    // With no tick image given, the checked state is shown by filling the whole square with the
    // accent colour.
    s += _rule("QCheckBox::indicator:checked",
               {_v("border", QStringLiteral("1px solid ") + p.accent), _v("background", p.accent)});
    return s;
}

// Rules for single named widgets and the folder buttons, added after the main sheet. They use
// written-out colours and read no palette, so the text can be built while static objects are still
// being initialised.
QString _build_appendix(bool light)
{
    const QString folder_color = light ? QStringLiteral("color: #1a1a1a") : QStringLiteral("color: #f0f0f0");
    QString s;
    if (light) {
        s += _rule("QLabel#previewLabel", {QStringLiteral("color: #333333"), QStringLiteral("background: #f0f0f0"),
                                           QStringLiteral("border: 2px solid #cccccc")});
        // Gives the colours alone. The frame, padding and font come from the sheet that
        // make_total_label puts on the label itself.
        s += _rule("QLabel#totalLabel", {QStringLiteral("color: #000000"), QStringLiteral("background: #f8f9fa")});
        s += _rule("QListWidget#positionsList", {QStringLiteral("color: #000000"), QStringLiteral("background: #ffffff"),
                                                 QStringLiteral("border: 1px solid #cccccc")});
        // #cc6600 is faint on the light panels; the same orange a shade darker reads there.
        s += _rule("QLabel#thicknessWarning", {QStringLiteral("color: #a55200")});
    } else {
        s += _rule("QLabel#previewLabel", {QStringLiteral("color: #666666"), QStringLiteral("background: #1a1a1a"),
                                           QStringLiteral("border: 2px solid #3a3a3a")});
        s += _rule("QLabel#totalLabel", {QStringLiteral("color: #ffffff"), QStringLiteral("background: #1e1e1e")});
        s += _rule("QListWidget#positionsList", {QStringLiteral("color: #f0f0f0"), QStringLiteral("background: #1e1e1e"),
                                                 QStringLiteral("border: 1px solid #3a3a3a")});
        s += _rule("QLabel#thicknessWarning", {QStringLiteral("color: #e67e22")});
    }
    // Shared by both themes and both button sizes. The buttons already have a transparent 1px
    // border, so the hover border does not shift their contents.
    const QStringList hover = {QStringLiteral("background: rgba(20,115,230,40)"),
                               QStringLiteral("border: 1px solid rgba(20,115,230,80)")};
    s += _rule("QToolButton[class=\"folderButton\"]",
               {QStringLiteral("background: transparent"), QStringLiteral("border: 1px solid transparent"),
                QStringLiteral("border-radius: 8px"), folder_color, QStringLiteral("font-size: 14pt"),
                QStringLiteral("font-weight: bold")});
    s += _rule("QToolButton[class=\"folderButton\"]:hover", hover);
    s += _rule("QToolButton[class=\"folderButtonSmall\"]",
               {QStringLiteral("background: transparent"), QStringLiteral("border: 1px solid transparent"),
                QStringLiteral("border-radius: 8px"), folder_color, QStringLiteral("font-size: 11pt"),
                QStringLiteral("font-weight: bold")});
    s += _rule("QToolButton[class=\"folderButtonSmall\"]:hover", hover);
    return s;
}

// Qt does not match property selectors again when a property changes, so a new class would have no
// visible effect without the unpolish and polish that follow. The new class replaces the previous
// one.
void _restyle(QWidget *w, const QString &cls)
{
    w->setProperty("class", cls);
    w->style()->unpolish(w);
    w->style()->polish(w);
}

} // namespace

const QString DARK_THEME_TEXT_QSS = _build_appendix(false);
const QString LIGHT_THEME_TEXT_QSS = _build_appendix(true);

// Built afresh on each call and without the appendix, which apply_theme adds.
QString get_stylesheet() { return _build_sheet(DARK_PALETTE, false); }

QString get_stylesheet_light() { return _build_sheet(LIGHT_PALETTE, true); }

// Alpha runs from 0 (transparent) to 255 (opaque). For example "#1473e6" with 40 gives
// rgba(20,115,230,40), the hover fill of the folder buttons.
QColor palette_color(const QString &colour, int alpha)
{
    QColor c(colour);
    c.setAlpha(alpha);
    return c;
}

// The reference points to one fixed palette, so a caller that keeps it still sees the old colours
// after a theme switch and has to ask again.
const ThemePalette &current_palette() { return _current_theme == QLatin1String("light") ? LIGHT_PALETTE : DARK_PALETTE; }

QString get_current_theme() { return _current_theme; }

// Records the name without restyling anything. The match is exact: "Light" counts as dark.
void set_current_theme(const QString &name)
{
    _current_theme = name == QLatin1String("light") ? QStringLiteral("light") : QStringLiteral("dark");
}

void apply_theme(QApplication *app, const QString &name)
{
    // Must come before the widget loop, because _apply_theme_sheet chooses by the recorded theme.
    // With a null app this is the only lasting effect.
    set_current_theme(name);
    const QString sheet = name == QLatin1String("light") ? get_stylesheet_light() + LIGHT_THEME_TEXT_QSS
                                                         : get_stylesheet() + DARK_THEME_TEXT_QSS;
    if (app) {
        app->setStyleSheet(sheet);
        // The application sheet cannot replace sheets set on single widgets, so those are switched
        // one by one. The dark property marks them; it is valid even when its sheet is empty.
        for (QWidget *w : QApplication::allWidgets())
            if (w->property(DARK_SHEET_PROPERTY).isValid())
                _apply_theme_sheet(w);
    }
}

// Stores both variants before applying one, so later theme switches need no help from the caller.
// The widget's whole sheet is replaced on a switch, so anything set on it in between, for example
// by set_heading_font, is lost then.
void set_theme_style_sheet(QWidget *widget, const QString &dark, const QString &light)
{
    widget->setProperty(DARK_SHEET_PROPERTY, dark);
    widget->setProperty(LIGHT_SHEET_PROPERTY, light);
    _apply_theme_sheet(widget);
}

void apply_button_class(QPushButton *button, const QString &cls) { _restyle(button, cls); }

void apply_label_class(QLabel *label, const QString &cls) { _restyle(label, cls); }

// Returns a label without a parent; the caller must place it in a layout or otherwise take
// ownership.
QLabel *make_total_label(const QString &text)
{
    auto *label = new QLabel(text);
    apply_label_class(label, QStringLiteral("stats"));
    label->setWordWrap(true);
    label->setObjectName(QStringLiteral("totalLabel"));
    // A widget's own sheet wins over the application's, so this frame and font replace those of
    // the "stats" class. It names no text or background colour, leaving both to the appendix and
    // thus to the theme.
    label->setStyleSheet(QStringLiteral("QLabel#totalLabel { border: 2px solid #1473e6; border-radius: 8px; "
                                        "padding: 12px; font-size: 12pt; font-weight: bold; }"));
    return label;
}

// Replaces any sheet the widget had. The text has no selector, so rules must be plain declarations
// too, and Qt applies them to child widgets as well. For example 14 and "color: red;" give
// "font-size: 14pt; font-weight: bold; color: red;".
void set_heading_font(QWidget *widget, int point_size, const QString &rules)
{
    QString sheet = QStringLiteral("font-size: %1pt; font-weight: bold;").arg(point_size);
    if (!rules.isEmpty())
        sheet += QLatin1Char(' ') + rules;
    widget->setStyleSheet(sheet);
}

} // namespace ui
