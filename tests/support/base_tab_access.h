/*
 * Static forwarders that give a test direct hold of a BaseTab's members. Those declared auto &
 * return the tab's own member, so a test can write through them as well as read; the others return
 * a pointer or a value, or run one of the tab's own steps. Nothing is stored here, and the
 * references must not be used once the tab is gone.
 */
#pragma once
// What the tab tests reach inside the frame every tab is built on.
// Header only: it needs the widget layer, which the support library does not link.
#include <QPointer>
#include <QProgressDialog>

#include "ui/tab_base.h"

namespace ui {

class BaseTabTestAccess {
public:
    static auto &model(BaseTab &o) { return o.model; }
    static auto &view(BaseTab &o) { return o.view; }
    // The const overloads return the plain pointer by value, so the tab's member cannot be
    // reseated through them.
    static PhotoModel *model(const BaseTab &o) { return o.model; }
    static QListView *view(const BaseTab &o) { return o.view; }
    static auto &_photo_delegate(BaseTab &o) { return o._photo_delegate; }
    // A QPointer turns null when the loader object is destroyed, so a test can keep the result and
    // see later whether that loader is gone.
    static QPointer<_ThumbnailLoader> loader(BaseTab &o) { return o.loader.get(); }
    static auto &_thumb_indices(BaseTab &o) { return o._thumb_indices; }
    static auto &progress(BaseTab &o) { return o.progress; }
    static auto &_preview_source(BaseTab &o) { return o._preview_source; }
    // A clicked photo's preview is still being read, and the pane will change when it comes.
    static bool preview_pending(BaseTab &o) { return o._preview_reader.get() != nullptr; }
    static auto &outer_stack(BaseTab &o) { return o.outer_stack; }
    static auto &left_widget(BaseTab &o) { return o.left_widget; }
    static auto &content_area(BaseTab &o) { return o.content_area; }
    static auto &bottom_panel(BaseTab &o) { return o.bottom_panel; }
    static auto &floating_bar(BaseTab &o) { return o.floating_bar; }
    static auto &right_frame(BaseTab &o) { return o.right_frame; }
    static auto &right_splitter(BaseTab &o) { return o.right_splitter; }
    static auto &zone_preview(BaseTab &o) { return o.zone_preview; }
    static auto &preview(BaseTab &o) { return o.preview; }
    static auto &zone_calc(BaseTab &o) { return o.zone_calc; }
    static auto &zone_hint(BaseTab &o) { return o.zone_hint; }
    static auto &hint_toggle(BaseTab &o) { return o.hint_toggle; }
    static auto &hint(BaseTab &o) { return o.hint; }
    static auto &idle_widget(BaseTab &o) { return o.idle_widget; }
    static auto &idle_stack(BaseTab &o) { return o.idle_stack; }
    static auto &idle_background(BaseTab &o) { return o.idle_background; }
    static auto &idle_content(BaseTab &o) { return o.idle_content; }
    // Returned by value, in the type that _start_thumbnail_loading() below takes.
    static TileItems _build_items(BaseTab &o) { return o._build_items(); }
    static void _rebuild_view(BaseTab &o) { o._rebuild_view(); }
    static void _start_thumbnail_loading(BaseTab &o, const TileItems &items) { o._start_thumbnail_loading(items); }
    static void _update_idle_animation(BaseTab &o) { o._update_idle_animation(); }
    static void _update_preview_scaled(BaseTab &o) { o._update_preview_scaled(); }
};

} // namespace ui
