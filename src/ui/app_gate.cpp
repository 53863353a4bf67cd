#include "ui/app_gate.h"

#include <QApplication>
#include <QDialog>
#include <QFileInfo>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QTranslator>
#include <QStackedWidget>
#include <exception>

#include "core/cleanup.h"
#include "core/client_config.h"
#include "core/hwid.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/photo_prices.h"
#include "core/settings.h"
#include "core/uploader.h"
#include "platform/run_info.h"
#include "ui/dialogs.h"
#include "ui/main_window.h"
#include "ui/message.h"
#include "ui/register_dialog.h"
#include "ui/style.h"
#include "ui/thumbnail_reader.h"

namespace ui {
namespace {

// Longest wait at the end for thumbnail readers still decoding.
constexpr int EXIT_READER_WAIT_MS = 1500;

DialogHook &_dialog_hook()
{
    static DialogHook hook;
    return hook;
}

ExitHook &_exit_hook()
{
    static ExitHook hook;
    return hook;
}

void _set_if_unset(const char *name, const QByteArray &value)
{
    // An empty value counts as set: whoever started us chose it.
    if (!qEnvironmentVariableIsSet(name))
        qputenv(name, value);
}

QString _client_id(const std::optional<core::Json> &record)
{
    if (!record)
        return {};
    const auto it = record->find("client_id");
    return it != record->end() ? core::jstr(*it) : QString();
}

bool _usable(const std::optional<core::Json> &record) { return !_client_id(record).isEmpty(); }

QString _what(const std::exception &e) { return QString::fromUtf8(e.what()); }

// Registration page; no value when accepted, else the exit code after the cancel box.
std::optional<int> _register_or_end()
{
    RegisterDialog dialog;
    if (exec_dialog(dialog) == QDialog::Accepted)
        return std::nullopt;
    show_info(nullptr, QStringLiteral("Регистрация отменена"),
              QStringLiteral("Без регистрации приложение не может работать.\nЗапустите приложение снова и заполните форму."));
    return 0;
}

// Login page after the record was dropped; no value when the main window may open.
std::optional<int> _login_or_end()
{
    RegisterDialog dialog;
    dialog.stack->setCurrentIndex(1);
    if (exec_dialog(dialog) != QDialog::Accepted) {
        show_info(nullptr, QStringLiteral("Вход отменён"),
                  QStringLiteral("Без входа приложение не может работать.\nЗапустите приложение снова."));
        return 0;
    }
    if (!_usable(core::load_client_data()))
        return 0;
    return std::nullopt;
}

std::optional<int> _device_check(const QString &client_id)
{
    const QString hwid = core::get_hwid();
    const QString hostname = core::get_hostname();
    try {
        core::verify_hwid(client_id, hwid, hostname);
        return std::nullopt;
    } catch (const core::ClientNotFoundError &) {
        core::log_line(QStringLiteral("HWID"), QStringLiteral("Client not found on server — сброс client_data"));
        core::clear_client_data();
        if (const std::optional<int> code = _register_or_end())
            return code;
        const std::optional<core::Json> record = core::load_client_data();
        if (_usable(record)) {
            try {
                core::verify_hwid(_client_id(record), hwid, hostname);
            } catch (const std::exception &e) {
                core::log_line(QStringLiteral("HWID"), QStringLiteral("Повторная проверка: ") + _what(e));
            }
        }
        return std::nullopt;
    } catch (const core::HwidLimitError &e) {
        HwidLimitDialog dialog(device_entries(e.hwids));
        if (exec_dialog(dialog) != QDialog::Accepted || !dialog.selected_hwid || dialog.selected_hwid->isEmpty())
            return 0;
        try {
            core::unbind_specific_hwid(client_id, *dialog.selected_hwid);
        } catch (const std::exception &err) {
            show_error(nullptr, QStringLiteral("Ошибка"), QStringLiteral("Не удалось отвязать компьютер:\n") + _what(err));
            return 1;
        }
        core::clear_client_data();
        return _login_or_end();
    } catch (const core::HwidNotBoundError &) {
        core::log_line(QStringLiteral("HWID"), QStringLiteral("HWID_NOT_BOUND — показываем вход"));
        core::clear_client_data();
        return _login_or_end();
    } catch (const core::HwidMismatchError &) {
        HwidMismatchDialog dialog;
        exec_dialog(dialog);
        return 0;
    } catch (const std::exception &e) {
        // The service could not judge this computer: trust the stored record.
        core::log_line(QStringLiteral("HWID"), QStringLiteral("Ошибка проверки: ") + _what(e));
        return std::nullopt;
    }
}

} // namespace

void set_startup_environment()
{
    _set_if_unset("SSL_CERT_FILE", SYSTEM_CA_BUNDLE.toLocal8Bit());
    _set_if_unset("CURL_CA_BUNDLE", SYSTEM_CA_BUNDLE.toLocal8Bit());
    _set_if_unset("QT_MAC_WANTS_LAYER", "1");
}

QString _icon_path() { return core::get_resource_path({QStringLiteral("assets"), QStringLiteral("icon.ico")}); }

int exec_dialog(QDialog &dialog)
{
    if (_dialog_hook())
        return _dialog_hook()(dialog);
    return dialog.exec();
}

void set_dialog_hook(DialogHook hook) { _dialog_hook() = std::move(hook); }

void request_exit(int code)
{
    if (_exit_hook()) {
        _exit_hook()(code);
        return;
    }
    QCoreApplication::exit(code);
}

void set_exit_hook(ExitHook hook) { _exit_hook() = std::move(hook); }

namespace {

// Qt's standard buttons and built-in dialogs in Russian; installed once per process.
void _install_qt_translation(QApplication &app)
{
    static QPointer<QTranslator> installed;
    if (installed)
        return;
    auto *translator = new QTranslator(&app);
    if (translator->load(QLocale(QLocale::Russian, QLocale::Russia), QStringLiteral("qtbase"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath))
        && QCoreApplication::installTranslator(translator)) {
        installed = translator;
        return;
    }
    core::log_line(QStringLiteral("UI"), QStringLiteral("Qt's Russian translation qtbase_ru was not found"));
    delete translator;
}

// The clean-ups of what earlier runs left, in their order. A leftover update folder or old
// thumbnails can be thousands of files, and a folder that will not go costs seconds of retries:
// then they run in a worker behind a box, the first thing on screen.
void _run_start_cleanups(QApplication &app)
{
    const platform::RunInfo run = platform::current_run_info();
    const auto cleanups = [run](const core::FileProgress &progress) {
        // One count over both, so the figure goes on rising from one removal to the next.
        qint64 removed = 0;
        const core::FileProgress counted = [&removed, &progress](qint64, qint64) {
            if (progress)
                progress(++removed, 0);
        };
        core::cleanup_old_folder(run, {}, counted);
        core::cleanup_old_gallery_thumbs(core::OLD_THUMBS_MAX_AGE_DAYS, counted);
    };
    if (!core::start_cleanups_have_work(run)) {
        cleanups({});
        return;
    }
    // The box wears the saved theme, which is applied again in its own place below.
    apply_theme(&app, core::get_theme());
    run_file_job(nullptr, QStringLiteral("Очистка"),
                 QStringLiteral("Удаление старой версии программы и устаревших миниатюр..."), cleanups);
}

} // namespace

std::optional<int> run_account_gate(QApplication &app)
{
    _run_start_cleanups(app);
    QCoreApplication::setApplicationName(QStringLiteral("Vellumo"));
    _install_qt_translation(app);
    apply_theme(&app, core::get_theme());
    const QString icon = _icon_path();
    if (QFileInfo::exists(icon))
        QApplication::setWindowIcon(QIcon(icon));
    core::load_photo_prices();

    std::optional<core::Json> record = core::load_client_data();
    if (!record) {
        if (const std::optional<int> code = _register_or_end())
            return code;
        record = core::load_client_data();
    }
    if (!_usable(record))
        return std::nullopt;
    return _device_check(_client_id(record));
}

MainWindow *run_startup(QApplication &app, int *exit_code)
{
    if (const std::optional<int> code = run_account_gate(app)) {
        if (exit_code)
            *exit_code = *code;
        return nullptr;
    }
    auto *window = new MainWindow();
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
    if (exit_code)
        *exit_code = 0;
    return window;
}

int run_startup_gate(QApplication &app)
{
    int code = 0;
    QPointer<MainWindow> window = run_startup(app, &code);
    if (!window)
        return code;
    code = app.exec();
    end_session();
    return code;
}

void end_session()
{
    // Windows still open when the loop was left (log-out abandoned) go with the application.
    // Guarded pointers: deleting one window also deletes the top-level dialogs it owns, which are
    // in the same list.
    QList<QPointer<MainWindow>> left;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *mw = qobject_cast<MainWindow *>(w))
            left.append(mw);
    for (const QPointer<MainWindow> &w : left)
        delete w.data();
    // The tabs have stopped their loaders; a decode already under way ends in a moment, and the
    // process goes down with no decoder running (one stuck on a slow file is not waited for long).
    ThumbnailReader::stop_all_and_wait(EXIT_READER_WAIT_MS);
}

} // namespace ui
