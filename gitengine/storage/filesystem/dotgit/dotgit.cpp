// The folder, its plain files and its references. Objects and packs are in
// objects.cpp.
#include "gitengine/storage/filesystem/dotgit/dotgit.h"

#include <fcntl.h>

#include <unordered_set>

#include <fmt/core.h>

#include "base/text.h"
#include "gitengine/plumbing/error.h"
#include "gitengine/plumbing/storer/reference.h"
#include "gitengine/storage/filesystem/dotgit/refname.h"
#include "gitengine/storage/filesystem/dotgit/writers.h"

namespace gitengine::storage::filesystem::dotgit {

namespace {

using RefPtr = std::shared_ptr<const plumbing::Reference>;

constexpr std::string_view kPackedRefs = "packed-refs";

// Returns a view into the argument, so the text must outlive the result. For example, " ab\n"
// gives b = 1 and a length of 2 - 1 + 1 = 2, which is "ab".
std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  // Blank text has to leave here: substr throws when its start is npos.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A packed-refs line that carries a reference: "<value> <name>". Empty,
// header ("#") and peeled ("^") lines carry none.
bool CarriesReference(std::string_view line) {
  return !line.empty() && line.front() != '#' && line.front() != '^';
}

base::Result<RefPtr> ParsePackedLine(std::string_view line) {
  size_t sp = line.find(' ');
  // Exactly one space may stand in the line. With none there is no name, and with two it is
  // unclear where the name ends, so both count as malformed.
  if (sp == std::string_view::npos || line.find(' ', sp + 1) != std::string_view::npos) {
    return std::unexpected(ErrMalformedPackedRef);
  }
  // The line holds the value first and the name second, while the parser takes the name first.
  return plumbing::NewReferenceFromStrings(line.substr(sp + 1), line.substr(0, sp));
}

// The loose file's content.
std::string LooseContent(const plumbing::Reference& ref) {
  if (ref.Type() == plumbing::ReferenceType::Symbolic) return "ref: " + ref.Target().String() + "\n";
  return ref.Hash().String() + "\n";
}

base::Result<std::string> ReadWhole(base::File& f) {
  auto text = base::ReadAll(f);
  // The read failure is passed along with the close, so text is returned only when neither step
  // failed.
  base::Error err = base::CheckClose(f, text ? base::Error() : text.error());
  if (err) return std::unexpected(err);
  return text;
}

}  // namespace

// Blank lines are kept: "a\n\nb" gives "a", "" and "b". A line feed at the very end adds no empty
// last line, because rest is then empty and the loop stops.
base::Result<std::vector<std::string>> ReadLines(base::Reader& r) {
  ASSIGN_OR_RETURN(std::string text, base::ReadAll(r));
  std::vector<std::string> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    // Without a line feed nl is npos, and substr then takes all that is left.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Only a carriage return directly before a line feed is dropped: "a\r\nb\r" gives "a" and
    // "b\r".
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxLineLength) return std::unexpected(ErrLineTooLong);
    lines.emplace_back(line);
  }
  return lines;
}

DotGit::DotGit(utils::fs::Filesystem fs, Options options) : DotGit(std::move(fs), "objects", options) {}

DotGit::DotGit(utils::fs::Filesystem fs, std::string objects, Options options)
    : fs_(std::move(fs)), objects_(std::move(objects)), options_(options) {}

DotGit::~DotGit() = default;

base::Error DotGit::Initialize() {
  // All four elements are std::string, so the list owns them for the whole loop and the views in
  // dir stay valid. Mixing in an element of another type would break that deduction.
  for (std::string_view dir : {ObjectsDir("info"), ObjectsDir("pack"), std::string("refs/heads"),
                               std::string("refs/tags")}) {
    auto info = fs_.Stat(dir);
    if (info) continue;
    // Only a missing folder is made. Another failure stops here and leaves the folders made so
    // far, which a repeated call passes over.
    if (!utils::fs::IsNotExist(info.error())) return info.error();
    RETURN_IF_ERROR(fs_.MkdirAll(dir, 0777));
  }
  return {};
}

base::Error DotGit::Close() {
  base::Error first;
  // A failed close does not end the loop, so the remaining descriptors are closed too. The map is
  // then emptied, and a second Close has nothing to do.
  for (auto& [id, f] : files_) first = base::First(std::move(first), f.Close());
  files_.clear();
  return first;
}

std::filesystem::path DotGit::ObjectsPath() const {
  auto abs = fs_.Abs(objects_);
  // When the path cannot be resolved, the plain join with the root is returned, since this method
  // has no way to report a failure.
  return abs ? *abs : fs_.Root() / objects_;
}

