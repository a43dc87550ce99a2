// Storages that can keep what their reads open during a run of many reads.
#pragma once

#include <memory>

#include "gitengine/plumbing/storer/object.h"

namespace gitengine::plumbing::storer {

class ReadHolder {
 public:
  virtual ~ReadHolder() = default;
  // Until the returned hold is let go, what reads open (pack files, mapped
  // once each) is kept instead of being opened anew for every object. The
  // storage must outlive the hold.
  virtual std::shared_ptr<void> HoldReads() = 0;
};

// The hold of `s` when it can keep anything, else null.
inline std::shared_ptr<void> HoldReads(EncodedObjectStorer* s) {
  auto* holder = dynamic_cast<ReadHolder*>(s);
  return holder ? holder->HoldReads() : nullptr;
}

}  // namespace gitengine::plumbing::storer
