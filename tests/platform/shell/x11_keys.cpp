// x11-keys TITLE KEY...: gives keyboard focus to the top-level X window titled
// TITLE and presses KEY after KEY through the XTest extension, as a keyboard
// does: each key's keycode comes from the server's keymap and its modifiers
// are pressed as keys of their own, so the keymap decides what the window
// receives (Shift+Tab arrives as ISO_Left_Tab, as on a desktop).
//
// A KEY is an X keysym name ("Tab", "Return", "space", "Down", "F6", "a",
// "U4E2D" for a character by its code point), optionally after modifiers:
// "Shift+Tab", "Control+a", "Alt+Shift+F6". A keysym the keymap gives only
// with Shift (an upper-case letter, "exclam") gets Shift pressed with it.
// "Button3" clicks pointer button 3 at the window's centre instead, and
// "Button3@X,Y" at the point X,Y of the window (the pointer moves there
// first, as a mouse would). "down:KEY" presses KEY and leaves it held (the
// server repeats it as a held key is repeated), "up:KEY" lets it go.
//
// Exit 0 once the server has processed every event, 1 when no mapped window
// has the title, 2 on a usage error or without a display, 3 when a key is
// unknown or the keymap has no key for it, 4 without the XTest extension.
// The native-window tests use it under Xvfb, which has no window manager.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "x11_windows.h"

namespace {

// Depth-first: the first mapped window with this title.
Window find(Display* d, Window w, const std::string& title) {
    return x11_windows::find_titled(
        d, w, title,
        [d](Window at) {
            XWindowAttributes attrs;
            return XGetWindowAttributes(d, at, &attrs) && attrs.map_state == IsViewable;
        },
        [](Window) { return true; });
}

struct Press {
    std::vector<KeyCode> modifiers;  // held, in order, around the key
    KeyCode key = 0;
    unsigned button = 0;  // a pointer button instead of a key
    int x = -1, y = -1;   // where in the window (-1: its centre)
    bool down = true;     // the key goes down
    bool up = true;       // and comes up again
};

KeyCode modifier_key(Display* d, const std::string& name) {
    const char* sym = name == "Shift"                       ? "Shift_L"
                      : name == "Control" || name == "Ctrl" ? "Control_L"
                      : name == "Alt"                       ? "Alt_L"
                      : name == "Super"                     ? "Super_L"
                                                            : nullptr;
    return sym ? XKeysymToKeycode(d, XStringToKeysym(sym)) : 0;
}

// Parses "Mod+Mod+keysym" into the keys to press; an error text when it cannot.
std::string parse(Display* d, const std::string& chord, Press& out) {
    unsigned button = 0;
    int x = -1, y = -1, used = 0;
    if (std::sscanf(chord.c_str(), "Button%u%n", &button, &used) == 1 && button >= 1 && button <= 9) {
        if (chord[used] == '\0' ||
            (std::sscanf(chord.c_str() + used, "@%d,%d%n", &x, &y, &used) == 2 && x >= 0 && y >= 0)) {
            out.button = button;
            out.x = x;
            out.y = y;
            return {};
        }
        return "unreadable pointer click \"" + chord + "\"";
    }
    std::string rest = chord;
    if (rest.rfind("down:", 0) == 0 && rest.size() > 5) {
        out.up = false;
        rest = rest.substr(5);
    } else if (rest.rfind("up:", 0) == 0 && rest.size() > 3) {
        out.down = false;
        rest = rest.substr(3);
    }
    // A lone "+" is the plus key; "Shift++" is Shift with it.
    for (std::size_t plus; rest.size() > 1 && (plus = rest.find('+')) != std::string::npos && plus + 1 < rest.size();) {
        const std::string mod = rest.substr(0, plus);
        const KeyCode code = modifier_key(d, mod);
        if (!code) return "unknown modifier \"" + mod + "\" in \"" + chord + "\"";
        out.modifiers.push_back(code);
        rest = rest.substr(plus + 1);
    }
    KeySym sym = XStringToKeysym(rest.c_str());
    if (sym == NoSymbol && rest == "+") sym = XK_plus;
    if (sym == NoSymbol) return "unknown key \"" + rest + "\" in \"" + chord + "\"";
    out.key = XKeysymToKeycode(d, sym);
    if (!out.key) return "the keymap has no key for \"" + rest + "\"";
    // Reached only at the shifted level of its key: Shift is pressed for it.
    if (XkbKeycodeToKeysym(d, out.key, 0, 0) != sym && XkbKeycodeToKeysym(d, out.key, 0, 1) == sym) {
        const KeyCode shift = modifier_key(d, "Shift");
        bool held = false;
        for (KeyCode m : out.modifiers) held |= m == shift;
        if (!held) out.modifiers.push_back(shift);
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: x11-keys TITLE KEY...\n");
        return 2;
    }
    const std::string title = argv[1];
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "x11-keys: cannot open the display\n");
        return 2;
    }
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) {
        std::fprintf(stderr, "x11-keys: the display has no XTest extension\n");
        XCloseDisplay(d);
        return 4;
    }
    std::vector<Press> presses;
    for (int i = 2; i < argc; ++i) {
        Press p;
        const std::string error = parse(d, argv[i], p);
        if (!error.empty()) {
            std::fprintf(stderr, "x11-keys: %s\n", error.c_str());
            XCloseDisplay(d);
            return 3;
        }
        presses.push_back(p);
    }
    const Window w = find(d, DefaultRootWindow(d), title);
    if (!w) {
        std::fprintf(stderr, "x11-keys: no mapped window titled \"%s\"\n", title.c_str());
        XCloseDisplay(d);
        return 1;
    }
    // Focus moves only when it is elsewhere: setting it again would tell the
    // window it lost and regained the keyboard.
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    if (focus != w) {
        XRaiseWindow(d, w);
        XSetInputFocus(d, w, RevertToParent, CurrentTime);
    }
    for (const Press& p : presses) {
        if (p.button) {
            XWindowAttributes attrs;
            XGetWindowAttributes(d, w, &attrs);
            int root_x = 0, root_y = 0;
            Window child = 0;
            XTranslateCoordinates(d, w, DefaultRootWindow(d), p.x < 0 ? attrs.width / 2 : p.x,
                                  p.y < 0 ? attrs.height / 2 : p.y, &root_x, &root_y, &child);
            XTestFakeMotionEvent(d, DefaultScreen(d), root_x, root_y, CurrentTime);
            XTestFakeButtonEvent(d, p.button, True, CurrentTime);
            XTestFakeButtonEvent(d, p.button, False, CurrentTime);
            continue;
        }
        if (p.down) {
            for (KeyCode m : p.modifiers) XTestFakeKeyEvent(d, m, True, CurrentTime);
            XTestFakeKeyEvent(d, p.key, True, CurrentTime);
        }
        if (p.up) {
            XTestFakeKeyEvent(d, p.key, False, CurrentTime);
            for (auto m = p.modifiers.rbegin(); m != p.modifiers.rend(); ++m)
                XTestFakeKeyEvent(d, *m, False, CurrentTime);
        }
    }
    XSync(d, False);
    XCloseDisplay(d);
    return 0;
}
