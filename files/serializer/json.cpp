#include "files/serializer/json.h"

#include "base/json/decode.h"
#include "base/json/encode.h"

namespace files::serializer {

base::Result<std::string> JSONSerializer::SerializeObject(fileapi::File*, fileapi::Object*,
                                                          const base::json::Value& data) {
  return base::json::Encode(data);
}

base::Result<base::json::Value> JSONSerializer::DeserializeObject(fileapi::File*, fileapi::Object*,
                                                                  std::string_view bytes) {
  return base::json::Decode(bytes);
}

}  // namespace files::serializer
