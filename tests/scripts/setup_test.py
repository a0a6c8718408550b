#!/usr/bin/env python3
"""What scripts/setup decides to install.

Usage: setup_test.py <path to scripts/setup>

The script runs from a copy in a temp folder (no web/package.json beside it, so no
npm step), with a PATH that holds only the tools it needs: node and npm are there
only where a case says so, dpkg-query answers from the case's list of installed
packages, and sudo and apt-get are recorders that install nothing.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SETUP = None

FAKE_DPKG_QUERY = """#!/bin/bash
# dpkg-query -W -f='${Status}' PKG: installed when PKG is listed in $INSTALLED_LIST.
pkg="${@: -1}"
if grep -qx -- "$pkg" "$INSTALLED_LIST"; then printf 'install ok installed'; exit 0; fi
echo "dpkg-query: no packages found matching $pkg" >&2
exit 1
"""

RECORDER = """#!/bin/bash
printf '%s\\n' "$(basename "$0") $*" >> "$CALLS_LOG"
"""

FAKE_SUDO = """#!/bin/bash
printf '%s\\n' "sudo $*" >> "$CALLS_LOG"
exec "$@"
"""


def debian_packages(script):
    """The DEBIAN_PACKAGES list as the script states it."""
    body = re.search(r"DEBIAN_PACKAGES=\((.*?)\)", script, re.S).group(1)
    return [word for line in body.splitlines() for word in line.split("#")[0].split()]


class SetupDecisions(unittest.TestCase):
    def run_setup(self, installed, on_path):
        with tempfile.TemporaryDirectory(prefix="tolvan-setup-") as root:
            scripts = os.path.join(root, "repo", "scripts")
            os.makedirs(scripts)
            shutil.copy(SETUP, os.path.join(scripts, "setup"))
            bin_dir = os.path.join(root, "bin")
            os.makedirs(bin_dir)
            for tool in ("bash", "grep", "id", "dirname", "basename", "cat", "touch"):
                os.symlink(shutil.which(tool), os.path.join(bin_dir, tool))
            tools = {"dpkg-query": FAKE_DPKG_QUERY, "apt-get": RECORDER, "sudo": FAKE_SUDO}
            tools.update({name: "#!/bin/bash\necho v0\n" for name in on_path})
            for name, text in tools.items():
                path = os.path.join(bin_dir, name)
                with open(path, "w") as f:
                    f.write(text)
                os.chmod(path, 0o755)
            installed_list = os.path.join(root, "installed")
            with open(installed_list, "w") as f:
                f.write("".join(p + "\n" for p in installed))
            calls_log = os.path.join(root, "calls")
            open(calls_log, "w").close()
            env = {"PATH": bin_dir, "INSTALLED_LIST": installed_list, "CALLS_LOG": calls_log}
            result = subprocess.run([shutil.which("bash"), os.path.join(scripts, "setup")], env=env,
                                    capture_output=True, text=True)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            with open(calls_log) as f:
                calls = f.read().splitlines()
        apt = [c.removeprefix("sudo ") for c in calls if c.startswith("apt-get") or c.startswith("sudo apt-get")]
        installs = [c.split() for c in apt if " install " in c]
        self.assertLessEqual(len(installs), 1, calls)
        if installs:
            self.assertIn("apt-get update -qq", apt, "the package lists are read before installing")
        return [w for w in installs[0] if not w.startswith("-")][2:] if installs else None

    def test_installs_what_is_missing_and_nothing_else(self):
        with open(SETUP) as f:
            debs = debian_packages(f.read())
        self.assertIn("desktop-file-utils", debs)
        self.assertNotIn("nodejs", debs, "node comes from Debian only when npm is missing")
        cases = [
            # (name, installed Debian packages, programs on PATH, packages it installs)
            ("nothing missing", debs, ["node", "npm"], None),
            ("npm missing, node there", debs, ["node"], ["npm"]),
            ("npm there without a node on PATH", debs, ["npm"], None),
            ("one package missing", [p for p in debs if p != "minisign"], ["node", "npm"], ["minisign"]),
            ("everything missing", [], [], debs + ["nodejs", "npm"]),
        ]
        for name, installed, on_path, expected in cases:
            with self.subTest(name):
                got = self.run_setup(installed, on_path)
                self.assertEqual(got, expected)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    SETUP = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
