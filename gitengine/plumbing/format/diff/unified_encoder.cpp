/*
 * Writes a patch as unified diff text in git's style. For each file the chunks are first grouped
 * into hunks, which carry line ranges, context and views of the changed lines; then the file
 * header is printed, followed by the hunks. Everything collects in one buffer that goes to the
 * writer in a single call at the end. The hunks do not copy line text, so the patch and its chunks
 * must outlive the encoding of each file.
 */
#include "gitengine/plumbing/format/diff/unified_encoder.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "gitengine/utils/diff/diff.h"

namespace gitengine::plumbing::format::diff {
namespace {

// Stands for the absent side on the index line of a created or deleted file.
constexpr std::string_view kZeroHash = "0000000000000000000000000000000000000000";

struct Op {
  std::string_view text;
  Operation t;
};

struct Hunk {
  int from_line = 0, to_line = 0;
  int from_count = 0, to_count = 0;
  std::string ctx_prefix;
  std::vector<Op> ops;

  // Keeps the counts in step with the lines: an unchanged line counts on both sides, a deleted one
  // only on the old, an added one only on the new.
  void AddOp(Operation t, std::span<const std::string_view> lines) {
    for (auto line : lines) {
      ops.push_back({line, t});
      if (t != Operation::Add) ++from_count;
      if (t != Operation::Delete) ++to_count;
    }
  }
};

// Groups the lines of one file patch into hunks with their context.
class HunksGenerator {
 public:
  HunksGenerator(std::vector<const Chunk*> chunks, int ctx_lines) : chunks_(std::move(chunks)), ctx_lines_(ctx_lines) {}

  // Between chunks the two counters hold the number of the last line passed on each side. A change
  // first steps its own counter onto its first line, because OpenHunk reads it there, and then
  // moves it to its last. After 5 equal lines, deleting 2 opens the hunk with the old counter at 6
  // and leaves it at 7.
  std::vector<Hunk> Generate() {
    for (size_t i = 0; i < chunks_.size(); ++i) {
      const auto lines = utils::diff::SplitLines(chunks_[i]->Content());
      const int n = static_cast<int>(lines.size());
      switch (chunks_[i]->Type()) {
        case Operation::Equal:
          from_line_ += n;
          to_line_ += n;
          ProcessEqualLines(lines, i);
          break;
        case Operation::Delete:
          if (n != 0) ++from_line_;
          OpenHunk(i, Operation::Delete);
          from_line_ += n - 1;
          current_->AddOp(Operation::Delete, lines);
          break;
        case Operation::Add:
          if (n != 0) ++to_line_;
          OpenHunk(i, Operation::Add);
          to_line_ += n - 1;
          current_->AddOp(Operation::Add, lines);
          break;
      }
    }
    // A patch that ends in a change has no equal chunk after it to close the hunk.
    if (current_) Finish();
    // Moves the result out, so a generator serves for one call.
    return std::move(hunks_);
  }

 private:
  bool IsLast(size_t i) const { return i + 1 == chunks_.size(); }

  // Does nothing while a hunk is open, so a deletion followed by an addition shares one.
  void OpenHunk(size_t i, Operation op) {
    if (current_) return;
    std::string prefix;
    int before = static_cast<int>(before_.size());
    if (before > ctx_lines_) {
      prefix = " " + std::string(before_[before - ctx_lines_ - 1]);
      before_.erase(before_.begin(), before_.end() - ctx_lines_);
      before = ctx_lines_;
    }
    if (prefix.ends_with('\n')) prefix.pop_back();
    current_.emplace();
    current_->ctx_prefix = std::move(prefix);
    current_->AddOp(Operation::Equal, before_);
    before_.clear();
    const Operation opposite = op == Operation::Delete ? Operation::Add : Operation::Delete;
    if (op == Operation::Delete) {
      // Continuing that example, the old side starts at 6 - 3 = 3.
      current_->from_line = from_line_ - before;
      current_->to_line = OtherStart(to_line_, before, i, opposite);
    } else {
      current_->to_line = to_line_ - before;
      current_->from_line = OtherStart(from_line_, before, i, opposite);
    }
  }

  // The start line of the side that the opening chunk does not touch.
  // Without context, a side with no lines in the hunk starts at the line
  // before the change, as git prints it; a replaced line starts at itself.
  int OtherStart(int counter, int before, size_t i, Operation opposite) const {
    const auto next = IsLast(i) ? std::optional<Operation>() : chunks_[i + 1]->Type();
    if (before > 0 && ctx_lines_ > 0) return counter > ctx_lines_ ? counter - ctx_lines_ + 1 : 1;
    if (ctx_lines_ == 0) return next == opposite ? counter + 1 : counter;
    if (next == opposite || next == Operation::Equal) return counter + 1;
    // The change is the whole file, so the other side is empty and prints as "0,0".
    return 0;
  }

