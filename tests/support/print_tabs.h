#pragma once
// What the photo print and canvas tab tests share: the intake's file dialog answered in-process,
// the add-to-order choice box answered by a click, and folders of small JPEG files.
// Header only: it needs the widget layer, which the support library does not link.
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QList>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>

#include "fixtures.h"
#include "ui/file_dialog.h"

namespace testsupport {

// From construction to destruction every file dialog of an intake returns the next answer (no
// files once they run out) and is recorded.
struct ChosenFiles {
    QList<QStringList> answers;
    QStringList captions, dirs, filters;

    ChosenFiles()
    {
        ui::set_open_files_hook([this](const ui::FileDialogRequest &r) {
            captions.append(r.title);
            dirs.append(r.start);
            filters.append(r.filter);
            return answers.isEmpty() ? QStringList() : answers.takeFirst();
        });
    }
    ~ChosenFiles() { ui::set_open_files_hook({}); }
    ChosenFiles(const ChosenFiles &) = delete;
    ChosenFiles &operator=(const ChosenFiles &) = delete;
};

// Clicks the button with this caption in the next real message box, once it is up.
inline void click_in_next_box(const QString &caption)
{
    auto *poll = new QTimer;
    poll->setInterval(5);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, caption] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        poll->stop();
        poll->deleteLater();
        for (QAbstractButton *b : box->buttons())
            if (b->text() == caption) {
                b->click();
                return;
            }
        box->reject();
    });
    poll->start();
}

// Small JPEGs of these names in folder (made with its parents); their paths in the same order.
inline QStringList make_jpegs(const QString &folder, const QStringList &names)
{
    QDir().mkpath(folder);
    QStringList paths;
    for (const QString &n : names) {
        const QString p = folder + QLatin1Char('/') + n;
        make_jpeg(p, 40, 30);
        paths.append(p);
    }
    return paths;
}

} // namespace testsupport
