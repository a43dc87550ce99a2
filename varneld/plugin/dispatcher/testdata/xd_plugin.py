#!/usr/bin/env python3
"""A stand-in XD plug-in that registers with the service and sends requests.

xd_plugin.py PORT KEY REQUESTS [HOLD]

Registers over ws://127.0.0.1:PORT/register_client with the id KEY, the
bundle id com.adobe.xd and a file:// origin, sends each line of the file
REQUESTS (one JSON request each) and prints every message it receives as
one JSON line with sorted keys, until each request without "_skipResponse"
has its "finished:" reply; the service's own requests (such as "open-file")
get an envelope-only "finished:" reply. With HOLD it then stays connected
until that file exists.
"""
import asyncio
import json
import os
import sys

import websockets

port, key, requests = int(sys.argv[1]), sys.argv[2], sys.argv[3]
hold = sys.argv[4] if len(sys.argv) > 4 else None


async def main():
    url = "ws://127.0.0.1:%d/register_client?id=%s&bundle-id=com.adobe.xd" % (port, key)
    async with websockets.connect(url, origin="file://", compression=None, open_timeout=30) as ws:
        with open(requests) as f:
            lines = [json.loads(line) for line in f if line.strip()]
        waiting = {r["_identifier"] for r in lines if not r.get("_skipResponse")}
        for r in lines:
            await ws.send(json.dumps(r))
        while waiting:
            reply = json.loads(await ws.recv())
            print(json.dumps(reply, sort_keys=True), flush=True)
            kind = reply.get("_type", "")
            if kind.startswith("finished:"):
                waiting.discard(reply.get("_identifier"))
            elif not kind.startswith("progress:") and not reply.get("_skipResponse"):
                await ws.send(json.dumps({"_identifier": reply["_identifier"], "_type": "finished:" + kind}))
        if hold:
            print("holding", flush=True)
            while not os.path.exists(hold):
                await asyncio.sleep(0.05)


asyncio.run(asyncio.wait_for(main(), 120))
