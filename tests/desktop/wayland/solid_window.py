#!/usr/bin/python3
# A full-screen GTK window of one colour for the Wayland tests. It writes what it receives to
# the file given, one line per event:
#   ready WIDTH HEIGHT | button N press X Y | button N release X Y | key press NAME |
#   key release NAME | motion X Y XROOT YROOT | scroll DX DY | scroll-stop | zoom UP|DOWN (a wheel step with Control)
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

colour = int(sys.argv[1], 16)
log = open(sys.argv[2], "a", buffering=1)
rgb = ((colour >> 16) / 255.0, ((colour >> 8) & 0xFF) / 255.0, (colour & 0xFF) / 255.0)


def say(line):
    log.write(line + "\n")


window = Gtk.Window(title="lumenbrook-test")
area = Gtk.DrawingArea()
area.set_can_focus(True)
area.add_events(Gdk.EventMask.BUTTON_PRESS_MASK | Gdk.EventMask.BUTTON_RELEASE_MASK |
                Gdk.EventMask.KEY_PRESS_MASK | Gdk.EventMask.KEY_RELEASE_MASK |
                Gdk.EventMask.SMOOTH_SCROLL_MASK | Gdk.EventMask.SCROLL_MASK |
                Gdk.EventMask.POINTER_MOTION_MASK)
window.add(area)
drawn = [False]


def draw(widget, cr):
    cr.set_source_rgb(*rgb)
    cr.paint()
    if not drawn[0]:
        drawn[0] = True
        alloc = widget.get_allocation()
        say("ready %d %d" % (alloc.width, alloc.height))
    return False


def button(kind):
    def handler(widget, event):
        if event.type == Gdk.EventType.BUTTON_PRESS or event.type == Gdk.EventType.BUTTON_RELEASE:
            say("button %d %s %d %d" % (event.button, kind, round(event.x), round(event.y)))
        return True
    return handler


def key(kind):
    def handler(widget, event):
        say("key %s %s" % (kind, Gdk.keyval_name(event.keyval)))
        return True
    return handler


def motion(widget, event):
    say("motion %d %d %d %d" % (round(event.x), round(event.y), round(event.x_root), round(event.y_root)))
    return False


def scroll(widget, event):
    control = bool(event.state & Gdk.ModifierType.CONTROL_MASK)
    if event.direction == Gdk.ScrollDirection.SMOOTH:
        ok, dx, dy = event.get_scroll_deltas()
        if getattr(event, "is_stop", False) or (dx == 0 and dy == 0):
            say("scroll-stop")
        elif control:
            say("zoom %s" % ("UP" if dy < 0 else "DOWN"))
        else:
            say("scroll %g %g" % (dx, dy))
    elif control:
        say("zoom %s" % ("UP" if event.direction == Gdk.ScrollDirection.UP else "DOWN"))
    return True


area.connect("draw", draw)
area.connect("button-press-event", button("press"))
area.connect("button-release-event", button("release"))
area.connect("key-press-event", key("press"))
area.connect("key-release-event", key("release"))
area.connect("scroll-event", scroll)
area.connect("motion-notify-event", motion)
window.connect("destroy", Gtk.main_quit)
window.fullscreen()
window.show_all()
area.grab_focus()
Gtk.main()
