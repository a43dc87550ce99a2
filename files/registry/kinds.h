// The kinds of design documents: which extension a document type has on
// disk, empty documents and metadata by container version, and the errors of
// unknown kinds and container versions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "files/fileapi/file.h"
#include "files/fileapi/metadata.h"

namespace files::registry {

inline constexpr std::string_view kTypeSketch = "sketch";
inline constexpr std::string_view kTypeXD = "xd";
inline constexpr std::string_view kTypeIllustrator = "illustrator";

inline constexpr std::string_view kExtSketch = ".sketch";
inline constexpr std::string_view kExtXD = ".xd";
inline constexpr std::string_view kExtIllustrator = ".ai";
inline constexpr std::string_view kExtContainer = ".varnel";

inline const base::Error ErrUnsupportedFileType = base::Error::New("unsupported file type");

// ".sketch", ".ai" or ".xd" for the three document types; "" for any other.
std::string ExtForType(std::string_view type);

// The text of the path's last element from its last full stop on ("" when it
// has none). Compared byte for byte: ".SKETCH" is no Sketch extension.
std::string Extension(const std::filesystem::path& path);

// The document type whose extension `path` has (".sketch", ".xd", ".ai");
// "" for any other, the container's included.
std::string TypeForPath(const std::filesystem::path& path);

// A document of one kind where one of another kind was asked for: a file id
// keeps the kind of the document it was made with, and a document is written
// only in its own kind's format.
struct KindMismatchError {
  std::string Have;  // the document's type
  std::string Want;  // the type asked for
};
// An error with the record as payload and `text` as its text.
base::Error NewKindMismatchError(std::string_view have, std::string_view want, std::string text);
// "tried to write <type> file as <kind> file" unless a document of `type`
// may be written to `path`: the path's extension is its type's, or no
// document type's (the container, or an extension that no writer takes).
[[nodiscard]] base::Error CheckKindForPath(std::string_view type, const std::filesystem::path& path);

// An empty document of the container version: below 3 an empty version-2
// document, 3 a version-3 one; any other fails with "unsupported file version".
base::Result<std::shared_ptr<fileapi::File>> NewFile(int64_t version);

// Empty working-copy metadata: the version-3 record above 2, else the
// version-2 record.
std::shared_ptr<fileapi::Metadata> NewMetadataVersion(int64_t version);

// "unsupported file version: <version>".
base::Error NewVersionError(std::string_view version);
// True when the innermost cause of `err` says "unsupported file version: ".
bool IsVersionError(const base::Error& err);

}  // namespace files::registry
