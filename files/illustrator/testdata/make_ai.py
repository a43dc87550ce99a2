# Makes an .ai file (a PDF with Illustrator's private data on its page) with
# qpdf --json-input, compressing the private text with zlib-flate when asked.
import argparse, base64, json, subprocess

ap = argparse.ArgumentParser()
ap.add_argument("out")
ap.add_argument("--text", required=True)
ap.add_argument("--meta", required=True)
ap.add_argument("--title")
ap.add_argument("--id")
ap.add_argument("--stream-type", type=int)
ap.add_argument("--compress", action="store_true")
ap.add_argument("--prefix", default="")
ap.add_argument("--truncate", type=int, default=0)
ap.add_argument("--blocks", type=int, default=1)
ap.add_argument("--no-id", action="store_true")
a = ap.parse_args()

data = open(a.text, "rb").read()
if a.compress:
    packed = subprocess.run(["zlib-flate", "-compress"], input=data, capture_output=True, check=True).stdout
    if a.truncate:
        packed = packed[: -a.truncate]
    data = a.prefix.encode() + b"%AI12_CompressedData" + packed
size = -(-len(data) // a.blocks) if data else 0
blocks = [data[i * size : (i + 1) * size] for i in range(a.blocks)]

objs = {}
def stream(n, raw):
    objs["obj:%d 0 R" % n] = {"stream": {"dict": {}, "data": base64.b64encode(raw).decode()}}
private = {"/AIMetaData": "10 0 R", "/NumBlock": len(blocks), "/CreatorVersion": 24, "/RoundtripVersion": 17,
           "/ContainerVersion": 11}
if a.stream_type is not None:
    private["/RoundtripStreamType"] = a.stream_type
stream(10, open(a.meta, "rb").read())
for i, b in enumerate(blocks):
    private["/AIPrivateData%d" % (i + 1)] = "%d 0 R" % (11 + i)
    stream(11 + i, b)
objs["obj:1 0 R"] = {"value": {"/Type": "/Catalog", "/Pages": "2 0 R"}}
objs["obj:2 0 R"] = {"value": {"/Type": "/Pages", "/Count": 1, "/Kids": ["3 0 R"]}}
objs["obj:3 0 R"] = {"value": {"/Type": "/Page", "/Parent": "2 0 R", "/MediaBox": [0, 0, 100, 100],
                               "/PieceInfo": {"/Illustrator": "4 0 R"}}}
objs["obj:4 0 R"] = {"value": {"/Private": "5 0 R"}}
objs["obj:5 0 R"] = {"value": private}
info = {}
if a.title is not None:
    info["/Title"] = "u:" + a.title
objs["obj:6 0 R"] = {"value": info}
trailer = {"/Root": "1 0 R", "/Info": "6 0 R", "/Size": 11 + len(blocks)}
if a.id:
    trailer["/ID"] = ["b:" + a.id, "b:" + a.id]
objs["trailer"] = {"value": trailer}
doc = {"qpdf": [{"jsonversion": 2, "pdfversion": "1.5", "pushedinheritedpageresources": False, "calledgetallpages": False,
                 "maxobjectid": 10 + len(blocks)}, objs]}
open(a.out + ".json", "w").write(json.dumps(doc))
subprocess.run(["qpdf", "--json-input", "--object-streams=disable", a.out + ".json", a.out], check=True)
if a.no_id:
    # qpdf gives every file it writes an /ID: blanked out in place, so that
    # the offsets stay right.
    import re
    pdf = open(a.out, "rb").read()
    pdf = re.sub(rb"/ID \[<[0-9a-f]*><[0-9a-f]*>\]", lambda m: b" " * len(m.group(0)), pdf)
    open(a.out, "wb").write(pdf)
