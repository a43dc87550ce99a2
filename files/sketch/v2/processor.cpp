/*
 * Turns object data into JSON bytes and back, and upgrades objects stored with a meta version
 * below 2 as they are read. Both serialize methods hand straight on to the JSON serializer.
 * Reading decodes first, then asks the object's meta for its version, and only then lets the
 * legacy code change the decoded map in place. Images found on the way become resources of the
 * document, added under a lock picked by the document's address.
 */
#include "files/sketch/v2/processor.h"

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "files/fileapi/file.h"
#include "files/fileapi/object.h"
#include "files/sketch/legacy.h"

namespace files::sketch::v2 {

namespace json = base::json;

std::mutex& ResourceLock(const fileapi::File& file) {
  // Striped by document: every addition to one document takes the same lock.
  static std::array<std::mutex, 64> locks;
  // Two documents can share a stripe, so a task holding one document's lock must not ask for
  // another's: std::mutex is not recursive.
  return locks[std::hash<const void*>()(&file) % locks.size()];
}

base::Error ProcessLegacyData(fileapi::File* file, const json::Map& object) {
  return ProcessLegacyObject(object, [file](std::string name, std::string bytes) -> base::Error {
    if (file == nullptr) return base::Error::New("no document to hold the embedded image " + name);
    std::shared_ptr<fileapi::Resource> resource = file->NewResource();
    resource->SetName(name).SetBytes(std::move(bytes));
    // The resource is filled in before this point, so the lock is held just for the addition.
    std::lock_guard lock(ResourceLock(*file));
    file->AddResource(std::move(resource));
    return {};
  });
}

base::Result<std::string> SketchProcessor::SerializeObject(fileapi::File* file, fileapi::Object* object,
                                                           const json::Value& data) {
  return s_.SerializeObject(file, object, data);
}

base::Error SketchProcessor::SerializeObjectTo(fileapi::File* file, fileapi::Object* object, const json::Value& data,
                                               const std::function<base::Error(std::string_view)>& out) {
  return s_.SerializeObjectTo(file, object, data, out);
}

base::Result<json::Value> SketchProcessor::DeserializeObject(fileapi::File* file, fileapi::Object* object,
                                                             std::string_view bytes) {
  ASSIGN_OR_RETURN(json::Value value, s_.DeserializeObject(file, object, bytes));
  if (!value.IsMap() || object == nullptr) return value;
  // The meta version tells the coding the object was stored in; an object
  // whose meta cannot be read cannot be told apart, so the read fails.
  ASSIGN_OR_RETURN(std::shared_ptr<fileapi::ObjectMeta> meta, object->Meta());
  if (meta->Version() >= 2) return value;
  RETURN_IF_ERROR(ProcessLegacyData(file, value.AsMap()));
  return value;
}

}  // namespace files::sketch::v2
