#pragma once
// The photo print tab's draft: photo_order.json in the data folder.
#include <optional>
#include <stdexcept>

#include "core/error.h"
#include "core/json_io.h"
#include "core/photo_order.h"

namespace core {

// The draft's existence could not be checked (a folder on the way may not be searched).
class DraftError : public Error {
public:
    using Error::Error;
};

// Shared by both drafts: the file's top-level object, none when absent or not UTF-8 JSON (a byte
// order mark counts as broken); DraftError when its existence cannot be checked.
std::optional<Json> read_draft(const QString &path);
// Removes the file; true when nothing is at path afterwards.
bool remove_draft(const QString &path);

// Writes the whole order in place, creating the data folder; false on no order or any write error.
bool save_photo_order(const PhotoOrder *order);
inline bool save_photo_order(const PhotoOrder &order) { return save_photo_order(&order); }
// The draft's order with vanished files dropped; an empty order for a missing or broken file.
// DraftError only when the file's existence cannot be checked.
PhotoOrder load_photo_order();
// True when the draft is gone afterwards.
bool clear_photo_order();

} // namespace core
