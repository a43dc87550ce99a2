#!/usr/bin/env python3
"""A stand-in of the Sketch plug-in that upgrades documents.

upgrade_peer.py SOCKET RECORD PROGRESS_COUNT INTERVAL VERSION

Serves a Unix socket (one JSON object a line). Every request is appended to
RECORD, one JSON object a line. "upgrade-files-at-paths" gets PROGRESS_COUNT
progress replies naming the file, INTERVAL seconds apart, then each
document's meta.json is rewritten with appVersion VERSION (as saving in a
newer application would) and the request is finished. A negative
PROGRESS_COUNT never answers it. Other requests are finished at once. The
peer stops after 60 idle seconds; RECORD.ready is written once it listens.
"""
import json
import os
import shutil
import socket
import sys
import threading
import time
import zipfile
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../testutil/python"))
import unixpeer  # noqa: E402

address, record = sys.argv[1], sys.argv[2]
progress_count, interval, version = int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
lock = threading.Lock()


def upgrade(path):
    tmp = path + ".upgrading"
    with zipfile.ZipFile(path) as src, zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as dst:
        for item in src.infolist():
            data = src.read(item.filename)
            if item.filename == "meta.json":
                meta = json.loads(data)
                meta["appVersion"] = version
                data = json.dumps(meta).encode()
            dst.writestr(item, data)
    shutil.move(tmp, path)


def send(conn, obj):
    with lock:
        conn.sendall((json.dumps(obj) + "\n").encode())


def answer(conn, line):
    req = json.loads(line)
    if req["_type"].startswith(("finished:", "progress:")):
        return
    with lock:
        with open(record, "a") as f:
            f.write(json.dumps(req) + "\n")
    reply = {"_identifier": req["_identifier"], "_type": "finished:" + req["_type"]}
    if req["_type"] == "upgrade-files-at-paths":
        if progress_count < 0:
            return
        for path in req["filePaths"]:
            for _ in range(progress_count):
                time.sleep(interval)
                send(conn, {"_identifier": req["_identifier"], "_type": "progress:" + req["_type"],
                            "filePath": path})
            upgrade(path)
            reply["filePath"] = path
    send(conn, reply)


def main():
    server = unixpeer.listen(address, 60)
    with open(record + ".ready", "w") as f:
        f.write("ready")

    def serve(conn):
        for line in unixpeer.lines(conn):
            threading.Thread(target=answer, args=(conn, line), daemon=True).start()
        conn.close()

    try:
        while True:
            conn, _ = server.accept()
            threading.Thread(target=serve, args=(conn,), daemon=True).start()
    except socket.timeout:
        pass


main()
