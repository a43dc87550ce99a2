/*
 * Wraps what a reader hands over in JSON types by replacing the caller's pointer; the hooks use
 * neither the builder nor the tree and report no error.
 */
#include "files/sketch/legacysketch/processor.h"

#include <memory>

namespace files::sketch::legacysketch {

namespace varnel = files::file::varnel;

base::Error Processor::ProcessPage(varnel::PagePtr& page, varnel::Builder&, const store::storeapi::TreePtr&) {
  auto wrapped = std::make_shared<varnel::JSONPage>(std::make_shared<varnel::JSONObject>(page));
  // The reader hands the page over with its items already read.
  for (const varnel::ObjectPtr& item : page->Items()) wrapped->AddItem(item);
  // Replaced last, since the loop above still reads the items through the old page.
  page = std::move(wrapped);
  return {};
}

base::Error Processor::ProcessPageItem(varnel::ObjectPtr& object, varnel::Builder&, const store::storeapi::TreePtr&) {
  object = std::make_shared<varnel::JSONObject>(std::move(object));
  return {};
}

base::Error Processor::ProcessSharedItem(varnel::ObjectPtr& object, varnel::Builder&,
                                         const store::storeapi::TreePtr&) {
  // The type is read before the move, which gives the object up to its wrapper.
  if (object->Type() == "colors") {
    object = std::make_shared<varnel::JSONArray>(std::move(object));
  } else {
    object = std::make_shared<varnel::JSONObject>(std::move(object));
  }
  return {};
}

}  // namespace files::sketch::legacysketch
