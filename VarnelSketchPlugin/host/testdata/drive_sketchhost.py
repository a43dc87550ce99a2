"""Drives a sketchhost: opens a copy of a .sketch, renames its first page,
saves, exports a layer at scale 2, pings the plug-in and dumps; checks every
answer, the saved file and the PNG. Arguments: executable plugin sketch workdir."""
import json
import os
import shutil
import struct
import subprocess
import sys
import zipfile

exe, plugin, source, work = sys.argv[1:5]
doc = os.path.join(work, "driven.sketch")
shutil.copy(source, doc)
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sketchhost_io import SketchHost  # noqa: E402

host = SketchHost([exe, "--plugin", plugin])
proc, send, until = host.proc, host.send, host.until


assert until("ready")["pid"] == proc.pid
send({"cmd": "open", "path": doc})
assert until("open")["ok"]
with zipfile.ZipFile(doc) as z:
    page_name = next(n for n in z.namelist() if n.startswith("pages/"))
    page = json.loads(z.read(page_name))
layer = page["layers"][0]
send({"cmd": "edit", "path": doc, "set": {"name": "Driven"}})
assert until("edit")["ok"]
send({"cmd": "dump"})
assert until("dump")["documents"][0]["edited"]
send({"cmd": "save", "path": doc})
assert until("save")["ok"]
with zipfile.ZipFile(doc) as z:
    assert z.testzip() is None
    assert json.loads(z.read(page_name))["name"] == "Driven"
png = os.path.join(work, "layer.png")
send({"cmd": "export", "path": doc, "layer": layer["do_objectID"], "scale": 2, "to": png})
assert until("export")["ok"]
with open(png, "rb") as f:
    data = f.read()
assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
width, height = struct.unpack(">II", data[16:24])
assert (width, height) == (max(1, round(layer["frame"]["width"] * 2)), max(1, round(layer["frame"]["height"] * 2))), (width, height)
kind = subprocess.run(["file", "-b", png], capture_output=True, text=True).stdout
assert kind.startswith("PNG image data, %d x %d" % (width, height)), kind
send({"cmd": "post", "name": "com.example.ping", "distributed": True})
assert until("post")["ok"]
send({"cmd": "dump"})
dump = until("dump")
assert dump["openedURLs"] == ["test://started-on-main", "test://pong"], dump
assert dump["panels"] == {"pings": 1}, dump
assert not dump["documents"][0]["edited"]
app = os.path.dirname(os.path.dirname(os.path.dirname(exe)))
assert dump["bundle"] == {"identifier": "com.bohemiancoding.sketch3", "path": app}, dump
send({"cmd": "close", "path": doc})
assert until("notification")["name"] == "MSDocumentWillCloseNotification"
send({"cmd": "terminate"})
assert until("notification")["name"] == "NSApplicationWillTerminateNotification"
assert proc.wait(timeout=10) == 0
print("ok")
