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
