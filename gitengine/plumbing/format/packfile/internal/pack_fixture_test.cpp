/*
 * Prepares real packs for tests by driving the git command line: a temporary repository gets a
 * small history, its objects are packed, and git's own listing of the pack is parsed for
 * comparison. MakeHistory has to run before PackAll, since PackAll packs what rev-list reaches.
 */
#include "gitengine/plumbing/format/packfile/internal/pack_fixture.h"

#include <sstream>

#include "testutil/testutil.h"

namespace gitengine::plumbing::format::packfile::testing {

void MakeHistory(const testutil::TempRepo& repo) {
  repo.Git(
      "sh -c 'seq 1 5000 > a.txt && printf \"small\\n\" > b.txt && git add . && git commit -qm c0 && "
      "for i in 1 2 3 4 5 6; do sed -i \"${i}00s/.*/changed $i/\" a.txt && echo $i >> b.txt && "
      "git add . && git commit -qm c$i; done && git tag -a -m t v1'");
}

std::vector<VerifiedObject> VerifyPack(const std::filesystem::path& idx) {
  std::istringstream in(testutil::MustRun("git verify-pack -v " + idx.string()));
  std::vector<VerifiedObject> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string id, base;
    VerifiedObject o;
    // Summary lines fail to parse or lack a 40-digit id, and are skipped.
    if (!(words >> id >> o.Type >> o.Size >> o.PackedSize >> o.Offset) || id.size() != 40) continue;
    o.Id = NewHash(id);
    // Whole objects have no depth and base columns, so these fields keep their defaults.
    if (words >> o.Depth >> base) o.Base = NewHash(base);
    out.push_back(o);
  }
  return out;
}

std::filesystem::path PackAll(const testutil::TempRepo& repo, const std::string& flags) {
  std::string sha = repo.Git("sh -c 'mkdir -p out && git rev-list --objects --all | git pack-objects -q " + flags + " out/p'");
  while (!sha.empty() && (sha.back() == '\n' || sha.back() == ' ')) sha.pop_back();
  return repo.path() / "out" / ("p-" + sha + ".pack");
}

}  // namespace gitengine::plumbing::format::packfile::testing
