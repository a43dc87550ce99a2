#!/usr/bin/env python3
"""A stand-in of the Sketch plug-in: serves a Unix socket, one JSON object a line.

peer.py SOCKET MODE RECORD

Every line received is appended to RECORD. Modes:
  answer         two progress replies, then the finished one, to every request;
                 before the first answer it sends two requests of its own, one
                 with "_skipResponse" true and one without
  ticks:N:MS     N progress replies MS milliseconds apart, then the finished one
  ticks-silent:N:MS  the same without the finished reply
  shut-read:K    the first K connections stop reading at once (a writer gets a
                 broken pipe) and note "shut"; later ones answer
  finish-with:J  the finished reply alone, with the keys of the JSON object J
The peer serves connections until it has been idle for five minutes; its test
ends it sooner. (A loaded machine can take well over 20 seconds to reach a
test's first send: the peer had gone, and the send found no plug-in.)
"""
import json
import os
import socket
import sys
import threading
import time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../testutil/python"))
import unixpeer  # noqa: E402

path, mode, record = sys.argv[1], sys.argv[2], sys.argv[3]
lock = threading.Lock()


def note(line):
    with lock:
        with open(record, "a") as f:
            f.write(line)


def send(conn, obj):
    conn.sendall((json.dumps(obj) + "\n").encode())


def reply(conn, req, prefix, **extra):
    send(conn, dict({"_identifier": req["_identifier"], "_type": prefix + req["_type"]}, **extra))


def serve(conn, index):
    if mode.startswith("shut-read:") and index < int(mode.split(":")[1]):
        conn.shutdown(socket.SHUT_RD)
        note("shut\n")
        time.sleep(5)
        conn.close()
        return
    first = True
    for line in unixpeer.lines(conn):
        note(line.decode() + "\n")
        req = json.loads(line)
        if req["_type"].startswith(("finished:", "progress:")):
            continue
        if mode == "answer" or mode.startswith("shut-read:"):
            if first and mode == "answer":
                send(conn, {"_identifier": "skip-1", "_type": "server-ping", "_skipResponse": True})
                send(conn, {"_identifier": "ping-1", "_type": "server-ping", "_skipResponse": False})
            first = False
            reply(conn, req, "progress:", step=1)
            reply(conn, req, "progress:", step=2)
            reply(conn, req, "finished:")
        elif mode.startswith("finish-with:"):
            reply(conn, req, "finished:", **json.loads(mode[len("finish-with:"):]))
        elif mode.startswith("ticks"):
            _, n, ms = mode.split(":")
            for i in range(int(n)):
                time.sleep(int(ms) / 1000)
                reply(conn, req, "progress:", step=i)
            if mode.startswith("ticks:"):
                reply(conn, req, "finished:")
    conn.close()


server = unixpeer.listen(path, 300)
index = 0
try:
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn, index), daemon=True).start()
        index += 1
except socket.timeout:
    pass
