// The JSON serializer of object data: compact JSON in the system's one
// encoding (base/json/encode.h), so that stored bytes and their SHA-1 are
// stable.
#pragma once

#include "files/fileapi/serializer.h"

namespace files::serializer {

// Stateless; ignores the document and the object it is given.
class JSONSerializer : public fileapi::Serializer {
 public:
  [[nodiscard]] base::Result<std::string> SerializeObject(fileapi::File* file, fileapi::Object* object,
                                                          const base::json::Value& data) override;
  // The same text in pieces as it is encoded (base::json::EncodeTo).
  [[nodiscard]] base::Error SerializeObjectTo(fileapi::File* file, fileapi::Object* object,
                                              const base::json::Value& data,
                                              const std::function<base::Error(std::string_view)>& out) override;
  // Exactly one JSON value with optional white space around it; numbers
  // become doubles, a repeated key keeps its last value.
  [[nodiscard]] base::Result<base::json::Value> DeserializeObject(fileapi::File* file, fileapi::Object* object,
                                                                  std::string_view bytes) override;
};

}  // namespace files::serializer