  void ProcessEqualLines(const std::vector<std::string_view>& lines, size_t i) {
    if (!current_) {
      before_.insert(before_.end(), lines.begin(), lines.end());
      return;
    }
    const auto after = std::span(lines);
    // Up to twice the context between two changes is shown in full and joins them. With 3 lines of
    // context, a gap of 6 keeps the hunk open and a gap of 7 closes it.
    if (static_cast<int>(after.size()) <= 2 * ctx_lines_ && !IsLast(i)) {
      current_->AddOp(Operation::Equal, after);
      return;
    }
    const size_t shown = std::min(static_cast<size_t>(std::max(ctx_lines_, 0)), after.size());
    current_->AddOp(Operation::Equal, after.first(shown));
    Finish();
    // The lines not shown wait as possible context for the next hunk. From a gap of 7, 4 remain: 3
    // become its context and the first its heading.
    before_.assign(after.begin() + shown, after.end());
  }

  void Finish() {
    hunks_.push_back(std::move(*current_));
    current_.reset();
  }

  std::vector<const Chunk*> chunks_;
  int ctx_lines_;
  int from_line_ = 0, to_line_ = 0;
  std::optional<Hunk> current_;
  std::vector<Hunk> hunks_;
  std::vector<std::string_view> before_;
};

// A count of 1 is left out, as the format allows, while 0 is written.
void AppendRange(std::string& out, int start, int count) {
  if (count == 1) {
    fmt::format_to(std::back_inserter(out), "{}", start);
  } else {
    fmt::format_to(std::back_inserter(out), "{},{}", start, count);
  }
}

void PrintHunk(std::string& out, const Hunk& h) {
  out += "@@ -";
  AppendRange(out, h.from_line, h.from_count);
  out += " +";
  AppendRange(out, h.to_line, h.to_count);
  out += " @@";
  out += h.ctx_prefix;
  out += '\n';
  for (const auto& op : h.ops) {
    out += op.t == Operation::Equal ? ' ' : op.t == Operation::Add ? '+' : '-';
    out += op.text;
    // Only a file's last line can lack its line end; the break added here belongs to the output,
    // and the marker says so.
    if (!op.text.empty() && !op.text.ends_with('\n')) out += "\n\\ No newline at end of file\n";
  }
}

}  // namespace

UnifiedEncoder NewUnifiedEncoder(base::Writer& w, int ctx_lines) { return UnifiedEncoder(w, ctx_lines); }

base::Error UnifiedEncoder::Encode(const Patch& patch) {
  // Starting from an empty buffer lets the same encoder be used for several patches.
  buf_.clear();
  PrintMessage(patch.Message());
  for (const FilePatch* fp : patch.FilePatches()) PrintFilePatch(*fp);
  return base::WriteString(writer_, buf_);
}

void UnifiedEncoder::PrintMessage(const std::string& message) {
  if (message.empty()) return;
  buf_ += message;
  if (!message.ends_with('\n')) buf_ += '\n';
}

void UnifiedEncoder::PrintFilePatch(const FilePatch& file_patch) {
  const auto [from, to] = file_patch.Files();
  // With neither side there is no path to name, so the file is left out.
  if (from == nullptr && to == nullptr) return;
  auto out = std::back_inserter(buf_);
  const auto hunks = HunksGenerator(file_patch.Chunks(), ctx_lines_).Generate();
  std::string from_path = "/dev/null", to_path = "/dev/null";
  if (from != nullptr && to != nullptr) {
    fmt::format_to(out, "diff --git a/{} b/{}\n", from->Path(), to->Path());
    if (from->Mode() != to->Mode()) fmt::format_to(out, "old mode {:o}\nnew mode {:o}\n", from->Mode().value(), to->Mode().value());
    if (from->Path() != to->Path()) fmt::format_to(out, "rename from {}\nrename to {}\n", from->Path(), to->Path());
    // Equal hashes mean equal content, so a pure rename or mode change ends here, without index
    // line or hunks.
    if (from->Hash() == to->Hash()) return;
    // The index line carries the mode only when both sides share it; a changed mode has already
    // been printed above.
    if (from->Mode() == to->Mode()) {
      fmt::format_to(out, "index {}..{} {:o}\n", from->Hash(), to->Hash(), from->Mode().value());
    } else {
      fmt::format_to(out, "index {}..{}\n", from->Hash(), to->Hash());
    }
    from_path = "a/" + from->Path();
    to_path = "b/" + to->Path();
  } else if (to == nullptr) {
    fmt::format_to(out, "diff --git a/{0} b/{0}\ndeleted file mode {1:o}\nindex {2}..{3}\n", from->Path(),
                   from->Mode().value(), from->Hash(), kZeroHash);
    from_path = "a/" + from->Path();
  } else {
    fmt::format_to(out, "diff --git a/{0} b/{0}\nnew file mode {1:o}\nindex {2}..{3}\n", to->Path(), to->Mode().value(),
                   kZeroHash, to->Hash());
    to_path = "b/" + to->Path();
  }
  // Like git, a text side with no lines to show (an empty file created or
  // deleted) gets no path lines.
  if (file_patch.IsBinary()) {
    // A missing side keeps "/dev/null" here and in the path lines below.
    fmt::format_to(out, "Binary files {} and {} differ\n", from_path, to_path);
  } else if (!hunks.empty()) {
    fmt::format_to(out, "--- {}\n+++ {}\n", from_path, to_path);
  }
  for (const auto& h : hunks) PrintHunk(buf_, h);
}

}  // namespace gitengine::plumbing::format::diff
