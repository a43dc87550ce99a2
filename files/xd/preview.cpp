// The preview artboard: an artboard named "Varnel" that frames every design
// of a document written for previews and shows, in a band above them, a
// notice that the file can be closed.
#include <algorithm>
#include <utility>

#include "base/json/decode.h"
#include "files/xd/internal/writer.h"

namespace files::xd {

namespace json = base::json;

namespace {

// XD graphic content of one artboard. The notice's group stands at (40,
// 39.7); the writer moves it with the artboard.
constexpr std::string_view kPreviewTemplate = R"json({
  "version": "1.5.0",
  "resources": {"href": "/resources/graphics/graphicContent.agc"},
  "artboards": {"href": "/resources/graphics/graphicContent.agc"},
  "children": [{
    "type": "artboard",
    "name": "Varnel",
    "id": "879191d0-1496-41da-8601-24c88ec76958",
    "transform": {"a": 1, "b": 0, "c": 0, "d": 1, "tx": 0, "ty": 0},
    "meta": {"ux": {
      "hasCustomName": true,
      "constraintsDisabled": true,
      "gridStyle": {"type": "layout", "visible": false, "columns": 12, "gutter": 16, "defaultLayoutWidth": 718,
                    "columnWidth": 45, "marginTop": 0, "marginBottom": 0, "marginLeft": 0, "marginRight": 0,
                    "color": {"mode": "RGB", "value": {"r": 255, "g": 0, "b": 0}, "alpha": 0.1}}
    }},
    "style": {"fill": {"type": "solid",
                       "color": {"mode": "RGB", "value": {"r": 255, "g": 255, "b": 255}, "alpha": 0.9490196078431372}}},
    "artboard": {
      "ref": "2d1e0f3a-6b7c-4d8e-9f01-a2b3c4d5e6f7",
      "meta": {"ux": {"path": "879191d0-1496-41da-8601-24c88ec76958"}},
      "children": [{
        "type": "group",
        "name": "Content",
        "id": "6a0f5d2e-3c1b-4e7a-8d9f-0b1c2d3e4f50",
        "transform": {"a": 1, "b": 0, "c": 0, "d": 1, "tx": 40, "ty": 39.69924545288086},
        "meta": {"ux": {"hasCustomName": true, "constraintLeft": true, "constraintTop": true}},
        "group": {"children": [
          {
            "type": "shape",
            "name": "Divider",
            "id": "7b1e6e3f-4d2c-4f8b-9ea0-1c2d3e4f5a61",
            "transform": {"a": 1, "b": 0, "c": 0, "d": 1, "tx": 0, "ty": 35.72932052612305},
            "meta": {"ux": {"hasCustomName": true, "constraintLeft": true, "constraintTop": true}},
            "style": {"fill": {"type": "solid", "color": {"mode": "RGB", "value": {"r": 44, "g": 44, "b": 44}}},
                      "stroke": {"type": "none"}},
            "shape": {"type": "rect", "x": 0, "y": 0, "width": 636, "height": 1}
          },
          {
            "type": "text",
            "name": "Close-this-file",
            "id": "8c2f7f40-5e3d-4a9c-8fb1-2d3e4f5a6b72",
            "transform": {"a": 1, "b": 0, "c": 0, "d": 1, "tx": 36, "ty": 19.898500442504883},
            "meta": {"ux": {"hasCustomName": true, "constraintLeft": true, "constraintTop": true,
                            "rangedStyles": [{"length": 16, "fontFamily": "SF Pro Text", "fontStyle": "Bold",
                                              "postscriptName": "SFProText-Bold", "fontSize": 18,
                                              "charSpacing": 0, "lineSpacing": 0,
                                              "fill": {"mode": "RGB", "value": {"r": 44, "g": 44, "b": 44}}}]}},
            "style": {
              "fill": {"type": "solid", "color": {"mode": "RGB", "value": {"r": 44, "g": 44, "b": 44}}},
              "font": {"family": "SF Pro Text", "style": "Bold", "postscriptName": "SFProText-Bold", "size": 18},
              "textAttributes": {"letterSpacing": 0}
            },
            "text": {
              "rawText": "Close this file",
              "frame": {"type": "positioned"},
              "paragraphs": [{"lines": [[{"x": 0, "y": 0, "from": 0, "to": 15}]]}]
            }
          },
          {
            "type": "text",
            "name": "Body",
            "id": "9d304051-6f4e-4bad-90c2-3e4f5a6b7c83",
            "transform": {"a": 1, "b": 0, "c": 0, "d": 1, "tx": 0, "ty": 61.6315803527832},
            "meta": {"ux": {"hasCustomName": true, "constraintLeft": true, "constraintTop": true,
                            "rangedStyles": [
                              {"length": 96, "fontFamily": "SF Pro Text", "fontStyle": "Medium",
                               "postscriptName": "SFProText-Medium", "fontSize": 14, "charSpacing": 0,
                               "lineSpacing": 20, "fill": {"mode": "RGB", "value": {"r": 44, "g": 44, "b": 44}}},
                              {"length": 46, "fontFamily": "SF Pro Text", "fontStyle": "Medium",
                               "postscriptName": "SFProText-Medium", "fontSize": 14, "charSpacing": 0,
                               "lineSpacing": 20, "fill": {"mode": "RGB", "value": {"r": 44, "g": 44, "b": 44}}}]}},
            "style": {
              "fill": {"type": "solid", "color": {"mode": "RGB", "value": {"r": 44, "g": 44, "b": 44}}},
              "font": {"family": "SF Pro Text", "style": "Medium", "postscriptName": "SFProText-Medium", "size": 14},
              "textAttributes": {"letterSpacing": 0, "lineHeight": 20}
            },
            "text": {
              "rawText": "To generate previews for Adobe XD files, Varnel has to open each file. Now that we've finished \ngenerating previews, you can close this file.",
              "frame": {"type": "positioned"},
              "paragraphs": [
                {"lines": [[{"x": 0, "y": 0, "from": 0, "to": 95}]]},
                {"lines": [[{"x": 0, "y": 20, "from": 96, "to": 141}]]}
              ]
            }
          },
          {
            "type": "group",
            "name": "icon-24",
            "id": "ae415162-7a5f-4cbe-81d3-4f5a6b7c8d94",
            "transform": {"a": 1, "b": 0, "c": 0, "d": 1, "tx": 0, "ty": 0},
            "meta": {"ux": {"hasCustomName": true, "constraintLeft": true, "constraintTop": true}},
            "group": {"children": [
              {
                "type": "shape",
                "name": "Disc",
                "id": "bf526273-8b6a-4dcf-92e4-5a6b7c8d9ea5",
                "transform": {"a": 1, "b": 0, "c": 0, "d": 1, "tx": 0, "ty": 0},
                "meta": {"ux": {"hasCustomName": true, "constraintLeft": true, "constraintTop": true}},
                "style": {"fill": {"type": "solid", "color": {"mode": "RGB", "value": {"r": 44, "g": 44, "b": 44}}},
                          "stroke": {"type": "none"}},
                "shape": {"type": "path", "winding": "evenodd",
                          "path": "M 12 0 C 18.6274 0 24 5.3726 24 12 C 24 18.6274 18.6274 24 12 24 C 5.3726 24 0 18.6274 0 12 C 0 5.3726 5.3726 0 12 0 Z"}
              },
              {
                "type": "shape",
                "name": "Mark",
                "id": "c0637384-9c7b-4ed0-a3f5-6b7c8d9eafb6",
                "transform": {"a": 1, "b": 0, "c": 0, "d": 1, "tx": 0, "ty": 0},
                "meta": {"ux": {"hasCustomName": true, "constraintLeft": true, "constraintTop": true}},
                "style": {"fill": {"type": "solid", "color": {"mode": "RGB", "value": {"r": 255, "g": 255, "b": 255}}},
                          "stroke": {"type": "none"}},
                "shape": {"type": "path", "winding": "evenodd",
                          "path": "M 7.05 8.46 L 8.46 7.05 L 12 10.59 L 15.54 7.05 L 16.95 8.46 L 13.41 12 L 16.95 15.54 L 15.54 16.95 L 12 13.41 L 8.46 16.95 L 7.05 15.54 L 10.59 12 Z"}
              }
            ]}
          }
        ]}
      }]
    }
  }]
})json";

