/*
 * Static functions that take a tab by reference and call its handlers or hand out its state, so a
 * test can drive it without simulated mouse input. The base accessor serves both tabs through what
 * they share; the other two add the order, total label and buttons each tab keeps itself. Nothing
 * is stored here, so results reflect the tab at the time of the call, and the widgets returned
 * still belong to the tab.
 */
#pragma once
// What the photo print and canvas tab tests reach inside the two tabs and the base class they share.
// Header only: it needs the widget layer, which the support library does not link.
#include <QLabel>
#include <QListWidget>
#include <QMap>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "ui/animated_widgets.h"
#include "ui/canvas_tab.h"
#include "ui/message.h"
#include "ui/photo_group_widget.h"
#include "ui/photo_tab.h"

namespace ui {

class PrintTabBaseTestAccess {
public:
    static QString mode(PrintTabBase &t) { return t.mode; }
    // Runs the handler directly, so whether the button is enabled or visible plays no part.
    static void pick(PrintTabBase &t, const QString &fmt) { t._on_format_clicked(fmt); }
    static void pick_bottom(PrintTabBase &t, const QString &fmt) { t._on_bottom_folder_clicked(fmt); }
    static void add(PrintTabBase &t) { t._on_add_to_order(); }
    static void send(PrintTabBase &t) { t._on_send_order(); }
    static void clear(PrintTabBase &t) { t._on_clear_all(); }
    static void click_tile(PrintTabBase &t, const QString &path) { t._on_tile_clicked(path); }
    static void cleanup(PrintTabBase &t)
    {
        // The clean-up needs a job to report to; this one lives until the function returns, so its
        // end comes after the clean-up's.
        JobProgress job(&t, QStringLiteral("Сохранение"), QStringLiteral("Очистка рабочей папки..."));
        t._do_send_cleanup(job);
    }
    static QString hint(PrintTabBase &t) { return t._build_hint_text(); }
    static void start_thumbnails(PrintTabBase &t, const QStringList &files) { t._start_thumbnails(files); }
    // The QPointer turns null once the loader is destroyed, so a test can hold it and see when
    // that happens.
    static QPointer<PrintThumbnailLoader> loader(PrintTabBase &t) { return t._loader.get(); }
    // A reference to the live cache, so later changes by the tab show through it; copy it to
    // compare before and after.
    static const QHash<QString, QPixmap> &cache(PrintTabBase &t) { return t._thumb_cache; }
    // A name that is not registered gives null.
    static QWidget *member(PrintTabBase &t, const QString &name) { return t._members.value(name); }
    // Add, send and clear all, as the floating bar holds them.
    static QList<QWidget *> floating(PrintTabBase &t)
    {
        // Two names come from the tab's traits, so the same call works for either kind of tab; the
        // order is add, send, clear.
        return {member(t, t.traits.add_name), member(t, t.traits.send_name), member(t, QStringLiteral("btn_clear_all"))};
    }
    static QList<FolderPulseButton *> bottom(PrintTabBase &t)
    {
        // Keeps the order of _bottom_buttons and drops the first half of each pair.
        QList<FolderPulseButton *> out;
        for (const auto &p : t._bottom_buttons)
            out.append(p.second);
        return out;
    }
    // The group widgets in the content column, top to bottom.
    static QList<PhotoGroupWidget *> groups(PrintTabBase &t)
    {
        QList<PhotoGroupWidget *> out;
        for (int i = 0; i < t.groups_layout->count(); ++i)
            if (auto *g = qobject_cast<PhotoGroupWidget *>(t.groups_layout->itemAt(i)->widget()))
                out.append(g);
        return out;
    }
};

class PhotoTabTestAccess {
public:
    // A mutable reference: what a test changes here changes the tab's own order, without any
    // refresh of the widgets.
    static core::PhotoOrder &order(PhotoTab &t) { return t.order; }
    static QLabel *total(PhotoTab &t) { return t.total_label; }
    static QRadioButton *radio(PhotoTab &t, const QString &key)
    {
        // Built anew from the tab's pointers at each call; a key outside these six gives null.
        const QMap<QString, QRadioButton *> m{{"fuji_glossy", t.rb_glossy}, {"fuji_lustre", t.rb_lustre},
                                              {"none", t.rb_none},          {"foam", t.rb_foam},
                                              {"plastic", t.rb_plastic},    {"vinyl", t.rb_vinyl}};
        return m.value(key);
    }
    // Read from the tab's own pointers rather than looked up by name, in the same add, send, clear
    // order as the base accessor's list.
    static QList<QWidget *> floating(PhotoTab &t) { return {t.btn_add_order, t.btn_send_print, t.btn_clear_all}; }
};

class CanvasTabTestAccess {
public:
    static core::CanvasOrder &order(CanvasTab &t) { return t.order; }
    static QLabel *total(CanvasTab &t) { return t.total_label; }
    // The lines of the positions list, top to bottom.
    static QStringList lines(CanvasTab &t)
    {
        // The texts are copied out, so the list stays as it was when the tab later rebuilds its
        // positions.
        QStringList out;
        for (int i = 0; i < t.positions_list->count(); ++i)
            out.append(t.positions_list->item(i)->text());
        return out;
    }
    static QList<QWidget *> floating(CanvasTab &t) { return {t.btn_add, t.btn_print, t.btn_clear_all}; }
};

} // namespace ui
