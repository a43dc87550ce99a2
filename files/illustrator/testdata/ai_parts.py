# Takes an .ai file apart with qpdf, as Illustrator would read it:
#   ai_parts.py FILE text    the private text, joined and inflated
#   ai_parts.py FILE meta    the AIMetaData stream
#   ai_parts.py FILE xmp     the catalog's XMP packet
#   ai_parts.py FILE info    the information dictionary and the first page's
#                            MediaBox, as JSON
#   ai_parts.py FILE DIR     all four, into DIR/text, DIR/meta, DIR/xmp and
#                            DIR/info
# One run of qpdf gives every object, the streams' data filtered.
import base64, json, os, subprocess, sys, zlib

path, part = sys.argv[1], sys.argv[2]
objects = json.loads(subprocess.run(["qpdf", "--json=2", "--json-stream-data=inline", "--decode-level=generalized", path],
                                    capture_output=True, check=True).stdout)["qpdf"][1]


def value(ref):
    entry = objects["obj:" + ref] if isinstance(ref, str) and ref.endswith(" R") else None
    return (entry.get("value", entry.get("stream", {}).get("dict")) if entry else ref)


def stream(ref):
    return base64.b64decode(objects["obj:" + ref]["stream"]["data"])


trailer = objects["trailer"]["value"]
root = value(trailer["/Root"])
page = value(root["/Pages"])
while page.get("/Type") == "/Pages":
    page = value(page["/Kids"][0])
private = value(value(value(page["/PieceInfo"])["/Illustrator"])["/Private"])


def text():
    data = b"".join(stream(private["/AIPrivateData%d" % i]) for i in range(1, private["/NumBlock"] + 1))
    at = data.find(b"%AI12_CompressedData")
    if private.get("/RoundtripStreamType") == 1 and at >= 0:
        data = data[:at] + zlib.decompressobj().decompress(data[at + 20:])
    return data


def info():
    info = value(trailer.get("/Info", {}))
    return (json.dumps({"info": {k: v for k, v in info.items() if isinstance(v, str) and v.startswith("u:")},
                        "mediaBox": [float(v) for v in page.get("/MediaBox", [])],
                        "streamType": private.get("/RoundtripStreamType")}, sort_keys=True) + "\n").encode()


parts = {"text": text, "meta": lambda: stream(private["/AIMetaData"]), "xmp": lambda: stream(root["/Metadata"]),
         "info": info}
if part in parts:
    sys.stdout.buffer.write(parts[part]())
else:
    for name, make in parts.items():
        with open(os.path.join(part, name), "wb") as f:
            f.write(make())
