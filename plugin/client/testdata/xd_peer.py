#!/usr/bin/env python3
"""Stand-ins of XD plug-in instances that connect to the service and register.

xd_peer.py PORT RECORD KEY...

One websocket connection to ws://127.0.0.1:PORT/KEY per key. Every message
received is appended to RECORD as "KEY MESSAGE" on one line and answered
with its "finished:" reply (unless it is itself a reply). The instances stay
connected until the process is killed or 60 seconds have passed.
"""
import asyncio
import json
import sys

import websockets

port, record, keys = sys.argv[1], sys.argv[2], sys.argv[3:]


async def instance(key):
    async with websockets.connect("ws://127.0.0.1:%s/%s" % (port, key), origin="file://", open_timeout=30) as ws:
        async for message in ws:
            with open(record, "a") as f:
                f.write(key + " " + message.rstrip("\n") + "\n")
            req = json.loads(message)
            if not req["_type"].startswith(("finished:", "progress:")):
                await ws.send(json.dumps({"_identifier": req["_identifier"], "_type": "finished:" + req["_type"]}))


async def main():
    await asyncio.wait_for(asyncio.gather(*(instance(k) for k in keys)), 60)


try:
    asyncio.run(main())
except asyncio.TimeoutError:
    pass
