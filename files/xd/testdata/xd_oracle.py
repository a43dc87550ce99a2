"""Reference results for the XD geometry and colour tests, computed apart from
the code under test.

  xd_oracle.py corpus <folder of .xd packages> <out.json>
      every shape, text, group and colour object of the packages' graphic
      content, every path text, and the box of every single-segment cubic found
      by dense sampling; each colour with its texts and SHA-1.
  xd_oracle.py package <package.xd> <out.json>
      what a package holds as its manifest and JSON entries say it: the
      artboards (id and name, manifest order), the pasteboard's top-level ids,
      the swatch, symbol and library element ids, the clip path and gradient
      keys and (under "distinct") the clip paths and gradients once per
      distinct content, the resource entries' SHA-1 and the interactions'
      shape ids.
  xd_oracle.py zip <in.json> <out.xd>
      writes the archive of [name, text, stored] entries in the list's order,
      deflated unless stored (a text of null makes a folder entry).
  xd_oracle.py written <package.xd> <out.json>
      how a written package is laid out: each entry in archive order with its
      method, flags, sizes and the offset of its data (read from the local
      headers with struct), which JSON entries do not parse, and the decoded
      manifest, interactions and resources document.
  xd_oracle.py colors <in.json>
      for each [r, g, b, alpha] of the list, one line: the "%g" texts run
      together, and their SHA-1.
"""
import glob, hashlib, json, math, struct, sys, zipfile
from decimal import Decimal


def g(x):
    """The shortest round-trip digits, plain when the exponent lies in [-4, 5]."""
    sign, digits, exp = Decimal(repr(float(x))).normalize().as_tuple()
    digits = "".join(map(str, digits))
    e = len(digits) - 1 + exp
    s = "-" if sign else ""
    if -4 <= e <= 5:
        return s + format(Decimal(digits).scaleb(exp), "f")
    mant = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
    return s + mant + "e" + ("-" if e < 0 else "+") + "%02d" % abs(e)


def sha1(channels):
    text = "".join(g(v) for v in channels)
    return text, hashlib.sha1(text.encode()).hexdigest()


def number(obj, *keys, default):
    for k in keys:
        if not isinstance(obj, dict) or k not in obj:
            return default
        obj = obj[k]
    return obj if isinstance(obj, (int, float)) and not isinstance(obj, bool) else default


def color_texts(obj):
    r, gr, b = (number(obj, "value", k, default=0) for k in "rgb")
    a = number(obj, "alpha", default=1)
    hexa = "#%02x%02x%02x" % (int(r), int(gr), int(b))
    string = hexa.upper()
    if a != 1:
        string += " (%s%%)" % g(math.floor(a * 100 + 0.5) if a >= 0 else math.ceil(a * 100 - 0.5))
    return {"object": obj, "hex": hexa, "string": string, "rgba": "RGBA(%s, %s, %s, %.2f)" % (g(r), g(gr), g(b), a),
            "sha1": sha1([r, gr, b, a])[1]}


def objects(folder):
    """Every layer, path text and colour object of the packages' graphic content."""
    out = {"layers": [], "paths": [], "colors": [], "cubics": []}

    def walk(o):
        if isinstance(o, dict):
            if o.get("type") in ("shape", "text", "group"):
                out["layers"].append(o)
                shape = o.get("shape")
                if o["type"] == "shape" and isinstance(shape, dict) and isinstance(shape.get("path"), str):
                    out["paths"].append(shape["path"])
            if isinstance(o.get("value"), dict) and "r" in o["value"] and "mode" in o:
                out["colors"].append(color_texts(o))
            for v in o.values():
                walk(v)
        elif isinstance(o, list):
            for v in o:
                walk(v)

    for package in sorted(glob.glob(folder + "/*.xd")):
        with zipfile.ZipFile(package) as z:
            for name in z.namelist():
                if name.endswith("graphicContent.agc"):
                    walk(json.loads(z.read(name)))
    return out


def bernstein(p0, p1, p2, p3, t):
    u = 1 - t
    return u * u * u * p0 + 3 * u * u * t * p1 + 3 * u * t * t * p2 + t * t * t * p3


