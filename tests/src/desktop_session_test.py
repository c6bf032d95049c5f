#!/usr/bin/python3
# Corvane in a desktop session of its own, as a user (or a screen reader)
# meets it: a private X desktop (Xvfb + openbox) or Weston's headless
# backend, a private D-Bus session with the AT-SPI bus, and the real
# program. Checks that every field and button has an accessible name, that
# the "Status Window" box shows the status window (under Wayland too, with
# nothing on standard error), and under Weston takes a screenshot.
#
#   desktop_session_test.py x11|wayland CORVANE OUTPUT_DIR
#
# Exit 0: passed; 1: failed; 77: a program it needs is not installed.
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

DEADLINE = 30  # seconds for anything to appear

# The accessible names the editor must give, by role.
EXPECTED = {
    "text": {"Name:", "User Name:", "POP3 Server:", "Destination Dir:"},
    "password text": {"Password:"},
    "push button": {"New Entry", "Check E-Mail", "Delete Entry", "Account:"},
    "check box": {"Status Window"},
}


def wait_for(what, test):
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        value = test()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class Session:
    def __init__(self, kind, corvane, out_dir):
        self.kind = kind
        self.corvane = corvane
        self.out_dir = out_dir
        self.tmp = tempfile.mkdtemp(prefix="corvane-session-")
        self.pids = []
        self.env = {
            "PATH": "/usr/bin:/bin",
            "HOME": self.dir("home"),
            "XDG_RUNTIME_DIR": self.dir("run"),
            "BEOS_ROOT": self.dir("root"),
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "LANG": "C.UTF-8",
        }

    def dir(self, name):
        path = os.path.join(self.tmp, name)
        os.makedirs(path, mode=0o700, exist_ok=True)
        return path

    def spawn(self, argv, log, **kw):
        out = open(os.path.join(self.tmp, log), "wb")
        proc = subprocess.Popen(argv, env=self.env, stdout=out, stderr=subprocess.STDOUT, **kw)
        self.pids.append(proc)
        return proc

    def start_x11(self):
        read, write = os.pipe()
        self.spawn(["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x600x24", "-nolisten", "tcp"],
                   "xvfb.log", pass_fds=(write,))
        os.close(write)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read, 16)
            if not chunk:
                raise AssertionError("Xvfb did not start")
            number += chunk
        os.close(read)
        self.env["DISPLAY"] = ":" + number.decode().strip()
        self.spawn(["openbox"], "openbox.log")

    def start_wayland(self):
        self.env["WAYLAND_DISPLAY"] = "corvane-wl"
        self.weston = self.spawn(["weston", "--backend=headless-backend.so", "--use-pixman", "--debug",
                                  "--no-config", "--idle-time=0", "--socket=corvane-wl", "--width=1024",
                                  "--height=600"], "weston.log")
        wait_for("the Weston socket", lambda: os.path.exists(os.path.join(self.env["XDG_RUNTIME_DIR"], "corvane-wl")))

    def start_bus(self):
        bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                             env=self.env, capture_output=True, text=True, check=True, timeout=DEADLINE)
        address, pid = bus.stdout.split()
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        self.bus_pid = int(pid)
        self.spawn(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], "at-spi.log")
        os.environ.update(self.env)  # pyatspi talks to this session

    def screenshot(self, name):
        """Weston's own screenshot of the whole output (it runs with --debug)."""
        shots = self.dir("shots")
        subprocess.run(["weston-screenshooter"], env=self.env, cwd=shots, check=True, timeout=DEADLINE)
        taken = wait_for("the screenshot", lambda: [f for f in os.listdir(shots) if f.endswith(".png")])
        os.makedirs(self.out_dir, exist_ok=True)
        target = os.path.join(self.out_dir, name + ".png")
        shutil.copyfile(os.path.join(shots, taken[0]), target)
        return target

    def stop(self):
        for proc in reversed(self.pids):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        if getattr(self, "bus_pid", None):
            try:
                os.kill(self.bus_pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        shutil.rmtree(self.tmp, ignore_errors=True)


def find_app(pyatspi):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == "corvane":
            return app
    return None


def walk(node):
    yield node
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            yield from walk(child)


def check_names(app, failures):
    editor = next(w for w in (app.getChildAtIndex(i) for i in range(app.childCount)) if w.name == "Corvane")
    named = {role: set() for role in EXPECTED}
    for node in walk(editor):
        role = node.getRoleName()
        if role in EXPECTED:
            if not node.name:
                failures.append(f"a {role} without an accessible name")
            named[role].add(node.name)
    for role, names in EXPECTED.items():
        if named[role] != names:
            failures.append(f"{role}: accessible names {sorted(named[role])}, not {sorted(names)}")
    return editor


def toggle_status_window(pyatspi, editor):
    box = next(n for n in walk(editor) if n.getRoleName() == "check box")
    action = box.queryAction()
    action.doAction(next(i for i in range(action.nActions) if action.getName(i) == "Toggle"))


def status_shown(pyatspi, app):
    for i in range(app.childCount):
        window = app.getChildAtIndex(i)
        if window is not None and window.name == "MailWindow":
            return window.getState().contains(pyatspi.STATE_SHOWING)
    return False


def run(kind, corvane, out_dir):
    for tool in {"x11": ["Xvfb", "openbox"], "wayland": ["weston", "weston-screenshooter"]}[kind] + [
            "dbus-daemon"]:
        if shutil.which(tool) is None:
            print(f"skipped: {tool} is not installed")
            return 77
    if not os.path.exists("/usr/libexec/at-spi-bus-launcher"):
        print("skipped: at-spi2-core is not installed")
        return 77
    try:
        import pyatspi  # noqa: F401 (needs the session's bus, set below)
    except ImportError:
        print("skipped: python3-pyatspi is not installed")
        return 77
    session = Session(kind, corvane, out_dir)
    failures = []
    try:
        session.start_x11() if kind == "x11" else session.start_wayland()
        session.start_bus()
        work = session.dir("work")
        program = session.spawn([corvane], "corvane.log", cwd=work)
        app = wait_for("corvane on the accessibility bus", lambda: find_app(pyatspi))
        editor = wait_for("the editor's controls", lambda: len(list(walk(app))) > 20 and app)
        editor = check_names(app, failures)
        toggle_status_window(pyatspi, editor)
        wait_for("the status window", lambda: status_shown(pyatspi, app))
        time.sleep(0.5)  # drawn, as a person would see it
        if kind == "wayland":
            print("screenshot:", session.screenshot("corvane-" + kind))
        program.send_signal(signal.SIGTERM)
        status = program.wait(timeout=DEADLINE)
        if status != 0:
            failures.append(f"corvane ended with status {status}")
        with open(os.path.join(session.tmp, "corvane.log"), errors="replace") as log:
            said = log.read()
        if said.strip():
            failures.append("corvane said on standard error:\n" + said)
    except AssertionError as error:
        failures.append(str(error))
        for log in ("corvane.log", "weston.log"):
            path = os.path.join(session.tmp, log)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    failures.append(f"{log}:\n" + f.read()[-3000:])
    finally:
        session.stop()
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(run(sys.argv[1], os.path.abspath(sys.argv[2]), sys.argv[3]))
