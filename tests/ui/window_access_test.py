#!/usr/bin/env python3
"""The assistant's window as keyboard users and assistive technology meet it, and on a screen of
scale 2: real windows on an X server (run under xvfb-run and dbus-run-session), keys sent with
xdotool, the window read through AT-SPI (pyatspi, Debian's python3-pyatspi: run with the system's
Python) as a screen reader reads it, and its pixels compared with the program's pictures.

usage: window_access_test.py SCENARIO --ruvo PATH --phone-tool PATH --pictures DIR

The world, the starts and the screenshots are window_test.py's. Every wait is for a condition,
with a generous bound; what must not happen after a key (Escape) is checked once a later key has
visibly taken effect, since X delivers keys in order.
"""

import os
import re
import subprocess
import sys
import time

import window_test
from window_test import (CLOSE, DOWNLOAD, Failure, HEIGHT, LAYOUT, MINIMISE, PANEL, WIDTH, World, check, expect_exit,
                         find_windows, geometry, main_window, opened, run, url_recorder, wait_for, without_support,
                         xdotool)

# The accessibility bus's launcher, where Debian installs it.
BUS_LAUNCHERS = ("/usr/libexec/at-spi-bus-launcher", "/usr/lib/at-spi2-core/at-spi-bus-launcher")

WAITING = "连接状态：等待设备接入"
CONNECTED = "连接状态：Ruvo Virtual iPhone"
ABOUT_TITLE = "关于 Ruvo"


# --- Assistive technology -----------------------------------------------------------------------

# The buses started, ended when the scenario ends.
BUSES = []


class AccessibilityBus:
    """The session's accessibility bus and its registry, as a desktop session runs them. GTK finds
    the bus through org.a11y.Bus on the session bus and leaves its windows out of it when
    GTK_A11Y is "none" or NO_AT_BRIDGE is set, so the world's environment loses both."""

    def __init__(self, world):
        for name in ("GTK_A11Y", "NO_AT_BRIDGE"):
            world.env.pop(name, None)
            os.environ.pop(name, None)
        launcher = next((path for path in BUS_LAUNCHERS if os.access(path, os.X_OK)), None)
        check(launcher, "no at-spi-bus-launcher in %s (package at-spi2-core)" % (BUS_LAUNCHERS,))
        self.launcher = subprocess.Popen([launcher, "--launch-immediately"], stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
        BUSES.append(self)
        from gi.repository import Gio, GLib
        session = Gio.bus_get_sync(Gio.BusType.SESSION, None)

        def launched():
            check(self.launcher.poll() is None, "at-spi-bus-launcher ended with status %s" % self.launcher.returncode)
            reply = session.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "NameHasOwner", GLib.Variant("(s)", ("org.a11y.Bus",)), None,
                                      Gio.DBusCallFlags.NONE, -1, None)
            return reply.unpack()[0]
        wait_for(launched, "the accessibility bus (org.a11y.Bus on the session bus)")
        # pyatspi joins the bus when it is imported: only once the launcher owns it.
        global pyatspi
        import pyatspi

        # The registry (at-spi2-registryd, started on the bus when first asked) answers for the
        # desktop; until it does, no application can be found.
        def registry():
            try:
                return pyatspi.Registry.getDesktop(0).childCount >= 0
            except Exception:  # the bus or the registry is not up yet
                return False
        wait_for(registry, "the accessibility registry")

    def close(self):
        if self.launcher.poll() is None:
            self.launcher.terminate()
            self.launcher.wait()

    def application(self, pid):
        """The accessible application of the process, once it has joined the bus."""
        def find():
            try:
                for app in pyatspi.Registry.getDesktop(0):
                    if app is not None and app.get_process_id() == pid:
                        return app
            except Exception:  # an application that left while it was looked at
                return None
            return None
        return wait_for(find, "the process %d on the accessibility bus" % pid)


class Node:
    """One accessible as a screen reader sees it."""

    def __init__(self, accessible, frame):
        self.role = accessible.getRole()
        self.role_name = accessible.getRoleName()
        self.name = accessible.name
        self.description = accessible.description
        self.states = set(accessible.getState().getStates())
        self.frame = frame

    @property
    def focused(self):
        return pyatspi.STATE_FOCUSED in self.states

    def __repr__(self):
        return "%s %r (%r)%s" % (self.role_name, self.name, self.description, " focused" if self.focused else "")


