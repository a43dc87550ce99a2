// The serializer of every Sketch document in the file model: object data to
// compact JSON bytes and back, in the system's one encoding, so that stored
// bytes and their SHA-1 stay stable.
#pragma once

#include <mutex>

#include "files/fileapi/serializer.h"
#include "files/serializer/json.h"

namespace files::sketch::v2 {

// Brings an object stored by an older plug-in version to the current coding,
// in place: long "$class" names become "_class" names, embedded images become
// resources of `file` named by their digest with an "images/<digest>"
// reference in their place, and text attributes held as JSON dictionaries
// become keyed archives (with "decoded..." copies of what they were). The
// first failure ends it; what was changed until then stays changed.
[[nodiscard]] base::Error ProcessLegacyData(fileapi::File* file, const base::json::Map& object);

// The lock under which tidying adds resources to `file`, so that objects of
// one document can be read from several tasks; whoever lists the document's
// resources while such reads run takes it too.
std::mutex& ResourceLock(const fileapi::File& file);

// Holds no state between calls; one value serves every document, and calls
// for different objects may run at once.
class SketchProcessor : public fileapi::Serializer {
 public:
  // The JSON text of the data; the document and the object are not used. The
  // only failure is the encoder's (a number JSON cannot hold).
  [[nodiscard]] base::Result<std::string> SerializeObject(fileapi::File* file, fileapi::Object* object,
                                                          const base::json::Value& data) override;
  // The same text in pieces as it is encoded.
  [[nodiscard]] base::Error SerializeObjectTo(fileapi::File* file, fileapi::Object* object,
                                              const base::json::Value& data,
                                              const std::function<base::Error(std::string_view)>& out) override;
  // Decodes one JSON value. A value that is not an object, or that belongs to
  // no object, comes back as decoded; for an object the object's meta record
  // is read, and a failure to read it is returned. Objects stored in the
  // current coding (meta version 2 and later) come back exactly as decoded;
  // those of older meta versions are tidied by ProcessLegacyData, and a
  // failure there is returned (resources it added stay in the document).
  [[nodiscard]] base::Result<base::json::Value> DeserializeObject(fileapi::File* file, fileapi::Object* object,
                                                                  std::string_view bytes) override;

 private:
  serializer::JSONSerializer s_;
};

}  // namespace files::sketch::v2
