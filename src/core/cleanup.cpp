/*
 * Removes leftovers from the disk: an old update folder, aged thumbnail folders, and the unsent
 * work of every tab. The two start-up cleanups share their candidate and age helpers with
 * start_cleanups_have_work(), which tells beforehand whether they would find anything. Unsent work
 * is handled as a list of named steps that run_cleanups() carries out in order. Failures never
 * reach the caller as exceptions from these cleanups: they are swallowed or logged, and the work
 * goes on where it can.
 */
#include "core/cleanup.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <exception>

#include <sys/stat.h>
#include <time.h>

#include "core/fs_util.h"
#include "core/canvas_session.h"
#include "core/log.h"
#include "core/order_folder.h"
#include "core/paths.h"
#include "core/photo_session.h"
#include "core/session.h"

namespace core {
namespace {

constexpr int TRIES = 5;
// The pause follows every failed try, the last included, so a folder that will not go costs 5 ×
// 500 ms = 2.5 s.
constexpr int PAUSE_MS = 500;

// One try: only a real folder tree counts; a file or a link of that name always fails.
bool _try_remove(const QString &path, const FileProgress &progress)
{
    // lstat does not follow links, so a link to a folder is seen as a link and refused here.
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    return remove_tree(path, false, false, progress);
}

// Whole nanoseconds let two times be compared as plain integers: 1 s and 500000000 ns give
// 1500000000.
qint64 _ns(const timespec &t) { return qint64(t.tv_sec) * 1000000000LL + t.tv_nsec; }

// The places of a leftover update folder; none when the run has no base folder.
QStringList _old_folder_candidates(const platform::RunInfo &run)
{
    const QString base = run.packaged ? run.executable_dir : run.program_dir;
    if (base.isEmpty())
        return {};
    const QString name = QStringLiteral("Vellumo.old");
    // Looks inside the base folder and beside it: for /opt/app these are /opt/app/Vellumo.old and
    // /opt/Vellumo.old.
    return {base + QLatin1Char('/') + name, QFileInfo(base).dir().absolutePath() + QLatin1Char('/') + name};
}

qint64 _cutoff(int max_age_days)
{
    // The wall clock is needed because file modification times are kept on it.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // The days are widened to qint64 before multiplying, since the product is far beyond int: 30
    // days are 2592000 s, or 2592000000000000 ns.
    return _ns(now) - qint64(max_age_days) * 24 * 60 * 60 * 1000000000LL;
}

// A sub-folder of thumbs/ last changed before cutoff. A link is judged by what it points to;
// remove_tree then leaves the link itself alone.
bool _is_old_thumb_dir(const QByteArray &child, qint64 cutoff)
{
    struct stat st;
    // A folder's modification time moves when entries in it are added, removed or renamed, not
    // when a file inside is rewritten in place. An entry that cannot be examined counts as not old
    // and is left alone.
    return ::stat(child.constData(), &st) == 0 && S_ISDIR(st.st_mode) && _ns(st.st_mtim) < cutoff;
}

QString _thumbs_root() { return get_app_data_dir() + QStringLiteral("/thumbs"); }

} // namespace

void cleanup_old_folder(const platform::RunInfo &run, const CleanupPause &pause, const FileProgress &progress)
{
    // Covers the pause and progress callbacks too: an exception from either ends the cleanup
    // silently, with the remaining candidate untried.
    try {
        for (const QString &candidate : _old_folder_candidates(run)) {
            if (!QFileInfo::exists(candidate))
                continue;
            for (int attempt = 0; attempt < TRIES; ++attempt) {
                if (_try_remove(candidate, progress))
                    break;
                // A given pause replaces the sleep, so the caller decides how to wait; without one
                // the calling thread blocks.
                if (pause)
                    pause(PAUSE_MS);
                else
                    QThread::msleep(PAUSE_MS);
            }
        }
    } catch (...) {
    }
}

void cleanup_old_folder() { cleanup_old_folder(platform::current_run_info()); }

void cleanup_old_gallery_thumbs(int max_age_days, const FileProgress &progress)
{
    try {
        const QString root = _thumbs_root();
        if (!QFileInfo::exists(root))
            return;
        // Taken once, so every folder is measured against the same moment however long the
        // removals last.
        const qint64 cutoff = _cutoff(max_age_days);
        const QByteArray root_enc = QFile::encodeName(root);
        // Listed first and handled afterwards, so removals do not disturb the listing.
        const std::optional<QList<DirEntry>> entries = list_dir(root_enc);
        if (!entries)
            return;
        for (const DirEntry &entry : *entries) {
            const QByteArray &name = entry.name;
            // A failure in one folder is contained here, so the folders after it still get their
            // turn.
            try {
                const QByteArray child = root_enc + '/' + name;
                if (!_is_old_thumb_dir(child, cutoff))
                    continue;
                remove_tree(QFile::decodeName(child), false, true, progress);
                log_line(QStringLiteral("cleanup"), QStringLiteral("thumbs removed: ") + QFile::decodeName(name));
            } catch (...) {
            }
        }
    } catch (...) {
    }
}

// Deletes nothing and stops at the first find. An existing candidate is enough, even a plain file
// that cleanup_old_folder() would refuse to remove; an error counts as no work.
bool start_cleanups_have_work(const platform::RunInfo &run, int max_age_days)
{
    try {
        for (const QString &candidate : _old_folder_candidates(run))
            if (QFileInfo::exists(candidate))
                return true;
        const QByteArray root_enc = QFile::encodeName(_thumbs_root());
        const std::optional<QList<DirEntry>> entries = list_dir(root_enc);
        if (!entries)
            return false;
        const qint64 cutoff = _cutoff(max_age_days);
        for (const DirEntry &entry : *entries)
            if (_is_old_thumb_dir(root_enc + '/' + entry.name, cutoff))
                return true;
        return false;
    } catch (...) {
        return false;
    }
}

QList<CleanupStep> unsent_work_cleanups()
{
    // Only builds the list; nothing is cleared until a step's run is called. The names serve as
    // labels in the error log, and just the two folder steps pass progress on.
    return {
        {QStringLiteral("clear_work_folder"), [](const FileProgress &p) { clear_work_folder(p); }},
        {QStringLiteral("clear_session"), [](const FileProgress &) { clear_session(); }},
        {QStringLiteral("clear_photo_order"), [](const FileProgress &) { clear_photo_order(); }},
        {QStringLiteral("clear_canvas_order"), [](const FileProgress &) { clear_canvas_order(); }},
        {QStringLiteral("clear_all_orders"), [](const FileProgress &p) { clear_all_orders(p); }},
    };
}

void run_cleanups(const QString &tag, const QList<CleanupStep> &steps, const FileProgress &progress)
{
    // One count over all the steps, so the figures go on rising from one removal to the next.
    qint64 removed = 0;
    // The step's own figures are ignored and each call counts as one more removal: a step that
    // reports 3 times and a next one that reports twice give 1 to 5. The total is passed as 0.
    const FileProgress counted = [&removed, &progress](qint64, qint64) {
        if (progress)
            progress(++removed, 0);
    };
    for (const CleanupStep &step : steps) {
        // Each step has its own try, so one that throws is logged under its name and the later
        // steps still run.
        try {
            step.run(counted);
        } catch (const std::exception &e) {
            log_line(tag, step.name + QStringLiteral(" error: ") + QString::fromUtf8(e.what()));
        } catch (...) {
            log_line(tag, step.name + QStringLiteral(" error: unknown error"));
        }
    }
}

bool unsent_work_has_folders()
{
    // Drafts do not count here: with only canvas_order.json left the answer is false, while an
    // empty orders folder makes it true.
    const QString root = get_app_data_dir();
    return lexists(root + QStringLiteral("/_work")) || lexists(root + QStringLiteral("/orders"));
}

} // namespace core

