#!/usr/bin/env python3
"""Typing into the real window's scan field at a barcode scanner's pace.

Usage: window_typing_bench.py <path to tolvan> <path to fake_store> <path to store_pull>
                              [rounds] [characters]

The till starts under a private Xvfb on a user folder holding a catalogue of a few
thousand products pulled from the fake store, so the sale screen shows a full grid
of tiles. With the scan field focused, xdotool types at a scanner's pace (10 ms a
key), and the window's pixels are read through Xlib (no hook in the program):

- typing: N characters (default 40), at a scanner's pace and again at the fastest
  pace the window must keep up with (150 keys a second); the time from the first
  key until the scan row shows what it shows once it has settled, that is all N
  characters. Then Ctrl+A selects them, for the next round's first key to replace.
- scan: a product's code typed at a scanner's pace, then Enter; the time from the
  Enter until the ticket column shows what it shows once settled, the new line.
  The saved ticket is checked afterwards, so a lost key fails the run.

Each typing figure is printed beside the pace at which xdotool sent the keys,
measured in the same round: a window that keeps up shows the last character
within a frame or two of its key. A USB scanner types 30-100 keys a second.
Targets: the line drawn within 100 ms of the Enter (median); typed characters
shown at the rate they are sent, up to 150 keys a second. Not a test: nothing
fails on the figures.
"""

import contextlib
import json
import os
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from first_render_bench import Screen  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "tests", "window"))
from real_window_test import Xvfb  # noqa: E402
from scan_test import pull_from_fake_store  # noqa: E402

IDENTIFIER = "com.quenmar.tolvan"
KEY_DELAY_MS = "10"
FAST_KEY_DELAY_MS = "6"  # 150 to 250 keys a second, as loaded as the machine is
# Typed characters are to show at the rate they are sent, up to this rate: a run
# meets it when it keeps up, or when what it shows comes at this rate or faster.
TYPING_TARGET_KEYS_PER_S = 150.0
SCAN_TARGET_MS = 100.0
# Keeping up: the last character shown within this long after xdotool has sent it.
KEEP_UP_MS = 50.0
WIDTH, HEIGHT = 1280, 800
# The window's parts, in window pixels at 1280 x 800: the row under the top bar
# with the scan and search fields, and the ticket column on the right.
SCAN_ROW = (0, 47, 880, 50)
TICKET_COLUMN = (920, 47, 360, 500)


def grab(screen, window, box):
    """The raw pixels of `box` (x, y, width, height) of the window; None if unreadable."""
    x, y, w, h = box
    return screen.pixels(window, w, h, x, y)


def pull_catalogue(fake_store, store_pull, app_data):
    pull_from_fake_store(fake_store, store_pull, app_data,
                         ["--simple", "3000", "--variable", "150", "--variations", "3", "--categories", "12",
                          "--customers", "1"], timeout=600)
    with contextlib.closing(sqlite3.connect(os.path.join(app_data, "tolvan.db"))) as db:
        count = db.execute("SELECT COUNT(*) FROM products").fetchone()[0]
        codes = db.execute(
            """SELECT id, sku FROM products
               WHERE type = 'simple' AND price > 0 AND sku IS NOT NULL AND sku <> ''
                 AND (SELECT COUNT(*) FROM products o WHERE o.sku = products.sku OR o.barcode = products.sku) = 1
               ORDER BY id LIMIT 50""").fetchall()
    if not codes:
        raise RuntimeError("the pulled catalogue has no product with a code of its own")
    return count, codes


def saved_quantities(db_file):
    """{product id: quantity} of the active open ticket as saved; None while busy."""
    try:
        with contextlib.closing(sqlite3.connect("file:" + db_file + "?mode=ro", uri=True, timeout=1)) as db:
            row = db.execute("SELECT value FROM settings WHERE key = 'open_carts'").fetchone()
    except sqlite3.OperationalError:
        return None
    if not row or not row[0]:
        return {}
    saved = json.loads(row[0])
    active = next(cart for cart in saved["carts"] if cart["id"] == saved["activeId"])
    return {line["productId"]: line["qty"] for line in active["lines"]}


