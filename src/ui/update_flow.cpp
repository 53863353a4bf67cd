/*
 * Takes an update the user asked for from the check to the installation: the check yields a JSON
 * description, the user accepts or postpones it, and an accepted one is downloaded and applied
 * behind a progress dialog. A failed step ends in a message box and leaves the application
 * running; after a successful one the event loop is told to end with code 0.
 */
#include "ui/update_flow.h"

#include <QApplication>
#include <memory>

#include "core/updater.h"
#include "core/version.h"
#include "ui/dialogs.h"
#include "ui/message.h"

namespace ui {
namespace {

// Text for display only: a string is taken as it is, another type is shown as its JSON text, and a
// missing version gives "?". The key is tested first because a lookup in a const object cannot add
// it.
QString _offered_version(const core::Json &info)
{
    if (!info.is_object() || !info.contains("version"))
        return QStringLiteral("?");
    const core::Json &v = info["version"];
    return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString::fromUtf8(core::json_dump(v));
}

// Accepts any JSON type by whether it is empty or zero: 0, "", null and [] give false, while 1,
// "0" and [0] give true. A missing key means false.
bool _mandatory(const core::Json &info)
{
    if (!info.is_object() || !info.contains("mandatory"))
        return false;
    const core::Json &m = info["mandatory"];
    if (m.is_boolean())
        return m.get<bool>();
    if (m.is_number())
        return m.get<double>() != 0.0;
    if (m.is_string())
        return !m.get<std::string>().empty();
    return !m.is_null() && !m.empty();
}

QString _what(const std::exception &e)
{
    if (const auto *u = dynamic_cast<const core::UpdateError *>(&e))
        return u->message();
    return QString::fromUtf8(e.what());
}

} // namespace

// Returns true only when apply_update came back without throwing, which is the caller's cue to
// quit; on false the user has already been told why.
bool _show_progress_and_apply(QCoreApplication *app, const core::Json &info, QWidget *parent)
{
    const bool mandatory = _mandatory(info);
    auto dialog = std::make_unique<UpdateProgressDialog>(_offered_version(info), nullptr, mandatory);
    // Whatever way this ends, the dialog that refuses to close must not stay on screen.
    struct _Hide {
        // Not owned. The guard is declared after dialog and so destroyed before it, which keeps
        // this pointer valid in the destructor.
        UpdateProgressDialog *d;
        ~_Hide() { d->hide(); }
    } hide_on_exit{dialog.get()};
    dialog->show();
    // Lets the dialog paint before the download occupies this thread; the progress callback does
    // the same while it runs.
    app->processEvents();

    QString new_dir;
    try {
        new_dir = core::download_update(info, [&](qint64 done, qint64 total) {
            dialog->set_progress(done, total);
            app->processEvents();
        });
    } catch (const std::exception &e) {
        // Hidden before the error box opens rather than by the guard, which would act only after
        // the box is answered.
        dialog->hide();
        show_error(parent, QStringLiteral("Обновление не установлено"),
                   QStringLiteral("Не удалось загрузить обновление.\n\nПричина: %1\n\n"
                                  "Приложение продолжит работу в текущей версии (%2).")
                       .arg(_what(e), core::VERSION));
        return false;
    }

    dialog->set_status(QStringLiteral("Установка..."));
    app->processEvents();
    // A try of its own, so that the message tells a failed installation from a failed download.
    try {
        core::apply_update(new_dir, info);
    } catch (const std::exception &e) {
        // A refused hand-over and a start that failed are told alike; the dialog stays behind
        // the box until it is answered.
        if (mandatory)
            show_warning(parent, QStringLiteral("Критическое обновление не установлено"),
                         QStringLiteral("Не удалось установить обновление:\n\n%1\n\nПерезапустите приложение.").arg(_what(e)));
        else
            show_error(parent, QStringLiteral("Ошибка обновления"),
                       QStringLiteral("Не удалось установить обновление:\n\n%1").arg(_what(e)));
        return false;
    }
    return true;
}

void run_manual_update_check(QWidget *parent)
{
    QString failure;
    std::optional<core::Json> info;
    try {
        info = core::check_update(core::VERSION, 5, &failure);
    } catch (const std::exception &e) {
        // A thrown error joins the reported ones in failure, leaving info empty; below, an empty
        // info with no failure text means there is no newer version.
        failure = QString::fromUtf8(e.what());
    }
    if (!info) {
        if (!failure.isEmpty())
            show_warning(parent, QStringLiteral("Проверка обновлений не удалась"),
                         QStringLiteral("Не удалось проверить обновления.\n\nПричина: %1").arg(failure));
        else
            show_info(parent, QStringLiteral("Обновлений нет"),
                      QStringLiteral("У вас последняя версия: %1.").arg(core::VERSION));
        return;
    }
    const QString version = _offered_version(*info);
    QString text = QStringLiteral("Доступна новая версия %1.\nТекущая: %2.").arg(version, core::VERSION);
    if (_mandatory(*info))
        text += QStringLiteral("\n\nЭто обновление рекомендуется установить.");
    const int choice = show_choice(parent, QMessageBox::Information, QStringLiteral("Доступно обновление"), text,
                                   {{QStringLiteral("Обновить сейчас"), QMessageBox::AcceptRole, QStringLiteral("primary")},
                                    {QStringLiteral("Отложить"), QMessageBox::RejectRole, QString()}},
                                   0);
    // The result is the position in the button list: 0 is the update button, and any other value
    // postpones.
    if (choice != 0)
        return;
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    if (_show_progress_and_apply(app, *info))
        QCoreApplication::exit(0);
}

} // namespace ui
