#pragma once
// The two themes: their palettes, the application style sheets and the style-class helpers.
#include <QString>

class QApplication;
class QLabel;
class QPushButton;

namespace ui {

// Dark palette.
inline const QString COLOR_BG = QStringLiteral("#2b2b2b");
inline const QString COLOR_PANEL = QStringLiteral("#323232");
inline const QString COLOR_PANEL_DARK = QStringLiteral("#252525");
inline const QString COLOR_PREVIEW_BG = QStringLiteral("#1a1a1a");
inline const QString COLOR_BORDER = QStringLiteral("#1e1e1e");
inline const QString COLOR_BORDER_LIGHT = QStringLiteral("#3a3a3a");
inline const QString COLOR_TEXT = QStringLiteral("#f0f0f0");
inline const QString COLOR_TEXT_DIM = QStringLiteral("#999999");
inline const QString COLOR_TEXT_MUTED = QStringLiteral("#666666");
inline const QString COLOR_ACCENT = QStringLiteral("#1473e6");
inline const QString COLOR_ACCENT_HOVER = QStringLiteral("#2b8aff");
inline const QString COLOR_ACCENT_PRESS = QStringLiteral("#0f5bbf");
inline const QString COLOR_BTN = QStringLiteral("#3a3a3a");
inline const QString COLOR_BTN_HOVER = QStringLiteral("#4a4a4a");
inline const QString COLOR_BTN_PRESS = QStringLiteral("#2a2a2a");
inline const QString COLOR_INPUT_BG = QStringLiteral("#1e1e1e");
inline const QString COLOR_SCROLL_BG = QStringLiteral("#2b2b2b");
inline const QString COLOR_SCROLL_FG = QStringLiteral("#4a4a4a");
inline const QString COLOR_SCROLL_HOVER = QStringLiteral("#5a5a5a");

// Light palette.
inline const QString COLOR_BG_L = QStringLiteral("#f3f3f3");
inline const QString COLOR_PANEL_L = QStringLiteral("#e8e8e8");
inline const QString COLOR_PANEL_DARK_L = QStringLiteral("#e0e0e0");
inline const QString COLOR_PREVIEW_BG_L = QStringLiteral("#ffffff");
inline const QString COLOR_BORDER_L = QStringLiteral("#c8c8c8");
inline const QString COLOR_BORDER_LIGHT_L = QStringLiteral("#d8d8d8");
inline const QString COLOR_TEXT_L = QStringLiteral("#1a1a1a");
inline const QString COLOR_TEXT_DIM_L = QStringLiteral("#5a5a5a");
inline const QString COLOR_TEXT_MUTED_L = QStringLiteral("#8a8a8a");
inline const QString COLOR_ACCENT_L = QStringLiteral("#1473e6");
inline const QString COLOR_ACCENT_HOVER_L = QStringLiteral("#2b8aff");
inline const QString COLOR_ACCENT_PRESS_L = QStringLiteral("#0f5bbf");
inline const QString COLOR_BTN_L = QStringLiteral("#e0e0e0");
inline const QString COLOR_BTN_HOVER_L = QStringLiteral("#d0d0d0");
inline const QString COLOR_BTN_PRESS_L = QStringLiteral("#c8c8c8");
inline const QString COLOR_INPUT_BG_L = QStringLiteral("#ffffff");
inline const QString COLOR_SCROLL_BG_L = QStringLiteral("#f0f0f0");
inline const QString COLOR_SCROLL_FG_L = QStringLiteral("#b0b0b0");
inline const QString COLOR_SCROLL_HOVER_L = QStringLiteral("#909090");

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

// Sets the dynamic property "class" and repolishes, so the new look shows at once.
void apply_button_class(QPushButton *button, const QString &cls);
void apply_label_class(QLabel *label, const QString &cls);

} // namespace ui
