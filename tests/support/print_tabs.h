#pragma once
// What the photo print and canvas tab tests share: the price lists and the client they run with,
// the intake's file dialog answered in-process, the add-to-order choice box answered by a click,
// folders of small JPEG files and what the tests read back from the data folder.
// Header only: it needs the widget layer, which the support library does not link.
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QList>
#include <QMessageBox>
#include <QStringList>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <memory>

#include "core/client_config.h"
#include "core/photo_prices.h"
#include "fake_service.h"
#include "fixtures.h"
#include "print_tab_access.h"
#include "ui/app_gate.h"
#include "ui/file_dialog.h"
#include "ui/main_window.h"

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

// A path in the application data folder of the current HOME.
inline QString app_data(const QString &rel)
{
    return QDir::homePath() + QStringLiteral("/Library/Application Support/Vellumo/") + rel;
}

// The names in folder, hidden ones too, by name.
inline QStringList names_in(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

// What a print tab test class starts with: the price lists it counts with, served and loaded
// (prints of 10x15 at 30, 90 on foam and 120 on vinyl, 20x30 at 60 and 200 on foam; canvases
// A5 900, A4 1500, A3 2500), and every dialog the send flow opens rejected at once.
inline bool start_print_tab_tests(FakeService &service)
{
    ui::set_dialog_hook([](QDialog &) { return int(QDialog::Rejected); });
    auto photo = [](const char *format, const char *material, int price) {
        return core::Json{{"format", format}, {"material", material}, {"price_per_unit", price}};
    };
    service.set_json("GET", "/api/photo-prices",
                     core::Json{{"prices", core::Json::array({photo("10x15", "none", 30), photo("10x15", "foam", 90),
                                                              photo("20x30", "none", 60), photo("20x30", "foam", 200),
                                                              photo("10x15", "vinyl", 120)})}});
    service.set_json("GET", "/api/canvas-prices",
                     core::Json{{"prices", core::Json::array({core::Json{{"format", "A4"}, {"price_per_unit", 1500}},
                                                              core::Json{{"format", "A3"}, {"price_per_unit", 2500}},
                                                              core::Json{{"format", "A5"}, {"price_per_unit", 900}}})}});
    return core::load_photo_prices(5, true).has_value();
}

// Each test of a print tab starts with a registered client with a balance, so the send flow
// gets as far as the cost dialog; returns the folder the user's photos go into.
inline QString start_print_tab_test(FakeService &service)
{
    const std::string client = "0f8fad5b-d9cb-469f-a165-70867728950e";
    core::save_client_data({{"client_id", client}, {"fio", "Иванова Анна Петровна"}});
    service.set_json("GET", QByteArray("/api/client/") + QByteArray::fromStdString(client), {{"balance", 100}});
    return QDir::homePath() + QStringLiteral("/Фото");
}

// A main window shown with the tab of this kind ("photo", "canvas") current, so the tab can
// hand over and switch.
inline std::unique_ptr<ui::MainWindow> print_window(const QString &kind)
{
    auto w = std::make_unique<ui::MainWindow>();
    if (kind == QLatin1String("photo"))
        w->tabs->setCurrentWidget(w->photo_tab);
    else
        w->tabs->setCurrentWidget(w->canvas_tab);
    w->resize(1400, 900);
    w->show();
    return w;
}

// One accepted intake of files for fmt through the format button.
inline void take(ui::PrintTabBase &tab, ChosenFiles &chosen, const QString &fmt, const QStringList &files)
{
    chosen.answers.append(files);
    ui::PrintTabBaseTestAccess::pick(tab, fmt);
}

// After a hand-over or a clean-up the tab is idle, and its draft, its staged files and its
// thumbnails are gone. Check QTest::currentTestFailed() after it.
inline void verify_batch_gone(ui::PrintTabBase &tab)
{
    const QString kind = tab.traits.kind;
    QCOMPARE(ui::PrintTabBaseTestAccess::mode(tab), QStringLiteral("idle"));
    QVERIFY(!QFileInfo::exists(app_data(kind + QStringLiteral("_order.json"))));
    QVERIFY(names_in(app_data(QStringLiteral("_work/") + kind)).isEmpty());
    QVERIFY(ui::PrintTabBaseTestAccess::cache(tab).isEmpty());
}

// After the deferred rebuild, every tile of every group shows its thumbnail.
inline bool all_thumbnails_shown(ui::PrintTabBase &tab)
{
    const QList<ui::PhotoGroupWidget *> gs = ui::PrintTabBaseTestAccess::groups(tab);
    if (gs.isEmpty())
        return false;
    for (ui::PhotoGroupWidget *g : gs)
        for (ui::PhotoTileWidget *tile : g->findChildren<ui::PhotoTileWidget *>())
            if (tile->pixmap().isNull())
                return false;
    return true;
}

} // namespace testsupport
