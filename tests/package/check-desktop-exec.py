#!/usr/bin/python3
# Runs the desktop entry's command line as a launcher would (GLib's own
# parsing), with a stand-in corvane that tells where it started, and checks
# that the window uses the account file that the timer checks.
import os
import stat
import subprocess
import sys
import tempfile

from gi.repository import GLib


def command_line(entry):
    keys = GLib.KeyFile()
    keys.load_from_file(entry, GLib.KeyFileFlags.NONE)
    ok, argv = GLib.shell_parse_argv(keys.get_string("Desktop Entry", "Exec"))
    assert ok
    return argv


def started_in(argv, home):
    bin_dir = os.path.join(home, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    stand_in = os.path.join(bin_dir, "corvane")
    with open(stand_in, "w") as f:
        f.write("#!/bin/sh\npwd > \"$HOME/started-in\"\n")
    os.chmod(stand_in, 0o755)
    env = {"HOME": home, "PATH": bin_dir + ":/usr/bin:/bin"}
    subprocess.run(argv, env=env, check=True, timeout=30)
    with open(os.path.join(home, "started-in")) as f:
        return f.read().strip()


def main():
    argv = command_line(sys.argv[1])
    failures = []
    with tempfile.TemporaryDirectory() as root:
        cases = [
            ("a new user", [], ".config/corvane"),
            ("an earlier ~/corvane.dat only", ["corvane.dat"], "."),
            ("both files", ["corvane.dat", ".config/corvane/corvane.dat"], ".config/corvane"),
        ]
        for n, (what, files, expected) in enumerate(cases):
            home = os.path.join(root, str(n))
            os.makedirs(home)
            for name in files:
                os.makedirs(os.path.dirname(os.path.join(home, name)), exist_ok=True)
                open(os.path.join(home, name), "w").close()
            where = started_in(argv, home)
            want = os.path.normpath(os.path.join(home, expected))
            if where != want:
                failures.append(f"{what}: started in {where}, not {want}")
            config = os.path.join(home, ".config/corvane")
            if not files and stat.S_IMODE(os.stat(config).st_mode) != 0o700:
                failures.append(f"{what}: {config} is not 0700")
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
