#!/usr/bin/env python3
"""Start-up time of the product: from process start to the first render in its window.

Usage: first_render_bench.py <path to tolvan> [runs] [<path to fake_store> <path to store_pull>]

Runs `tolvan` under a private Xvfb and watches the window's pixels through Xlib
(no hook in the program). The first render counts as a user sees it: the time from
the process start until the window first shows the picture it then keeps, that is
the interface's first screen complete (on the sale screen: its tiles drawn). The
first run starts on an empty user folder (database created and migrated); the
others find it in place. Given the fake store and store_pull, the later starts
find a pulled catalogue of a few thousand products, so the sale screen shows a
full grid of tiles.

Printed beside two references measured in the same run: the time to run `true`
(process start-up) and the time until a bare X client (xmessage) shows its window.
Targets: the first render within 1000 ms on later starts, within 1500 ms on a first
start with a new database. Not a test: nothing fails on the figures.
"""

import ctypes
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "window"))
from real_window_test import Xvfb  # noqa: E402

TARGET_MS = 1000.0        # later starts
FIRST_TARGET_MS = 1500.0  # a first start, with a new database
IDENTIFIER = "com.quenmar.tolvan"


class XImageFuncs(ctypes.Structure):
    _fields_ = [("create_image", ctypes.c_void_p), ("destroy_image", ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)),
                ("get_pixel", ctypes.c_void_p), ("put_pixel", ctypes.c_void_p), ("sub_image", ctypes.c_void_p),
                ("add_pixel", ctypes.c_void_p)]


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
                ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int), ("red_mask", ctypes.c_ulong),
                ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong), ("obdata", ctypes.c_void_p),
                ("f", XImageFuncs)]


ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)


