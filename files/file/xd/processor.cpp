/*
 * Both hooks replace the caller's handle in place through one shared helper and always report
 * success.
 */
#include "files/file/xd/processor.h"

#include <memory>

namespace files::file::xd {

namespace {

void WrapAsJSON(varnel::ObjectPtr& object) {
  // Skipping existing JSON objects keeps a repeated call from nesting wrappers; a null handle also
  // fails the cast and gets wrapped.
  if (std::dynamic_pointer_cast<varnel::JSONObject>(object) == nullptr) {
    object = std::make_shared<varnel::JSONObject>(object);
  }
}

}  // namespace

base::Error Processor::ProcessPageItem(varnel::ObjectPtr& object, varnel::Builder&, const store::storeapi::TreePtr&) {
  WrapAsJSON(object);
  return {};
}

base::Error Processor::ProcessSharedItem(varnel::ObjectPtr& object, varnel::Builder&, const store::storeapi::TreePtr&) {
  WrapAsJSON(object);
  return {};
}

}  // namespace files::file::xd
