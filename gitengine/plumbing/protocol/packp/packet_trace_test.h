// Tests only: the pkt-lines of one direction of a GIT_TRACE_PACKET log,
// framed again as they went over the wire. The trace drops line feeds and
// writes other unprintable bytes as "\<octal>"; line feeds are put back at
// the end of every payload but the flush-pkt.
#pragma once

#include <fmt/core.h>

#include <sstream>
#include <string>
#include <string_view>

namespace gitengine::plumbing::protocol::packp::testing {

inline std::string PacketsFromTrace(const std::string& trace, std::string_view direction) {
  std::string out;
  std::istringstream in(trace);
  std::string line;
  const std::string marker = std::string(direction) + " ";
  while (std::getline(in, line)) {
    size_t at = line.find("packet:");
    if (at == std::string::npos) continue;
    size_t d = line.find(marker, at);
    if (d == std::string::npos || line.find_first_not_of(' ', at + 7) != d) continue;
    std::string_view text = std::string_view(line).substr(d + marker.size());
    if (text == "0000") {
      out += "0000";
      continue;
    }
    std::string payload;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '7') {
        int v = 0;
        size_t j = i + 1;
        for (; j < text.size() && j < i + 4 && text[j] >= '0' && text[j] <= '7'; ++j) v = v * 8 + (text[j] - '0');
        payload += static_cast<char>(v);
        i = j - 1;
      } else {
        payload += text[i];
      }
    }
    payload += '\n';
    out += fmt::format("{:04x}", payload.size() + 4) + payload;
  }
  return out;
}

}  // namespace gitengine::plumbing::protocol::packp::testing
