#pragma once
// Start-up removal of what earlier runs left behind. Silent: nothing is returned or reported to
// the user, and no error escapes.
#include <QString>
#include <functional>

#include "platform/run_info.h"

namespace core {

// Pause between tries of a removal that failed, in milliseconds.
using CleanupPause = std::function<void(int ms)>;

// Removes "Vellumo.old" beside the executable and one folder higher, five tries each, half a
// second apart. The base folder is the executable's folder in a packaged run, else the program folder.
void cleanup_old_folder();
void cleanup_old_folder(const platform::RunInfo &run, const CleanupPause &pause = {});
// Removes the sub-folders of thumbs/ in the application data folder last changed more than
// max_age_days ago, printing "[cleanup] thumbs removed: <name>" for each.
void cleanup_old_gallery_thumbs(int max_age_days = 10);

} // namespace core