// Decoded once; every preview artboard takes a deep copy.
const json::Value& PreviewTemplate() {
  // A function-local static is initialised once, on the first call, even when several threads
  // arrive together. If the lambda throws, the static stays uninitialised and the next call tries
  // again.
  static const json::Value decoded = [] {
    base::Result<json::Value> value = json::Decode(kPreviewTemplate);
    // The text is a constant of the program, so a decode failure means the literal above was
    // broken by an edit; it ends in a Panic and not in an error result.
    if (!value) throw base::Panic("preview template: " + value.error().Message());
    return *value;
  }();
  return decoded;
}

}  // namespace

// Decides by the branch ID in the document's metadata, compared exactly: "Previews" or "previews "
// with a trailing space do not count, and a document without metadata is no preview.
bool writer::isPreviewFile() {
  std::shared_ptr<fileapi::Metadata> metadata = file->Metadata();
  return metadata != nullptr && metadata->BranchID() == "previews";
}

// Works out the frame around the designs and returns it as position and size. Designs from (100,
// 50) to (1100, 850) give x 60, y -110, width 1080 and height 1000, so the frame ends at (1140,
// 890): 40 at the sides and below, 160 above. The corner is moved in artboardBounds itself, so a
// second call on the same writer would start from the shifted corner.
bounds writer::calculatePreviewArtboardBounds() {
  // Loose pasteboard objects count as designs too. With the artboard above and an object from
  // (2000, 1000) to (2010, 1010) the extent grows to (100, 50)-(2010, 1010), which gives width
  // 1990 and height 1160.
  if (pasteboardBounds) Widen(artboardBounds, *pasteboardBounds);
  // With no artboard and no pasteboard object there is nothing to frame; a default extent stands
  // in, and the result is x -40, y -160, width 798, height 443.
  if (!artboardBounds) artboardBounds = extent{};
  extent& e = *artboardBounds;
  // Width and height are taken before the corner moves; measured afterwards they would already
  // contain the left and top margins, which the return line adds.
  const double w = e.x2 - e.x1;
  const double h = e.y2 - e.y1;
  e.x1 -= 40;
  // 200 up and 40 back down is a net 160, so a y1 of 50 becomes -110. The remaining 40 of the 200
  // added to the height lies below the designs.
  e.y1 = (e.y1 - 200) + 40;
  // 718 and 243 are the smallest content sizes, applied before the margins. A design of 100 by 100
  // is thus framed as 718 + 80 = 798 by 243 + 200 = 443, with the spare room to the right and
  // below, since x and y do not depend on the size.
  return bounds{e.x1, e.y1, std::max(w, 718.0) + 80, std::max(h, 243.0) + 200};
}

