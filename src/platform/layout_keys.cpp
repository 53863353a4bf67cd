#include "platform/layout_keys.h"

#include <QKeyEvent>

namespace platform {

namespace {

struct KeyCode {
    LayoutKey key;
    quint32 code;
};

// One row per key; the codes are fixed by the key's place on the keyboard, not by its letter.
#if defined(Q_OS_WIN)
constexpr KeyCode CODES[] = {{LayoutKey::Z, 44}, {LayoutKey::X, 45}, {LayoutKey::Q, 16}, {LayoutKey::O, 24}};
#elif defined(Q_OS_MACOS)
constexpr KeyCode CODES[] = {{LayoutKey::Z, 0x06}, {LayoutKey::X, 0x07}, {LayoutKey::Q, 0x0C}, {LayoutKey::O, 0x1F}};
#else
// X11 keycodes: the evdev code plus 8.
constexpr KeyCode CODES[] = {{LayoutKey::Z, 52}, {LayoutKey::X, 53}, {LayoutKey::Q, 24}, {LayoutKey::O, 32}};
#endif

} // namespace

quint32 native_key_code(const QKeyEvent &event)
{
#if defined(Q_OS_MACOS)
    // Qt leaves the scan code at 0 there; the virtual key code names the key.
    return event.nativeVirtualKey();
#else
    return event.nativeScanCode();
#endif
}

LayoutKey layout_key_for_code(quint32 code)
{
    if (code == 0)
        return LayoutKey::None;
    for (const KeyCode &k : CODES)
        if (k.code == code)
            return k.key;
    return LayoutKey::None;
}

quint32 native_code_of(LayoutKey key)
{
    for (const KeyCode &k : CODES)
        if (k.key == key)
            return k.code;
    return 0;
}

} // namespace platform
