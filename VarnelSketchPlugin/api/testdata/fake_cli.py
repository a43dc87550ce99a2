#!/usr/bin/python3
"""A stand-in of varnel-cli for the runner's tests; FAKE_CLI_MODE picks its behaviour.

progress   two progress lines, an entities line, then {"hasChanges": true}
both       a result on standard output and an error object on standard error
status     prints a line that is not JSON on standard error and exits 3
errjson    an error object on standard error and exit status 2
empty      prints nothing
hang       sleeps far longer than any test waits
big        5 MB of text on standard error while a 5 MB changeset goes to standard output
"""
import json
import os
import sys
import time

mode = os.environ.get("FAKE_CLI_MODE", "empty")
if mode == "progress":
    for i in range(2):
        print(json.dumps({"type": "FETCH_PROGRESS", "progress": i}))
    print(json.dumps({"type": "ENTITIES_RECEIVED", "entities": []}))
    print(json.dumps({"projectId": "p", "branchId": "b", "hasChanges": True}))
elif mode == "both":
    print(json.dumps({"hasChanges": True}))
    print(json.dumps({"code": "not_found", "message": "no such project"}), file=sys.stderr)
elif mode == "status":
    print("segmentation fault (not JSON)", file=sys.stderr)
    sys.exit(3)
elif mode == "errjson":
    print(json.dumps({"code": "validation_error", "message": "projectID is required"}), file=sys.stderr)
    sys.exit(2)
elif mode == "empty":
    pass
elif mode == "hang":
    time.sleep(3600)
elif mode == "big":
    changes = [{"type": "layer", "objectType": "shape", "status": "modified", "hasPreview": False,
                "meta": {"name": "x" * 200, "i": i}} for i in range(20000)]
    out = json.dumps({"changeset": {"projectId": "p", "branchId": "b", "id": "c", "sha": "s", "compareToSha": "t",
                                    "changes": changes, "additionalSize": 7}})
    assert len(out) > 5 * 1024 * 1024
    # Interleaved, so that a reader of one pipe at a time blocks the writer.
    noise = "n" * 65536 + "\n"
    for k in range(0, len(out), 65536):
        sys.stderr.write(noise)
        sys.stderr.flush()
        sys.stdout.write(out[k:k + 65536])
        sys.stdout.flush()
    sys.stdout.write("\n")
