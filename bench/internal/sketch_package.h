// For benchmark programs: a large .sketch package made from a corpus
// document by repeating its pages.
#pragma once

#include <filesystem>
#include <string>

#include "base/file.h"
#include "bench/internal/shell.h"

namespace bench {

// Unzips the corpus document and repeats its pages until the package passes
// `bytes`; every id of a copied page is replaced consistently within it.
inline constexpr const char* kMakeSketchPackage = R"py(
import json, os, re, shutil, subprocess, sys, uuid, zipfile
src, out, want = sys.argv[1], sys.argv[2], int(sys.argv[3])
work = out + '.d'
shutil.rmtree(work, ignore_errors=True)
with zipfile.ZipFile(src) as z: z.extractall(work)
doc = json.load(open(os.path.join(work, 'document.json')))
pages = [json.load(open(os.path.join(work, r['_ref'] + '.json'))) for r in doc['pages']]
def ids(o, found):
    if isinstance(o, dict):
        if isinstance(o.get('do_objectID'), str): found.add(o['do_objectID'])
        for v in o.values(): ids(v, found)
    elif isinstance(o, list):
        for v in o: ids(v, found)
def size():
    subprocess.run(['sh', '-c', 'cd "%s" && rm -f "%s" && zip -q -r -6 -X -D "%s" .' % (work, out, out)], check=True)
    return os.path.getsize(out)
texts = [json.dumps(page) for page in pages]
page_ids = []
for page in pages:
    found = set(); ids(page, found); page_ids.append(found)
copy = 0
def add(copies):
    global copy
    for _ in range(copies):
        copy += 1
        for page, text, found in zip(pages, texts, page_ids):
            names = {i: str(uuid.uuid5(uuid.NAMESPACE_OID, '%s/%d' % (i, copy))).upper() for i in found}
            text = re.sub(r'"([^"\\]+)"', lambda m: '"%s"' % names.get(m.group(1), m.group(1)), text)
            p = json.loads(text)
            p['name'] = '%s %d' % (page.get('name', 'Page'), copy)
            ref = 'pages/' + p['do_objectID']
            json.dump(p, open(os.path.join(work, ref + '.json'), 'w'))
            doc['pages'].append({'_class': 'MSJSONFileReference', '_ref_class': 'MSImmutablePage', '_ref': ref})
    json.dump(doc, open(os.path.join(work, 'document.json'), 'w'))
# Two packings at most: the second adds what the first one's growth per
# copy says is missing.
add(max(1, want // os.path.getsize(src)))
have = size()
if have < want:
    add(int((want - have) * copy / max(1, have - os.path.getsize(src))) + 1)
    have = size()
shutil.rmtree(work)
)py";

// Writes the package of at least `bytes` bytes from `source` to `package`,
// with the maker script in `work`; false when the script cannot be written.
inline bool MakeSketchPackage(const std::filesystem::path& work, const std::filesystem::path& source,
                              const std::filesystem::path& package, long bytes) {
  if (base::WriteFile(work / "make.py", kMakeSketchPackage)) return false;
  Run("/usr/bin/python3 '" + (work / "make.py").string() + "' '" + source.string() + "' '" + package.string() + "' " +
      std::to_string(bytes));
  return true;
}

}  // namespace bench

namespace bench {

// Grows the corpus document to a given count: "layers" gives its first page
// `count` more top-level copies of its smallest layer, "objects" repeats its
// pages until they hold at least `count` objects (maps with a
// "do_objectID"). Every id of a copy is replaced consistently within it.
inline constexpr const char* kGrowSketchPackage = R"py(
import json, os, re, shutil, subprocess, sys, uuid, zipfile
mode, src, out, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
work = out + '.d'
shutil.rmtree(work, ignore_errors=True)
with zipfile.ZipFile(src) as z: z.extractall(work)
doc = json.load(open(os.path.join(work, 'document.json')))
refs = [r['_ref'] for r in doc['pages']]
pages = [json.load(open(os.path.join(work, r + '.json'))) for r in refs]
def ids(o, found):
    if isinstance(o, dict):
        if isinstance(o.get('do_objectID'), str): found.append(o['do_objectID'])
        for v in o.values(): ids(v, found)
    elif isinstance(o, list):
        for v in o: ids(v, found)
word = re.compile(r'"([^"\\]+)"')
def renamed(text, found, tag):
    names = {i: str(uuid.uuid5(uuid.NAMESPACE_OID, '%s/%s' % (i, tag))).upper() for i in found}
    return word.sub(lambda m: '"%s"' % names.get(m.group(1), m.group(1)), text)
if mode == 'layers':
    page, nested = pages[0], []
    def walk(o):
        for l in o.get('layers', []):
            nested.append(l)
            walk(l)
    walk(page)
    layer = min(nested, key=lambda l: len(json.dumps(l)))
    text, found = json.dumps(layer), []
    ids(layer, found)
    page['layers'] = page['layers'] + [json.loads(renamed(text, found, k)) for k in range(count)]
    json.dump(page, open(os.path.join(work, refs[0] + '.json'), 'w'))
else:
    texts, found = [json.dumps(p) for p in pages], []
    for p in pages:
        f = []
        ids(p, f)
        found.append(set(f))
    have, copy = sum(len(f) for f in found), 0
    while have < count:
        copy += 1
        for page, text, f in zip(pages, texts, found):
            p = json.loads(renamed(text, f, copy))
            p['name'] = '%s %d' % (page.get('name', 'Page'), copy)
            ref = 'pages/' + p['do_objectID']
            json.dump(p, open(os.path.join(work, ref + '.json'), 'w'))
            doc['pages'].append({'_class': 'MSJSONFileReference', '_ref_class': 'MSImmutablePage', '_ref': ref})
            have += len(f)
    json.dump(doc, open(os.path.join(work, 'document.json'), 'w'))
subprocess.run(['sh', '-c', 'cd "%s" && rm -f "%s" && zip -q -r -1 -X -D "%s" .' % (work, out, out)], check=True)
shutil.rmtree(work)
)py";

// Writes the grown package ("layers" or "objects", see kGrowSketchPackage)
// to `package` (an absolute path), with the script in `work`; false when the
// script cannot be written.
inline bool GrowSketchPackage(const std::filesystem::path& work, const std::filesystem::path& source,
                              const std::filesystem::path& package, const std::string& mode, long count) {
  if (base::WriteFile(work / "grow.py", kGrowSketchPackage)) return false;
  Run("/usr/bin/python3 '" + (work / "grow.py").string() + "' " + mode + " '" + source.string() + "' '" +
      package.string() + "' " + std::to_string(count));
  return true;
}

}  // namespace bench
