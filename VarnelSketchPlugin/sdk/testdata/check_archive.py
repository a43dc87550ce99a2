# Checks the coder's bytes of a .sketch's document data and pages against the
# document itself: the bytes are JSON, every object's members are in
# case-insensitive order, and every number is the source number's decimal,
# rounded to 16 fraction digits half away from zero.
import json
import sys
import zipfile
from decimal import Decimal, ROUND_HALF_UP, getcontext

getcontext().prec = 800
Q = Decimal("1e-16")


def oracle(x):
    if isinstance(x, int):
        return str(x)
    s = format(Decimal(repr(x)).quantize(Q, rounding=ROUND_HALF_UP), "f")
    if "." in s:
        s = s.rstrip("0").rstrip(".")
    return s


class Num:
    def __init__(self, text):
        self.text = text


def pairs(items):
    keys = [k for k, _ in items]
    if keys != sorted(keys, key=str.lower):
        raise SystemExit("member order: %r" % keys)
    return dict(items)


ours = json.loads(open(sys.argv[2], "rb").read(), object_pairs_hook=pairs,
                  parse_float=Num, parse_int=Num)
z = zipfile.ZipFile(sys.argv[1])
doc = json.loads(z.read("document.json"))
pages = {}
for name in z.namelist():
    if name.startswith("pages/") and name.endswith(".json"):
        page = json.loads(z.read(name))
        pages[page["do_objectID"]] = page


def compare(src, got, where, top=False):
    if isinstance(src, bool) or src is None or isinstance(src, str):
        if src != got:
            raise SystemExit("%s: %r != %r" % (where, src, got))
    elif isinstance(src, (int, float)):
        if not isinstance(got, Num) or got.text != oracle(src):
            raise SystemExit("%s: %r written %r" % (where, src, getattr(got, "text", got)))
    elif isinstance(src, list):
        if len(src) != len(got):
            raise SystemExit("%s: length" % where)
        for i, (a, b) in enumerate(zip(src, got)):
            compare(a, b, "%s.%d" % (where, i))
    else:
        want = {k: v for k, v in src.items() if not (top and k == "_class")}
        have = {k: v for k, v in got.items() if not (top and k == "$class")}
        if set(want) != set(have):
            raise SystemExit("%s: members %r" % (where, set(want) ^ set(have)))
        for k in want:
            compare(want[k], have[k], where + "." + k)


compare(doc, ours["document"], "document", top=True)
if len(ours["pages"]) != len(pages):
    raise SystemExit("page count")
for page in ours["pages"]:
    oid = page["do_objectID"]
    compare(pages[oid], page, "page " + oid, top=True)
print("ok")
