/*
 * Passes the serializer's three calls straight to the base JSON encoder and decoder, so what these
 * return, errors included, reaches the caller unchanged.
 */
#include "files/serializer/json.h"

#include "base/json/decode.h"
#include "base/json/encode.h"

namespace files::serializer {

base::Result<std::string> JSONSerializer::SerializeObject(fileapi::File*, fileapi::Object*,
                                                          const base::json::Value& data) {
  return base::json::Encode(data);
}

base::Error JSONSerializer::SerializeObjectTo(fileapi::File*, fileapi::Object*, const base::json::Value& data,
                                              const std::function<base::Error(std::string_view)>& out) {
  // Nothing is gathered here first, so pieces may already have reached `out` when an error comes
  // back.
  return base::json::EncodeTo(data, out);
}

base::Result<base::json::Value> JSONSerializer::DeserializeObject(fileapi::File*, fileapi::Object*,
                                                                  std::string_view bytes) {
  return base::json::Decode(bytes);
}

}  // namespace files::serializer
