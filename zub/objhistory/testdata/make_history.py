#!/usr/bin/python3
"""Writes a project repository with git fast-import: stored version-2 documents
("<file id>.varnel" trees) changed by random edits over many commits on master,
with side branches merged back, restores of files to an earlier commit and,
when asked, file upgrades; every commit carries its commit.json.

usage: make_history.py <repo folder> <seed> <commits> [--upgrades] [--files N] [--layers N]

Prints one JSON object: the head SHA and the SHAs of the merges, restores and
upgrades, for the test to pick its commits from.
"""
import copy
import json
import random
import subprocess
import sys
import uuid


class Doc:
    def __init__(self, rng, fid, pages, layers):
        self.fid = fid
        self.pages = []  # [{"id", "layers": [ids]}]
        self.shared = {"layer-styles": [], "text-styles": []}
        self.instances = {}  # shared id -> dependent layer ids
        self.data = {}  # path inside the folder -> bytes
        self.serial = 0
        for _ in range(pages):
            self.add_page(rng, layers)
        for kind in self.shared:
            for _ in range(2):
                self.add_shared(rng, kind)

    def stamp(self, rng):
        self.serial += 1
        return json.dumps({"n": self.serial, "v": rng.random()}, separators=(",", ":"))

    def put_object(self, rng, folder, oid, otype):
        self.data[folder + "/" + oid + "/data"] = self.stamp(rng)
        self.data[folder + "/" + oid + "/meta"] = json.dumps(
            {"id": oid, "meta": {}, "name": "n" + str(self.serial), "type": otype, "version": 2},
            separators=(",", ":"))

    def drop_object(self, folder, oid):
        for leaf in ("data", "meta"):
            self.data.pop(folder + "/" + oid + "/" + leaf, None)

    def add_page(self, rng, layers):
        pid = new_id(rng)
        self.pages.append({"id": pid, "layers": []})
        self.put_object(rng, "data", pid, "page")
        for _ in range(layers):
            self.add_layer(rng, self.pages[-1])

    def add_layer(self, rng, page, dependent=False):
        lid = new_id(rng)
        page["layers"].append(lid)
        self.put_object(rng, "data", lid, "shapeGroup")
        if dependent:
            styles = self.shared["layer-styles"]
            if styles:
                self.instances.setdefault(rng.choice(styles), []).append(lid)
        return lid

    def delete_layer(self, page, lid):
        page["layers"].remove(lid)
        self.drop_object("data", lid)
        for ids in self.instances.values():
            if lid in ids:
                ids.remove(lid)

    def add_shared(self, rng, kind):
        sid = new_id(rng)
        self.shared[kind].append(sid)
        self.put_object(rng, "shared/" + kind, sid, kind[:-1])

    def layers(self):
        return [(p, l) for p in self.pages for l in p["layers"]]

    def manifest(self):
        def refs(kind):
            out = []
            for sid in self.shared[kind]:
                ref = {"id": sid}
                if sid in self.instances:
                    ref["instances"] = sorted(self.instances[sid])
                out.append(ref)
            return out
        record = {
            "colorSpace": 0,
            "libraries": [],
            "pages": [{"id": p["id"], "layers": [{"id": l} for l in p["layers"]]} for p in self.pages],
            "shared": {"colors": [], "gradients": [], "images": [], "layer-styles": refs("layer-styles"),
                       "text-styles": refs("text-styles")},
            "symbols": [],
        }
        return json.dumps(record, separators=(",", ":"))

    def tree(self):
        folder = self.fid + ".varnel/"
        out = {folder + "info": json.dumps({"name": "Doc", "id": self.fid, "type": "sketch", "version": 2},
                                           separators=(",", ":")),
               folder + "manifest": self.manifest()}
        for path, data in self.data.items():
            out[folder + path] = data
        return out


def new_id(rng):
    return str(uuid.UUID(int=rng.getrandbits(128), version=4))


