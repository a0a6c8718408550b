#!/usr/bin/env python3
"""make install's script into a temporary prefix, and back out.

Usage: install_test.py <path to scripts/install> <build folder>

The prefix has a blank in its path, as a user's folder may. The installed desktop
entry passes desktop-file-validate and starts the installed program; the icon is in
the hicolor theme at each size; uninstalling removes all of it and leaves the till's
data, which under the default prefix (~/.local) lies inside it.
"""

import os
import shlex
import struct
import subprocess
import sys
import tempfile
import unittest

SCRIPT = None
BUILD = None
IDENTIFIER = "com.quenmar.tolvan"
SIZES = (16, 24, 32, 48, 64, 128, 256, 512)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path + " is not a PNG"
    return struct.unpack(">II", head[16:24])


def files_under(root):
    return sorted(os.path.relpath(os.path.join(d, f), root) for d, _, names in os.walk(root) for f in names)


class Install(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.TemporaryDirectory(prefix="tolvan-install-")
        self.prefix = os.path.join(self.temp.name, "ana maria", ".local")
        # The till's data where the default prefix holds it.
        self.data = os.path.join(self.prefix, "share", IDENTIFIER)
        os.makedirs(os.path.join(self.data, "product-images"))
        for name in ("tolvan.db", "product-images/1.png"):
            with open(os.path.join(self.data, name), "w") as f:
                f.write("the user's")

    def tearDown(self):
        self.temp.cleanup()

    def script(self, action, prefix=None):
        return subprocess.run(["bash", SCRIPT, action, BUILD, prefix or self.prefix], capture_output=True, text=True)

    def run_installed(self, args, env):
        return subprocess.run(args, env={"PATH": "/usr/bin:/bin", **env}, capture_output=True, text=True, timeout=30)

    def test_installs_starts_and_uninstalls_leaving_the_data(self):
        data_files = files_under(self.prefix)
        for attempt in ("install", "install over the last"):
            with self.subTest(attempt):
                result = self.script("install")
                self.assertEqual(result.returncode, 0, result.stderr)

        program = os.path.join(self.prefix, "bin", "tolvan")
        entry = os.path.join(self.prefix, "share", "applications", IDENTIFIER + ".desktop")
        self.assertTrue(os.access(program, os.X_OK))
        for size in SIZES:
            icon = os.path.join(self.prefix, "share", "icons", "hicolor", f"{size}x{size}", "apps", IDENTIFIER + ".png")
            self.assertEqual(png_size(icon), (size, size), icon)

        validate = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
        self.assertEqual((validate.returncode, validate.stdout + validate.stderr), (0, ""))
        with open(entry) as f:
            fields = dict(line.split("=", 1) for line in f.read().splitlines()[1:])
        self.assertEqual(fields["Name"], "Tolvan")
        self.assertEqual(fields["Icon"], IDENTIFIER)
        self.assertEqual(fields["StartupWMClass"], IDENTIFIER)
        # The command of the entry (no backslash in this path: string unescaping and
        # the entry's quoting read like the shell's double quotes).
        command = shlex.split(fields["Exec"])
        self.assertEqual(command, [program])

        version = self.run_installed(command + ["--version"], {"HOME": os.path.dirname(self.prefix)})
        self.assertEqual((version.returncode, version.stdout), (0, "Tolvan 0.8.0\n"), version.stderr)
        homeless = self.run_installed(command, {})
        self.assertEqual(homeless.returncode, 101, homeless.stdout + homeless.stderr)
        self.assertIn("no folder for the till's data", homeless.stderr)

        result = self.script("uninstall")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(files_under(self.prefix), data_files)
        self.assertEqual(self.script("uninstall").returncode, 0, "uninstalling twice is no fault")

    def test_refuses_a_relative_prefix(self):
        result = self.script("install", prefix="relative/prefix")
        self.assertEqual(result.returncode, 2)
        self.assertFalse(os.path.exists("relative"))


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    BUILD = os.path.abspath(sys.argv.pop(2))
    SCRIPT = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
