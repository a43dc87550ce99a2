// Turns an object's data into its stored bytes and back, per document kind.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/value.h"
#include "files/fileapi/types.h"

namespace files::fileapi {

// Both operations receive the document and the object (either may be null)
// so that a serializer may depend on them; they may change the document
// (adding resources, for one).
class Serializer {
 public:
  virtual ~Serializer() = default;
  [[nodiscard]] virtual base::Result<std::string> SerializeObject(File* file, Object* object,
                                                                  const base::json::Value& data) = 0;
  [[nodiscard]] virtual base::Result<base::json::Value> DeserializeObject(File* file, Object* object,
                                                                          std::string_view bytes) = 0;
  // SerializeObject's bytes handed to `out` a piece at a time, for a caller
  // that writes them out and need not hold them whole. The first failure, of
  // the serializer or of `out`, ends it and is returned. By default the
  // bytes are made whole and handed over at once.
  [[nodiscard]] virtual base::Error SerializeObjectTo(File* file, Object* object, const base::json::Value& data,
                                                      const std::function<base::Error(std::string_view)>& out);
};

}  // namespace files::fileapi