def tree(app):
    """Every accessible of the application, each with the title of its window; [] while the tree
    changes under the walk."""
    nodes = []

    def walk(accessible, frame):
        node = Node(accessible, frame)
        nodes.append(node)
        if node.role == pyatspi.ROLE_FRAME:
            frame = node.name
        for index in range(accessible.childCount):
            child = accessible.getChildAtIndex(index)
            if child is not None:
                walk(child, frame)

    try:
        # Asked afresh each time: the client's cache is not told of every window that comes.
        app.clear_cache()
        for index in range(app.childCount):
            child = app.getChildAtIndex(index)
            if child is not None:
                walk(child, None)
    except Exception:  # a window or control that went while it was walked
        return []
    return nodes


def buttons(nodes, frame="zive"):
    return [n.name for n in nodes if n.role == pyatspi.ROLE_PUSH_BUTTON and n.frame == frame]


def focused(app, frame="zive"):
    """The name of the control of the window with that title that has the focus (the one the
    keyboard reaches when the window is active), None when none has."""
    names = [n.name for n in tree(app) if n.focused and n.frame == frame]
    return names[0] if len(names) == 1 else None


def wait_focus(app, name, after="", frame="zive"):
    wait_for(lambda: focused(app, frame) == name,
             "the focus on %r%s (it is on %r)" % (name, after, focused(app, frame)))


def wait_node(app, what, match):
    """The first accessible that match(node) accepts, once there is one."""
    def find():
        found = [n for n in tree(app) if match(n)]
        return found[0] if found else None
    try:
        return wait_for(find, what)
    except Failure:
        raise Failure("timed out waiting for %s; the tree:\n  %s" % (what, "\n  ".join(map(repr, tree(app)))))


# --- The keyboard -------------------------------------------------------------------------------

def key(window, *keys):
    """Keys typed into the window as a user types them (XTEST), once the window has the focus."""
    xdotool("windowfocus", "--sync", window)
    for name in keys:
        out, code = xdotool("key", name)
        check(code == 0, "xdotool key %s: %s" % (name, out))


def start_window(world, bus, env=None):
    index = world.start(env=env)
    window = main_window()
    app = bus.application(world.process(index).pid)
    return index, window, app


# --- Pixels -------------------------------------------------------------------------------------

def column(world, window, x, y0, y1):
    """The mean (R, G, B) of one pixel column of the window, from y0 to y1."""
    path, wx, wy = window_test.shot(world, window)
    result = run(["convert", path, "-crop", "1x%d+%d+%d" % (y1 - y0, wx + x, wy + y0), "+repage", "-alpha", "off",
                  "-format", "%[fx:mean.r*255] %[fx:mean.g*255] %[fx:mean.b*255]", "info:"])
    check(result.returncode == 0, "convert: " + result.stderr)
    return [float(v) for v in result.stdout.split()]


# The last columns measured by focus_marks, for the failure's message.
MEASURED = []


def focus_marks(world, window, regions):
    """Which of the regions carry the focus outline: a white line one pixel inside the left edge
    (the pictures there are the title strip's blue or the red panel's gradient)."""
    marked = []
    MEASURED.clear()
    for region in regions:
        x, y, w, h = region
        colour = column(world, window, x + 1, y + 8, y + h - 8)
        MEASURED.append([round(c) for c in colour])
        marked.append(min(colour) > 230)
    return marked


# --- Scenarios ----------------------------------------------------------------------------------

def scenario_accessible_tree(world):
    """What a screen reader finds: the buttons as push buttons with names, the panel as an image
    that names and describes its state, the status line as a label named by its text, and both
    renamed when a phone connects; no control is left nameless or named by its toolkit class."""
    bus = AccessibilityBus(world)
    world.phone_tool("init", world.phone)
    _, _, app = start_window(world, bus)
    nodes = None

    def waiting():
        nonlocal nodes
        nodes = tree(app)
        return any(n.role == pyatspi.ROLE_LABEL and n.name == WAITING for n in nodes)
    wait_for(waiting, "the status line to read %r" % WAITING)
    check(buttons(nodes) == ["最小化", "关闭"], "push buttons: %s" % buttons(nodes))
    images = [n for n in nodes if n.role == pyatspi.ROLE_IMAGE]
    check([(n.name, n.description) for n in images] == [("等待设备接入", "请用 USB 数据线把 iPhone 连接到这台电脑")],
          "images: %s" % images)
    check([n.name for n in nodes if n.role == pyatspi.ROLE_LABEL] == [WAITING], "labels: %s" % nodes)
    for node in nodes:
        if node.role in (pyatspi.ROLE_APPLICATION, pyatspi.ROLE_FILLER):
            continue
        check(node.name and not re.match(r"^Gtk[A-Z]", node.name), "a control without a name: %r" % node)

    world.phone_tool("plug", world.phone)
    wait_node(app, "the status line to read %r" % CONNECTED,
              lambda n: n.role == pyatspi.ROLE_LABEL and n.name == CONNECTED)
    wait_node(app, "the panel to say a phone is connected",
              lambda n: n.role == pyatspi.ROLE_IMAGE and n.name == "设备已连接" and "已连接" in n.description)


