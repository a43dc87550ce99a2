// A stand-in Sketch for tests: an application bundle on
// VARNEL_APPLICATIONS_PATH whose executable sleeps and whose command-line
// tool is a script. Each run N of the tool writes its arguments, NUL
// separated, to calls.N beside it; fails (exit 1, "boom" on its error
// output) when fail.N exists there and hangs when hang.N does. For "export
// layers" it writes a small PNG per id of its "--items=" list into its
// "--output=" folder, named as under --use-id-for-name: for each scale of
// "--scales=" (1 when none), the id, "@<scale>x" unless the scale is 1,
// ".png"; an id with a file skip.<id> beside
// the tool gets none.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testutil::sketch {

class StandInSketch {
 public:
  // Installs the bundle below `dir` and points VARNEL_APPLICATIONS_PATH at
  // it (until destroyed).
  explicit StandInSketch(const std::filesystem::path& dir);
  ~StandInSketch();

  const std::filesystem::path& Tool() const { return tool_; }
  // The arguments of every run so far, in order.
  std::vector<std::vector<std::string>> Calls() const;
  // Forgets the recorded runs.
  void ClearCalls() const;
  // Makes run `run` fail ("fail") or hang ("hang").
  void Mark(std::string_view what, int run) const;
  // Export runs keep a copy of their document, found at Kept(run).
  void Keep() const;
  std::filesystem::path Kept(int run) const;
  // The tool writes these files for `id`.
  void Names(std::string_view id, const std::vector<std::string>& names) const;
  // The tool writes no file for `id`.
  void Skip(std::string_view id) const;

 private:
  std::filesystem::path tool_;
};

}  // namespace testutil::sketch
