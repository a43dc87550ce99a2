/*
 * Checks the info of container versions 0 and 1 and the manifest of versions 0 to 2. The two
 * schema checks pass a blob's name and its schema to the shared blob check. The object check gives
 * the shared runner a manifest decoder and a callback that walks the decoded manifest, registering
 * for each listed object its id, its type for error texts and the tree path where it is stored.
 * Null entries are reported during that walk, so its order is the order of those errors.
 */
#include "files/file/varnel/validate/v1/v1.h"

#include <string>
#include <vector>

#include "files/file/varnel/validate/internal/blob_schema.h"
#include "files/file/varnel/validate/internal/object_check.h"
#include "files/varnel/varnelv2/records.h"

namespace files::file::varnel::validate::v1 {

namespace {

using internal::ObjectCheck;
namespace records = files::varnel::varnelv2;

void ExpectObjects(ObjectCheck& check, const records::Manifest& manifest) {
  check.EachRef(manifest.PageRefs, {"pages"}, [&](size_t i, const records::PageRef& page) {
    check.Expect(page.ID, "page", "data/" + page.ID);
    // The page's index goes into the location, so a null first layer of the second page is
    // reported as pages.1.layers.0.
    check.EachRef(page.Items, {"pages", std::to_string(i), "layers"}, [&](size_t, const records::ItemRef& layer) {
      check.Expect(layer.ID, "layer", "data/" + layer.ID);
    });
  });
  // A library's own id is not expected as an object; its symbols and styles are. Library symbols
  // share data/ with pages and layers, and library styles share their directories with the
  // document's own styles. For a style LS listed in both places the tests want one missing-object
  // error, with the document's type layer-style, and this walk reaches the libraries first.
  check.EachRef(manifest.LibraryRefs, {"libraries"}, [&](size_t i, const records::LibraryRef& library) {
    const std::string at = std::to_string(i);
    check.EachRef(library.SymbolRefs, {"libraries", at, "symbols"}, [&](size_t, const records::ItemRef& ref) {
      check.Expect(ref.ID, "library-symbol", "data/" + ref.ID);
    });
    check.EachRef(library.LayerStyleRefs, {"libraries", at, "layer-styles"}, [&](size_t, const records::ItemRef& ref) {
      check.Expect(ref.ID, "library-layer-style", "shared/layer-styles/" + ref.ID);
    });
    check.EachRef(library.TextStyleRefs, {"libraries", at, "text-styles"}, [&](size_t, const records::ItemRef& ref) {
      check.Expect(ref.ID, "library-text-style", "shared/text-styles/" + ref.ID);
    });
  });
  // The schema check reports the missing record as well; here it only means
  // that no shared object is expected.
  if (!manifest.SharedRefs) {
    // Pages and libraries are registered by now, so their stored objects still count as expected
    // after this return.
    check.Error("data: manifest has no shared");
    return;
  }
  const records::SharedRefs& shared = *manifest.SharedRefs;
  // Colors are plain ItemRefs, not SharedItemRefs, so they do not fit the table below.
  check.EachRef(shared.ColorRefs, {"shared", "colors"},
          [&](size_t, const records::ItemRef& ref) { check.Expect(ref.ID, "colors", "shared/colors/" + ref.ID); });
  // The key serves as both manifest key and directory name, while typ appears in error texts. The
  // entry for swatches with the id W2 gives type swatch and path shared/swatches/W2.
  struct Collection {
    const std::vector<records::SharedItemRef>* refs;
    const char* key;
    const char* typ;
  };
  // Fonts, swatches and assistants are listed and stored like the others,
  // so they are expected like the others: left out, every stored one would
  // be reported as extra.
  const Collection kCollections[] = {{&shared.AssistantRefs, "assistants", "assistant"},
                                     {&shared.AssistantsSettingsRefs, "assistants-settings", "assistants-settings"},
                                     {&shared.FontRefs, "fonts", "font"},
                                     {&shared.GradientRefs, "gradients", "gradient"},
                                     {&shared.ImageRefs, "images", "image"},
                                     {&shared.LayerStyleRefs, "layer-styles", "layer-style"},
                                     {&shared.SwatchRefs, "swatches", "swatch"},
                                     {&shared.TextStyleRefs, "text-styles", "text-style"}};
  for (const Collection& c : kCollections) {
    const std::string dir = std::string("shared/") + c.key + "/";
    // The callback refers to dir and c, which end with this loop pass, so it must not be kept
    // beyond the call.
    check.EachRef(*c.refs, {"shared", c.key},
            [&](size_t, const records::SharedItemRef& ref) { check.Expect(ref.ID, c.typ, dir + ref.ID); });
  }
}

}  // namespace

Result InfoSchema(const store::storeapi::TreePtr& tree) { return internal::BlobSchema(*tree, "info", kInfoSchema); }

Result ManifestSchema(const store::storeapi::TreePtr& tree) {
  return internal::BlobSchema(*tree, "manifest", kManifestSchema);
}

Result ManifestObjects(const store::storeapi::TreePtr& tree) {
  // ExpectObjects registers no resources, hence with_resources is false. Version 3 passes both
  // flags the other way round.
  return internal::RunObjectCheck(*tree, records::DecodeManifest, ExpectObjects, /*with_resources=*/false,
                                  /*skip_colors=*/true);
}

}  // namespace files::file::varnel::validate::v1
