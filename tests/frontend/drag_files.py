"""Drags files onto a point of the screen as a person would: a small window
offers them as text/uri-list and the X test extension moves the pointer from it
to the target and lets go. Run with /usr/bin/python3 under the display:

    drag_files.py TARGET_X TARGET_Y PATH...

Exits 0 once the drop is done (whatever the target did with it), 1 on time-out.
"""

import ctypes
import sys
from urllib.parse import quote

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

SOURCE = (1180, 20, 80, 80)  # beside the application's window on the harness's screen
STEPS = 24

x11 = ctypes.CDLL("libX11.so.6")
xtst = ctypes.CDLL("libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XFlush.argtypes = [ctypes.c_void_p]
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]


def main():
    target = (int(sys.argv[1]), int(sys.argv[2]))
    uris = ["file://" + quote(path) for path in sys.argv[3:]]
    display = x11.XOpenDisplay(None)
    if not display:
        print("no display", file=sys.stderr)
        return 1
    outcome = {"code": 1}

    window = Gtk.Window(type=Gtk.WindowType.POPUP)
    window.move(SOURCE[0], SOURCE[1])
    window.set_default_size(SOURCE[2], SOURCE[3])
    area = Gtk.EventBox()
    window.add(area)
    area.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new("text/uri-list", 0, 0)], Gdk.DragAction.COPY)
    area.connect("drag-data-get", lambda _w, _c, data, _i, _t: data.set_uris(uris))

    def finished(*_):
        outcome["code"] = 0
        GLib.timeout_add(200, Gtk.main_quit)

    area.connect("drag-end", finished)

    def move(x, y):
        xtst.XTestFakeMotionEvent(display, -1, x, y, 0)
        x11.XFlush(display)

    start = (SOURCE[0] + SOURCE[2] // 2, SOURCE[1] + SOURCE[3] // 2)
    path = [
        (start[0] + (target[0] - start[0]) * i // STEPS, start[1] + (target[1] - start[1]) * i // STEPS)
        for i in range(STEPS + 1)
    ]

    def begin():
        move(*start)
        xtst.XTestFakeButtonEvent(display, 1, True, 0)
        x11.XFlush(display)
        GLib.timeout_add(30, step, 0)
        return False

    def step(i):
        if i < len(path):
            move(*path[i])
            GLib.timeout_add(30, step, i + 1)
        else:
            GLib.timeout_add(150, release)
        return False

    def release():
        xtst.XTestFakeButtonEvent(display, 1, False, 0)
        x11.XFlush(display)
        return False

    window.connect("map-event", lambda *_: GLib.timeout_add(200, begin) and False)
    window.show_all()
    GLib.timeout_add(10000, Gtk.main_quit)
    Gtk.main()
    return outcome["code"]


if __name__ == "__main__":
    sys.exit(main())
