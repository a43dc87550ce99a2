// Every artboard of real Sketch documents, stored one object per file and
// read back at a commit, against python's walk of the package's own JSON.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/json/decode.h"
#include "base/json/encode.h"
#include "base/json/record.h"
#include "files/registry/registry.h"
#include "zub/file/sketch/internal/fixture_test.h"
#include "zub/inspect/internal/fixtures_test.h"
#include "zub/json/jsonv1/inspect_data.h"

namespace zub::json::jsonv1 {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

const base::Context kBg;

// Reads "package<TAB>artboard id" lines; prints per line the layers of the
// result (id to [parentId, childIds]) and the inspected layer's colours, by
// the rules of the inspection, from the package's pages and document.
constexpr std::string_view kSketchWalk = R"PY(
packages = {}

def load(path):
    if path in packages:
        return packages[path]
    z = zipfile.ZipFile(path)
    doc = json.loads(z.read('document.json'))
    pages = [json.loads(z.read(n)) for n in z.namelist() if n.startswith('pages/') and n.endswith('.json')]
    symbols, foreign, objects, layers = {}, {}, {}, {}
    on_pages = set()
    def index(o):
        if not isinstance(o, dict):
            return
        if o.get('_class') == 'symbolMaster' and isinstance(o.get('symbolID'), str):
            symbols[o['symbolID']] = o
        elif isinstance(o.get('do_objectID'), str):
            layers[o['do_objectID']] = o
        for c in o.get('layers') or []:
            index(c)
    for page in pages:
        for top in page.get('layers') or []:
            index(top)
            if isinstance(top, dict):
                on_pages.add(ident(top))
    for f in doc.get('foreignSymbols') or []:
        foreign[f['symbolMaster']['symbolID']] = f
    for key in ('layerStyles', 'layerTextStyles'):
        for s in (doc.get(key) or {}).get('objects') or []:
            objects[s['do_objectID']] = s
    for key in ('foreignLayerStyles', 'foreignTextStyles'):
        for s in doc.get(key) or []:
            local = s.get('localSharedStyle') or {}
            objects[s.get('do_objectID') or local.get('do_objectID')] = s
    objects.update(symbols)
    objects.update(foreign)
    packages[path] = (symbols, foreign, objects, layers, on_pages)
    return packages[path]

def ident(o):
    if o.get('_class') == 'symbolMaster':
        return o.get('symbolID')
    return o.get('do_objectID') or o.get('sha1')

def layer_data(o):
    if isinstance(o.get('symbolMaster'), dict):
        o = o['symbolMaster']
    if isinstance(o.get('localSharedStyle'), dict):
        o = o['localSharedStyle']
    return o

def hex8(t):
    return t.split(' ')[0]

def style_colors(st, out):
    for key in ('borders', 'fills'):
        for p in st.get(key, []):
            if p['color']:
                out.append(hex8(p['color']))
            for s in p['stops'] or []:
                if s:
                    out.append(hex8(s))
    for key in ('shadows', 'innerShadows'):
        for s in st.get(key, []):
            if s['color']:
                out.append(hex8(s['color']))

def inspect(path, inspected):
    symbols, foreign, objects, layers, on_pages = load(path)
    result, colors = {}, []

    def override_colors(full, value, perms):
        last = full.split('/')[-1]
        if last.endswith('symbolID') or perms.get(full) is False:
            return
        o = objects.get(value)
        if last.endswith('layerStyle'):
            if o is not None and o.get('_class') in ('sharedStyle', 'MSImmutableForeignLayerStyle'):
                s = shared_style(o)
                if s is not None:
                    style_colors(s, colors)
        elif last.endswith('textStyle'):
            if o is not None and o.get('_class') in ('sharedStyle', 'MSImmutableForeignTextStyle'):
                local = o if o['_class'] == 'sharedStyle' else o.get('localSharedStyle')
                if isinstance(local, dict):
                    ts = ((local.get('value') or {}).get('textStyle') or {})
                    c = color((ts.get('encodedAttributes') or {}).get('MSAttributedStringColorAttribute'))
                    if c:
                        colors.append(hex8(text(c)))

