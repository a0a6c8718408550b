#!/usr/bin/env python3
"""A barcode scanner at the real window: `tolvan` under Xvfb, keys from xdotool.

Usage: scan_test.py <path to tolvan> <path to fake_store> <path to store_pull>

The till starts on a user folder set up as a cashier's first start leaves it: the
store connection and a catalogue pulled from the fake store (store_pull). It opens
to the sale screen with the scan field focused. A scanner types a code and Enter,
a few milliseconds a key; each scanned code becomes a line of the open ticket, two
codes scanned back to back included.

What the page shows cannot be read from outside the window; what the till does
with it can: the open tickets are saved to the database's settings (`open_carts`)
shortly after each change, and again when the window closes.
"""

import contextlib
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

import real_window_test as window
from real_window_test import IDENTIFIER, Xvfb, send_wm_delete, wait_for

FAKE_STORE = None
STORE_PULL = None

# The pause between keys. A USB scanner sends a code's keys a few milliseconds apart
# and Enter right after the last one.
SCANNER_KEY_DELAY_MS = "8"


def pull_from_fake_store(fake_store, store_pull, app_data, store_args, timeout):
    """Starts the fake store with `store_args` and pulls its catalogue into `app_data`
    as a first start does; the store is stopped afterwards."""
    store = subprocess.Popen([fake_store, *store_args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL, text=True)
    try:
        values = {}
        for line in store.stdout:
            line = line.strip()
            if line == "ready":
                break
            name, _, value = line.partition("=")
            values[name] = value
        else:
            raise RuntimeError("fake_store ended before it was ready: " + repr(values))
        pull = subprocess.run(
            [store_pull, "--app-data", app_data, "--url", values["url"], "--key", values["key"],
             "--secret", values["secret"], "--extra-ca", values["ca"]],
            capture_output=True, text=True, timeout=timeout)
        if pull.returncode != 0:
            raise RuntimeError("store_pull failed:\n" + pull.stdout + pull.stderr)
    finally:
        store.terminate()
        store.wait(timeout=15)
        store.stdout.close()


class PulledCatalogue:
    """A user folder with the store connection and the pulled catalogue, made once
    and copied for each test."""

    def __init__(self):
        self.temp = tempfile.TemporaryDirectory(prefix="tolvan-window-catalogue-")
        self.app_data = os.path.join(self.temp.name, IDENTIFIER)
        os.makedirs(self.app_data, mode=0o700)
        pull_from_fake_store(FAKE_STORE, STORE_PULL, self.app_data,
                             ["--simple", "8", "--variable", "2", "--variations", "2", "--categories", "2",
                              "--customers", "1"], timeout=120)
        # A simple product and a variation, each with a code that names it alone, so
        # the line a scan adds is known.
        with contextlib.closing(sqlite3.connect(os.path.join(self.app_data, "tolvan.db"))) as db:
            def first_of(kind):
                return db.execute(
                    """SELECT id, sku FROM products
                       WHERE type = ? AND price > 0 AND sku IS NOT NULL AND sku <> ''
                         AND (SELECT COUNT(*) FROM products o WHERE o.sku = products.sku OR o.barcode = products.sku) = 1
                       ORDER BY id LIMIT 1""", (kind,)).fetchone()
            self.simple, self.variation = first_of("simple"), first_of("variation")
        if not self.simple or not self.variation:
            raise RuntimeError("the pulled catalogue lacks a simple product or a variation with a code of its own")

    def copy_to(self, data_home):
        shutil.copytree(self.app_data, os.path.join(data_home, IDENTIFIER))

    def close(self):
        self.temp.cleanup()


def stored_lines(db_file):
    """The lines of the active open ticket as saved: {product id: quantity}."""
    try:
        with contextlib.closing(sqlite3.connect("file:" + db_file + "?mode=ro", uri=True, timeout=1)) as db:
            row = db.execute("SELECT value FROM settings WHERE key = 'open_carts'").fetchone()
    except sqlite3.OperationalError:  # busy while the till writes
        return None
    if not row or not row[0]:
        return {}
    saved = json.loads(row[0])
    active = next(cart for cart in saved["carts"] if cart["id"] == saved["activeId"])
    return {line["productId"]: line["qty"] for line in active["lines"]}


class ScanAtTheRealWindow(window.WindowFixture):
    catalogue = None

    @classmethod
    def setUpClass(cls):
        cls.catalogue = PulledCatalogue()

    @classmethod
    def tearDownClass(cls):
        cls.catalogue.close()

    def setUp(self):
        super().setUp()
        self.catalogue.copy_to(self.env["XDG_DATA_HOME"])
        self.db = os.path.join(self.app_data, "tolvan.db")

    def scanner(self, *codes):
        """Types each code and Enter at scanner speed, the codes back to back (xdotool
        types a carriage return as the Return key; a line feed would be Linefeed)."""
        keys = "".join(code + "\r" for code in codes)
        subprocess.run(["xdotool", "type", "--delay", SCANNER_KEY_DELAY_MS, keys],
                       env={**self.env, "DISPLAY": self.xvfb.display}, check=True, timeout=30)

    def wait_for_lines(self, expected):
        seen = []

        def saved():
            self.assertIsNone(self.process.poll(), "tolvan ended early:\n" + self.output())
            seen.append(stored_lines(self.db))
            return seen[-1] == expected

        try:
            wait_for("the saved ticket", saved, timeout=30)
        except AssertionError:
            if self.process.poll() is not None or not seen:
                raise
            self.fail(f"the saved ticket holds {seen[-1]}, not {expected}\n" + self.output())

    def wait_for_scan_field(self, window_id):
        """The first screen is drawn; once it stops changing, the sale screen is up
        and its scan field has taken the focus (a blinking caret changes a few
        pixels only)."""
        previous = None

        def settled():
            nonlocal previous
            self.assertIsNone(self.process.poll(), "tolvan ended early:\n" + self.output())
            shot = os.path.join(self.temp.name, "shot.png")
            taken = subprocess.run(["import", "-silent", "-window", str(window_id), shot],
                                   env={**self.env, "DISPLAY": self.xvfb.display}, capture_output=True)
            if taken.returncode != 0:
                return False
            if previous is None:
                previous = shot + ".before.png"
                os.replace(shot, previous)
                return False
            result = subprocess.run(["compare", "-metric", "AE", previous, shot, "null:"],
                                    capture_output=True, text=True)
            os.replace(shot, previous)
            changed = result.stderr.split()[0] if result.stderr else ""
            return changed.replace(".", "", 1).isdigit() and float(changed) < 400

        wait_for("the sale screen to settle", settled, timeout=60, interval=0.5)

    def test_scanned_codes_become_lines_of_the_open_ticket(self):
        first, second = self.catalogue.simple, self.catalogue.variation
        self.assertEqual(stored_lines(self.db), {}, "the copied folder holds no open ticket")

        self.xvfb = Xvfb()
        self.start(self.xvfb.display)
        window_id = self.wait_for_window()
        self.wait_for_first_screen(window_id)
        self.wait_for_scan_field(window_id)
        # With no window manager the window has the keyboard once it is given it.
        subprocess.run(["xdotool", "windowfocus", "--sync", str(window_id)],
                       env={**self.env, "DISPLAY": self.xvfb.display}, check=True, timeout=30)

        # One code: one line of one unit.
        self.scanner(first[1])
        self.wait_for_lines({first[0]: 1})

        # Two codes back to back, a variation's and the first one again: neither is
        # lost, and the second scan of a code adds a unit to its line.
        self.scanner(second[1], first[1])
        self.wait_for_lines({first[0]: 2, second[0]: 1})

        send_wm_delete(self.xvfb.display, window_id)
        self.assertEqual(self.wait_for_exit(), 0, self.output())
        # What the till saves as it ends is the same ticket.
        self.assertEqual(stored_lines(self.db), {first[0]: 2, second[0]: 1})


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    window.TOLVAN = os.path.abspath(sys.argv[1])
    FAKE_STORE = os.path.abspath(sys.argv[2])
    STORE_PULL = os.path.abspath(sys.argv[3])
    del sys.argv[1:4]
    unittest.main(verbosity=2)
