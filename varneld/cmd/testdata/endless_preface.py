# Clients whose first 64 KiB could still begin an HTTP/2 request but never
# finish one: the preface, then a frame longer than that, or pings up to the
# last byte. Prints per client whether the service closed the connection
# ("closed"), answered ("answered") or kept it open ("kept").
import socket
import struct
import sys

port = int(sys.argv[1])
PEEK = 64 * 1024
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(length, kind, stream, payload=b""):
    return struct.pack(">I", length)[1:] + bytes([kind, 0]) + struct.pack(">I", stream) + payload


clients = [
    ("a frame longer than the peek", PREFACE + frame(0xFFFFFF, 0, 1)),
    ("pings up to the last byte", PREFACE + frame(8, 6, 0, bytes(8)) * (PEEK // 17 + 1)),
]
for name, first in clients:
    first = first.ljust(PEEK, b"\0")[:PEEK]
    sock = socket.create_connection(("127.0.0.1", port))
    sock.sendall(first)
    # Generous: the service closes such a client as soon as it peeked them all.
    sock.settimeout(60)
    try:
        state = "answered" if sock.recv(1) else "closed"
    except ConnectionResetError:
        state = "closed"
    except socket.timeout:
        state = "kept"
    print(name, state)
    sock.close()
