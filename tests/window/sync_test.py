#!/usr/bin/env python3
"""The sync tab at the real window: `tolvan` under Xvfb, keys from xdotool.

Usage: sync_test.py <path to tolvan> <path to fake_store> <path to store_pull>

The till starts on a user folder set up as a first start leaves it (the store
connection and one sync run, by store_pull), with the fake store still serving.
The product trusts only the system's certificates, so it runs in a mount
namespace of its own where the system's bundle also holds the fake store's test
CA; nothing else about the program changes.

The cashier reaches the Sync tab and its buttons with the keyboard, starts a run
there, and answers the full sync's question: once "no", once "yes". What the page
shows cannot be read from outside the window; what the runs do can: each run
writes its watermark `last_sync_at`, and only a full one brings back a product
that the till lost but the store did not change.
"""

import contextlib
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import unittest

import real_window_test as window
import scan_test
from real_window_test import IDENTIFIER, Xvfb, send_wm_delete, wait_for

FAKE_STORE = None
STORE_PULL = None
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


class FakeStore:
    """The fake store program, serving until closed."""

    def __init__(self, args):
        self.process = subprocess.Popen([FAKE_STORE, *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL, text=True)
        self.values = {}
        for line in self.process.stdout:
            line = line.strip()
            if line == "ready":
                return
            name, _, value = line.partition("=")
            self.values[name] = value
        raise RuntimeError("fake_store ended before it was ready: " + repr(self.values))

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=15)
        self.process.stdout.close()


