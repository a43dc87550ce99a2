/*
 * Reads git config text into typed settings and turns them back into text. Unmarshal decodes the
 * text into a raw tree and copies known options out of it; each remote, branch and submodule keeps
 * a pointer to the subsection it came from. Marshal updates those same subsections, arranges them
 * by the maps and encodes the whole tree, which is how unmodelled keys survive. Config::Validate
 * is a separate step that neither of them runs; since it also fills in default fetch refspecs, it
 * belongs before Marshal.
 */
#include "gitengine/config/config.h"

#include <set>

#include "base/io.h"
#include "base/number.h"
#include "gitengine/internal/url/url.h"
#include "gitengine/plumbing/format/config/decoder.h"
#include "gitengine/plumbing/format/config/encoder.h"

namespace gitengine::config {

namespace {

constexpr std::string_view kCoreSection = "core";
constexpr std::string_view kPackSection = "pack";
constexpr std::string_view kRemoteSection = "remote";
constexpr std::string_view kBranchSection = "branch";
constexpr std::string_view kSubmoduleSection = "submodule";

base::Result<format::Config> DecodeRaw(std::string_view text) {
  base::BytesReader r(text);
  format::Config raw = format::New();
  RETURN_IF_ERROR(format::NewDecoder(r).Decode(raw));
  return raw;
}

// Whether a path has a ".." segment, "/" and "\" both counting as separators.
bool HasParentSegment(std::string_view path) {
  size_t start = 0;
  // Runs one past the end so that the last segment is compared too: in "a/.." the segment starting
  // at 2 is closed at i = 4. Whole segments are compared, so "a..b" passes.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (path.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

// Sets the key to the values, or removes it when there are none.
void SetOrRemove(format::Subsection& sub, std::string_view key, const std::vector<std::string>& values) {
  if (values.empty()) {
    sub.RemoveOption(key);
  } else {
    sub.SetOption(key, values);
  }
}

// An empty string counts as not set: clearing Branch::Rebase makes the next Marshal drop the
// "rebase" key.
void SetOrRemove(format::Subsection& sub, std::string_view key, const std::string& value) {
  SetOrRemove(sub, key, value.empty() ? std::vector<std::string>{} : std::vector<std::string>{value});
}

// Gives an entry its subsection, making one for an entry added in code, whose raw is null. The
// pointer is stored back in the entry, so entry and tree share one subsection and a second Marshal
// updates it instead of starting afresh. Options already in it are left alone.
std::shared_ptr<format::Subsection> TakeRaw(std::shared_ptr<format::Subsection>& raw, std::string_view name) {
  if (!raw) raw = std::make_shared<format::Subsection>();
  raw->Name = std::string(name);
  return raw;
}

std::shared_ptr<format::Subsection> WriteRemote(RemoteConfig& r) {
  auto sub = TakeRaw(r.raw, r.Name);
  SetOrRemove(*sub, "url", r.URLs);
  std::vector<std::string> fetch;
  for (const auto& spec : r.Fetch) fetch.push_back(spec.String());
  SetOrRemove(*sub, "fetch", fetch);
  return sub;
}

std::shared_ptr<format::Subsection> WriteBranch(Branch& b) {
  auto sub = TakeRaw(b.raw, b.Name);
  SetOrRemove(*sub, "remote", b.Remote);
  SetOrRemove(*sub, "merge", b.Merge.String());
  SetOrRemove(*sub, "rebase", b.Rebase);
  return sub;
}

std::shared_ptr<format::Subsection> WriteSubmodule(Submodule& m) {
  auto sub = TakeRaw(m.raw, m.Name.empty() ? m.Path : m.Name);
  sub->SetOption("path", m.Path);
  sub->SetOption("url", m.URL);
  if (!m.Branch.empty()) sub->SetOption("branch", m.Branch);
  // The repository's configuration does not carry the path.
  sub->RemoveOption("path");
  return sub;
}

// The section's subsections rebuilt from the map: existing ones of a known
// name keep their order, others go, new names follow in byte order.
template <class T>
void RebuildSubsections(format::Section& section, std::map<std::string, T>& entries,
                        std::shared_ptr<format::Subsection> (*write)(T&)) {
  format::Subsections rebuilt;
  // The views point at the map's keys, which stay put during the rebuild. Views of sub->Name would
  // not do, because write assigns that string again.
  std::set<std::string_view> placed;
  for (const auto& sub : section.Subsections) {
    auto it = entries.find(sub->Name);
    // The insert fails for a name already placed, so a repeated name is written once, at its first
    // position.
    if (it == entries.end() || !placed.insert(it->first).second) continue;
    rebuilt.push_back(write(it->second));
  }
  for (auto& [name, entry] : entries) {
    if (placed.insert(name).second) rebuilt.push_back(write(entry));
  }
  section.Subsections = std::move(rebuilt);
}

void ReadSubmodules(format::Config& raw, std::map<std::string, Submodule>& out) {
  for (const auto& sub : raw.Section(kSubmoduleSection).Subsections) {
    Submodule m{sub->Name, sub->Option("path"), sub->Option("url"), sub->Option("branch"), sub};
    // Only ErrModuleBadPath drops an entry. One without a path or URL must stay, since
    // WriteSubmodule itself leaves the path out of what Marshal produces.
    if (base::Is(m.Validate(), ErrModuleBadPath)) continue;
    out.insert_or_assign(m.Name, std::move(m));
  }
}

}  // namespace

base::Error RemoteConfig::Validate() {
  if (Name.empty()) return ErrRemoteConfigEmptyName;
  if (URLs.empty()) return ErrRemoteConfigEmptyURL;
  for (const auto& spec : Fetch) RETURN_IF_ERROR(spec.Validate());
  // The default is stored in Fetch, so a later Marshal writes it to the file.
  if (Fetch.empty()) Fetch.emplace_back("+refs/heads/*:refs/remotes/" + Name + "/*");
  return {};
}

bool RemoteConfig::IsFirstURLLocal() const { return internal::url::IsLocalEndpoint(URLs.front()); }

base::Error Branch::Validate() const {
  if (Name.empty()) return ErrBranchEmptyName;
  // Unset merge and rebase pass. A merge must be a full name: "refs/heads/main" is accepted,
  // "main" is not.
  if (!Merge.empty() && !Merge.String().starts_with("refs/heads/")) return ErrBranchInvalidMerge;
  if (!Rebase.empty() && Rebase != "true" && Rebase != "interactive" && Rebase != "false") {
    return ErrBranchInvalidRebase;
  }
  return {};
}

base::Error Submodule::Validate() const {
  if (Path.empty()) return ErrModuleEmptyPath;
  if (URL.empty()) return ErrModuleEmptyURL;
  if (HasParentSegment(Path)) return ErrModuleBadPath;
  return {};
}

Modules NewModules() { return Modules{}; }

base::Error Modules::Unmarshal(std::string_view text) {
  ASSIGN_OR_RETURN(raw, DecodeRaw(text));
  ReadSubmodules(raw, Submodules);
  return {};
}

Config NewConfig() { return Config{}; }

// Expects a Config fresh from NewConfig: the maps are added to, not cleared. The order of the
// steps decides what is filled in when one fails: core, pack, submodules, branches, remotes.
base::Error Config::Unmarshal(std::string_view text) {
  ASSIGN_OR_RETURN(Raw, DecodeRaw(text));

  auto& core = Raw.Section(kCoreSection);
  Core.IsBare = core.Option("bare") == "true";
  Core.Worktree = core.Option("worktree");
  Core.CommentChar = core.Option("commentChar");

  std::string window = Raw.Section(kPackSection).Option("window");
  if (window.empty()) {
    Pack.Window = kDefaultPackWindow;
  } else {
    ASSIGN_OR_RETURN(uint64_t w, base::ParseUint(window, 10, 32));
    Pack.Window = static_cast<uint32_t>(w);
  }

  ReadSubmodules(Raw, Submodules);

  for (const auto& sub : Raw.Section(kBranchSection).Subsections) {
    Branch b{sub->Name, sub->Option("remote"), plumbing::ReferenceName(sub->Option("merge")), sub->Option("rebase"),
             sub};
    // One bad branch fails the whole read, whereas a remote below has only its refspecs checked;
    // its missing URL or name comes up in Config::Validate.
    RETURN_IF_ERROR(b.Validate());
    Branches.insert_or_assign(b.Name, std::move(b));
  }

  for (const auto& sub : Raw.Section(kRemoteSection).Subsections) {
    RemoteConfig r{sub->Name, sub->Options.GetAll("url"), {}, sub};
    for (auto& text : sub->Options.GetAll("fetch")) {
      RefSpec spec(std::move(text));
      RETURN_IF_ERROR(spec.Validate());
      r.Fetch.push_back(std::move(spec));
    }
    Remotes.insert_or_assign(r.Name, std::move(r));
  }
  return {};
}

base::Result<std::string> Config::Marshal() {
  auto& core = Raw.Section(kCoreSection);
  core.SetOption("bare", Core.IsBare ? "true" : "false");
  if (!Core.Worktree.empty()) core.SetOption("worktree", Core.Worktree);

  // The default is not written, so a file without a window does not gain a "pack" section.
  if (Pack.Window != kDefaultPackWindow) Raw.Section(kPackSection).SetOption("window", std::to_string(Pack.Window));

  RebuildSubsections(Raw.Section(kRemoteSection), Remotes, &WriteRemote);

  // Unlike remotes and branches, submodules do not keep their order in the file; they come out in
  // the map's key order.
  format::Subsections modules;
  for (auto& [name, m] : Submodules) modules.push_back(WriteSubmodule(m));
  Raw.Section(kSubmoduleSection).Subsections = std::move(modules);

  RebuildSubsections(Raw.Section(kBranchSection), Branches, &WriteBranch);

  base::StringWriter w;
  RETURN_IF_ERROR(format::NewEncoder(w).Encode(Raw));
  return w.Take();
}

base::Error Config::Validate() {
  for (auto& [name, remote] : Remotes) {
    // RebuildSubsections looks entries up by key, but TakeRaw writes the Name. With key "other"
    // and Name "origin" the two would disagree about which subsection is meant.
    if (name != remote.Name) return ErrInvalid;
    RETURN_IF_ERROR(remote.Validate());
  }
  for (auto& [name, branch] : Branches) {
    if (name != branch.Name) return ErrInvalid;
    RETURN_IF_ERROR(branch.Validate());
  }
  return {};
}

}  // namespace gitengine::config
