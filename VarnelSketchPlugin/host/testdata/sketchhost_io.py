"""The JSON-line conversation with a sketchhost process: commands one a line
on its standard input, events one a line on its standard output."""
import json
import subprocess
import time


class SketchHost:
    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def send(self, cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()

    def until(self, event):
        """The next event of that kind; those before it are skipped."""
        while True:
            line = self.proc.stdout.readline()
            assert line, "sketchhost ended early"
            got = json.loads(line)
            if got["event"] == event:
                return got


def eventually(check, what, seconds=120):
    """The first truthy answer of `check`, asked every tenth of a second."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        got = check()
        if got:
            return got
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)