class Screen:
    """Reads windows' names and pixels from an X display."""

    def __init__(self, display):
        x = ctypes.CDLL("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                 ctypes.POINTER(ctypes.c_uint)]
        x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
        x.XGetImage.restype = ctypes.POINTER(XImage)
        x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x = x
        # An unmapped window answers XGetImage with an error; that is only "not yet".
        self.on_error = ERROR_HANDLER(lambda d, e: 0)
        x.XSetErrorHandler(self.on_error)
        self.dpy = x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError("cannot open " + display)
        self.root = x.XDefaultRootWindow(self.dpy)

    def windows_named(self, name):
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self.x.XQueryTree(self.dpy, self.root, ctypes.byref(root), ctypes.byref(parent),
                                 ctypes.byref(children), ctypes.byref(count)):
            return []
        found = []
        for i in range(count.value):
            title = ctypes.c_char_p()
            if self.x.XFetchName(self.dpy, children[i], ctypes.byref(title)) and title.value is not None:
                if title.value.decode(errors="replace") == name:
                    found.append(children[i])
                self.x.XFree(title)
        if children:
            self.x.XFree(children)
        return found

    def pixels(self, window, width, height, x=0, y=0):
        """The raw pixels of a width x height box of the window from (x, y); None when it cannot be read."""
        image = self.x.XGetImage(self.dpy, window, x, y, width, height, 0xFFFFFFFF, 2)  # ZPixmap
        self.x.XSync(self.dpy, 0)
        if not image:
            return None
        try:
            img = image.contents
            return ctypes.string_at(img.data, img.bytes_per_line * img.height)
        finally:
            img.f.destroy_image(ctypes.cast(image, ctypes.c_void_p))

    def colours(self, window, width, height):
        """Distinct colours on a sample of the window's pixels; 0 when it cannot be read."""
        image = self.x.XGetImage(self.dpy, window, 0, 0, width, height, 0xFFFFFFFF, 2)  # ZPixmap
        self.x.XSync(self.dpy, 0)
        if not image:
            return 0
        try:
            img = image.contents
            if img.bits_per_pixel != 32:
                return 0
            data = ctypes.string_at(img.data, img.bytes_per_line * img.height)
            pixels = memoryview(data).cast("I")
            return len(set(pixels[::7]))
        finally:
            img.f.destroy_image(ctypes.cast(image, ctypes.c_void_p))


def time_until(screen, command, env, name, size, drawn, timeout=60.0):
    """Milliseconds from starting `command` until its window `name` appears, and until
    `drawn(colours)` holds for it. The program is then asked to end."""
    start = time.monotonic()
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    appeared = rendered = None
    try:
        while rendered is None:
            if time.monotonic() - start > timeout:
                raise RuntimeError(f"{command[0]} showed nothing within {timeout} s")
            if process.poll() is not None:
                raise RuntimeError(f"{command[0]} ended with {process.returncode}")
            for window in screen.windows_named(name):
                colours = screen.colours(window, *size)
                if colours and appeared is None:
                    appeared = (time.monotonic() - start) * 1000
                if colours and drawn(colours):
                    rendered = (time.monotonic() - start) * 1000
            time.sleep(0.005)
    finally:
        end(process)
    return appeared, rendered


def end(process):
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def time_until_settled(screen, command, env, name, size, quiet=2.0, timeout=60.0):
    """Milliseconds from starting `command` until its window `name` appears, and until
    it first shows the picture that it then keeps for `quiet` seconds (with the
    caret not blinking, that is the first screen complete). The program is then
    asked to end."""
    start = time.monotonic()
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    appeared = None
    last, since = None, None
    try:
        while True:
            now = time.monotonic()
            if now - start > timeout:
                raise RuntimeError(f"{command[0]} did not settle within {timeout} s")
            if process.poll() is not None:
                raise RuntimeError(f"{command[0]} ended with {process.returncode}")
            for window in screen.windows_named(name):
                pixels = screen.pixels(window, *size)
                if pixels is None:
                    continue
                if appeared is None:
                    appeared = (now - start) * 1000
                if pixels != last:
                    last, since = pixels, now
                elif now - since >= quiet:
                    return appeared, (since - start) * 1000
            time.sleep(0.002)
    finally:
        end(process)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    tolvan = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    store = [os.path.abspath(a) for a in sys.argv[3:5]] if len(sys.argv) > 4 else None
    xvfb = Xvfb()
    display = xvfb.display
    try:
        with tempfile.TemporaryDirectory(prefix="tolvan-bench-", ignore_cleanup_errors=True) as root:
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DISPLAY": display,
                   "HOME": os.path.join(root, "home"), "XDG_DATA_HOME": os.path.join(root, "data"),
                   "XDG_CONFIG_HOME": os.path.join(root, "config"), "XDG_CACHE_HOME": os.path.join(root, "cache"),
                   "XDG_RUNTIME_DIR": os.path.join(root, "runtime"), "ASAN_OPTIONS": "detect_leaks=0"}
            for key in ("HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
                os.makedirs(env[key], mode=0o700)
            # A caret that does not blink: a complete screen then shows one picture only.
            os.makedirs(os.path.join(env["XDG_CONFIG_HOME"], "gtk-3.0"))
            with open(os.path.join(env["XDG_CONFIG_HOME"], "gtk-3.0", "settings.ini"), "w") as settings:
                settings.write("[Settings]\ngtk-cursor-blink = false\n")
            screen = Screen(display)

            true_ms = []
            for _ in range(runs):
                t = time.monotonic()
                subprocess.run(["true"], check=True)
                true_ms.append((time.monotonic() - t) * 1000)
            bare = [time_until(screen, ["xmessage", "-name", "bench-reference", "-title", "bench-reference", "ready"],
                               env, "bench-reference", (60, 30), lambda c: c >= 1)[1] for _ in range(runs)]

            first = time_until_settled(screen, [tolvan], env, "Tolvan", (1280, 800))
            products = 0
            if store:
                # The later starts find a catalogue in place of the first start's empty one.
                from window_typing_bench import pull_catalogue
                app_data = os.path.join(env["XDG_DATA_HOME"], IDENTIFIER)
                shutil.rmtree(app_data)
                os.makedirs(app_data, mode=0o700)
                products, _ = pull_catalogue(*store, app_data)
            later = [time_until_settled(screen, [tolvan], env, "Tolvan", (1280, 800)) for _ in range(runs)]
    finally:
        xvfb.close()

    first_window, first_render = first
    warm_window = statistics.median(r[0] for r in later)
    warm_render = statistics.median(r[1] for r in later)
    print(f"reference: `true` runs in {statistics.median(true_ms):.1f} ms; "
          f"a bare X client (xmessage) shows its window in {statistics.median(bare):.0f} ms")
    print(f"first start (new database): window after {first_window:.0f} ms, first render after {first_render:.0f} ms"
          f" -> target {FIRST_TARGET_MS:.0f} ms: {'met' if first_render <= FIRST_TARGET_MS else 'MISSED'}")
    grid = f"sale screen with {products} products" if products else "an empty catalogue"
    print(f"later starts ({grid}; median of {runs}): window after {warm_window:.0f} ms, first render after "
          f"{warm_render:.0f} ms = {warm_render / statistics.median(bare):.1f} x the bare X client"
          f"  [runs: {', '.join(f'{r[1]:.0f}' for r in later)}]"
          f" -> target {TARGET_MS:.0f} ms: {'met' if warm_render <= TARGET_MS else 'MISSED'}")


if __name__ == "__main__":
    main()
