// Edits of an in-store Sketch document made for rendering it with Sketch's
// command-line tool: a temporary page, and slices that make symbols
// exportable.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json/value.h"
#include "zub/file/sketch/file.h"

namespace zub::file::sketch::sketchutils {

using PageRef = files::varnel::varnelv2::PageRef;

// A new empty page named `name`, in the file's Pages and at the end of the
// manifest's pages. The reference points into the manifest: it stays valid
// until the next page is inserted.
std::pair<ObjectPtr, PageRef*> InsertNewPage(File& file, std::string_view name);
// Puts `object` into the file's Pages and its reference at the end of the
// manifest's pages.
PageRef* InsertPage(File& file, const ObjectPtr& object);
// Appends `child` to the page object and to its manifest reference.
void InsertPageChild(Object& page, PageRef& page_ref, const ObjectPtr& child);

// A slice layer over the frame of the symbol `symbol_id` (named as the
// symbol, with its export options), added to the file's Layers and Objects
// and appended to the page. Fails when the file has no such object.
base::Result<ObjectPtr> InsertSymbolSlice(File& file, Object& page, PageRef& page_ref, std::string_view symbol_id);
// A slice layer object; `frame` is held, not copied (null when none).
ObjectPtr NewSketchSliceWithFrame(std::string_view name, const base::json::Value& frame);

// The data under "symbolMaster", else under "localSharedStyle", else the
// object's data itself.
base::json::Map WrappedObjectData(const Object& object);
bool IsSymbol(const Object& object);

}  // namespace zub::file::sketch::sketchutils