def extreme(f, better):
    """The best value of f over [0, 1]: dense samples, then a zoom into every
    local extreme among them."""
    n = 256
    ts = [i / n for i in range(n + 1)]
    vs = [f(t) for t in ts]
    best = vs[0] if better(vs[0], vs[-1]) else vs[-1]
    for i in range(n + 1):
        if (i > 0 and better(vs[i - 1], vs[i])) or (i < n and better(vs[i + 1], vs[i])):
            continue
        # An end sample can hide a dip just inside the interval.
        lo, hi = ts[max(i - 1, 0)], ts[min(i + 1, n)]
        for _ in range(14):
            m = 16
            sub = [lo + (hi - lo) * k / m for k in range(m + 1)]
            sv = [f(t) for t in sub]
            j = 0
            for k in range(1, m + 1):
                if better(sv[k], sv[j]):
                    j = k
            lo, hi = sub[max(j - 1, 0)], sub[min(j + 1, m)]
            if better(sv[j], best):
                best = sv[j]
    return best


def single_cubics(text):
    """The absolute control points of each curve command with exactly six
    numbers; the current point follows moves, lines and curves (not Z)."""
    tokens = [t for t in text.split(" ") if t]
    cur = (0.0, 0.0)
    i = 0
    while i < len(tokens):
        letter = tokens[i]
        i += 1
        nums = []
        while i < len(tokens) and not tokens[i][0].isalpha():
            nums.append(float(tokens[i]))
            i += 1
        rel = letter in ("m", "l", "c")
        if letter in ("M", "m") and len(nums) >= 2:
            off = cur if rel else (0.0, 0.0)
            cur = (nums[0] + off[0], nums[1] + off[1])
        elif letter in ("L", "l") and len(nums) % 2 == 0:
            for k in range(0, len(nums), 2):
                off = cur if rel else (0.0, 0.0)
                cur = (nums[k] + off[0], nums[k + 1] + off[1])
        elif letter in ("C", "c") and len(nums) == 6:
            off = cur if rel else (0.0, 0.0)
            p = [cur] + [(nums[k] + off[0], nums[k + 1] + off[1]) for k in (0, 2, 4)]
            yield p
            cur = p[3]


def corpus(folder, target):
    out = objects(folder)
    lt = lambda a, b: a < b
    gt = lambda a, b: a > b
    for text in out["paths"]:
        for p in single_cubics(text):
            ax = p[3][0] - 3 * p[2][0] + 3 * p[1][0] - p[0][0]
            ay = p[3][1] - 3 * p[2][1] + 3 * p[1][1] - p[0][1]
            # A cubic term that is 0 up to rounding counts as 0: the formula
            # under test divides by it.
            scale = 1e-9 * max(abs(c) for q in p for c in q)
            if abs(ax) <= scale or abs(ay) <= scale:
                continue
            fx = lambda t: bernstein(p[0][0], p[1][0], p[2][0], p[3][0], t)
            fy = lambda t: bernstein(p[0][1], p[1][1], p[2][1], p[3][1], t)
            box = [extreme(fx, lt), extreme(fy, lt), extreme(fx, gt), extreme(fy, gt)]
            out["cubics"].append([c for q in p for c in q] + box)
    with open(target, "w") as f:
        json.dump(out, f)


def distinct_contents(res):
    """The clip paths and gradients once per distinct content, a reference
    to another counting as that one's content: one entry each, sorted."""
    def numbers(o):
        if isinstance(o, dict):
            return {k: numbers(v) for k, v in o.items()}
        if isinstance(o, list):
            return [numbers(v) for v in o]
        return float(o) if isinstance(o, (int, float)) and not isinstance(o, bool) else o
    canon = lambda o: hashlib.sha1(json.dumps(numbers(o), sort_keys=True).encode()).hexdigest()
    gradients = {k: canon(v) for k, v in res.get("gradients", {}).items() if isinstance(v, dict)}
    clips = {k: v for k, v in res.get("clipPaths", {}).items() if isinstance(v, dict)}
    known = {}

    def resolved(o, seen):
        if isinstance(o, list):
            return [resolved(v, seen) for v in o]
        if not isinstance(o, dict):
            return o
        o = {k: resolved(v, seen) for k, v in o.items()}
        style = o.get("style")
        if isinstance(style, dict):
            clip = style.get("clipPath")
            if isinstance(clip, dict) and clip.get("ref") in clips:
                clip["ref"] = clip_content(clip["ref"], seen)
            fill = style.get("fill")
            if isinstance(fill, dict) and fill.get("type") == "gradient":
                ref = fill.get("gradient", {}).get("ref")
                if ref in gradients:
                    fill["gradient"]["ref"] = gradients[ref]
        return o

    def clip_content(key, seen):
        if key in seen:
            return key
        if key not in known:
            known[key] = canon(resolved(clips[key], seen | {key}))
        return known[key]

    return sorted(set(clip_content(k, set()) for k in clips)), sorted(set(gradients.values()))


