/*
 * Default for serializers that cannot work piecemeal: the bytes are made whole, then passed on in
 * one call.
 */
#include "files/fileapi/serializer.h"

namespace files::fileapi {

base::Error Serializer::SerializeObjectTo(File* file, Object* object, const base::json::Value& data,
                                          const std::function<base::Error(std::string_view)>& out) {
  // A serializer failure returns here, before `out` has been called.
  ASSIGN_OR_RETURN(const std::string bytes, SerializeObject(file, object, data));
  return out(bytes);
}

}  // namespace files::fileapi
