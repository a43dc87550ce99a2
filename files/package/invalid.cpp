/*
 * Both AtEntry forms and InvalidFile add one outer level to a failure, with the name quoted; the
 * reason form builds its own cause first.
 */
#include "files/package/invalid.h"

#include "base/text.h"

namespace files::package {

base::Error AtEntry(std::string_view entry, base::Error err) {
  return base::Wrapf(std::move(err), "entry {}", base::Quote(entry));
}

base::Error AtEntry(std::string_view entry, std::string_view reason) {
  return AtEntry(entry, base::Error::New(std::string(reason)));
}

base::Error InvalidFile(std::string_view file, base::Error err) {
  return base::Wrapf(std::move(err), "invalid file {}", base::Quote(file));
}

}  // namespace files::package
