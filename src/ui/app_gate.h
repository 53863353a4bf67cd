#pragma once
// Start-up: from the process environment through the clean-ups, theme, price lists and the
// account gate (registration, login, device check) to the main window and its event loop.
#include <QString>
#include <functional>
#include <optional>

class QApplication;
class QDialog;

namespace ui {

class MainWindow;

// The CA bundle published to the HTTP client when the environment names none.
inline const QString SYSTEM_CA_BUNDLE = QStringLiteral("/etc/ssl/certs/ca-certificates.crt");

// Sets SSL_CERT_FILE, CURL_CA_BUNDLE and QT_MAC_WANTS_LAYER, each only when it is not set at all.
// Call before the toolkit is created.
void set_startup_environment();

// assets/icon.ico in the resource folder, whether or not it exists.
QString _icon_path();

// Every modal dialog of the shell runs through here, so tests can answer it in-process.
using DialogHook = std::function<int(QDialog &)>;
int exec_dialog(QDialog &dialog);
void set_dialog_hook(DialogHook hook);

// Ends the application with code (leaves the event loop); tests may catch it instead.
using ExitHook = std::function<void(int)>;
void request_exit(int code);
void set_exit_hook(ExitHook hook);

// Clean-ups, application name, theme, icon, price lists and the account gate. Gives the exit code
// when the process must end here, no value when the main window is to open.
std::optional<int> run_account_gate(QApplication &app);

// run_account_gate, then the main window shown; no window when the process must end, with the
// code in exit_code. The window deletes itself when it closes.
MainWindow *run_startup(QApplication &app, int *exit_code);

// What follows the event loop: the main windows still open are deleted, and thumbnail readers
// still decoding are given a moment to end.
void end_session();

// The whole start-up, the event loop and end_session; the process's exit code.
int run_startup_gate(QApplication &app);

} // namespace ui