def package(path, target):
    z = zipfile.ZipFile(path)
    load = lambda name: json.JSONDecoder().raw_decode(z.read(name).decode())[0]
    manifest = load("manifest")
    artwork = [c for c in manifest["children"] if c.get("name") == "artwork"][-1]
    out = {"artboards": [], "pasteboard": [], "resources": {}, "interactions": []}
    for child in artwork["children"]:
        content = load("artwork/%s/graphics/graphicContent.agc" % child["path"])
        if child["path"] == "pasteboard":
            for o in content.get("children", []):
                if o.get("type") == "group" and not o.get("group", {}).get("children"):
                    continue
                out["pasteboard"].append(o.get("id", ""))
        elif content.get("children"):
            out["artboards"].append([content["children"][0]["id"], child.get("name", "")])
    res = load("resources/graphics/graphicContent.agc")["resources"]
    ux = res["meta"]["ux"]
    out["clipPaths"] = sorted(res.get("clipPaths", {}))
    out["gradients"] = sorted(res.get("gradients", {}))
    clips, gradients = distinct_contents(res)
    out["distinct"] = {"clipPaths": clips, "gradients": gradients}
    out["swatches"] = sorted(color_texts(c)["sha1"] for c in ux.get("colorSwatches", []))
    out["symbols"] = sorted(s["meta"]["ux"]["symbolId"] for s in ux.get("symbols", []))
    kinds = {"color": "documentLibraryColor", "gradient": "documentLibraryGradient",
             "characterstyle": "documentLibraryCharacterStyle", "audio": "documentLibraryAudioFile"}
    out["library"] = {}
    for e in ux.get("documentLibrary", {}).get("elements", []):
        kind = kinds[e["type"].split(".")[-1].split("+")[0]]
        out["library"].setdefault(kind, []).append(e["id"])
    for name in z.namelist():
        if name.startswith("resources") and not name.startswith("resources/graphics"):
            out["resources"][name] = hashlib.sha1(z.read(name)).hexdigest()
    if "interactions/interactions.json" in z.namelist():
        out["interactions"] = sorted(load("interactions/interactions.json").get("interactions", {}))
    with open(target, "w") as f:
        json.dump(out, f)


def write_zip(source, target):
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text, stored in json.load(open(source)):
            if text is None:
                z.writestr(zipfile.ZipInfo(name), b"")
            else:
                z.writestr(name, text.encode(), zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED)


def written(path, target):
    raw = open(path, "rb").read()
    z = zipfile.ZipFile(path)
    out = {"entries": [], "unparsed": []}
    for info in z.infolist():
        sig, _, flags, method, _, _, _, csize, usize, nlen, elen = struct.unpack(
            "<IHHHHHIIIHH", raw[info.header_offset:info.header_offset + 30])
        assert sig == 0x04034B50
        out["entries"].append({"name": info.filename, "method": method, "flags": flags, "local_size": usize,
                               "size": info.file_size, "data_offset": info.header_offset + 30 + nlen + elen})
        if info.filename == "manifest" or info.filename.endswith((".agc", ".json")):
            try:
                value = json.loads(z.read(info.filename))
            except ValueError:
                out["unparsed"].append(info.filename)
                continue
            key = {"manifest": "manifest", "interactions/interactions.json": "interactions",
                   "resources/graphics/graphicContent.agc": "resources"}.get(info.filename)
            if key:
                out[key] = value
    with open(target, "w") as f:
        json.dump(out, f)


if __name__ == "__main__":
    if sys.argv[1] == "corpus":
        corpus(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "package":
        package(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "written":
        written(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "zip":
        write_zip(sys.argv[2], sys.argv[3])
    else:
        for channels in json.load(open(sys.argv[2])):
            print(*sha1(channels))
