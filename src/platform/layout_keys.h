#pragma once
// The physical keys behind the photobook tab's renaming letters, told apart by the native code of
// the key press so that they work in every keyboard layout. Each system numbers its keys its own
// way: X11 keycodes here, PC set-1 scan codes on Windows, virtual key codes on macOS.
#include <QtGlobal>

class QKeyEvent;

namespace platform {

enum class LayoutKey { None, Z, X, Q, O };

// The code of the key press that names its physical key on this system.
quint32 native_key_code(const QKeyEvent &event);
// Which of the four keys a native code names; None for any other code.
LayoutKey layout_key_for_code(quint32 code);
// The native code of a key on this system (for building key events in tests); 0 for None.
quint32 native_code_of(LayoutKey key);

} // namespace platform
