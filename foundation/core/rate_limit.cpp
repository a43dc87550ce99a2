/*
 * Searches text with one RE2 pattern, compiled on the first call and deliberately never freed, so
 * it stays usable during exit.
 */
#include "foundation/core/rate_limit.h"

#include <re2/re2.h>

namespace foundation::core {

bool IsRateLimited(std::string_view text) {
  static const re2::RE2* pattern = new re2::RE2(R"((status\scode:?)\s?429)");
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *pattern);
}

}  // namespace foundation::core
