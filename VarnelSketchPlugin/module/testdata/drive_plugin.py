"""Drives the built plug-in inside sketchhost, as a user's Sketch runs it: the
command-line program pings it; a tracked editing copy gets its status window,
which follows the document window's resize; a newer plug-in manifest turns the
window's button into the update button, and pressing it quits sketchhost and
opens it again with the plug-in loaded, until varnel-cli asks it to quit.
Arguments: sketchhost-in-bundle varnel-cli editing-copy manifest. The
environment holds HOME, VARNEL_APPLICATIONS_PATH and VARNEL_SKETCH_PLUGIN."""
import json
import os
import signal
import subprocess
import sys

exe, cli, copy, manifest = sys.argv[1:5]
RESTART = "Update plugin & restart Sketch"


def cli_run(*args):
    run = subprocess.run([cli, *args], capture_output=True, text=True, timeout=600)
    return run.returncode, run.stdout.strip(), run.stderr.strip()


def instances():
    """Process ids of the sketchhost of the bundle."""
    pids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if argv and argv[0] == exe.encode():
            pids.append(int(name))
    return pids


sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../host/testdata"))
from sketchhost_io import SketchHost, eventually  # noqa: E402

host = SketchHost([exe])
proc, send, until = host.proc, host.send, host.until


def status_window():
    """(name, model) of the one status window, or None."""
    send({"cmd": "dump"})
    panels = until("dump")["panels"]
    windows = [(k, v) for k, v in panels.items() if k.startswith("statusWindow:") and v]
    return windows[0] if windows else None


try:
    assert until("ready")["pid"] == proc.pid
    code, out, err = cli_run("plugin", "sketch", "ping")
    assert (code, out) == (0, '{"success":true}'), (code, out, err)

    send({"cmd": "open", "path": copy})
    assert until("open")["ok"]
    name, window = eventually(lambda: (w := status_window()) and w[1]["attached"] and w, "the status window")
    assert window["commitButton"]["title"] != RESTART, window
    # A content area 1440 wide with a 240 sidebar and a 260 inspector; the window is 280 wide.
    assert window["frame"]["x"] == 240 + (1440 - 500 - 280) / 2, window
    send({"cmd": "window", "path": copy, "event": "resize", "width": 1000, "height": 700})
    assert until("window")["ok"]
    assert status_window()[1]["frame"]["x"] == 240 + (1000 - 500 - 280) / 2

    # The desktop application installs a newer plug-in; the window sees it
    # when the document window becomes main again.
    os.makedirs(os.path.dirname(manifest), exist_ok=True)
    with open(manifest, "w") as f:
        json.dump({"name": "Varnel", "version": 8}, f)
    send({"cmd": "window", "path": copy, "event": "become-main"})
    assert until("window")["ok"]
    _, window = eventually(lambda: (w := status_window()) and w[1]["commitButton"]["title"] == RESTART and w,
                           "the update button")
    assert window["commitButton"]["enabled"] and not window["commitButton"]["hidden"], window

    send({"cmd": "press", "panel": name, "control": "commit"})
    assert until("press")["ok"]
    # Sketch quits, closing the document first.
    while until("notification")["name"] != "NSApplicationWillTerminateNotification":
        pass
    assert proc.wait(timeout=120) == 0
    # Opened again as an application, from a process of its own, with the
    # plug-in serving once it has started. The process that waits to open it
    # is forked from Sketch on the way, with Sketch's command line: only once
    # the plug-in answers is the one instance left the opened one.
    eventually(lambda: [p for p in instances() if p != proc.pid], "sketchhost opened again")
    eventually(lambda: cli_run("plugin", "sketch", "ping")[:2] == (0, '{"success":true}'), "the plug-in to answer")
    again = instances()
    assert len(again) == 1 and again[0] != proc.pid, (again, proc.pid)
    code, out, err = cli_run("plugin", "sketch", "quit")
    assert (code, out) == (0, '{"success":true}'), (code, out, err)
    eventually(lambda: not instances(), "sketchhost to quit")
    print("ok")
finally:
    if proc.poll() is None:
        proc.kill()
    for pid in instances():
        os.kill(pid, signal.SIGKILL)
