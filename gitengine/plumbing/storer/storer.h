// A whole storage: objects and references together.
#pragma once

#include "gitengine/plumbing/storer/object.h"
#include "gitengine/plumbing/storer/reference.h"

namespace gitengine::plumbing::storer {

class Storer : public EncodedObjectStorer, public ReferenceStorer {};

// Storages that can prepare themselves empty.
class Initializer {
 public:
  virtual ~Initializer() = default;
  virtual base::Error Init() = 0;
};

}  // namespace gitengine::plumbing::storer
