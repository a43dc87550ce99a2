// Writes patches in git's unified diff form.
#pragma once

#include <span>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "gitengine/plumbing/format/diff/patch.h"

namespace gitengine::plumbing::format::diff {

// Formats a whole patch in memory, then writes it to the output in one go.
// Belongs to one task at a time; `w` must outlive it.
class UnifiedEncoder : public base::Writer {
 public:
  UnifiedEncoder(base::Writer& w, int ctx_lines) : writer_(w), ctx_lines_(ctx_lines) {}

  // Writes the message and every file patch; only the final write can fail,
  // and then part of the text may already be written.
  [[nodiscard]] base::Error Encode(const Patch& patch);

  base::Result<size_t> Write(std::span<const std::byte> src) override { return writer_.Write(src); }

 private:
  void PrintMessage(const std::string& message);
  void PrintFilePatch(const FilePatch& file_patch);

  base::Writer& writer_;
  int ctx_lines_;
  std::string buf_;
};

// An encoder showing `ctx_lines` unchanged lines around each change.
UnifiedEncoder NewUnifiedEncoder(base::Writer& w, int ctx_lines);

}  // namespace gitengine::plumbing::format::diff
