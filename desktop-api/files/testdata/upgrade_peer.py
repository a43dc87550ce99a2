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
import struct
import sys
import threading
import time
import zipfile
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../testutil/python"))
import unixpeer  # noqa: E402

address, record = sys.argv[1], sys.argv[2]
progress_count, interval, version = int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
lock = threading.Lock()


def copy_entry(raw, item, dst):
    """Appends the entry `item` of the archive open as `raw` to `dst` with its
    compressed bytes as they are (the way ZipFile.mkdir appends an entry)."""
    raw.seek(item.header_offset)
    header = raw.read(zipfile.sizeFileHeader)
    name_length, extra_length = struct.unpack("<HH", header[26:30])
    raw.seek(item.header_offset + zipfile.sizeFileHeader + name_length + extra_length)
    dst.fp.seek(dst.start_dir)
    item.header_offset = dst.fp.tell()
    # The sizes go into the new header: no data descriptor follows the data.
    item.flag_bits &= ~0x08
    dst.fp.write(item.FileHeader())
    left = item.compress_size
    while left > 0:
        chunk = raw.read(min(left, 1 << 20))
        if not chunk:
            raise zipfile.BadZipFile("truncated entry " + item.filename)
        dst.fp.write(chunk)
        left -= len(chunk)
    dst.filelist.append(item)
    dst.NameToInfo[item.filename] = item
    dst.start_dir = dst.fp.tell()


def upgrade(path):
    # Only meta.json changes: every other entry is copied without being
    # inflated and deflated again, which took most of a big document's import.
    tmp = path + ".upgrading"
    with zipfile.ZipFile(path) as src, open(path, "rb") as raw, zipfile.ZipFile(tmp, "w") as dst:
        for item in src.infolist():
            if item.filename != "meta.json":
                copy_entry(raw, item, dst)
                continue
            meta = json.loads(src.read(item))
            meta["appVersion"] = version
            dst.writestr(item, json.dumps(meta).encode())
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
