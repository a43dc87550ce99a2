"""Exits 0 when every JSON entry of the first .sketch is in the second with
an equal value (a user.json that the first lacks must be {} in the second)."""
import json
import sys
import zipfile


def entries(path):
    with zipfile.ZipFile(path) as z:
        return {n: json.loads(z.read(n)) for n in z.namelist() if n.endswith(".json")}


a, b = entries(sys.argv[1]), entries(sys.argv[2])
faults = [n for n in a if b.get(n) != a[n]]
faults += [n for n in b if n not in a and not (n == "user.json" and b[n] == {})]
for n in faults:
    print("differs:", n)
sys.exit(1 if faults else 0)
