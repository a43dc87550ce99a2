#!/usr/bin/env python3
"""A stand-in of the Illustrator plug-in on 127.0.0.1, on a free port written to PORTFILE.

ws_peer.py PORTFILE RECORD answer   a websockets server: records every message
                                    and answers each with its "finished:" reply
ws_peer.py PORTFILE RECORD close    a bare server that completes the handshake,
                                    sends a close frame and records how many
                                    close frames the client sends until it
                                    hangs up
"""
import asyncio
import base64
import hashlib
import json
import os
import socket
import sys

portfile, record, mode = sys.argv[1], sys.argv[2], sys.argv[3]


def publish(port):
    with open(portfile + ".tmp", "w") as f:
        f.write(str(port))
    os.rename(portfile + ".tmp", portfile)


async def answer():
    import websockets

    async def handler(ws, path=None):
        async for message in ws:
            with open(record, "a") as f:
                f.write(message)
            req = json.loads(message)
            await ws.send(json.dumps({"_identifier": req["_identifier"], "_type": "finished:" + req["_type"]}) + "\n")

    async with websockets.serve(handler, "127.0.0.1", 0) as server:
        publish(server.sockets[0].getsockname()[1])
        await asyncio.sleep(20)


def read_frames(conn):
    data = b""
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            return data
        data += chunk


def count_close_frames(data):
    count, i = 0, 0
    while i + 2 <= len(data):
        opcode, masked, length = data[i] & 0x0F, data[i + 1] & 0x80, data[i + 1] & 0x7F
        i += 2
        if length == 126:
            length = int.from_bytes(data[i:i + 2], "big")
            i += 2
        elif length == 127:
            length = int.from_bytes(data[i:i + 8], "big")
            i += 8
        i += (4 if masked else 0) + length
        if opcode == 8:
            count += 1
    return count


def close():
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    server.settimeout(20)
    publish(server.getsockname()[1])
    conn, _ = server.accept()
    request = b""
    while b"\r\n\r\n" not in request:
        request += conn.recv(4096)
    key = [l.split(b":", 1)[1].strip() for l in request.split(b"\r\n") if l.lower().startswith(b"sec-websocket-key")][0]
    accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    conn.sendall(bytes([0x88, 0x02, 0x03, 0xE8]))  # close, 1000
    conn.settimeout(10)
    # The client answers the close frame; then the server hangs up, as the
    # protocol has it, and counts what else came.
    first = conn.recv(65536)
    conn.shutdown(socket.SHUT_WR)
    rest = read_frames(conn)
    with open(record + ".tmp", "w") as f:
        f.write(str(count_close_frames(first + rest)))
    os.rename(record + ".tmp", record)


if mode == "answer":
    asyncio.run(answer())
else:
    close()
