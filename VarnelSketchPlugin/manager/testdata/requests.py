#!/usr/bin/python3
"""A client of the plug-in's socket: sends every request given as a JSON argument in one write, then prints
each finished reply (compact, keys sorted) in the order they come, until every request has one; pings and
progress replies are skipped. Exits 1 when the server closes first."""
import json
import socket
import sys

path, requests = sys.argv[1], sys.argv[2:]
conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
conn.connect(path)
conn.sendall("".join(json.dumps(json.loads(r)) + "\n" for r in requests).encode())
stream = conn.makefile("r", encoding="utf-8")
left = len(requests)
while left:
    line = stream.readline()
    if not line:
        sys.exit(1)
    reply = json.loads(line)
    if not reply["_type"].startswith("finished:"):
        continue
    print(json.dumps(reply, sort_keys=True, separators=(",", ":")), flush=True)
    left -= 1
