#!/usr/bin/env python3
"""Damaged design documents made from real ones, for the readers' tests and
fuzz targets.

    damage_packages.py CORPUS OUT [CONTAINER]

CORPUS is the shared corpus folder; CONTAINER, when given, a .varnel folder
(a stored document, written by the program itself) to damage as well. Each
damaged document is written into OUT, and OUT/cases.json lists them:
[{"name", "path", "expect": [texts the refusal must name]}]. Every file in
OUT but cases.json serves as a seed of the package readers' fuzz targets.

    damage_packages.py dangling XD OUT

writes a copy of the XD package whose resources document holds only every
other clip path and gradient of it, so that its artwork names the rest, which
the package does not hold (a document that is kept as it is, not refused).

    damage_packages.py references XD

prints, as a JSON list, each clip path and gradient reference of the
package's graphic content that names nothing its resources document holds:
[entry, path in the entry, "clipPath" or "gradient", reference].
"""

import json
import os
import re
import shutil
import struct
import sys
import zipfile

SKETCH = "sketch/Stacks-Icons--icons.sketch"
LEGACY_SKETCH = "sketch/pickadate.js--icons.sketch"
XD = "xd/CollinsDictionary--prototype.xd"
AI = "ai/juxtapo--logo.ai"


def entries(path):
    """The entries of a zip archive, in order: (info, bytes)."""
    with zipfile.ZipFile(path) as z:
        return [(i, z.read(i.filename)) for i in z.infolist()]


def write_zip(path, items):
    """Writes (name, bytes, method) items as a zip, duplicates included."""
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # duplicate names are the point
        with zipfile.ZipFile(path, "w") as z:
            for name, data, method in items:
                info = zipfile.ZipInfo(name, (2020, 1, 1, 0, 0, 0))
                info.compress_type = method
                z.writestr(info, data)


def rezip(src, dst, change):
    """Copies the archive with `change(name, data)` applied: it returns a
    list of (name, data) to write in the entry's place (empty drops it)."""
    items = []
    for info, data in entries(src):
        for name, new in change(info.filename, data):
            items.append((name, new, info.compress_type))
    write_zip(dst, items)


def patch_directory(path, name, field):
    """Changes the central-directory record of entry `name` in place:
    `field(crc, compressed, uncompressed)` gives the new three values."""
    raw = bytearray(open(path, "rb").read())
    pos = raw.find(b"PK\x01\x02")
    while pos >= 0:
        name_len, extra_len, comment_len = struct.unpack_from("<HHH", raw, pos + 28)
        entry = bytes(raw[pos + 46 : pos + 46 + name_len]).decode()
        if entry == name:
            crc, packed, size = struct.unpack_from("<III", raw, pos + 16)
            struct.pack_into("<III", raw, pos + 16, *field(crc, packed, size))
            open(path, "wb").write(raw)
            return
        pos = raw.find(b"PK\x01\x02", pos + 46 + name_len + extra_len + comment_len)
    raise SystemExit("no entry " + name + " in " + path)


