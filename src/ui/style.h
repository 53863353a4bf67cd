#pragma once
// The two themes: their palettes, the application style sheets and the style-class helpers.
#include <QColor>
#include <QString>

class QApplication;
class QLabel;
class QWidget;
class QPushButton;

namespace ui {

// One theme's colours; the dark and the light theme are two values of it.
struct ThemePalette {
    QString bg, panel, panel_dark, preview_bg, border, border_light, text, text_dim, text_muted, accent, accent_hover,
        accent_press, btn, btn_hover, btn_press, input_bg, scroll_bg, scroll_fg, scroll_hover;
};

inline const ThemePalette DARK_PALETTE = {
    .bg = QStringLiteral("#2b2b2b"),
    .panel = QStringLiteral("#323232"),
    .panel_dark = QStringLiteral("#252525"),
    .preview_bg = QStringLiteral("#1a1a1a"),
    .border = QStringLiteral("#1e1e1e"),
    .border_light = QStringLiteral("#3a3a3a"),
    .text = QStringLiteral("#f0f0f0"),
    .text_dim = QStringLiteral("#999999"),
    .text_muted = QStringLiteral("#666666"),
    .accent = QStringLiteral("#1473e6"),
    .accent_hover = QStringLiteral("#2b8aff"),
    .accent_press = QStringLiteral("#0f5bbf"),
    .btn = QStringLiteral("#3a3a3a"),
    .btn_hover = QStringLiteral("#4a4a4a"),
    .btn_press = QStringLiteral("#2a2a2a"),
    .input_bg = QStringLiteral("#1e1e1e"),
    .scroll_bg = QStringLiteral("#2b2b2b"),
    .scroll_fg = QStringLiteral("#4a4a4a"),
    .scroll_hover = QStringLiteral("#5a5a5a"),
};

inline const ThemePalette LIGHT_PALETTE = {
    .bg = QStringLiteral("#f3f3f3"),
    .panel = QStringLiteral("#e8e8e8"),
    .panel_dark = QStringLiteral("#e0e0e0"),
    .preview_bg = QStringLiteral("#ffffff"),
    .border = QStringLiteral("#c8c8c8"),
    .border_light = QStringLiteral("#d8d8d8"),
    .text = QStringLiteral("#1a1a1a"),
    .text_dim = QStringLiteral("#5a5a5a"),
    .text_muted = QStringLiteral("#8a8a8a"),
    .accent = QStringLiteral("#1473e6"),
    .accent_hover = QStringLiteral("#2b8aff"),
    .accent_press = QStringLiteral("#0f5bbf"),
    .btn = QStringLiteral("#e0e0e0"),
    .btn_hover = QStringLiteral("#d0d0d0"),
    .btn_press = QStringLiteral("#c8c8c8"),
    .input_bg = QStringLiteral("#ffffff"),
    .scroll_bg = QStringLiteral("#f0f0f0"),
    .scroll_fg = QStringLiteral("#b0b0b0"),
    .scroll_hover = QStringLiteral("#909090"),
};

// The palette constants by name, dark and (ending _L) light.
inline const QString &COLOR_BG = DARK_PALETTE.bg;
inline const QString &COLOR_PANEL = DARK_PALETTE.panel;
inline const QString &COLOR_PANEL_DARK = DARK_PALETTE.panel_dark;
inline const QString &COLOR_PREVIEW_BG = DARK_PALETTE.preview_bg;
inline const QString &COLOR_BORDER = DARK_PALETTE.border;
inline const QString &COLOR_BORDER_LIGHT = DARK_PALETTE.border_light;
inline const QString &COLOR_TEXT = DARK_PALETTE.text;
inline const QString &COLOR_TEXT_DIM = DARK_PALETTE.text_dim;
inline const QString &COLOR_TEXT_MUTED = DARK_PALETTE.text_muted;
inline const QString &COLOR_ACCENT = DARK_PALETTE.accent;
inline const QString &COLOR_ACCENT_HOVER = DARK_PALETTE.accent_hover;
inline const QString &COLOR_ACCENT_PRESS = DARK_PALETTE.accent_press;
inline const QString &COLOR_BTN = DARK_PALETTE.btn;
inline const QString &COLOR_BTN_HOVER = DARK_PALETTE.btn_hover;
inline const QString &COLOR_BTN_PRESS = DARK_PALETTE.btn_press;
inline const QString &COLOR_INPUT_BG = DARK_PALETTE.input_bg;
inline const QString &COLOR_SCROLL_BG = DARK_PALETTE.scroll_bg;
inline const QString &COLOR_SCROLL_FG = DARK_PALETTE.scroll_fg;
inline const QString &COLOR_SCROLL_HOVER = DARK_PALETTE.scroll_hover;
inline const QString &COLOR_BG_L = LIGHT_PALETTE.bg;
inline const QString &COLOR_PANEL_L = LIGHT_PALETTE.panel;
inline const QString &COLOR_PANEL_DARK_L = LIGHT_PALETTE.panel_dark;
inline const QString &COLOR_PREVIEW_BG_L = LIGHT_PALETTE.preview_bg;
inline const QString &COLOR_BORDER_L = LIGHT_PALETTE.border;
inline const QString &COLOR_BORDER_LIGHT_L = LIGHT_PALETTE.border_light;
inline const QString &COLOR_TEXT_L = LIGHT_PALETTE.text;
inline const QString &COLOR_TEXT_DIM_L = LIGHT_PALETTE.text_dim;
inline const QString &COLOR_TEXT_MUTED_L = LIGHT_PALETTE.text_muted;
inline const QString &COLOR_ACCENT_L = LIGHT_PALETTE.accent;
inline const QString &COLOR_ACCENT_HOVER_L = LIGHT_PALETTE.accent_hover;
inline const QString &COLOR_ACCENT_PRESS_L = LIGHT_PALETTE.accent_press;
inline const QString &COLOR_BTN_L = LIGHT_PALETTE.btn;
inline const QString &COLOR_BTN_HOVER_L = LIGHT_PALETTE.btn_hover;
inline const QString &COLOR_BTN_PRESS_L = LIGHT_PALETTE.btn_press;
inline const QString &COLOR_INPUT_BG_L = LIGHT_PALETTE.input_bg;
inline const QString &COLOR_SCROLL_BG_L = LIGHT_PALETTE.scroll_bg;
inline const QString &COLOR_SCROLL_FG_L = LIGHT_PALETTE.scroll_fg;
inline const QString &COLOR_SCROLL_HOVER_L = LIGHT_PALETTE.scroll_hover;

// The palette of the current theme.
const ThemePalette &current_palette();
// A palette colour with the given opacity (0..255), for painted widgets.
QColor palette_color(const QString &colour, int alpha = 255);

// Rules put behind the dark and the light sheet: object names and the folder tool-button classes.
extern const QString DARK_THEME_TEXT_QSS;
extern const QString LIGHT_THEME_TEXT_QSS;

// The dark application style sheet with the dark palette filled in.
QString get_stylesheet();
// The light application style sheet with the light palette filled in.
QString get_stylesheet_light();

// "dark" or "light"; "dark" until a theme is set.
QString get_current_theme();
// Stores name when it is exactly "dark" or "light", else "dark". Installs nothing.
void set_current_theme(const QString &name);
// Makes name the current theme, then replaces the application's style sheet with its sheet and
// appendix. Saves nothing.
void apply_theme(QApplication *app, const QString &name);

// Gives widget the sheet of the current theme now and again after every apply_theme, for widgets
// whose own colours are drawn for one background and need a counterpart on the other.
void set_theme_style_sheet(QWidget *widget, const QString &dark, const QString &light);

// Sets the dynamic property "class" and repolishes, so the new look shows at once.
void apply_button_class(QPushButton *button, const QString &cls);
void apply_label_class(QLabel *label, const QString &cls);
// The framed, word-wrapped totals line of a tab's calculation zone, showing text.
QLabel *make_total_label(const QString &text);
// A bold heading of point_size points, given through the widget's own style sheet (followed by
// rules, when given): a font set with setFont loses to the application sheet's font-size rule.
void set_heading_font(QWidget *widget, int point_size, const QString &rules = {});

} // namespace ui
