#!/usr/bin/python3
"""Clients of the plug-in's socket for its tests.

socket_client.py SOCKET framing   socat as the client: two objects in one write, one object in two writes
                                  split inside a UTF-8 character, empty lines and a line that is not JSON,
                                  then one more object; prints the finished replies' keys and values, sorted.
socket_client.py SOCKET silent N  connects, says nothing, prints the first N lines it receives.
socket_client.py SOCKET request   sends one list-open-files request; prints the raw reply lines up to the
                                  finished one, then for each its keys and whether it is compact.
"""
import json
import socket
import subprocess
import sys
import time


def keys_and_values(line):
    pairs = json.loads(line, object_pairs_hook=lambda p: p)
    return [[k, v] for k, v in pairs]


def finished_replies(stream, count):
    """The next `count` finished replies, ignoring the server's pings and progress replies."""
    out = []
    while len(out) < count:
        line = stream.readline()
        if not line:
            break
        if json.loads(line)["_type"].startswith("finished:"):
            out.append(line)
    return out


def framing(path):
    socat = subprocess.Popen(["socat", "-", "UNIX-CONNECT:" + path], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    third = '{"_type":"t3","_identifier":"3","text":"caf\u00e9"}\n'.encode()
    cut = third.index("\u00e9".encode()) + 1  # between the two bytes of é
    chunks = [
        b'{"_type":"t1","_identifier":"1"}\n{"_type":"t2","_identifier":"2"}\n',
        third[:cut],
        third[cut:] + b"\n\n\r\nnot json\n",
        b'{"_type":"t4","_identifier":"4"}\n',
    ]
    for chunk in chunks:
        socat.stdin.write(chunk)
        socat.stdin.flush()
        time.sleep(0.3)
    # Each request is answered from a thread of its own: their order is free.
    for line in sorted(finished_replies(socat.stdout, 4)):
        print(json.dumps(keys_and_values(line)))
    sys.stdout.flush()
    socat.stdin.close()
    socat.wait(timeout=60)


def silent(path, count):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    stream = s.makefile("rb")
    for _ in range(count):
        sys.stdout.write(stream.readline().decode())
    sys.stdout.flush()


def request(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.sendall(b'{"_type":"list-open-files","_identifier":"R1","_skipResponse":false,"ClientIdentifier":""}\n')
    stream = s.makefile("rb")
    while True:
        raw = stream.readline().decode()
        if json.loads(raw)["_type"] == "server-ping":
            continue
        compact = raw == json.dumps(json.loads(raw), separators=(",", ":"), ensure_ascii=False) + "\n"
        print(json.dumps([[k for k, _ in keys_and_values(raw)], compact, raw.count("\n")]))
        if json.loads(raw)["_type"].startswith("finished:"):
            break


if __name__ == "__main__":
    mode = sys.argv[2]
    if mode == "framing":
        framing(sys.argv[1])
    elif mode == "silent":
        silent(sys.argv[1], int(sys.argv[3]))
    else:
        request(sys.argv[1])
