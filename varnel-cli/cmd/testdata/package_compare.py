"""Compares design packages (zip archives) entry by entry, as python's
zipfile and json read them: JSON entries as decoded values (lists in order,
objects by key), every other entry byte for byte. Reads a JSON job from its
standard input:

    {"allowed": {"<kind>": [[entry pattern, path pattern], ...]},
     "renamed": {"<kind>": [[entry, path, how], ...]},
     "pairs": [{"kind": "<kind>", "want": PATH, "got": PATH}, ...]}

and prints one JSON object {"differences": {GOT: [...]}} where each
difference names the entry and the path in it (a path is "/"-joined keys and
list positions). Differences matching an allowed [entry, path] pair of the
pair's kind (fnmatch patterns) are left out of the report. A "renamed" member
is compared by content, not by its keys or places: "values" compares an
object's distinct values (objects merged and keyed anew), "list-position"
compares a list ordered by its elements' meta.ux.listViewPosition.

    package_compare.py < JOB
"""
import fnmatch, json, sys, zipfile

JSON_SUFFIXES = (".json", ".agc", "manifest")


def decode(name, data):
    if name.endswith(JSON_SUFFIXES):
        try:
            return True, json.loads(data.decode("utf-8"))
        except ValueError:
            pass
    return False, data


def diff(want, got, path, out):
    if isinstance(want, dict) and isinstance(got, dict):
        for key in want:
            if key not in got:
                out.append((path + "/" + key, "missing"))
            else:
                diff(want[key], got[key], path + "/" + key, out)
        for key in got:
            if key not in want:
                out.append((path + "/" + key, "added"))
    elif isinstance(want, list) and isinstance(got, list):
        if len(want) != len(got):
            out.append((path, "length %d, not %d" % (len(got), len(want))))
        for i, (w, g) in enumerate(zip(want, got)):
            diff(w, g, path + "/" + str(i), out)
    elif type(want) != type(got) and not (isinstance(want, (int, float)) and isinstance(got, (int, float))
                                          and not isinstance(want, bool) and not isinstance(got, bool)):
        out.append((path, "%r, not %r" % (got, want)))
    elif want != got:
        out.append((path, "%r, not %r" % (str(got)[:80], str(want)[:80])))


def at(value, path):
    parent, key = None, None
    for part in path.strip("/").split("/"):
        if not isinstance(value, dict) or part not in value:
            return None, None
        parent, key, value = value, part, value[part]
    return parent, key


def rename(value, path, how):
    parent, key = at(value, path)
    if parent is None:
        return
    member = parent[key]
    if how == "values" and isinstance(member, dict):
        parent[key] = sorted({json.dumps(v, sort_keys=True) for v in member.values()})
    elif how == "list-position" and isinstance(member, list):
        parent[key] = sorted(member, key=lambda e: e.get("meta", {}).get("ux", {}).get("listViewPosition", 0))


def compare(want_path, got_path, allowed, renamed):
    want, got = zipfile.ZipFile(want_path), zipfile.ZipFile(got_path)
    found = []
    want_names = [n for n in want.namelist() if not n.endswith("/")]
    got_names = [n for n in got.namelist() if not n.endswith("/")]
    for name in want_names:
        if name not in got_names:
            found.append((name, "", "missing"))
            continue
        is_json, w = decode(name, want.read(name))
        _, g = decode(name, got.read(name))
        if is_json:
            for entry, path, how in renamed:
                if entry == name:
                    rename(w, path, how)
                    rename(g, path, how)
            out = []
            diff(w, g, "", out)
            found += [(name, p, what) for p, what in out]
        elif w != g:
            found.append((name, "", "bytes differ"))
    for name in got_names:
        if name not in want_names:
            found.append((name, "", "added"))
    left = [f for f in found
            if not any(fnmatch.fnmatchcase(f[0], e) and fnmatch.fnmatchcase(f[1], p) for e, p in allowed)]
    return ["%s %s: %s" % f for f in left]


def main():
    job = json.load(sys.stdin)
    out = {}
    for pair in job["pairs"]:
        out[pair["got"]] = compare(pair["want"], pair["got"], job["allowed"].get(pair["kind"], []),
                                   job.get("renamed", {}).get(pair["kind"], []))
    print(json.dumps({"differences": out}))


if __name__ == "__main__":
    main()