    def build(oid, o, parent, prev):
        if oid in result:
            return
        data = layer_data(o)
        if data.get('isVisible') is not True and oid != inspected:
            return
        # The prototype link: "back", the destination on a page, or none.
        flow = data.get('flow')
        dest = flow.get('destinationArtboardID') if isinstance(flow, dict) else None
        link = dest if isinstance(dest, str) and (dest == 'back' or dest in on_pages) else None
        rec = [parent, [], link]
        result[oid] = rec
        if data.get('hasBackgroundColor') is True and data.get('includeBackgroundColorInExport') is True:
            c = color(data.get('backgroundColor'))
            if c:
                colors.append(hex8(text(c)))
        if isinstance(data.get('style'), dict):
            style_colors(style(data['style']), colors)
        t = text_layer(data)
        if t and t['color']:
            colors.append(hex8(t['color']))
        sid = data.get('symbolID') if isinstance(data.get('symbolID'), str) else ''
        master = symbols.get(sid) or foreign.get(sid)
        if master is not None and data.get('_class') == 'symbolInstance':
            build(sid, master, '', '')
        container = o['symbolMaster'] if o.get('_class') == 'MSImmutableForeignSymbol' else o
        kids = [c for c in container.get('layers') or []
                if isinstance(c, dict) and c.get('_ref_class') not in ('MSImmutablePage', 'MSImmutableForeignSymbol')]
        before = ''
        for c in kids:
            cid = ident(c)
            build(cid, c, oid, before)
            if cid in result:
                rec[1].append(cid)
            before = cid
        rec[1].reverse()
        if data.get('_class') == 'symbolInstance':
            stored = o
            perms = {}
            own = symbols.get(stored.get('symbolID')) if isinstance(stored.get('symbolID'), str) else None
            for e in (own or {}).get('overrideProperties') or []:
                if isinstance(e, dict) and isinstance(e.get('_class'), str) and isinstance(e.get('overrideName'), str) \
                        and isinstance(e.get('canOverride'), bool):
                    perms[e['overrideName']] = e['canOverride']
            values = stored.get('overrideValues')
            for e in values if isinstance(values, list) else []:
                if not isinstance(e, dict) or not isinstance(e.get('overrideName'), str):
                    continue
                v = e.get('value')
                if isinstance(v, str):
                    override_colors(e['overrideName'], v, perms)
                    if e['overrideName'].endswith('symbolID') and v in objects:
                        build(v, objects[v], '', '')

    build(inspected, symbols.get(inspected) or layers[inspected], '', '')
    return {'layers': result, 'colors': sorted(colors)}

for line in sys.stdin:
    path, board = line.rstrip('\n').split('\t')
    print(json.dumps(inspect(path, board), sort_keys=True))
)PY";

// The reference documents zipped, and corpus documents of symbols and libraries.
std::vector<fs::path> Packages(const fs::path& tmp) {
  std::vector<fs::path> packages;
  // One shell command zips every reference document. set -e ends it with an error when a zip
  // fails, and the parentheses keep each cd to its own document.
  std::string zip_all = "set -e";
  for (const char* doc : {"symbols", "symbol-overrides", "library-symbols", "library-styles", "prototypes",
                          "smart-layout", "text", "export-formats", "images"}) {
    const fs::path out = tmp / (std::string(doc) + ".sketch");
    // Zipping from inside the folder puts document.json at the root of the archive, where the
    // python walk opens it. The paths stand in single quotes and so must not contain any.
    zip_all += "; (cd '" + (testutil::SharedDir() / "corpus" / "sketch-reference" / "121" / doc).string() +
               "' && zip -q -r -X -D '" + out.string() + "' .)";
    packages.push_back(out);
  }
  // The paths are collected above, but the archives exist only after this run.
  testutil::MustRun(zip_all);
  // These are packages already and are used where they lie.
  for (const char* doc : {"varlet-design-resources--components", "pickadate.js--website", "vault--Design-428c04a",
                          "vault--Design-d066aa6"}) {
    packages.push_back(testutil::SharedDir() / "corpus" / "sketch" / (std::string(doc) + ".sketch"));
  }
  return packages;
}

