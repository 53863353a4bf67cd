#pragma once
// What the photobook tab tests reach inside the tab, and the small job fixture they share: a
// temporary HOME, answered message boxes, a shown tab, generated pages and key presses with the
// native codes of the physical keys.
#include <QApplication>
#include <QColor>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <functional>

#include "core/session.h"
#include "base_tab_access.h"
#include "fixtures.h"
#include "message_boxes.h"
#include "platform/layout_keys.h"
#include "ui/animated_widgets.h"
#include "ui/app_gate.h"
#include "ui/file_dialog.h"
#include "ui/floating_bar.h"
#include "ui/photo_delegate.h"
#include "ui/rename_tab.h"

namespace ui {

class RenameTabTestAccess {
public:
    static QString &mode(RenameTab &t) { return t.mode; }
    static std::optional<QString> &source(RenameTab &t) { return t.source_folder; }
    static std::optional<QString> &target(RenameTab &t) { return t.target_folder; }
    static bool &prepared(RenameTab &t) { return t.prepared; }
    static bool &finished(RenameTab &t) { return t.finished; }
    static core::RenameState &state(RenameTab &t) { return t.state; }
    static int &next_row(RenameTab &t) { return t.next_row; }
    static QStringList &selected(RenameTab &t) { return t._selected_files; }
    static RenameTab *&add_source(RenameTab &t) { return t._add_source_tab; }
    static QString &sort_mode(RenameTab &t) { return t._sort_mode; }
    static FolderPulseButton *idle_icon(RenameTab &t) { return t.idle_icon; }
    static QPushButton *button(RenameTab &t, const QString &name) { return t.findChild<QPushButton *>(name); }
    static QComboBox *combo_format(RenameTab &t) { return t.combo_format; }
    static QComboBox *combo_package(RenameTab &t) { return t.combo_package; }
    static QComboBox *combo_lamination(RenameTab &t) { return t.combo_lamination; }
    static QRadioButton *rb_spread_glossy(RenameTab &t) { return t.rb_spread_glossy; }
    static QRadioButton *rb_mat_05mm(RenameTab &t) { return t.rb_mat_05mm; }
    static QLabel *calc_label(RenameTab &t) { return t.calc_label; }
    static QLabel *stats_label(RenameTab &t) { return t.stats_label; }
    static QLabel *thickness(RenameTab &t) { return t._thickness_warning_label; }
    static std::pair<bool, QStringList> scan(const QStringList &files) { return RenameTab::_scan_filenames(files); }
    static bool save_to_order(RenameTab &t) { return t._save_session_to_order(); }
    static void save(RenameTab &t) { t._save(); }
    static void finish(RenameTab &t) { t._finish(); }
    static bool send(RenameTab &t) { return t._send_to_print(); }
};

} // namespace ui