def half(data):
    return data[: len(data) // 2]


class Cases:
    def __init__(self, out):
        self.out = out
        self.rows = []

    def add(self, name, file_name, expect, make):
        path = os.path.join(self.out, file_name)
        make(path)
        self.rows.append({"name": name, "path": path, "expect": expect})


def sketch_cases(cases, corpus):
    src = os.path.join(corpus, SKETCH)
    page = next(i.filename for i, _ in entries(src) if i.filename.startswith("pages/"))
    page_id = page[len("pages/") : -len(".json")]

    def replace(entry, fn):
        return lambda name, data: [(name, fn(data))] if name == entry else [(name, data)]

    def document(fn):
        return replace("document.json", lambda d: json.dumps(fn(json.loads(d))).encode())

    def made(change):
        return lambda path: rezip(src, path, change)

    def raw(data):
        return lambda path: open(path, "wb").write(data)

    whole = open(src, "rb").read()
    cases.add("sketch truncated", "truncated.sketch", ["truncated.sketch"], raw(half(whole)))
    cases.add("sketch empty", "empty.sketch", ["empty.sketch"], raw(b""))
    cases.add("sketch not a zip", "text.sketch", ["text.sketch"], raw(b"this is not a Sketch document\n"))
    cases.add("sketch before version 43", "legacy.sketch", ["older than version 43"],
              lambda path: shutil.copyfile(os.path.join(corpus, LEGACY_SKETCH), path))
    cases.add("sketch document removed", "no-document.sketch", ["not a Sketch document"],
              made(lambda n, d: [] if n == "document.json" else [(n, d)]))
    cases.add("sketch page removed", "no-page.sketch", [page],
              made(lambda n, d: [] if n == page else [(n, d)]))
    cases.add("sketch page renamed out of pages", "page-moved.sketch", [page],
              made(lambda n, d: [("other/" + n[len("pages/"):], d)] if n == page else [(n, d)]))
    cases.add("sketch document renamed", "document-renamed.sketch", ["not a Sketch document"],
              made(lambda n, d: [("Document.json", d)] if n == "document.json" else [(n, d)]))
    cases.add("sketch document cut in half", "document-half.sketch", ["document.json"],
              made(replace("document.json", half)))
    cases.add("sketch page cut in half", "page-half.sketch", [page], made(replace(page, half)))
    cases.add("sketch meta cut in half", "meta-half.sketch", ["meta.json"], made(replace("meta.json", half)))
    cases.add("sketch document a list", "document-list.sketch", ["document.json"],
              made(replace("document.json", lambda d: b"[1, 2]")))
    cases.add("sketch page a number", "page-number.sketch", [page], made(replace(page, lambda d: b"42")))
    cases.add("sketch pages of the wrong type", "pages-text.sketch", ["document.json"],
              made(document(lambda d: {**d, "pages": "pages"})))
    cases.add("sketch no pages listed", "pages-empty.sketch", ["document.json"],
              made(document(lambda d: {**d, "pages": []})))
    cases.add("sketch page named but absent", "page-absent.sketch", ["pages/0000-ABSENT.json"],
              made(document(lambda d: {**d, "pages": d["pages"] + [
                  {"_class": "MSJSONFileReference", "_ref_class": "MSImmutablePage", "_ref": "pages/0000-ABSENT"}]})))
    cases.add("sketch zip-slip name", "slip.sketch", ["../evil.json"],
              made(lambda n, d: [(n, d), ("../evil.json", b"{}")] if n == page else [(n, d)]))
    cases.add("sketch zip-slip page", "slip-page.sketch", ["pages/../../x.json"],
              made(lambda n, d: [(n, d), ("pages/../../x.json", d)] if n == page else [(n, d)]))
    cases.add("sketch absolute name", "absolute.sketch", ["/images/x.png"],
              made(lambda n, d: [(n, d), ("/images/x.png", b"png")] if n == page else [(n, d)]))
    cases.add("sketch duplicate entry", "duplicate.sketch", ["document.json"],
              made(lambda n, d: [(n, d), (n, d)] if n == "document.json" else [(n, d)]))

    def patched(entry, field):
        def make(path):
            shutil.copyfile(src, path)
            patch_directory(path, entry, field)
        return make

    cases.add("sketch page size changed", "page-size.sketch", [page],
              patched(page, lambda crc, packed, size: (crc, packed, size + 1)))
    cases.add("sketch page checksum changed", "page-crc.sketch", [page],
              patched(page, lambda crc, packed, size: (crc ^ 1, packed, size)))
    cases.add("sketch zip bomb of declared sizes", "bomb.sketch", [page],
              patched(page, lambda crc, packed, size: (crc, packed, 0xFFFFFFF0)))
    return page_id


def xd_cases(cases, corpus):
    src = os.path.join(corpus, XD)
    artwork = next(i.filename for i, _ in entries(src)
                   if i.filename.startswith("artwork/artboard-") and i.filename.endswith("graphicContent.agc"))

    def made(change):
        return lambda path: rezip(src, path, change)

    def replace(entry, fn):
        return made(lambda n, d: [(n, fn(d))] if n == entry else [(n, d)])

    def patched(entry, field):
        def make(path):
            shutil.copyfile(src, path)
            patch_directory(path, entry, field)
        return make

    whole = open(src, "rb").read()
    cases.add("xd truncated", "truncated.xd", ["truncated.xd"], lambda p: open(p, "wb").write(half(whole)))
    cases.add("xd manifest removed", "no-manifest.xd", ["manifest"],
              made(lambda n, d: [] if n == "manifest" else [(n, d)]))
    cases.add("xd manifest cut in half", "manifest-half.xd", ["manifest"], replace("manifest", half))
    cases.add("xd manifest a list", "manifest-list.xd", ["manifest"], replace("manifest", lambda d: b"[]"))
    cases.add("xd artboard removed", "no-artboard.xd", [artwork],
              made(lambda n, d: [] if n == artwork else [(n, d)]))
    cases.add("xd artboard renamed", "artboard-renamed.xd", [artwork],
              made(lambda n, d: [(n.replace("graphicContent", "graphicContent-old"), d)] if n == artwork else [(n, d)]))
    cases.add("xd artboard cut in half", "artboard-half.xd", [artwork], replace(artwork, half))
    cases.add("xd zip-slip name", "slip.xd", ["../../resources/x"],
              made(lambda n, d: [(n, d), ("../../resources/x", b"x")] if n == "manifest" else [(n, d)]))
    cases.add("xd duplicate manifest", "duplicate.xd", ["manifest"],
              made(lambda n, d: [(n, d), (n, d)] if n == "manifest" else [(n, d)]))
    cases.add("xd stored size changed", "mimetype-size.xd", ["mimetype"],
              patched("mimetype", lambda crc, packed, size: (crc, packed, size + 7)))
    cases.add("xd zip bomb of declared sizes", "bomb.xd", [artwork],
              patched(artwork, lambda crc, packed, size: (crc, packed, 0xFFFFFF00)))


RESOURCES = "resources/graphics/graphicContent.agc"
DANGLING_XD = "xd/TheMovieFinder-iOS--Design.xd"


def xd_dangling(src, dst):
    def change(name, data):
        if name != RESOURCES:
            return [(name, data)]
        document = json.loads(data)
        held = document["resources"]
        for kind in ("clipPaths", "gradients"):
            for key in sorted(held.get(kind, {}))[::2]:
                del held[kind][key]
        return [(name, json.dumps(document).encode())]
    rezip(src, dst, change)


def dangling_references(path):
    with zipfile.ZipFile(path) as z:
        held = json.loads(z.read(RESOURCES)).get("resources", {})
        found = []

        def walk(value, entry, at):
            if isinstance(value, dict):
                style = value.get("style")
                if isinstance(style, dict):
                    clip, fill = style.get("clipPath"), style.get("fill")
                    if isinstance(clip, dict) and isinstance(clip.get("ref"), str):
                        found.append((entry, at + "/style/clipPath/ref", "clipPath", clip["ref"]))
                    if (isinstance(fill, dict) and fill.get("type") == "gradient" and isinstance(fill.get("gradient"), dict)
                            and isinstance(fill["gradient"].get("ref"), str)):
                        found.append((entry, at + "/style/fill/gradient/ref", "gradient", fill["gradient"]["ref"]))
                for key, member in value.items():
                    walk(member, entry, at + "/" + key)
            elif isinstance(value, list):
                for i, member in enumerate(value):
                    walk(member, entry, at + "/" + str(i))

        for name in sorted(z.namelist()):
            if name.endswith(".agc"):
                walk(json.loads(z.read(name)), name, "")
    return [list(r) for r in found if r[3] not in held.get("clipPaths", {}) and r[3] not in held.get("gradients", {})]


def ai_cases(cases, corpus):
    src = os.path.join(corpus, AI)
    whole = open(src, "rb").read()

    def raw(data):
        return lambda path: open(path, "wb").write(data)

    cases.add("ai truncated", "truncated.ai", ["truncated.ai"], raw(half(whole)))
    cases.add("ai empty", "empty.ai", ["empty.ai"], raw(b""))
    cases.add("ai private data block renamed", "block-renamed.ai", ["/AIPrivateData2"],
              raw(whole.replace(b"/AIPrivateData2 ", b"/AIPrivateDataX ", 1)))
    # The second private data block declaring ten bytes fewer than it holds.
    number = re.search(rb"/AIPrivateData2 (\d+) 0 R", whole).group(1)
    length = re.search(rb"[\r\n]" + number + rb" 0 obj\s*<<\s*/Length (\d+)", whole)
    cases.add("ai stream length changed", "length.ai", ["length.ai"],
              raw(whole[: length.start(1)] + str(int(length.group(1)) - 10).encode() + whole[length.end(1) :]))


def container_cases(cases, container):
    manifest = json.load(open(os.path.join(container, "manifest")))
    page = manifest["pages"][0]["id"]

    def copied(change):
        def make(path):
            shutil.copytree(container, path)
            change(path)
        return make

    def rewrite(entry, fn):
        def change(path):
            full = os.path.join(path, entry)
            data = open(full, "rb").read()
            open(full, "wb").write(fn(data))
        return copied(change)

    cases.add("container info removed", "no-info.varnel", ["info"],
              copied(lambda p: os.remove(os.path.join(p, "info"))))
    cases.add("container info cut in half", "info-half.varnel", ["info"], rewrite("info", half))
    cases.add("container info of the wrong type", "info-types.varnel", ["info"],
              rewrite("info", lambda d: json.dumps({**json.loads(d), "version": "two"}).encode()))
    cases.add("container manifest removed", "no-manifest.varnel", ["manifest"],
              copied(lambda p: os.remove(os.path.join(p, "manifest"))))
    cases.add("container manifest cut in half", "manifest-half.varnel", ["manifest"], rewrite("manifest", half))
    cases.add("container page removed", "no-page.varnel", ["data/" + page],
              copied(lambda p: shutil.rmtree(os.path.join(p, "data", page))))


def main():
    if sys.argv[1] == "dangling":
        xd_dangling(sys.argv[2], sys.argv[3])
        return
    if sys.argv[1] == "references":
        print(json.dumps(dangling_references(sys.argv[2])))
        return
    corpus, out = sys.argv[1], sys.argv[2]
    container = sys.argv[3] if len(sys.argv) > 3 else ""
    os.makedirs(out, exist_ok=True)
    cases = Cases(out)
    sketch_cases(cases, corpus)
    xd_cases(cases, corpus)
    ai_cases(cases, corpus)
    if container:
        container_cases(cases, container)
    with open(os.path.join(out, "cases.json"), "w") as f:
        json.dump(cases.rows, f, indent=1)


if __name__ == "__main__":
    main()
