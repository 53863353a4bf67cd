#pragma once
// Child processes of a test (the stand-in service, the real program, its X server and bus) that
// end with the test process however it ends: a failed check that aborts the binary, a crash, or
// a kill -9 from ctest's time-out, none of which runs a destructor.
#include <QProcess>
#include <functional>

namespace testsupport {

// Sets p up so that the process it starts next is killed when this test process ends: the kernel
// sends it SIGKILL when the thread that started it ends, so start it from the test's main thread
// (which lives as long as the process). in_child runs in the child after that, before the program
// (limits, signal dispositions); it takes the place of any modifier set before.
void end_with_test(QProcess &p, const std::function<void()> &in_child = {});

} // namespace testsupport
