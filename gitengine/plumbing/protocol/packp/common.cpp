#include "gitengine/plumbing/protocol/packp/common.h"

#include <fmt/core.h>

#include "base/text.h"

namespace gitengine::plumbing::protocol::packp {

base::Error NewErrUnexpectedData(std::string msg, std::string_view data) {
  std::string text = data.empty() ? msg : fmt::format("{} ({})", msg, data);
  return base::Error::WithPayload(std::move(text), ErrUnexpectedData{std::move(msg), std::string(data)});
}

bool LineReader::Next() {
  ++count_;
  if (!s_.Scan()) return false;
  std::string_view text = s_.Text();
  if (text.ends_with('\n')) text.remove_suffix(1);
  line_.assign(text);
  return true;
}

base::Error LineReader::Unexpected(std::string_view message, std::string_view data) const {
  return NewErrUnexpectedData(fmt::format("pkt-line {}: {}", count_, message), data);
}

base::Result<Hash> ParseHashHex(std::string_view hex) {
  if (hex.size() != Hash::kHexSize) {
    return std::unexpected(base::Errorf("wrong length {}, want {}", hex.size(), Hash::kHexSize));
  }
  for (char c : hex) {
    bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return std::unexpected(base::Errorf("invalid hexadecimal digit {}", base::Quote(std::string_view(&c, 1))));
  }
  return NewHash(hex);
}

}  // namespace gitengine::plumbing::protocol::packp
