#!/usr/bin/env python3
"""The real window: `tolvan` under Xvfb.

Usage: real_window_test.py <path to tolvan>

1. Started with arguments it must ignore, on a fresh user folder, the program opens
   one window "Tolvan" of 1280 x 800 with a minimum size of 1024 x 700 and a
   32 x 32 icon and the identifier as its WM_CLASS (the desktop entry's name), shows
   the interface's first screen, and creates its database.
   Closed through the window manager's protocol (WM_DELETE_WINDOW, as a close
   button sends it) it ends with exit code 0.
2. Asked to end by SIGTERM (a logout), it also ends with exit code 0.
3. Without a display it ends with exit code 101 and a message, and leaves no folder
   or database behind.
"""

import ctypes
import os
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

TOLVAN = None
HERE = os.path.dirname(os.path.abspath(__file__))
IDENTIFIER = "com.quenmar.tolvan"


def wait_for(what, predicate, timeout=60.0, interval=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(interval)


class Xvfb:
    """A private X server on a display number it picks itself."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        with os.fdopen(read_end, "rb") as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)
                if not chunk:
                    raise RuntimeError("Xvfb did not start")
                number += chunk
        self.display = ":" + number.decode().strip()

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", ctypes.c_ulong),
        ("message_type", ctypes.c_ulong),
        ("format", ctypes.c_int),
        ("data", ctypes.c_long * 5),
    ]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def send_wm_delete(display, window):
    """What a window manager sends when the user clicks the close button."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        raise RuntimeError("cannot open display " + display)
    try:
        event = XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = window
        event.xclient.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        event.xclient.data[1] = 0  # CurrentTime
        if not x11.XSendEvent(dpy, window, 0, 0, ctypes.byref(event)):
            raise RuntimeError("XSendEvent failed")
        x11.XFlush(dpy)
    finally:
        x11.XCloseDisplay(dpy)


class WindowFixture(unittest.TestCase):
    """A fresh user folder and a private display for `tolvan`; no tests of its own."""

    def setUp(self):
        # The web view's helper processes may still be finishing their writes to the
        # cache folder when the test ends.
        self.temp = tempfile.TemporaryDirectory(prefix="tolvan-window-", ignore_cleanup_errors=True)
        root = self.temp.name
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": os.path.join(root, "home"),
            "XDG_DATA_HOME": os.path.join(root, "data"),
            "XDG_CONFIG_HOME": os.path.join(root, "config"),
            "XDG_CACHE_HOME": os.path.join(root, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(root, "runtime"),
            # Only takes effect in the sanitized build: the system libraries keep
            # some allocations until exit.
            "LSAN_OPTIONS": "suppressions=" + os.path.join(HERE, "lsan.supp") + ":print_suppressions=0",
        }
        for key in ("HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
            os.makedirs(self.env[key], mode=0o700)
        self.app_data = os.path.join(self.env["XDG_DATA_HOME"], IDENTIFIER)
        self.log = open(os.path.join(root, "tolvan.log"), "w+")
        self.process = None
        self.xvfb = None

    def tearDown(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if self.xvfb:
            self.xvfb.close()
        self.log.close()
        self.temp.cleanup()

    def output(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def start(self, display, args=()):
        env = dict(self.env)
        if display:
            env["DISPLAY"] = display
        self.process = subprocess.Popen([TOLVAN, *args], env=env, stdout=self.log, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL)

    def x(self, *command):
        result = subprocess.run(list(command), env={**self.env, "DISPLAY": self.xvfb.display},
                                capture_output=True, text=True)
        return result.stdout if result.returncode == 0 else ""

    def wait_for_window(self):
        def find():
            self.assertIsNone(self.process.poll(), "tolvan ended early:\n" + self.output())
            ids = self.x("xdotool", "search", "--onlyvisible", "--name", "^Tolvan$").split()
            return ids[0] if ids else None
        return int(wait_for("the window", find))

    def wait_for_first_screen(self, window):
        # The page only draws a flat background until the interface's first render
        # arrives; text and controls bring many colours.
        def drawn():
            self.assertIsNone(self.process.poll(), "tolvan ended early:\n" + self.output())
            colours = self.x("import", "-silent", "-window", str(window), "-format", "%k", "info:").strip()
            return colours.isdigit() and int(colours) > 20
        wait_for("the interface's first screen", drawn)

    def wait_for_exit(self, timeout=60):
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.fail("tolvan did not end:\n" + self.output())


class RealWindow(WindowFixture):
    def test_shows_the_page_and_ends_with_0_when_closed_through_the_window_manager(self):
        self.xvfb = Xvfb()
        self.start(self.xvfb.display, args=["index.html", "--devtools"])
        window = self.wait_for_window()

        info = self.x("xwininfo", "-id", str(window))
        self.assertIn("Width: 1280", info)
        self.assertIn("Height: 800", info)
        hints = self.x("xprop", "-id", str(window), "WM_NORMAL_HINTS")
        self.assertIn("minimum size: 1024 by 700", hints)
        self.assertIn("Icon (32 x 32)", self.x("xprop", "-id", str(window), "_NET_WM_ICON"))
        self.assertEqual(self.x("xprop", "-id", str(window), "WM_CLASS").strip(),
                         f'WM_CLASS(STRING) = "{IDENTIFIER}", "{IDENTIFIER}"')
        self.assertIn("WM_DELETE_WINDOW", self.x("xprop", "-id", str(window), "WM_PROTOCOLS"))

        self.wait_for_first_screen(window)
        # The interface's first statement created the database and migrated it.
        db = os.path.join(self.app_data, "tolvan.db")
        wait_for("the database", lambda: os.path.exists(db))

        send_wm_delete(self.xvfb.display, window)
        code = self.wait_for_exit()
        self.assertEqual(code, 0, self.output())
        with sqlite3.connect(db) as connection:
            versions = connection.execute("SELECT COUNT(*) FROM _schema_migrations WHERE success = 1").fetchone()[0]
        self.assertEqual(versions, 13)

    def test_ends_with_0_on_sigterm(self):
        self.xvfb = Xvfb()
        self.start(self.xvfb.display)
        window = self.wait_for_window()
        self.wait_for_first_screen(window)
        self.process.send_signal(signal.SIGTERM)
        self.assertEqual(self.wait_for_exit(), 0, self.output())

    def test_without_a_display_ends_with_101_and_leaves_nothing_behind(self):
        self.start(display=None)
        code = self.wait_for_exit()
        self.assertEqual(code, 101, self.output())
        self.assertIn("running the application failed: ", self.output())
        self.assertFalse(os.path.exists(self.app_data), "a folder was created: " + self.app_data)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    TOLVAN = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
