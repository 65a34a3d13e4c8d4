// x11-close-request TITLE: asks the top-level X window titled TITLE to close,
// as a window manager's close button does (a WM_DELETE_WINDOW message).
// x11-close-request --iconify TITLE: minimises it as a window manager does
// (unmaps it and marks it iconic in WM_STATE).
// Exit 0 when the request was sent, 1 when no such window exists, 2 without
// a display. The native-window tests use it under Xvfb, which has no window
// manager to press a close or minimise button on.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "x11_windows.h"

namespace {

// Depth-first: the first window with this title that takes WM_DELETE_WINDOW.
Window find(Display* d, Window w, const std::string& title, Atom delete_atom) {
    return x11_windows::find_titled(
        d, w, title, [](Window) { return true; },
        [d, delete_atom](Window at) {
            Atom* protocols = nullptr;
            int n = 0;
            bool takes_delete = false;
            if (XGetWMProtocols(d, at, &protocols, &n)) {
                for (int i = 0; i < n; ++i) takes_delete |= protocols[i] == delete_atom;
                XFree(protocols);
            }
            return takes_delete;
        });
}

}  // namespace

int main(int argc, char** argv) {
    const bool iconify = argc == 3 && std::strcmp(argv[1], "--iconify") == 0;
    if (argc != 2 && !iconify) {
        std::fprintf(stderr, "usage: x11-close-request [--iconify] TITLE\n");
        return 2;
    }
    const char* title = argv[argc - 1];
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "x11-close-request: cannot open the display\n");
        return 2;
    }
    Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
    Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
    Window w = find(d, DefaultRootWindow(d), title, del);
    if (!w) {
        std::fprintf(stderr, "x11-close-request: no window titled \"%s\"\n", title);
        XCloseDisplay(d);
        return 1;
    }
    if (iconify) {
        Atom wm_state = XInternAtom(d, "WM_STATE", False);
        long state[2] = {IconicState, None};
        XChangeProperty(d, w, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<unsigned char*>(state), 2);
        XUnmapWindow(d, w);
        XSync(d, False);
        XCloseDisplay(d);
        return 0;
    }
    XEvent e;
    std::memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = protocols;
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(del);
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XSync(d, False);
    XCloseDisplay(d);
    return 0;
}
