#pragma once
// Finding a top-level X window by its title, for the tools that act on the
// real windows under Xvfb the way a window manager or a keyboard would.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>

namespace x11_windows {

// The window's _NET_WM_NAME (UTF-8), else its WM_NAME; empty without either.
inline std::string title_of(Display* d, Window w) {
    Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
        data) {
        out.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
        if (!out.empty()) return out;
    }
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        out = name;
        XFree(name);
    }
    return out;
}

// Depth-first from w: the first window titled `title` that `accept(w)` takes.
// A window `enter(w)` refuses is skipped with everything below it.
template <class Enter, class Accept>
Window find_titled(Display* d, Window w, const std::string& title, Enter enter, Accept accept) {
    if (!enter(w)) return 0;
    if (title_of(d, w) == title && accept(w)) return w;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < n && !found; ++i) found = find_titled(d, children[i], title, enter, accept);
    if (children) XFree(children);
    return found;
}

}  // namespace x11_windows
