#!/usr/bin/env python3
"""A stand-in of the Sketch or Illustrator plug-in for the files tests.

plugin_peer.py unix SOCKET RECORD [OPEN_FILES_JSON]
plugin_peer.py ws PORT RECORD [OPEN_FILES_JSON]

Serves a Unix socket (one JSON object a line) or a websockets server on
127.0.0.1:PORT. Every request is appended to RECORD, one JSON object a line,
and answered with its "finished:" reply. "list-open-files" is answered with
the "files" of OPEN_FILES_JSON (none when not given); for
"assemble-legacy-varnel-file" a small zip document is written at its
"outputPath". With PEER_ERROR set in the environment every reply carries
that text as its "error". The Unix-socket peer stops after 30 idle seconds, the
websockets one 30 seconds after it started listening (it writes RECORD.ready
then).
"""
import asyncio
import json
import os
import socket
import sys
import threading
import zipfile
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../testutil/python"))
import unixpeer  # noqa: E402

mode, address, record = sys.argv[1], sys.argv[2], sys.argv[3]
open_files = json.loads(sys.argv[4]) if len(sys.argv) > 4 else None
lock = threading.Lock()


def answer(line):
    req = json.loads(line)
    if req["_type"].startswith(("finished:", "progress:")):
        return None
    with lock:
        with open(record, "a") as f:
            f.write(json.dumps(req) + "\n")
    reply = {"_identifier": req["_identifier"], "_type": "finished:" + req["_type"]}
    if os.environ.get("PEER_ERROR"):
        reply["error"] = os.environ["PEER_ERROR"]
    if req["_type"] == "list-open-files" and open_files is not None:
        reply["files"] = open_files
    if req["_type"] == "assemble-legacy-varnel-file":
        with zipfile.ZipFile(req["outputPath"], "w") as z:
            z.writestr("document.json", json.dumps({"tree": req["fileTreePath"]}))
    return json.dumps(reply) + "\n"


def serve_unix():
    server = unixpeer.listen(address, 30)
    with open(record + ".ready", "w") as f:
        f.write("ready")

    def serve(conn):
        for line in unixpeer.lines(conn):
            out = answer(line)
            if out:
                conn.sendall(out.encode())
        conn.close()

    try:
        while True:
            conn, _ = server.accept()
            threading.Thread(target=serve, args=(conn,), daemon=True).start()
    except socket.timeout:
        pass


async def serve_ws():
    import websockets

    async def handler(ws, path=None):
        async for message in ws:
            for line in message.splitlines():
                if line.strip():
                    out = answer(line)
                    if out:
                        await ws.send(out)

    # The port is fixed: wait while another test's peer still holds it.
    for _ in range(600):
        try:
            server = await websockets.serve(handler, "127.0.0.1", int(address))
            break
        except OSError:
            await asyncio.sleep(0.1)
    with open(record + ".ready", "w") as f:
        f.write("ready")
    await asyncio.sleep(30)
    server.close()


if mode == "unix":
    serve_unix()
else:
    asyncio.run(serve_ws())
