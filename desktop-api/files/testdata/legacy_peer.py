#!/usr/bin/env python3
"""A stand-in of the Sketch plug-in that assembles documents of the older
container form: serves a Unix socket, one JSON object a line.

legacy_peer.py SOCKET RECORD

For "assemble-legacy-varnel-file" it appends to RECORD one line
"<path> <git blob sha>" per file of the tree folder it was given, writes a
small zip package at the output path and answers; any other request is
answered at once. It serves until it has been idle for 20 seconds.
"""
import hashlib
import json
import os
import socket
import sys
import zipfile
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../testutil/python"))
import unixpeer  # noqa: E402

path, record = sys.argv[1], sys.argv[2]


def blob_sha(data):
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()


def assemble(req):
    tree, output = req["fileTreePath"], req["outputPath"]
    lines = []
    for root, _, names in os.walk(tree):
        for name in names:
            full = os.path.join(root, name)
            with open(full, "rb") as f:
                lines.append("%s %s\n" % (os.path.relpath(full, tree), blob_sha(f.read())))
    with open(record, "a") as f:
        f.writelines(sorted(lines))
    with zipfile.ZipFile(output, "w") as z:
        z.writestr("document.json", json.dumps({"_class": "document"}))


def serve(conn):
    for line in unixpeer.lines(conn):
        req = json.loads(line)
        if req["_type"].startswith(("finished:", "progress:")):
            continue
        if req["_type"] == "assemble-legacy-varnel-file":
            assemble(req)
        reply = {"_identifier": req["_identifier"], "_type": "finished:" + req["_type"]}
        conn.sendall((json.dumps(reply) + "\n").encode())


server = unixpeer.listen(path, 20)
while True:
    try:
        conn, _ = server.accept()
    except socket.timeout:
        break
    serve(conn)
    conn.close()
