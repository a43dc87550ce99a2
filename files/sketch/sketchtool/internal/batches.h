// The "--items=" arguments of an export, one a run of the tool.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace files::sketch::sketchtool::internal {

// One run's list of layers, with how many ids the runs so far handle
// (repeats included). The quotes are part of the argument: the tool reads the
// list between them.
struct Batch {
  std::string items;
  size_t handled_after;
};

// Splits `ids`, in order, into arguments that stay below `budget`; an id that
// alone reaches it goes in a batch of its own. Repeats are sent once unless
// `keep_repeats`; repeats after the last id sent open no batch of their own.
std::vector<Batch> Batches(const std::vector<std::string>& ids, size_t budget, bool keep_repeats);

}  // namespace files::sketch::sketchtool::internal