// Adds nothing to its base, from which the test takes the store, the project and the temporary
// folder; the class gives the suite its name.
class InspectSketchCorpus : public zub::file::sketch::internal::StoredDocTest {};

// Works in stages. Each package is stored as a commit and the layers on its pages are collected;
// python answers for all of them in one run; then each layer is inspected from its commit and
// compared with the answer at the same index. A last python run parses the encoded results.
TEST_F(InspectSketchCorpus, EveryArtboardAgreesWithPythonsWalk) {
  const std::vector<fs::path> packages = Packages(tmp_.path());
  // Ties the two sides together: python finds the layer by package and id, the inspection by
  // commit, file id and id.
  struct Board {
    fs::path package;
    std::string file_id, id;
    std::shared_ptr<zub::Commit> commit;
  };
  std::vector<Board> boards;
  size_t artboards = 0;
  for (size_t i = 0; i < packages.size(); ++i) {
    SCOPED_TRACE(packages[i].filename().string());
    auto doc = files::registry::NewPathReader(packages[i])->Read(kBg);
    ASSERT_TRUE(doc.has_value()) << doc.error().Message();
    // The document's own tree is written first, because the root tree below takes the finished
    // tree in under the document's id.
    auto file_tree = files::registry::WriteTree(kBg, *doc, project_->Repo()->NewTreeBuilder());
    ASSERT_TRUE(file_tree.has_value()) << file_tree.error().Message();
    auto root = project_->Repo()->NewTreeBuilder();
    ASSERT_FALSE(root->WriteTree((*doc)->ID() + ".varnel", *file_tree));
    // Each document gets a branch of its own, doc0, doc1 and so on, and a root tree that holds
    // just that document.
    auto made = project_->Repo()->CreateCommit("refs/heads/doc" + std::to_string(i), store_->GitSignature(), "doc",
                                               *root->Tree(), {});
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    auto commit = project_->GetCommit((*made)->SHA());
    ASSERT_TRUE(commit.has_value());
    // Read back from the commit rather than taken from the parsed package, so the list of layers
    // comes from what was stored.
    auto whole = CommitReader((*doc)->ID(), *commit)->ReadFile(kBg);
    ASSERT_TRUE(whole.has_value()) << whole.error().Message();
    // Every layer that lies on a page: the artboards, and the masters and
    // loose layers of documents without artboards.
    std::set<std::string> met;
    for (const auto& page : (*whole)->Manifest.PageRefs) {
      for (const auto& item : page.Items) {
        // insert tells whether the id is new, so an id listed twice is inspected once. The set
        // starts empty for each document: the same id in two packages gives two entries.
        if (met.insert(item.ID).second) boards.push_back({packages[i], (*doc)->ID(), item.ID, *commit});
      }
    }
    // Without this, a document with nothing on its pages would add no comparison and go unnoticed.
    EXPECT_FALSE(met.empty());
    artboards += (*whole)->Artboards.size();
  }

  std::string lines;
  // One line per layer, in the order of boards. The walk prints one answer for each line it reads,
  // so position alone pairs an answer with its layer.
  for (const Board& b : boards) lines += b.package.string() + "\t" + b.id + "\n";
  testutil::TempDir dir;
  // The walk uses helpers such as style, color and text_layer without defining them, and its loop
  // runs as soon as python reaches it, so the two texts of rules must come before it.
  testutil::WriteFileOrDie(dir / "walk.py", std::string(zub::inspect::internal::kNumberRules) +
                                                std::string(zub::inspect::internal::kStyleRules) +
                                                std::string(kSketchWalk));
  testutil::WriteFileOrDie(dir / "in.txt", lines);
  const std::vector<std::string> answers =
      testutil::Lines(testutil::MustRun("/usr/bin/python3 walk.py < in.txt", dir.path()));
  // Fatal, because answers is indexed by position below.
  ASSERT_EQ(answers.size(), boards.size());

  // Given no libraries, so buildLayers takes the branch that places a master in the inspected
  // file, and LibraryID is not set.
  ProjectMeta meta;
  size_t instances = 0, counted = 0, links = 0;
  for (size_t i = 0; i < boards.size(); ++i) {
    const Board& b = boards[i];
    SCOPED_TRACE(b.package.filename().string() + " " + b.id);
    auto reader = CommitReader(b.file_id, b.commit);
    // Fills reader->File with the layer, which the lookup in Objects below depends on. The
    // inspection thus works from this read and not from the whole file read earlier.
    ASSERT_FALSE(reader->ReadPageLayerWithSymbols(kBg, b.id));
    InspectData data = NewInspectData({.ProjectID = "p",
                                       .BranchID = "b",
                                       .SHA = b.commit->SHA(),
                                       .ProjectMeta = meta,
                                       .File = reader->File,
                                       .Object = reader->File->Objects.at(b.id),
                                       .AssetURL = "https://assets.example.com",
                                       .AppVersion = reader->File->Info.AppVersion});
    auto text = json::EncodeRecord(data);
    ASSERT_TRUE(text.has_value());
    // Kept on disk for the parse at the end of the test, which finds these files by their name
    // pattern.
    testutil::WriteFileOrDie(dir / ("inspect-" + std::to_string(i) + ".json"), *text);

    json::Map got;
    std::vector<std::string> colors;
    for (const auto& [id, layer] : data.Layers) {
      json::List children;
      for (const std::string& child : layer.ChildIDs) children.Append(child);
      const auto& link = layer.Properties.Link;
      // Mirrors the third item of the walk's record: null for no link, the word back, or the
      // destination's id. A link with neither flag nor target gets a text that the walk has no
      // case for, so the comparison fails.
      const json::Value target = !link            ? json::Value()
                                 : link->Previous ? json::Value("back")
                                 : link->Target   ? json::Value(link->Target->LayerID)
                                                  : json::Value("<neither>");
      links += link ? 1 : 0;
      // The same shape as the walk's record: parent, children in listed order, link.
      got.Set(id, json::List{layer.ParentID, children, target});
      const auto& index = *layer.Properties.ColorIndex;
      // Colours belong on the inspected layer alone, so a count elsewhere is an error; the rest of
      // the loop body is for the inspected layer.
      if (id != b.id) {
        EXPECT_TRUE(index.Count.empty()) << id;
        continue;
      }
      // Undoes the counting: a counted twice and b once gives a, a, b. The walk prints a sorted
      // list with repeats, so this also checks how often each colour was counted, and it needs
      // Count to run in sorted order.
      for (const auto& [hex, n] : index.Count) colors.insert(colors.end(), n, hex);
      // Reached once per result, since ids are unique in Layers, so no colour is added twice to
      // the total.
      counted += colors.size();
    }
    for (const auto& [id, layer] : data.Layers) instances += layer.Type == "symbolInstance" ? 1 : 0;
    json::List color_list;
    for (const std::string& c : colors) color_list.Append(c);
    auto want = json::Decode(answers[i]);
    ASSERT_TRUE(want.has_value());
    // Both sides go through the same encoder, so python's spacing plays no part in the comparison.
    EXPECT_EQ(json::Encode(json::Value(got)).value(), json::Encode(*want->Find("layers")).value());
    EXPECT_EQ(json::Encode(json::Value(color_list)).value(), json::Encode(*want->Find("colors")).value());
  }
  std::printf("%zu layers on pages (%zu artboards), %zu symbol instances, %zu colours counted, %zu links\n",
              boards.size(), artboards, instances, counted, links);
  // Lower bounds guard against an empty success: if the packages yielded hardly any instances,
  // links or artboards, the comparisons above could pass without exercising them.
  EXPECT_GT(instances, 200u);
  EXPECT_GT(links, 0u);
  EXPECT_GT(artboards, 50u);

  // Every result is JSON that python reads.
  testutil::WriteFileOrDie(dir / "parse.py",
                           "import glob, json\n"
                           "print(sum(1 for p in glob.glob('inspect-*.json') if json.load(open(p))['layers']))\n");
  // Invalid JSON stops python with an error, and a result without layers lowers the sum, so the
  // count matches only if each file passes.
  EXPECT_EQ(testutil::MustRun("/usr/bin/python3 parse.py", dir.path()), std::to_string(boards.size()) + "\n");
}

}  // namespace
}  // namespace zub::json::jsonv1
