"""Saves an edit of a tracked editing copy in the plug-in's sketchhost and
commits it through the command-line program: the plug-in records the saved
version in the project's repository, and `commits list` then shows the
commit, whose tree holds the edit.
Arguments: sketchhost-in-bundle varnel-cli editing-copy project-id file-id
repository. The environment holds HOME, VARNEL_APPLICATIONS_PATH and
VARNEL_SKETCH_PLUGIN."""
import json
import os
import subprocess
import sys

exe, cli, copy, project_id, file_id, repo = sys.argv[1:7]
PAGE_NAME = "Page renamed in sketchhost"
TITLE = "Rename the first page"

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../host/testdata"))
from sketchhost_io import SketchHost, eventually  # noqa: E402


def cli_json(*args):
    run = subprocess.run([cli, *args], capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, (args, run.returncode, run.stdout, run.stderr)
    out = json.loads(run.stdout)
    return out.get("data", out)


def git(*args, check=True):
    env = dict(os.environ, GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1")
    return subprocess.run(["git", "-C", repo, *args], capture_output=True, text=True, env=env, check=check)


def holds_edit(sha):
    return git("grep", "-q", "-F", PAGE_NAME, sha, check=False).returncode == 0


def commits():
    return cli_json("commits", "list", "--project-id", project_id, "--branch-id", "master")["commits"]


host = SketchHost([exe])
proc, send, until = host.proc, host.send, host.until
try:
    assert until("ready")["pid"] == proc.pid
    before = commits()
    send({"cmd": "open", "path": copy})
    assert until("open")["ok"]
    # The plug-in has taken the copy up once its status window shows.
    eventually(lambda: (send({"cmd": "dump"}) or True) and any(
        k.startswith("statusWindow:") and v and v["attached"] for k, v in until("dump")["panels"].items()),
        "the status window")
    send({"cmd": "edit", "path": copy, "set": {"name": PAGE_NAME}})
    assert until("edit")["ok"]
    send({"cmd": "save", "path": copy, "op": "save"})
    assert until("save")["ok"]
    # The version lands in the repository's working tree.
    eventually(lambda: git("status", "--porcelain").stdout, "the saved version in the repository")
    cli_json("--user-name", "Una", "--user-email", "una@example.com", "files", "commit", file_id, "--project-id",
             project_id, "--branch-id", "master", "--message", TITLE)

    after = commits()
    assert len(after) == len(before) + 1, (before, after)
    assert after[0]["title"] == TITLE and after[1]["sha"] == before[0]["sha"], after
    assert git("rev-parse", "HEAD").stdout.strip() == after[0]["sha"]
    assert holds_edit(after[0]["sha"]) and not holds_edit(before[0]["sha"]), "the commit's tree lacks the edit"
    assert not git("status", "--porcelain").stdout, "the commit leaves changes behind"
    print("ok")
finally:
    if proc.poll() is None:
        proc.kill()
        proc.wait()
