# Takes an .ai file apart with qpdf, as Illustrator would read it:
#   ai_parts.py FILE text    the private text, joined and inflated
#   ai_parts.py FILE meta    the AIMetaData stream
#   ai_parts.py FILE xmp     the catalog's XMP packet
#   ai_parts.py FILE info    the information dictionary and the first page's
#                            MediaBox, as JSON
import json, subprocess, sys, zlib

path, part = sys.argv[1], sys.argv[2]
objects = json.loads(subprocess.run(["qpdf", "--json=2", path], capture_output=True, check=True).stdout)["qpdf"][1]


def value(ref):
    return objects["obj:" + ref]["value"] if isinstance(ref, str) and ref.endswith(" R") else ref


def stream(ref):
    number = ref.split()[0]
    return subprocess.run(["qpdf", "--show-object=" + number, "--filtered-stream-data", path],
                          capture_output=True, check=True).stdout


trailer = objects["trailer"]["value"]
root = value(trailer["/Root"])
page = value(root["/Pages"])
while page.get("/Type") == "/Pages":
    page = value(page["/Kids"][0])
private = value(value(value(page["/PieceInfo"])["/Illustrator"])["/Private"])
out = sys.stdout.buffer
if part == "text":
    data = b"".join(stream(private["/AIPrivateData%d" % i]) for i in range(1, private["/NumBlock"] + 1))
    at = data.find(b"%AI12_CompressedData")
    if private.get("/RoundtripStreamType") == 1 and at >= 0:
        data = data[:at] + zlib.decompressobj().decompress(data[at + 20:])
    out.write(data)
elif part == "meta":
    out.write(stream(private["/AIMetaData"]))
elif part == "xmp":
    out.write(stream(root["/Metadata"]))
elif part == "info":
    info = value(trailer.get("/Info", {}))
    print(json.dumps({"info": {k: v for k, v in info.items() if isinstance(v, str) and v.startswith("u:")},
                      "mediaBox": [float(v) for v in page.get("/MediaBox", [])], "streamType": private.get("/RoundtripStreamType")},
                     sort_keys=True))
