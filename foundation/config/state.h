// The background service's state record, as its state file and its start
// output hold it.
#pragma once

#include <cstdint>
#include <string>

#include "base/json/record.h"

namespace foundation::config {

struct State {
  int64_t Pid = 0;
  int64_t Port = 0;
  std::string Version;

  // Two-space indented JSON, members "pid", "port", "version" in this order,
  // no final line break; empty when it cannot be encoded.
  std::string JSON() const;
};

constexpr auto JSONFields(const State*) {
  using base::json::Field;
  return base::json::Fields(Field{"pid", &State::Pid}, Field{"port", &State::Port}, Field{"version", &State::Version});
}

}  // namespace foundation::config
