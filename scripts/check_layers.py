#!/usr/bin/env python3
"""Fails when a layer includes a header of a layer above it.

The order is cmake/Varnel.cmake's VARNEL_LAYERS: a source in layer i may
include project headers of layers 0..i only (and testutil from tests and
their *_test.h helpers).
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
text = (root / "cmake" / "Varnel.cmake").read_text()
layers = re.search(r"set\(VARNEL_LAYERS(.*?)\)", text, re.S).group(1).split()

def layer_of(rel: str):
    """The longest layer prefix of a project-relative path, or None."""
    best = None
    for i, name in enumerate(layers):
        if rel == name or rel.startswith(name + "/"):
            if best is None or len(name) > len(layers[best]):
                best = i
    return best

include_re = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
faults = []
for path in root.rglob("*"):
    if path.suffix not in (".h", ".hpp", ".cpp", ".cc", ".inc") or "build" in path.relative_to(root).parts[:1]:
        continue
    rel = path.relative_to(root).as_posix()
    own = layer_of(rel)
    if own is None:
        continue
    is_test = path.name.endswith(("_test.cpp", "_fuzz.cpp", "_test.h"))
    for inc in include_re.findall(path.read_text(errors="replace")):
        if inc.startswith("testutil/"):
            if not is_test:
                faults.append(f"{rel}: includes {inc} outside a test")
            continue
        other = layer_of(inc)
        if other is not None and other > own:
            faults.append(f"{rel}: layer {layers[own]} includes {inc} of the higher layer {layers[other]}")

for f in faults:
    print(f)
if faults:
    sys.exit(1)
print("layering: ok")
