/*
 * Turns the first warning that qpdf has gathered on a document into an error, so that a repaired
 * read counts as a failed one.
 */
#include "files/illustrator/repairs.h"

#include <fmt/format.h>
#include <qpdf/QPDF.hh>

#include <string>
#include <vector>

#include "files/package/invalid.h"

namespace files::illustrator {

base::Error CheckRepairs(QPDF& pdf) {
  if (!pdf.anyWarnings()) return {};
  // getWarnings also empties qpdf's list, so a second call reports only what came up since.
  const std::vector<QPDFExc> warnings = pdf.getWarnings();
  if (warnings.empty()) return {};
  const QPDFExc& first = warnings.front();
  std::string entry = first.getObject();
  // A warning tied to no object is named by its file position instead; at position 0 the entry
  // stays empty.
  if (entry.empty() && first.getFilePosition() > 0) entry = fmt::format("offset {}", first.getFilePosition());
  return package::AtEntry(
      entry, base::Errorf("the document is damaged and was read only by repairing it: {}", first.getMessageDetail()));
}

}  // namespace files::illustrator