namespace testsupport {

using A = ui::RenameTabTestAccess;
using Tab = ui::BaseTabTestAccess;

enum class Layout { Latin, Russian, NativeOnly };

// A press of one renaming key as the keyboard sends it: Latin layout (key code, letter and native
// code), Russian layout (the Cyrillic key code and letter on the same key) or only the native code.
inline void press(ui::RenameTab &tab, char letter, Layout layout = Layout::Latin)
{
    int key = Qt::Key_Space;
    QString text = QStringLiteral(" ");
    quint32 native = 0;
    if (letter != ' ') {
        struct Row {
            char latin;
            int qt_key;
            int cyr_key;
            const char *cyr;
            platform::LayoutKey phys;
        };
        static const Row rows[] = {
            // Letters outside Latin-1 come as the upper-case letter's code point.
            {'z', Qt::Key_Z, 0x042F, "я", platform::LayoutKey::Z},
            {'x', Qt::Key_X, 0x0427, "ч", platform::LayoutKey::X},
            {'q', Qt::Key_Q, 0x0419, "й", platform::LayoutKey::Q},
            {'o', Qt::Key_O, 0x0429, "щ", platform::LayoutKey::O},
        };
        for (const Row &r : rows) {
            if (r.latin != letter)
                continue;
            native = platform::native_code_of(r.phys);
            switch (layout) {
            case Layout::Latin:
                key = r.qt_key;
                text = QString(QLatin1Char(r.latin));
                break;
            case Layout::Russian:
                key = r.cyr_key;
                text = QString::fromUtf8(r.cyr);
                break;
            case Layout::NativeOnly:
                key = Qt::Key_unknown;
                text.clear();
                break;
            }
        }
    }
    QKeyEvent ev(QEvent::KeyPress, key, Qt::NoModifier, native, native, 0, text);
    QApplication::sendEvent(Tab::view(tab), &ev);
}

// Answers every integer question with value (or a cancel) for the object's life.
struct IntAnswer {
    explicit IntAnswer(int value, bool accept = true)
    {
        ui::set_dialog_hook([value, accept](QDialog &d) {
            if (auto *in = qobject_cast<QInputDialog *>(&d))
                in->setIntValue(value);
            return accept ? int(QDialog::Accepted) : int(QDialog::Rejected);
        });
    }
    ~IntAnswer() { ui::set_dialog_hook({}); }
};

// Pages page01.jpg ... in folder, each its own colour, so a copy can be told by its bytes.
inline QStringList make_pages(const QString &folder, const QStringList &names)
{
    QDir().mkpath(folder);
    QStringList out;
    int i = 0;
    for (const QString &n : names) {
        const QString p = folder + QLatin1Char('/') + n;
        make_jpeg(p, 40, 30, QColor::fromHsv((i * 37) % 360, 200, 200));
        out.append(p);
        ++i;
    }
    return out;
}

inline QStringList numbered(const QString &stem, int count, const QString &ext = QStringLiteral(".jpg"))
{
    QStringList out;
    for (int i = 1; i <= count; ++i)
        out.append(QStringLiteral("%1%2%3").arg(stem).arg(i, 2, 10, QLatin1Char('0')).arg(ext));
    return out;
}

// The JPEG names directly in a folder, sorted.
inline QStringList jpegs(const QString &folder)
{
    QStringList out = QDir(folder).entryList({QStringLiteral("*.jpg"), QStringLiteral("*.jpeg"), QStringLiteral("*.JPG")},
                                             QDir::Files);
    out.sort();
    return out;
}

// Takes the tab from its start screen through pages, renaming and finished books to a ready job of
// three books, with check called after each view ("view", "rename", "finished", "prepared"); the
// pages go under home, and chosen is what the tab's file dialog answers.
inline void walk_book_views(ui::RenameTab &tab, const QString &home, QStringList &chosen,
                            const std::function<void(const QString &view)> &check)
{
    chosen = make_pages(home + QStringLiteral("/Свадьба"), numbered(QStringLiteral("IMG_"), 9));
    QTest::mouseClick(A::idle_icon(tab), Qt::LeftButton);
    check(QStringLiteral("view"));
    A::button(tab, QStringLiteral("btn_rename"))->click();
    for (char k : {' ', 'z', 'z', 'z', ' ', 'z', 'z'})
        press(tab, k);
    check(QStringLiteral("rename"));
    A::finish(tab);
    check(QStringLiteral("finished"));
    A::button(tab, QStringLiteral("btn_back"))->click();
    QStringList ready;
    for (int b = 0; b < 3; ++b)
        for (int sp = 0; sp <= (b ? 10 : 18); ++sp)
            ready.append(QStringLiteral("%1-%2.jpg").arg(b + 1, 3, 10, QLatin1Char('0')).arg(sp, 2, 10, QLatin1Char('0')));
    chosen = make_pages(home + QStringLiteral("/Выпускной"), ready);
    QTest::mouseClick(A::idle_icon(tab), Qt::LeftButton);
    check(QStringLiteral("prepared"));
}

// A shown tab in a temporary HOME whose file dialog returns what the test chose.
struct TabFixture {
    TempHome home;
    Boxes boxes;
    QStringList chosen;                 // what every file dialog of the tab answers
    QList<ui::FileDialogRequest> asked; // the file dialogs the tab opened
    ui::RenameTab tab;

    TabFixture()
    {
        ui::set_open_files_hook([this](const ui::FileDialogRequest &r) {
            asked.append(r);
            return chosen;
        });
        tab.resize(1400, 850);
        tab.show();
        tab.activateWindow();
        (void)QTest::qWaitForWindowActive(&tab);
    }
    ~TabFixture() { ui::set_open_files_hook({}); }

    QString src() const { return home.path() + QStringLiteral("/job"); }
    QString work() const { return home.data_dir() + QStringLiteral("/_work/books"); }

    // Takes in the files through the folder button.
    void intake(const QStringList &files, QMessageBox::StandardButton answer = QMessageBox::Yes)
    {
        chosen = files;
        boxes.answer = answer;
        QTest::mouseClick(A::idle_icon(tab), Qt::LeftButton);
    }
    void click(const char *button) { A::button(tab, QString::fromLatin1(button))->click(); }
    QModelIndex current() const { return Tab::view(tab)->currentIndex(); }
    QString current_name() const { return current().data(ui::ROLE_NAME).toString(); }
    void select(int row) { Tab::view(tab)->setCurrentIndex(Tab::model(tab)->index(row)); }
    int row_of(const QString &name) const
    {
        for (int r = 0; r < Tab::model(tab)->rowCount(); ++r)
            if (Tab::model(tab)->index(r).data(ui::ROLE_NAME).toString() == name)
                return r;
        return -1;
    }
    QStringList titles() const
    {
        QStringList t;
        for (const ui::MessageRequest &r : boxes.seen)
            t.append(r.title);
        return t;
    }
};

} // namespace testsupport
