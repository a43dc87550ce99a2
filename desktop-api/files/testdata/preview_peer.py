#!/usr/bin/env python3
"""A stand-in of the Sketch plug-in for previews: serves a Unix socket, one JSON object a line.

preview_peer.py SOCKET RECORD SETTINGS

Every request is appended to RECORD, with the ids of its ids file as
"objectIdsFile" or "layerIdsFile". SETTINGS is a JSON object:
  open    the working-copy records answered to "list-open-files"
  fail    object ids whose "generate-previews" reply carries an error instead
  extra   an object id answered (with a PNG) that was not asked for
"generate-previews" renders each id to a PNG in a folder of its own and names
that path in a progress reply; "export-bitmap" writes each PNG at its format
path. The peer serves connections until it has been idle for 20 seconds.
"""
import json
import os
import socket
import struct
import sys
import tempfile
import threading
import zlib
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../testutil/python"))
import unixpeer  # noqa: E402

path, record, settings = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
lock = threading.Lock()
# Beside the request record, in the test's own folder, which goes with the test.
out_dir = tempfile.mkdtemp(prefix="peer-previews-", dir=os.path.dirname(os.path.abspath(record)))


def png():
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(b"\x00\xff\x00\x00")) + chunk(b"IEND", b""))


def send(conn, obj):
    with lock:
        conn.sendall((json.dumps(obj) + "\n").encode())


def reply(conn, req, prefix, **extra):
    send(conn, dict({"_identifier": req["_identifier"], "_type": prefix + req["_type"]}, **extra))


def ids_of(req, inline, path_key):
    if req.get(path_key):
        with open(req[path_key]) as f:
            return json.load(f)
    return req.get(inline) or []


def answer(conn, req):
    kind = req["_type"]
    if kind == "list-open-files":
        reply(conn, req, "finished:", files=settings.get("open", []))
    elif kind == "generate-previews":
        ids = ids_of(req, "objectIds", "objectIdsPath")
        if settings.get("extra"):
            ids = ids + [settings["extra"]]
        for oid in ids:
            if oid in settings.get("fail", []):
                reply(conn, req, "progress:", objectId=oid, outputPath="", error="could not render " + oid)
                continue
            target = os.path.join(out_dir, oid + ".png")
            with open(target, "wb") as f:
                f.write(png())
            reply(conn, req, "progress:", objectId=oid, outputPath=target, error="")
        reply(conn, req, "finished:")
    elif kind == "export-bitmap":
        for lid in ids_of(req, "layerIds", "layerIdsPath"):
            with open(req["outputPathFormat"].replace("%s", lid, 1), "wb") as f:
                f.write(png())
            reply(conn, req, "progress:", layerId=lid)
        reply(conn, req, "finished:")
    else:
        reply(conn, req, "finished:")


def serve(conn):
    for line in unixpeer.lines(conn):
        req = json.loads(line)
        if req["_type"].startswith(("finished:", "progress:")):
            continue
        for ids_path, ids in (("objectIdsPath", "objectIdsFile"), ("layerIdsPath", "layerIdsFile")):
            if req.get(ids_path):
                with open(req[ids_path]) as f:
                    req[ids] = json.load(f)
        with lock:
            with open(record, "a") as f:
                f.write(json.dumps(req) + "\n")
        answer(conn, req)
    conn.close()


server = unixpeer.listen(path, 20)
try:
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()
except socket.timeout:
    pass
