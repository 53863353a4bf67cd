#pragma once
// Removal of what earlier runs left behind: the program's old folder and old gallery thumbnails
// at start-up, and the unsent work that never outlives a main window. Silent: nothing is returned
// or reported to the user, and no error escapes.
#include <QList>
#include <QString>
#include <functional>

#include "core/fs_util.h"
#include "platform/run_info.h"

namespace core {

// Age in days beyond which a sub-folder of the legacy thumbs/ folder goes at start-up.
constexpr int OLD_THUMBS_MAX_AGE_DAYS = 10;

// Pause between tries of a removal that failed, in milliseconds.
using CleanupPause = std::function<void(int ms)>;

// Removes "Vellumo.old" beside the executable and one folder higher, five tries each, half a
// second apart. The base folder is the executable's folder in a packaged run, else the program folder.
// progress hears of every entry removed (total 0).
void cleanup_old_folder();
void cleanup_old_folder(const platform::RunInfo &run, const CleanupPause &pause = {}, const FileProgress &progress = {});
// Removes the sub-folders of thumbs/ in the application data folder last changed more than
// max_age_days ago, printing "[cleanup] thumbs removed: <name>" for each.
void cleanup_old_gallery_thumbs(int max_age_days = OLD_THUMBS_MAX_AGE_DAYS, const FileProgress &progress = {});
// True when one of the two start-up clean-ups above has a folder to remove: a "Vellumo.old" or an
// old sub-folder of thumbs/. Lists thumbs/ only, so it costs next to nothing when there is none.
bool start_cleanups_have_work(const platform::RunInfo &run, int max_age_days = OLD_THUMBS_MAX_AGE_DAYS);

// One clean-up of unsent work: the operation's name, which its error line carries, and the
// operation, told of each entry it removes.
struct CleanupStep {
    QString name;
    std::function<void(const FileProgress &progress)> run;
};
// The five clean-ups of unsent work in their fixed order: clear_work_folder, clear_session,
// clear_photo_order, clear_canvas_order, clear_all_orders.
QList<CleanupStep> unsent_work_cleanups();
// Runs the steps in order, each guarded on its own: an error prints "[tag] <name> error:
// <message>" and the next step still runs. progress hears of every entry removed (total 0).
// Touches nothing but files, so it may run in any thread.
void run_cleanups(const QString &tag, const QList<CleanupStep> &steps, const FileProgress &progress = {});
// True when the work folder or the orders folder is there: the clean-ups whose time grows with
// the user's files have something to remove.
bool unsent_work_has_folders();

} // namespace core