def scenario_keyboard_focus(world):
    """Tab and Shift+Tab move the focus round the visible buttons in the order of their places, the
    focused one (and only it) carries the focus outline once the keyboard is used, until the
    pointer is pressed, and Return or Space presses it: Space on the download button opens the
    download address, Return on the close button ends the program as its click does."""
    bus = AccessibilityBus(world)
    url = "https://downloads.example.com/support?for=ruvo"
    recorder_env, recorded = url_recorder(world)
    regions = {"最小化": MINIMISE, "关闭": CLOSE, "下载": DOWNLOAD}
    cases = [
        ("waiting for a phone", world.env, ["最小化", "关闭"], ("关闭", "Return")),
        ("phone support missing", dict(without_support(world, recorder_env), RUVO_DOWNLOAD_URL=url),
         ["最小化", "关闭", "下载"], ("下载", "space")),
    ]
    for desc, env, order, (press, press_key) in cases:
        index, window, app = start_window(world, bus, env)
        wait_for(lambda: sorted(buttons(tree(app))) == sorted(order),
                 "%s: the push buttons %s (there are %s)" % (desc, order, buttons(tree(app))))
        wait_focus(app, order[0], " at the start")
        visible = [regions[name] for name in order]
        check(not any(focus_marks(world, window, visible)), "%s: a focus outline before any key" % desc)
        # Round twice forwards, then back.
        steps = [("Tab", order[(i + 1) % len(order)]) for i in range(2 * len(order))]
        steps += [("shift+Tab", order[-(i + 1) % len(order)]) for i in range(2 * len(order))]
        for name, expected in steps:
            key(window, name)
            wait_focus(app, expected, " after %s (%s)" % (name, desc))
            marks = [n == expected for n in order]
            try:
                wait_for(lambda: focus_marks(world, window, visible) == marks,
                         "%s: the focus outline on %s alone" % (desc, expected))
            except Failure as failure:
                raise Failure("%s; the left edges of %s: %s; the focus on %r" %
                              (failure, order, MEASURED, focused(app)))
        # The outline stays while the user decides (GTK's own focus-visible ends 3 s after the
        # last key), and goes when the pointer is pressed, on the panel, where a press does nothing.
        last = focus_marks(world, window, visible)
        check(any(last), "%s: no focus outline after the keys" % desc)
        end = time.monotonic() + 5
        while time.monotonic() < end:
            check(focus_marks(world, window, visible) == last,
                  "%s: the focus outline went without a pointer press: %s" % (desc, MEASURED))
        window_test.click(window, *window_test.centre(PANEL))
        wait_for(lambda: not any(focus_marks(world, window, visible)), "%s: the outline to go at a press" % desc)
        key(window, "Tab")
        wait_for(lambda: any(focus_marks(world, window, visible)), "%s: the outline back with Tab" % desc)
        while focused(app) != press:
            before = focused(app)
            key(window, "Tab")
            wait_for(lambda: focused(app) not in (None, before), "the focus to move on from %r" % before)
        key(window, press_key)
        if press == "关闭":
            expect_exit(world, index, 0)
            check('"ActName":"退出"' in record(world), "no exit event after %s on 关闭" % press_key)
        else:
            lines = wait_for(lambda: opened(recorded), "%s: the download address opened by %s" % (desc, press_key))
            check(lines == [url], "the handler recorded %r" % lines)
            check(world.process(index).poll() is None, "%s on 下载 ended the program" % press_key)


def record(world):
    path = os.path.join(world.home, "Documents", "recode.cx")
    with open(path, encoding="utf-8") as f:
        return f.read()


def scenario_close_keys(world):
    """Ctrl+Q and Ctrl+W close the window as its close button does: status 0 and the exit event in
    the record file."""
    path = os.path.join(world.home, "Documents", "recode.cx")
    for number, combination in enumerate(("ctrl+q", "ctrl+w"), start=1):
        index = world.start()
        window = main_window()
        world.wait_line("status: " + WAITING, index)
        # The start event is in the record once start-up has run.
        wait_for(lambda: os.path.exists(path) and record(world).count('"ActName":"启动"') == number,
                 "the start event %d in the record file" % number)
        key(window, combination)
        expect_exit(world, index, 0)
        check(record(world).count('"ActName":"退出"') == number, "%s: exit events in %s" % (combination, record(world)))
        wait_for(lambda: not find_windows("zive"), "the window to go after %s" % combination)


