#!/usr/bin/python3
"""Renames the first stored object with a "name" below the folder given (a real edit of a stored file)."""
import json
import os
import sys

for root, dirs, files in sorted(os.walk(sys.argv[1])):
    dirs.sort()
    for name in sorted(files):
        path = os.path.join(root, name)
        try:
            with open(path) as f:
                doc = json.load(f)
        except (ValueError, UnicodeDecodeError):
            continue
        if isinstance(doc, dict) and isinstance(doc.get("name"), str):
            doc["name"] += " edited"
            with open(path, "w") as f:
                json.dump(doc, f)
            sys.exit(0)
sys.exit(1)
