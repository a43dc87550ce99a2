#include "files/sketch/v2/processor.h"

#include <memory>

#include "files/fileapi/object.h"

namespace files::sketch::v2 {

base::Result<std::string> SketchProcessor::SerializeObject(fileapi::File* file, fileapi::Object* object,
                                                           const base::json::Value& data) {
  return s_.SerializeObject(file, object, data);
}

base::Result<base::json::Value> SketchProcessor::DeserializeObject(fileapi::File* file, fileapi::Object* object,
                                                                   std::string_view bytes) {
  ASSIGN_OR_RETURN(base::json::Value value, s_.DeserializeObject(file, object, bytes));
  if (!value.IsMap() || object == nullptr) return value;
  // The meta version tells the coding the object was stored in; an object
  // whose meta cannot be read cannot be told apart, so the read fails.
  ASSIGN_OR_RETURN([[maybe_unused]] std::shared_ptr<fileapi::ObjectMeta> meta, object->Meta());
  return value;
}

}  // namespace files::sketch::v2