class Till:
    def __init__(self, tolvan, root, display, screen):
        self.display, self.screen = display, screen
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DISPLAY": display,
                    "HOME": os.path.join(root, "home"), "XDG_DATA_HOME": os.path.join(root, "data"),
                    "XDG_CONFIG_HOME": os.path.join(root, "config"), "XDG_CACHE_HOME": os.path.join(root, "cache"),
                    "XDG_RUNTIME_DIR": os.path.join(root, "runtime"), "ASAN_OPTIONS": "detect_leaks=0"}
        for key in ("HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
            os.makedirs(self.env[key], mode=0o700, exist_ok=True)
        # A caret that does not blink: a settled field then shows one picture only.
        os.makedirs(os.path.join(self.env["XDG_CONFIG_HOME"], "gtk-3.0"), exist_ok=True)
        with open(os.path.join(self.env["XDG_CONFIG_HOME"], "gtk-3.0", "settings.ini"), "w") as settings:
            settings.write("[Settings]\ngtk-cursor-blink = false\n")
        self.log = open(os.path.join(root, "tolvan.log"), "w+")
        self.process = subprocess.Popen([tolvan], env=self.env, stdout=self.log, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL)
        self.window = self.wait_for_window()

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True, timeout=60)

    def wait_for_window(self, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("tolvan ended early:\n" + self.output())
            ids = self.xdotool("search", "--onlyvisible", "--name", "^Tolvan$").stdout.split()
            if ids:
                return int(ids[0])
            time.sleep(0.05)
        raise RuntimeError("no window")

    def settle(self, box, quiet=1.5, timeout=60):
        """Waits until `box` has shown the same picture for `quiet` seconds; returns it."""
        deadline = time.monotonic() + timeout
        last, since = None, time.monotonic()
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("tolvan ended early:\n" + self.output())
            pixels = grab(self.screen, self.window, box)
            if pixels != last:
                last, since = pixels, time.monotonic()
            elif pixels is not None and time.monotonic() - since >= quiet:
                return pixels
            time.sleep(0.01)
        raise RuntimeError("the window did not settle")

    def output(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def close(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


def typing_round(till, characters, delay=KEY_DELAY_MS):
    """Seconds from the first key until the scan row shows all `characters`, and
    the seconds xdotool took to send them."""
    text = "".join(str((i * 7 + 3) % 10) for i in range(characters))
    till.settle(SCAN_ROW, quiet=0.5)
    started = time.monotonic()
    sender = subprocess.Popen(["xdotool", "type", "--delay", delay, text], env=till.env)
    frames, sent = [], None
    # Every change of the row until it has shown the same picture for 1.5 s after the
    # last key was sent; with the caret not blinking, that picture is the field
    # holding all the characters.
    while True:
        now = time.monotonic()
        if sent is None and sender.poll() is not None:
            sent = now - started
        pixels = grab(till.screen, till.window, SCAN_ROW)
        if pixels is not None and (not frames or frames[-1][1] != pixels):
            frames.append((now, pixels))
        if sent is not None and frames and now - frames[-1][0] >= 1.5:
            break
        if now - started > 120:
            raise RuntimeError("the scan row did not settle")
        time.sleep(0.002)
    final = frames[-1][1]
    shown = next(t for t, p in frames if p == final)
    # The next round's first key replaces all of it, as a scanner's first key
    # replaces a field that the till empties after each code.
    till.xdotool("key", "ctrl+a").check_returncode()
    return shown - started, sent


def scan_round(till, code, db_file, expected):
    """Seconds from the Enter after `code` until the ticket column shows what it
    shows once settled (the new line), and the seconds xdotool took to type the
    code. The saved ticket is checked afterwards."""
    before = till.settle(TICKET_COLUMN, quiet=1.0)
    till.settle(SCAN_ROW, quiet=0.5)
    typing = time.monotonic()
    till.xdotool("type", "--delay", KEY_DELAY_MS, code).check_returncode()
    started = time.monotonic()
    typed = started - typing
    # The Enter goes on its own, timed from just before xdotool starts to send it.
    sender = subprocess.Popen(["xdotool", "key", "Return"], env=till.env)
    frames, sent = [(started, before)], None
    while True:
        now = time.monotonic()
        if sent is None and sender.poll() is not None:
            sent = now - started
        pixels = grab(till.screen, till.window, TICKET_COLUMN)
        if pixels is not None and pixels != frames[-1][1]:
            frames.append((now, pixels))
        if sent is not None and len(frames) > 1 and now - frames[-1][0] >= 1.5:
            break
        if now - started > 120:
            raise RuntimeError("the ticket column did not settle after a scan")
        time.sleep(0.002)
    final = frames[-1][1]
    shown = next(t for t, p in frames if p == final)
    deadline = time.monotonic() + 30
    while saved_quantities(db_file) != expected:
        if time.monotonic() > deadline:
            raise RuntimeError(f"the saved ticket holds {saved_quantities(db_file)}, not {expected}")
        time.sleep(0.1)
    return shown - started, typed


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    tolvan, fake_store, store_pull = (os.path.abspath(a) for a in sys.argv[1:4])
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    characters = int(sys.argv[5]) if len(sys.argv) > 5 else 40

    with tempfile.TemporaryDirectory(prefix="tolvan-typing-bench-", ignore_cleanup_errors=True) as root:
        app_data = os.path.join(root, "data", IDENTIFIER)
        os.makedirs(app_data, mode=0o700)
        products, codes = pull_catalogue(fake_store, store_pull, app_data)
        db_file = os.path.join(app_data, "tolvan.db")
        xvfb = Xvfb()
        display = xvfb.display
        till = None
        try:
            screen = Screen(display)
            till = Till(tolvan, root, display, screen)
            # The sale screen is up, its grid drawn and its scan field focused.
            till.settle((0, 0, WIDTH, HEIGHT), quiet=2.0)
            till.xdotool("windowfocus", "--sync", str(till.window)).check_returncode()

            typing = [typing_round(till, characters) for _ in range(rounds)]
            fast = [typing_round(till, characters, FAST_KEY_DELAY_MS) for _ in range(rounds)]
            expected = {}
            scans = []
            for i in range(rounds):
                product_id, code = codes[i % len(codes)]
                expected[product_id] = expected.get(product_id, 0) + 1
                scans.append((len(code), *scan_round(till, code, db_file, dict(expected))))
        finally:
            if till:
                till.close()
            xvfb.close()

    def rate(keys, seconds):
        return keys / seconds

    print(f"catalogue: {products} products; sale screen with a full grid")
    for delay, runs in ((KEY_DELAY_MS, typing), (FAST_KEY_DELAY_MS, fast)):
        shown = [t for t, _ in runs]
        sent = [s for _, s in runs]
        lag = statistics.median(t - s for t, s in runs) * 1000
        print(f"typing {characters} characters, keys {delay} ms apart (median of {rounds}): shown after "
              f"{statistics.median(shown) * 1000:.0f} ms = {rate(characters, statistics.median(shown)):.1f} keys/s; "
              f"xdotool sent them at {rate(characters, statistics.median(sent)):.1f} keys/s; the last one shown "
              f"{lag:.0f} ms after it was sent"
              f"  [runs: {', '.join(f'{rate(characters, t):.1f}' for t in shown)}]"
              f" -> keeps up (within {KEEP_UP_MS:.0f} ms): {'yes' if lag <= KEEP_UP_MS else 'no'};"
              f" target (shown at the rate sent, up to {TYPING_TARGET_KEYS_PER_S:.0f} keys/s): "
              f"{'met' if lag <= KEEP_UP_MS or rate(characters, statistics.median(shown)) >= TYPING_TARGET_KEYS_PER_S else 'MISSED'}")
    line = [t * 1000 for _, t, _ in scans]
    keys = statistics.median(k for k, _, _ in scans)
    print(f"scan of a {keys}-character code typed at {rate(keys, statistics.median(s for _, _, s in scans)):.1f} keys/s, "
          f"then Enter (median of {rounds}): line drawn {statistics.median(line):.0f} ms after the Enter"
          f"  [runs: {', '.join(f'{t:.0f} ms' for t in line)}]"
          f" -> target {SCAN_TARGET_MS:.0f} ms: {'met' if statistics.median(line) <= SCAN_TARGET_MS else 'MISSED'};"
          f" every code's line saved (no key lost)")


if __name__ == "__main__":
    main()
