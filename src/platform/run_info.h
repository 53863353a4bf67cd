#pragma once
// How this run of the program is laid out on disk. macOS tells a bundle run from a run out of
// the project folder, and a one-file package names its unpack folder; here the build tree or the
// install folder holds the executable, so both come from the executable's own location.
#include <QString>

namespace platform {

struct RunInfo {
    bool packaged = true;   // running as installed, not from the project folder
    QString executable_dir; // folder of the executable as the OS reports it (links not resolved)
    QString program_dir;    // absolute, links resolved
    QString unpack_dir;     // unpack folder of a self-unpacking package; empty when there is none
};

// The current run. VELLUMO_DEV_ROOT names the project folder of a development run.
RunInfo current_run_info();

} // namespace platform
