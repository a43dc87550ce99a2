"""Opens a stored file through the command-line program in the plug-in's
sketchhost, as the desktop application does: `files open` with a layer makes
the editing copy, the plug-in opens it in Sketch and focuses the layer (its
page current, the layer alone selected, the document's window key and the
canvas zoomed to it), and the tracked copy gets its status window.
Arguments: sketchhost-in-bundle varnel-cli project-id file-id layer-id
layer-name. The environment holds HOME, VARNEL_APPLICATIONS_PATH and
VARNEL_SKETCH_PLUGIN."""
import json
import os
import subprocess
import sys
import zipfile

exe, cli, project_id, file_id, layer_id, layer_name = sys.argv[1:7]

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../host/testdata"))
from sketchhost_io import SketchHost, eventually  # noqa: E402


def page_of(path, name):
    """(page id, layer id) of the top-level layer called `name` in the package."""
    with zipfile.ZipFile(path) as package:
        for entry in package.namelist():
            if entry.startswith("pages/"):
                page = json.loads(package.read(entry))
                for layer in page["layers"]:
                    if layer["name"] == name:
                        return page["do_objectID"], layer["do_objectID"]
    raise AssertionError("no layer " + name + " in " + path)


host = SketchHost([exe])
proc, send, until = host.proc, host.send, host.until
try:
    assert until("ready")["pid"] == proc.pid
    run = subprocess.run([cli, "files", "open", file_id, "--project-id", project_id, "--branch-id", "master",
                          "--project-name", "Kit", "--branch-name", "Master", "--sha", "WorkingCopySHA",
                          "--layer-id", layer_id], capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, (run.returncode, run.stdout, run.stderr)

    def focused():
        send({"cmd": "dump"})
        dump = until("dump")
        docs = [d for d in dump["documents"] if d["path"].endswith(".sketch")]
        return docs and docs[0].get("zoomedTo") and (docs[0], dump)

    doc, dump = eventually(focused, "the opened document zoomed to its layer")
    page_id, id_in_copy = page_of(doc["path"], layer_name)
    assert id_in_copy.lower() == layer_id.lower(), (id_in_copy, layer_id)
    assert doc["hasWindow"] and doc["keyWindow"], doc
    assert doc["currentPage"] == page_id, doc
    assert doc["selection"] == [id_in_copy] and doc["zoomedTo"] == [id_in_copy], doc
    # The copy is tracked: its status window shows.
    eventually(lambda: (send({"cmd": "dump"}) or True) and any(
        k.startswith("statusWindow:") and v and v["attached"] for k, v in until("dump")["panels"].items()),
        "the status window")
    print("ok")
finally:
    if proc.poll() is None:
        proc.kill()
        proc.wait()