def scenario_about_keyboard(world):
    """Escape closes neither the window nor the About box. From the keyboard alone: Shift+F10 opens
    the title strip's menu with its item focused, Return opens the About box, Tab reaches its OK
    button "确定", and Return or Space on it closes the box; the program goes on."""
    bus = AccessibilityBus(world)
    index, window, app = start_window(world, bus)
    wait_focus(app, "最小化", " at the start")
    # The Tab after the Escape takes effect only after the Escape has been handled.
    key(window, "Escape", "Tab")
    wait_focus(app, "关闭", " after Escape and Tab")
    check(world.process(index).poll() is None and find_windows("zive"), "Escape closed the window")
    for press in ("Return", "space"):
        key(window, "shift+F10")
        wait_node(app, "the menu's About item, focused (to close with %s)" % press,
                  lambda n: n.role == pyatspi.ROLE_MENU_ITEM and n.name == "关于 Ruvo(A)..." and n.focused)
        key(window, "Return")
        about = wait_for(lambda: find_windows(ABOUT_TITLE), "the About box")
        check(len(about) == 1, "About boxes: %s" % about)
        wait_node(app, "the About box's OK button",
                  lambda n: n.frame == ABOUT_TITLE and n.role == pyatspi.ROLE_PUSH_BUTTON and n.name == "确定")
        key(about[0], "Escape", "Tab")
        wait_focus(app, "确定", " after Escape and Tab in the About box", frame=ABOUT_TITLE)
        check(find_windows(ABOUT_TITLE), "Escape closed the About box")
        key(about[0], press)
        wait_for(lambda: not find_windows(ABOUT_TITLE), "the About box to close with %s on 确定" % press)
        check(world.process(index).poll() is None, "closing the About box ended the program")


def scenario_hidpi(world):
    """At scale 2 (GDK_SCALE=2) the window keeps its layout at twice the pixels, and its pictures
    are the 2x renderings of their sources, pixel for pixel: not the 1x ones enlarged, which blur
    every edge. Shown for the panel's picture at start and for the one that replaces it."""
    world.env["GDK_SCALE"] = "2"
    world.phone_tool("init", world.phone)
    world.start()
    window = main_window()
    _, _, width, height = geometry(window)
    check((width, height) == (2 * WIDTH, 2 * HEIGHT), "size %dx%d at scale 2" % (width, height))
    panel = LAYOUT["panel"]
    _, waiting, connected = panel.pictures
    region = tuple(2 * v for v in PANEL)

    def blurred_share(screenshot, picture, scale):
        """The share of the panel's pixels that differ by more than 10 % from the picture's
        rendering at that scale, enlarged to the panel's size at scale 2."""
        path, wx, wy = screenshot
        x, y, w, h = region
        folder = world.options.pictures if scale == 1 else os.path.join(world.options.pictures, "2x")
        expected = os.path.join(folder, "%d.png" % picture)
        crop = os.path.join(world.root, "panel.png")
        result = run(["convert", path, "-crop", "%dx%d+%d+%d" % (w, h, wx + x, wy + y), "+repage", "-alpha", "off", crop])
        check(result.returncode == 0, "convert: " + result.stderr)
        enlarged = os.path.join(world.root, "expected.png")
        result = run(["convert", expected, "-resize", "%dx%d!" % (w, h), "-alpha", "off", enlarged])
        check(result.returncode == 0, "convert: " + result.stderr)
        result = run(["compare", "-metric", "AE", "-fuzz", "10%", crop, enlarged, "null:"])
        check(result.returncode in (0, 1), "compare: " + result.stderr)
        return float(result.stderr.split()[0]) / (w * h)

    for picture, plug in ((waiting, False), (connected, True)):
        if plug:
            world.phone_tool("plug", world.phone)
            world.wait_line("panel: connected")
        shares = {}

        def sharp():
            screenshot = window_test.shot(world, window)
            shares[2] = blurred_share(screenshot, picture, 2)
            shares[1] = blurred_share(screenshot, picture, 1)
            return shares[2] <= 0.001
        wait_for(sharp, "the panel to show picture %d at 2x (%s)" % (picture, shares))
        print("picture %d: differing pixels against the 2x rendering %.4f %%, against the 1x one enlarged %.4f %%" %
              (picture, 100 * shares[2], 100 * shares[1]))
        check(shares[1] >= 0.01, "picture %d: the 1x rendering enlarged looks the same (%.4f)" % (picture, shares[1]))


SCENARIOS = {name[len("scenario_"):]: f for name, f in globals().items() if name.startswith("scenario_")}


def close_buses():
    for bus in BUSES:
        bus.close()


def main():
    return window_test.run_scenarios(SCENARIOS, after=close_buses)

if __name__ == "__main__":
    sys.exit(main())
