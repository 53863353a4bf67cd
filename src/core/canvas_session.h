#pragma once
// The canvas tab's draft: canvas_order.json in the data folder.
#include "core/canvas_order.h"
#include "core/photo_session.h"

namespace core {

// Writes the whole order in place, creating the data folder; false on no order or any write error.
bool save_canvas_order(const CanvasOrder *order);
inline bool save_canvas_order(const CanvasOrder &order) { return save_canvas_order(&order); }
// The draft's positions as stored (folders unchecked); an empty order for a missing or broken file.
// DraftError only when the file's existence cannot be checked.
CanvasOrder load_canvas_order();
// True when the draft is gone afterwards.
bool clear_canvas_order();

} // namespace core
