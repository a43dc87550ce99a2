// The older text form of property lists ("{ key = value; list = (a, b);
// data = <0fa1>; }"), which the property-list library cannot read. Only
// what removing a top-level entry needs: the entries of a top-level
// dictionary with where their text lies, so that the rest of the file is
// written back as it was.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace plugin::sketch::internal {

inline const base::Error ErrInvalidTextPlist = base::Error::New("invalid property list");
inline const base::Error ErrTextPlistNotADict = base::Error::New("top level is not a dictionary");

struct TextPlistEntry {
  std::string Key;  // with its escapes resolved
  // The entry's text: the white space before its key (comments excluded)
  // through its closing ";".
  size_t Begin = 0;
  size_t End = 0;
};

// Whether the text is in the text form rather than XML: its first character
// past white space and comments is not "<".
bool IsTextPlist(std::string_view text);

// The entries of the top-level dictionary, in order. ErrInvalidTextPlist for
// text that is no property list of this form, ErrTextPlistNotADict for one
// whose top level is another value.
base::Result<std::vector<TextPlistEntry>> ReadTextPlistDict(std::string_view text);

}  // namespace plugin::sketch::internal
