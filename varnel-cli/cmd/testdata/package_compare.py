"""Compares two design packages (zip archives) entry by entry, as python's
zipfile and json read them: JSON entries as decoded values (lists in order,
objects by key), every other entry byte for byte. Prints one JSON object:
{"differences": [...]} where each difference names the entry and the path in
it. The allowed differences are given as a JSON list of [entry pattern, path
pattern] pairs (fnmatch patterns; a path is "/"-joined keys and list
positions), and are left out of the report.

    package_compare.py WANT GOT ALLOWED_JSON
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


def main():
    want_path, got_path, allowed = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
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
    print(json.dumps({"differences": ["%s %s: %s" % f for f in left]}))


if __name__ == "__main__":
    main()