base::Result<base::File> DotGit::Config() const { return fs_.Open("config"); }
base::Result<base::File> DotGit::Index() const { return fs_.Open("index"); }

base::Result<std::optional<base::File>> DotGit::Shallow() const {
  auto f = fs_.Open("shallow");
  if (!f) {
    if (utils::fs::IsNotExist(f.error())) return std::optional<base::File>();
    return std::unexpected(f.error());
  }
  return std::optional<base::File>(std::move(*f));
}

base::Result<LockFile> DotGit::ConfigWriter() const { return LockFile::Acquire(fs_, "config", {}); }
base::Result<LockFile> DotGit::IndexWriter() const { return LockFile::Acquire(fs_, "index", {}); }
base::Result<LockFile> DotGit::ShallowWriter() const { return LockFile::Acquire(fs_, "shallow", {}); }

base::Result<utils::fs::Filesystem> DotGit::Module(std::string_view name) const {
  // Submodule names come from ".gitmodules", which a remote writes.
  ASSIGN_OR_RETURN(auto modules, fs_.Abs("modules"));
  // The result is not unpacked here: a failure to resolve is reported below as an invalid name,
  // like the other refusals.
  auto abs = fs_.Abs(utils::fs::Join({"modules", name}));
  // No ".." element at all, even one that comes back inside "modules": a
  // name must not reach another submodule's folder either.
  bool dot_dot = false;
  // Goes through the elements between slashes: "a/../b" is read as "a", ".." and "b" and is
  // refused, while "a..b" is one element and passes.
  for (std::string_view rest = name;;) {
    const size_t slash = rest.find('/');
    dot_dot = dot_dot || rest.substr(0, slash) == "..";
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (name.empty() || name.starts_with('/') || dot_dot || !abs ||
      !abs->string().starts_with(modules.string() + "/")) {
    return std::unexpected(
        base::Error::WithCause(fmt::format("{} {}", ErrInvalidModuleName.Message(), base::Quote(name)),
                               ErrInvalidModuleName));
  }
  // The folder is not looked up, so a valid name gives a file system even when no such submodule
  // exists yet.
  return utils::fs::Filesystem(*abs);
}

// Does not check the name itself. Ref and WriteRef run CheckReferenceName before a caller's name
// gets here; WalkRefs passes names it found on disk.
base::Result<RefPtr> DotGit::ReadLooseRef(std::string_view name) const {
  ASSIGN_OR_RETURN(base::File f, fs_.Open(name));
  ASSIGN_OR_RETURN(std::string text, ReadWhole(f));
  return plumbing::NewReferenceFromStrings(name, Trim(text));
}

base::Result<std::vector<RefPtr>> DotGit::PackedRefs() const {
  auto f = fs_.Open(kPackedRefs);
  if (!f) {
    if (utils::fs::IsNotExist(f.error())) return std::vector<RefPtr>();
    return std::unexpected(f.error());
  }
  auto lines = ReadLines(*f);
  RETURN_IF_ERROR(base::CheckClose(*f, lines ? base::Error() : lines.error()));
  std::vector<RefPtr> refs;
  for (const std::string& line : *lines) {
    if (!CarriesReference(line)) continue;
    // One malformed line fails the whole read instead of being left out, so callers do not take a
    // partial list for a complete one.
    ASSIGN_OR_RETURN(RefPtr ref, ParsePackedLine(line));
    refs.push_back(std::move(ref));
  }
  return refs;
}

base::Result<RefPtr> DotGit::Ref(const plumbing::ReferenceName& name) const {
  // A name that fails the check never opens a file. It is still looked up in packed-refs, where it
  // is only compared with the names there.
  if (!CheckReferenceName(name.String())) {
    if (auto loose = ReadLooseRef(name.String())) return loose;
  }
  // Packed references are read after the loose file. PackRefs commits packed-refs before it
  // removes loose files, so a reference packed between the two reads is found here.
  ASSIGN_OR_RETURN(auto packed, PackedRefs());
  for (const RefPtr& ref : packed) {
    if (ref->Name() == name) return ref;
  }
  return std::unexpected(plumbing::ErrReferenceNotFound);
}

// Appends to out while descending, so after a failure out may hold part of the references;
// LooseRefs then drops it.
base::Error DotGit::WalkRefs(const std::string& dir, std::vector<RefPtr>& out) const {
  auto entries = fs_.ReadDir(dir);
  // No "refs" folder, or a folder removed since its parent was listed.
  if (!entries) return utils::fs::IsNotExist(entries.error()) ? base::Error() : entries.error();
  for (const auto& e : *entries) {
    std::string path = dir + "/" + e.Name;
    if (e.IsDir()) {
      RETURN_IF_ERROR(WalkRefs(path, out));
      continue;
    }
    // Another writer's update in progress, not a reference.
    if (e.Name.ends_with(kLockSuffix)) continue;
    auto ref = ReadLooseRef(path);
    if (!ref) {
      // Renamed away or removed since it was listed.
      if (utils::fs::IsNotExist(ref.error())) continue;
      return ref.error();
    }
    out.push_back(std::move(*ref));
  }
  return {};
}

base::Result<std::vector<RefPtr>> DotGit::LooseRefs() const {
  std::vector<RefPtr> out;
  RETURN_IF_ERROR(WalkRefs("refs", out));
  return out;
}

base::Result<std::vector<RefPtr>> DotGit::Refs() const {
  // Loose before packed, as in Ref: in the other order, a reference packed between the two reads
  // could be missing from both lists.
  ASSIGN_OR_RETURN(std::vector<RefPtr> refs, LooseRefs());
  std::unordered_set<std::string> seen;
  for (const RefPtr& ref : refs) seen.insert(ref->Name().String());
  ASSIGN_OR_RETURN(auto packed, PackedRefs());
  for (RefPtr& ref : packed) {
    // insert reports false for a name already seen, so a packed value hidden by a loose one is
    // left out, and so is a second packed line of the same name.
    if (seen.insert(ref->Name().String()).second) refs.push_back(std::move(ref));
  }
  // HEAD lies outside "refs", where the walk does not reach it. A folder without HEAD is accepted,
  // but one that cannot be read or parsed fails the listing.
  auto head = ReadLooseRef(plumbing::HEAD.String());
  if (head) {
    refs.push_back(std::move(*head));
  } else if (!utils::fs::IsNotExist(head.error())) {
    return std::unexpected(head.error());
  }
  return refs;
}

base::Result<int> DotGit::CountLooseRefs() const {
  ASSIGN_OR_RETURN(auto loose, LooseRefs());
  return static_cast<int>(loose.size());
}

base::Result<RefPtr> DotGit::StoredRef(const plumbing::ReferenceName& name) const {
  auto loose = ReadLooseRef(name.String());
  if (loose) return loose;
  // Only a missing loose file leads on to packed-refs. Any other failure is returned, so that a
  // check is not run against an older packed value.
  if (!utils::fs::IsNotExist(loose.error())) return std::unexpected(loose.error());
  ASSIGN_OR_RETURN(auto packed, PackedRefs());
  for (RefPtr& ref : packed) {
    if (ref->Name() == name) return std::move(ref);
  }
  // An empty pointer with no failure means that nothing is stored; the checks of SetRef and
  // CreateRef rely on telling this apart from an error.
  return RefPtr();
}

base::Error DotGit::WriteRef(const RefPtr& ref, const std::function<base::Error(const RefPtr&)>& check) const {
  const std::string& name = ref->Name().String();
  // Must come before the lock, whose file is itself named after the reference.
  RETURN_IF_ERROR(CheckReferenceName(name));
  ASSIGN_OR_RETURN(LockFile lock, LockFile::Acquire(fs_, name, kRefLockTimeout));
  if (check) {
    // Read under the lock, so that another writer that takes it cannot change the value between
    // the check and the commit.
    ASSIGN_OR_RETURN(RefPtr stored, StoredRef(ref->Name()));
    RETURN_IF_ERROR(check(stored));
  }
  RETURN_IF_ERROR(base::WriteString(lock, LooseContent(*ref)));
  return lock.Commit();
}

base::Error DotGit::SetRef(const RefPtr& ref, const RefPtr& old) const {
  // Without an expected value the stored one is not even read, so a broken loose file can be
  // overwritten.
  if (!old) return WriteRef(ref, nullptr);
  return WriteRef(ref, [&](const RefPtr& stored) -> base::Error {
    // Only ids are compared: two symbolic references both have the zero id.
    const plumbing::Hash current = stored ? stored->Hash() : plumbing::ZeroHash;
    // An old with the zero id matches a missing reference and also a symbolic one; CreateRef is
    // the call that insists on absence.
    if (current != old->Hash()) return plumbing::storer::ErrReferenceHasChanged;
    return {};
  });
}

base::Error DotGit::CreateRef(const RefPtr& ref) const {
  return WriteRef(ref, [](const RefPtr& stored) -> base::Error {
    return stored ? plumbing::storer::ErrReferenceExists : base::Error();
  });
}

base::Error DotGit::RemovePackedRef(const plumbing::ReferenceName& name) const {
  // Taken before the file is read: a rewrite by someone else between our read and our commit would
  // otherwise be undone.
  ASSIGN_OR_RETURN(LockFile lock, LockFile::Acquire(fs_, std::string(kPackedRefs), kPackedRefsLockTimeout));
  auto f = fs_.Open(kPackedRefs);
  if (!f) return utils::fs::IsNotExist(f.error()) ? base::Error() : f.error();
  auto lines = ReadLines(*f);
  RETURN_IF_ERROR(base::CheckClose(*f, lines ? base::Error() : lines.error()));
  std::string out;
  bool found = false, dropped = false;
  for (const std::string& line : *lines) {
    // With the lines "<id1> refs/tags/t", "^<id2>" and "<id3> refs/heads/m", removing refs/tags/t
    // sets dropped on the first, skips the second here, and copies the third after the reset
    // below.
    if (line.starts_with('^') && dropped) continue;  // the peeled id of the dropped line
    dropped = false;
    if (CarriesReference(line)) {
      ASSIGN_OR_RETURN(RefPtr ref, ParsePackedLine(line));
      if (ref->Name() == name) {
        found = dropped = true;
        continue;
      }
    }
    // Headers, comments and the peeled lines of other references are copied as they stand.
    out += line;
    out += '\n';
  }
  if (!found) return {};  // the lock goes; packed-refs stays as it was
  RETURN_IF_ERROR(base::WriteString(lock, out));
  return lock.Commit();
}

base::Error DotGit::RemoveRef(const plumbing::ReferenceName& name) const {
  RETURN_IF_ERROR(CheckReferenceName(name.String()));
  // Held until the loose file is gone, so that no writer recreates it in
  // between; the packed line goes first, so that no reader sees the packed
  // value come back.
  ASSIGN_OR_RETURN(LockFile lock, LockFile::Acquire(fs_, name.String(), kRefLockTimeout));
  RETURN_IF_ERROR(RemovePackedRef(name));
  base::Error err = fs_.Remove(name.String());
  if (err && !utils::fs::IsNotExist(err)) return err;
  return {};
}

base::Error DotGit::PackRefs() const {
  // Held from before the listing until the commit, so that no other holder of this lock rewrites
  // packed-refs in between.
  ASSIGN_OR_RETURN(LockFile lock, LockFile::Acquire(fs_, std::string(kPackedRefs), kPackedRefsLockTimeout));
  ASSIGN_OR_RETURN(auto loose, LooseRefs());
  std::vector<RefPtr> packed_now;
  std::unordered_set<std::string> seen;
  for (RefPtr& ref : loose) {
    // A symbolic reference has no packed form.
    if (ref->Type() != plumbing::ReferenceType::Hash) continue;
    seen.insert(ref->Name().String());
    packed_now.push_back(std::move(ref));
  }
  if (packed_now.empty()) return {};
  // The first moved entries come from loose files; those appended below were packed already and
  // have no loose file to remove.
  const size_t moved = packed_now.size();
  ASSIGN_OR_RETURN(auto packed, PackedRefs());
  for (RefPtr& ref : packed) {
    if (seen.insert(ref->Name().String()).second) packed_now.push_back(std::move(ref));
  }
  // No header is written, so git assumes neither sorted lines nor recorded peeled ids, and the
  // order built above is acceptable.
  std::string out;
  for (const RefPtr& ref : packed_now) {
    ref->Hash().AppendHex(out);
    out += ' ';
    out += ref->Name().String();
    out += '\n';
  }
  RETURN_IF_ERROR(base::WriteString(lock, out));
  // Committed before a loose file is removed: if the process stops in between, both copies hold
  // the same value. It also comes before the reference locks, because RemoveRef takes its
  // reference lock first and packed-refs second, and the opposite nesting could leave both
  // waiting.
  RETURN_IF_ERROR(lock.Commit());
  // Each loose file goes under its own lock and only while it still holds
  // the packed value, so that an update made meanwhile is not lost.
  for (size_t i = 0; i < moved; ++i) {
    const RefPtr& ref = packed_now[i];
    auto ref_lock = LockFile::Acquire(fs_, ref->Name().String(), kRefLockTimeout);
    if (!ref_lock) {
      if (base::Is(ref_lock.error(), ErrLocked)) continue;  // being updated: it stays loose
      return ref_lock.error();
    }
    auto current = ReadLooseRef(ref->Name().String());
    if (!current) {
      if (utils::fs::IsNotExist(current.error())) continue;
      return current.error();
    }
    // The loose file was changed after it was listed; it stays and hides the older packed value.
    if (**current != *ref) continue;
    base::Error err = fs_.Remove(ref->Name().String());
    if (err && !utils::fs::IsNotExist(err)) return err;
  }
  return {};
}

}  // namespace gitengine::storage::filesystem::dotgit