class Importer:
    def __init__(self, repo):
        subprocess.run(["git", "init", "-q", "-b", "master", repo], check=True)
        self.proc = subprocess.Popen(["git", "fast-import", "--quiet", "--done"], cwd=repo,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.mark = 0
        self.trees = {}  # mark -> tree of the recent commits
        self.time = 1600000000

    def write(self, text):
        self.proc.stdin.write(text.encode())

    def commit(self, branch, tree, meta, parents):
        self.mark += 1
        self.time += 60
        message = meta.get("type", "UPDATE").encode()
        self.write("commit %s\nmark :%d\n" % (branch, self.mark))
        self.write("committer Tester <tester@example.com> %d +0000\n" % self.time)
        self.write("data %d\n" % len(message))
        self.proc.stdin.write(message + b"\n")
        if parents:
            self.write("from :%d\n" % parents[0])
            for p in parents[1:]:
                self.write("merge :%d\n" % p)
        files = dict(tree)
        files["commit.json"] = json.dumps(meta, separators=(",", ":"))
        files["project.json"] = '{"name":"Project"}'
        # Only what differs from the first parent's tree is written.
        base = self.trees.get(parents[0], {}) if parents else {}
        for path in sorted(base):
            if path not in files:
                self.write("D %s\n" % path)
        for path in sorted(files):
            if base.get(path) == files[path]:
                continue
            data = files[path].encode()
            self.write("M 100644 inline %s\ndata %d\n" % (path, len(data)))
            self.proc.stdin.write(data + b"\n")
        self.trees[self.mark] = files
        while len(self.trees) > 64:
            del self.trees[next(iter(self.trees))]
        return self.mark

    def sha(self, mark):
        self.write("get-mark :%d\n" % mark)
        self.proc.stdin.flush()
        return self.proc.stdout.readline().decode().strip()

    def close(self):
        self.write("done\n")
        self.proc.stdin.close()
        if self.proc.wait() != 0:
            raise SystemExit("git fast-import failed")


def tree_of(docs):
    out = {}
    for doc in docs.values():
        out.update(doc.tree())
    return out


def edit(rng, docs, layers_per_page, only=None):
    """One random change to the documents (to `only` when given)."""
    fids = [only] if only else list(docs)
    doc = docs[rng.choice(fids)]
    roll = rng.random()
    layers = doc.layers()
    if roll < 0.35 and layers:
        _, lid = rng.choice(layers)
        doc.data["data/" + lid + "/data"] = doc.stamp(rng)
    elif roll < 0.42 and layers:
        _, lid = rng.choice(layers)
        doc.put_object(rng, "data", lid, "shapeGroup")  # data and meta
    elif roll < 0.55:
        kind = rng.choice(list(doc.shared))
        if doc.shared[kind]:
            sid = rng.choice(doc.shared[kind])
            doc.data["shared/" + kind + "/" + sid + "/data"] = doc.stamp(rng)
    elif roll < 0.68 and doc.pages:
        doc.add_layer(rng, rng.choice(doc.pages), dependent=rng.random() < 0.3)
    elif roll < 0.78 and len(layers) > 2:
        page, lid = rng.choice(layers)
        doc.delete_layer(page, lid)
    elif roll < 0.84 and doc.pages:
        doc.data["data/" + rng.choice(doc.pages)["id"] + "/data"] = doc.stamp(rng)
    elif roll < 0.88:
        doc.add_page(rng, max(1, layers_per_page // 2))
    elif roll < 0.91 and len(doc.pages) > 1:
        page = rng.choice(doc.pages)
        for lid in list(page["layers"]):
            doc.delete_layer(page, lid)
        doc.drop_object("data", page["id"])
        doc.pages.remove(page)
    elif roll < 0.95:
        doc.add_shared(rng, rng.choice(list(doc.shared)))
    elif roll < 0.97 and not only:
        fid = new_id(rng)
        docs[fid] = Doc(rng, fid, 1, layers_per_page)
    elif roll < 0.98 and len(docs) > 2 and not only:
        del docs[rng.choice(list(docs))]
    else:
        kind = rng.choice(list(doc.shared))
        free = [s for s in doc.shared[kind] if not doc.instances.get(s)]
        if free:
            sid = rng.choice(free)
            doc.shared[kind].remove(sid)
            doc.instances.pop(sid, None)
            doc.drop_object("shared/" + kind, sid)


def main():
    args = sys.argv[1:]
    upgrades = "--upgrades" in args
    files, layers = 3, 4
    if "--files" in args:
        files = int(args[args.index("--files") + 1])
    if "--layers" in args:
        layers = int(args[args.index("--layers") + 1])
    repo, seed, commits = args[0], int(args[1]), int(args[2])
    rng = random.Random(seed)
    imp = Importer(repo)

    docs = {}
    for _ in range(files):
        fid = new_id(rng)
        docs[fid] = Doc(rng, fid, 2, layers)
    head = imp.commit("refs/heads/master", tree_of(docs), {"type": "PROJECT_CREATED"}, [])
    history = [(head, copy.deepcopy(docs))]
    out = {"merges": [], "restores": [], "upgrades": []}
    made = 1
    while made < commits:
        roll = rng.random()
        if roll < 0.06 and made + 4 < commits:
            # A side branch that changes one document, while master changes the others.
            branch_id = new_id(rng)
            side_doc = rng.choice(list(docs))
            side, side_head = copy.deepcopy(docs), head
            for _ in range(rng.randint(1, 3)):
                edit(rng, side, layers, only=side_doc)
                side_head = imp.commit("refs/heads/" + branch_id, tree_of(side), {"type": "UPDATE"}, [side_head])
            others = [f for f in docs if f != side_doc]
            if others:
                edit(rng, docs, layers, only=rng.choice(others))
                head = imp.commit("refs/heads/master", tree_of(docs), {"type": "UPDATE"}, [head])
                made += 1
            docs[side_doc] = side[side_doc]
            head = imp.commit("refs/heads/master", tree_of(docs),
                              {"type": "MERGE", "sourceBranchId": branch_id}, [head, side_head])
            out["merges"].append(head)
        elif roll < 0.10 and len(history) > 3:
            # Back to an earlier state of a document that still exists.
            mark, old = rng.choice(history[:-1])
            common = [f for f in old if f in docs]
            if not common:
                continue
            fid = rng.choice(common)
            docs[fid] = copy.deepcopy(old[fid])
            head = imp.commit("refs/heads/master", tree_of(docs),
                              {"type": "RESTORE", "sourceSha": imp.sha(mark)}, [head])
            out["restores"].append(head)
        elif upgrades and roll < 0.13:
            # Every object of one document rewritten, as a format upgrade does.
            doc = docs[rng.choice(list(docs))]
            for path in list(doc.data):
                if path.endswith("/data"):
                    doc.data[path] = doc.data[path][:-1] + ',"upgraded":true}'
            head = imp.commit("refs/heads/master", tree_of(docs), {"type": "FILE_UPGRADED"}, [head])
            out["upgrades"].append(head)
        else:
            edit(rng, docs, layers)
            head = imp.commit("refs/heads/master", tree_of(docs), {"type": "UPDATE"}, [head])
        made += 1
        history.append((head, copy.deepcopy(docs)))
        del history[:-48]

    out["head"] = imp.sha(head)
    for key in ("merges", "restores", "upgrades"):
        out[key] = [imp.sha(m) for m in out[key]]
    imp.close()
    print(json.dumps(out))


if __name__ == "__main__":
    main()
