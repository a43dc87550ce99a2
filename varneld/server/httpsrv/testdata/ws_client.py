#!/usr/bin/env python3
"""A stand-in XD plug-in instance registering with the service.

ws_client.py PORT URL ORIGIN MODE [RECORD]

Connects to 127.0.0.1:PORT with the opening handshake of URL (its host part
becomes the Host header) and ORIGIN ("-" sends none). A refused handshake
prints "status N". MODE "once" prints "open" and closes; "stay" appends
"open" to RECORD, answers every request with its "finished:" reply (noting
"request TYPE"), and at the end notes "closed CODE".
"""
import asyncio
import json
import socket
import sys

import websockets

port, url, origin, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
record = sys.argv[5] if len(sys.argv) > 5 else None


def note(line):
    with open(record, "a") as f:
        f.write(line + "\n")


async def main():
    sock = socket.create_connection(("127.0.0.1", port))
    try:
        ws = await websockets.connect(url, sock=sock, origin=None if origin == "-" else origin,
                                      compression=None, open_timeout=30)
    except websockets.exceptions.InvalidStatusCode as e:
        print("status %d" % e.status_code)
        return
    if mode == "once":
        print("open")
        await ws.close()
        return
    note("open")
    try:
        async for message in ws:
            req = json.loads(message)
            note("request " + req["_type"])
            await ws.send(json.dumps({"_identifier": req["_identifier"], "_type": "finished:" + req["_type"]}))
    finally:
        note("closed %s" % ws.close_code)


asyncio.run(asyncio.wait_for(main(), 60))
