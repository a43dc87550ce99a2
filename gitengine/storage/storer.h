// What the engine's repository operations ask of a repository's storage:
// objects and references, and the configuration, index, shallow list and
// submodule storages beside them.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "gitengine/plumbing/hash.h"
#include "gitengine/plumbing/storer/storer.h"

namespace gitengine::config {
struct Config;
}
namespace gitengine::plumbing::format::index {
struct Index;
}

namespace gitengine::storage {

class ConfigStorer {
 public:
  virtual ~ConfigStorer() = default;
  // The default configuration when none is stored.
  virtual base::Result<config::Config> Config() = 0;
  // Validated first: an invalid configuration leaves the stored one.
  virtual base::Error SetConfig(config::Config& cfg) = 0;
};

class IndexStorer {
 public:
  virtual ~IndexStorer() = default;
  // An empty version-2 index when none is stored.
  virtual base::Result<plumbing::format::index::Index> Index() = 0;
  virtual base::Error SetIndex(plumbing::format::index::Index& idx) = 0;
};

class ShallowStorer {
 public:
  virtual ~ShallowStorer() = default;
  // The shallow commits in stored order; none when nothing is stored.
  virtual base::Result<std::vector<plumbing::Hash>> Shallow() = 0;
  virtual base::Error SetShallow(const std::vector<plumbing::Hash>& commits) = 0;
};

class Storer;

class ModuleStorer {
 public:
  virtual ~ModuleStorer() = default;
  // The storage of a submodule's own repository.
  virtual base::Result<std::unique_ptr<Storer>> Module(std::string_view name) = 0;
};

class Storer : public plumbing::storer::Storer,
               public ConfigStorer,
               public IndexStorer,
               public ShallowStorer,
               public ModuleStorer {};

}  // namespace gitengine::storage