// Makes the artboard's page item from the template and adds it to the document's artboards page.
// The geometry goes into the item's meta data as given; the transforms in the copied template are
// not touched here.
std::shared_ptr<fileapi::PageItem> writer::generateVarnelPreviewArtboard(double x, double y, double width,
                                                                         double height) {
  std::shared_ptr<fileapi::PageItem> item = file->NewPageItem();
  // The template's node carries an id of its own and repeats it in meta.ux.path; previewArtboardID
  // has to agree with it, as the tests look the artboard up under the template's id.
  item->SetID(previewArtboardID).SetName("Varnel").SetType("artboard");
  item->SetMetaExtra(json::Map{{"x", x}, {"y", y}, {"width", width}, {"height", height}});
  std::shared_ptr<fileapi::Info> info = file->Info();
  // A document without Info gets an empty version instead of a null dereference.
  item->SetAppFileVersion(info ? info->AppFileVersion() : std::string());
  // Cloned because the notice in an artboard is moved and locked during a write; done on the
  // shared template, those changes would carry over into the next preview.
  item->SetData(PreviewTemplate().Clone());
  // A document without an artboards page is not an error: the item is still returned, just not
  // added to a page.
  if (base::Result<std::shared_ptr<fileapi::Page>> page = file->Page("artboards"); page && *page != nullptr) {
    (*page)->AddItem(item);
  }
  return item;
}

}  // namespace files::xd