class SyncAtTheRealWindow(window.WindowFixture):
    def setUp(self):
        super().setUp()
        self.store = FakeStore(["--simple", "6", "--variable", "0", "--categories", "2", "--customers", "1"])
        self.addCleanup(self.store.close)
        os.makedirs(self.app_data, mode=0o700)
        pull = subprocess.run(
            [STORE_PULL, "--app-data", self.app_data, "--url", self.store.values["url"], "--key",
             self.store.values["key"], "--secret", self.store.values["secret"], "--extra-ca", self.store.values["ca"],
             "--locale", "en"], capture_output=True, text=True, timeout=120)
        if pull.returncode != 0:
            raise RuntimeError("store_pull failed:\n" + pull.stdout + pull.stderr)
        self.db = os.path.join(self.app_data, "tolvan.db")
        # The system's certificates and the test CA, for the till's own namespace.
        self.bundle = os.path.join(self.temp.name, "ca-certificates.crt")
        with open(self.bundle, "w") as out:
            for source in (SYSTEM_BUNDLE, self.store.values["ca"]):
                with open(source) as f:
                    out.write(f.read().rstrip("\n") + "\n")

    def start_trusting_the_store(self, display):
        """`tolvan` in a mount namespace where the system's bundle is ours."""
        namespace = ["unshare", "--mount"] if os.geteuid() == 0 else ["unshare", "--map-root-user", "--mount"]
        script = 'mount --bind "$1" "$2" && shift 2 && exec "$@"'
        env = {**self.env, "DISPLAY": display}
        self.process = subprocess.Popen([*namespace, "sh", "-c", script, "sh", self.bundle, SYSTEM_BUNDLE,
                                         window.TOLVAN], env=env, stdout=self.log, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL)

    def query(self, sql, *args):
        try:
            with contextlib.closing(sqlite3.connect("file:" + self.db + "?mode=ro", uri=True, timeout=1)) as db:
                return db.execute(sql, args).fetchall()
        except sqlite3.OperationalError:  # busy while the till writes
            return None

    def watermark(self):
        rows = self.query("SELECT value FROM settings WHERE key = 'last_sync_at'")
        return rows[0][0] if rows else None

    def keys(self, *keys):
        subprocess.run(["xdotool", "key", "--delay", "120", *keys], env={**self.env, "DISPLAY": self.xvfb.display},
                       check=True, timeout=30)

    def shot(self, window_id, name):
        path = os.path.join(self.temp.name, name)
        taken = subprocess.run(["import", "-silent", "-window", str(window_id), path],
                               env={**self.env, "DISPLAY": self.xvfb.display}, capture_output=True)
        return path if taken.returncode == 0 else None

    def ask_full_sync(self, window_id):
        """Tab from "Sync now" to "Full sync" and press it; waits for the question,
        which dims the whole window under its box (most pixels change)."""
        before = self.shot(window_id, "before-prompt.png")
        self.keys("Tab", "space")

        def shown():
            self.assertIsNone(self.process.poll(), "tolvan ended early:\n" + self.output())
            now = self.shot(window_id, "prompt.png")
            if not before or not now:
                return False
            result = subprocess.run(["compare", "-metric", "AE", before, now, "null:"], capture_output=True, text=True)
            try:
                return float(result.stderr.split()[0]) > 100000  # "1.024e+06"
            except (IndexError, ValueError):
                return False

        wait_for("the full sync's question", shown, timeout=30, interval=0.2)

    def settle(self, window_id):
        """Until the window stops changing: the keys that come next reach the screen
        as drawn after the last step (a disabled button is skipped by Tab)."""
        scan_test.ScanAtTheRealWindow.wait_for_scan_field(self, window_id)

    def wait_for_new_watermark(self, old, what):
        def moved():
            self.assertIsNone(self.process.poll(), "tolvan ended early:\n" + self.output())
            now = self.watermark()
            return now not in (None, "", old) and now
        return wait_for(what, moved, timeout=60)

    def test_a_run_and_the_full_sync_question_from_the_sync_tab(self):
        first = self.watermark()
        self.assertTrue(first, "store_pull ran once")
        lost = self.query("SELECT MIN(id) FROM products")[0][0]
        with contextlib.closing(sqlite3.connect(self.db)) as db:
            db.execute("DELETE FROM products WHERE id = ?", (lost,))
            db.commit()
        has_lost = lambda: (self.query("SELECT COUNT(*) FROM products WHERE id = ?", lost) or [[None]])[0][0] == 1

        self.xvfb = Xvfb()
        self.start_trusting_the_store(self.xvfb.display)
        window_id = self.wait_for_window()
        self.wait_for_first_screen(window_id)
        self.settle(window_id)
        subprocess.run(["xdotool", "windowfocus", "--sync", str(window_id)],
                       env={**self.env, "DISPLAY": self.xvfb.display}, check=True, timeout=30)

        # From the scan field, which has the focus, back over About and Settings to
        # the Sync tab; then forward over Settings and About to "Sync now".
        self.keys("shift+Tab", "shift+Tab", "shift+Tab", "space")
        self.settle(window_id)
        self.keys("Tab", "Tab", "Tab")

        # "Full sync" asks first; "no" (Escape) leaves everything as it was.
        self.ask_full_sync(window_id)
        self.keys("Escape")
        # Back to "Sync now": a normal run moves the watermark and, reading only
        # what changed, leaves the lost product lost (a full run would not).
        self.keys("shift+Tab", "space")
        second = self.wait_for_new_watermark(first, "the run started on the Sync tab")
        self.assertFalse(has_lost(), "the declined full sync did not run")
        self.settle(window_id)

        # "Full sync" again, answered "yes" (Return): everything is read again.
        self.ask_full_sync(window_id)
        self.keys("Return")
        self.wait_for_new_watermark(second, "the full sync")
        wait_for("the lost product to come back", has_lost, timeout=30)

        send_wm_delete(self.xvfb.display, window_id)
        self.assertEqual(self.wait_for_exit(), 0, self.output())


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    window.TOLVAN = os.path.abspath(sys.argv[1])
    FAKE_STORE = os.path.abspath(sys.argv[2])
    STORE_PULL = os.path.abspath(sys.argv[3])
    del sys.argv[1:4]
    unittest.main(verbosity=2)
