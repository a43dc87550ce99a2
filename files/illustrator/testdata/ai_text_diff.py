# Compares two private texts line by line: prints "same", or the first
# differences. Allowed, and so not reported:
# - the system's own lines: "VarnelID" string entries of artboard and layer
#   dictionaries, and the "VarnelMetadata" dictionary with its entries;
# - the order of dictionary entries, which are stored sorted by key: lines
#   that begin with "%_", and the lines of SVG filter sections (there the
#   entries stand without that prefix), are compared as a multiset, every
#   other line in order;
# - line ends (the system ends the lines it writes with CR alone).
import collections, re, sys

own_entry = re.compile(rb"^%_\([^)]*\) /UnicodeString \(VarnelID\) ,$")


def lines(path):
    text = open(path, "rb").read()
    out = []
    for line in re.split(rb"\r\n|\r|\n", text):
        if not own_entry.match(line):
            out.append(line)
    return out


def without_metadata(ls):
    # The metadata dictionary: an opening line, value lines, its closing line.
    out, i = [], 0
    while i < len(ls):
        if ls[i] == b"%_/Dictionary :":
            j = i + 1
            while j < len(ls) and ls[j].startswith(b"%_(") and ls[j].endswith(b" ,"):
                j += 1
            if j < len(ls) and ls[j] == b"%_; (VarnelMetadata) ,":
                i = j + 1
                continue
        out.append(ls[i])
        i += 1
    return out


def split(ls):
    # Plain lines in order, entry lines counted.
    plain, entries, in_filter = [], collections.Counter(), False
    for line in ls:
        if re.match(rb"^(%_)?%AI\d+_BeginSVGFilter", line):
            in_filter = True
        elif re.match(rb"^(%_)?%AI\d+_EndSVGFilter", line):
            in_filter = False
        elif in_filter or line.startswith(b"%_"):
            entries[line] += 1
            continue
        plain.append(line)
    return plain, entries


(plain_a, entries_a), (plain_b, entries_b) = (split(without_metadata(lines(p))) for p in sys.argv[1:3])
problems = []
if plain_a != plain_b:
    for i, (x, y) in enumerate(zip(plain_a, plain_b)):
        if x != y:
            problems.append("line %d of the plain lines: %r != %r" % (i, x[:80], y[:80]))
            break
    else:
        problems.append("plain lines: %d != %d" % (len(plain_a), len(plain_b)))
if entries_a != entries_b:
    problems.append("entries only in the first: %r" % list((entries_a - entries_b).items())[:3])
    problems.append("entries only in the second: %r" % list((entries_b - entries_a).items())[:3])
print("\n".join(problems) if problems else "same")
