#!/usr/bin/env python3
"""Opens one page in a WebKitGTK web view with an init script, waits until a
selector is rendered, and saves a PNG. Usage:
  webkitgtk-shot.py URL INIT_SCRIPT_FILE SELECTOR WIDTH HEIGHT OUT.png [dark]
Exit 0 when the selector rendered, 1 otherwise."""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

url, script_file, selector, width, height, out = sys.argv[1:7]
dark = len(sys.argv) > 7 and sys.argv[7] == "dark"
settings = Gtk.Settings.get_default()
if settings is not None:
    settings.set_property("gtk-application-prefer-dark-theme", dark)

with open(script_file, encoding="utf-8") as f:
    init = f.read()

manager = WebKit2.UserContentManager()
manager.add_script(
    WebKit2.UserScript.new(
        init,
        WebKit2.UserContentInjectedFrames.TOP_FRAME,
        WebKit2.UserScriptInjectionTime.START,
        None,
        None,
    )
)
view = WebKit2.WebView.new_with_user_content_manager(manager)
view.get_settings().set_hardware_acceleration_policy(WebKit2.HardwareAccelerationPolicy.NEVER)
window = Gtk.OffscreenWindow()
window.set_default_size(int(width), int(height))
window.add(view)
window.show_all()

result = {"ok": False, "tries": 0}


def finish(code):
    result["code"] = code
    Gtk.main_quit()


def save_png():
    try:
        pixbuf = window.get_pixbuf()
        if pixbuf is None:
            raise RuntimeError("the window has no pixels")
        pixbuf.savev(out, "png", [], [])
        finish(0 if result["ok"] else 1)
    except Exception as error:  # noqa: BLE001
        print(f"[webkitgtk] snapshot failed: {error}", file=sys.stderr)
        finish(1)
    return False


def on_checked(source, res):
    try:
        value = view.evaluate_javascript_finish(res)
        result["ok"] = value.to_boolean()
    except Exception as error:  # noqa: BLE001
        print(f"[webkitgtk] check failed: {error}", file=sys.stderr)
        result["ok"] = False
    if result["ok"] or result["tries"] > 40:
        GLib.timeout_add(400, save_png)
    else:
        GLib.timeout_add(100, check)


def check():
    result["tries"] += 1
    js = f"document.querySelector({selector!r}) !== null"
    view.evaluate_javascript(js, -1, None, None, None, on_checked)
    return False


def on_load(v, event):
    print(f"[webkitgtk] load {event.value_nick}", file=sys.stderr)
    if event == WebKit2.LoadEvent.FINISHED:
        GLib.timeout_add(100, check)


view.connect("load-changed", on_load)
view.load_uri(url)
GLib.timeout_add_seconds(30, lambda: finish(1))
Gtk.main()
sys.exit(result.get("code", 1))
