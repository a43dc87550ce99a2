/*
 * Looks entries up by path or pattern, adds and removes them, and renders them as text. Every
 * lookup is a linear scan in list order, so none depends on the entries being sorted. Entries are
 * shared pointers: a change made through a returned one shows in the index.
 */
#include "gitengine/plumbing/format/index/index.h"

#include <algorithm>

#include <fmt/format.h>

namespace gitengine::plumbing::format::index {

namespace {

// Seconds since the epoch and the nanoseconds beyond them.
std::pair<int64_t, int64_t> Split(const std::optional<Time>& t) {
  if (!t) return {0, 0};
  int64_t ns = t->time_since_epoch().count();
  int64_t s = ns / 1'000'000'000, rest = ns % 1'000'000'000;
  // Division truncates toward zero, so a time before the epoch is moved down a second to keep the
  // nanoseconds in 0 to 999999999: -1 ns becomes -1 s and 999999999 ns.
  if (rest < 0) {
    --s;
    rest += 1'000'000'000;
  }
  return {s, rest};
}

}  // namespace

std::string Entry::String() const {
  auto [cs, cn] = Split(CreatedAt);
  auto [ms, mn] = Split(ModifiedAt);
  return fmt::format(
      "{:06o} {} {}\t{}\n  ctime: {}:{}\n  mtime: {}:{}\n  dev: {}\tino: {}\n  uid: {}\tgid: {}\n  size: {}\tflags: {:x}\n",
      Mode.value(), Hash.String(), Stage, Name, cs, cn, ms, mn, Dev, Inode, UID, GID, Size, 0);
}

std::shared_ptr<index::Entry> Index::Add(std::string_view path) {
  auto e = std::make_shared<index::Entry>();
  e->Name = std::string(path);
  Entries.push_back(e);
  return e;
}

base::Result<std::shared_ptr<index::Entry>> Index::Entry(std::string_view path) const {
  for (const auto& e : Entries) {
    if (e->Name == path) return e;
  }
  return std::unexpected(ErrEntryNotFound);
}

base::Result<std::shared_ptr<index::Entry>> Index::Remove(std::string_view path) {
  auto it = std::find_if(Entries.begin(), Entries.end(), [&](const auto& e) { return e->Name == path; });
  if (it == Entries.end()) return std::unexpected(ErrEntryNotFound);
  // Copied before the erase, which destroys the pointer held in the list.
  auto e = *it;
  Entries.erase(it);
  return e;
}

base::Result<std::vector<std::shared_ptr<index::Entry>>> Index::Glob(std::string_view pattern) const {
  std::vector<std::shared_ptr<index::Entry>> matches;
  for (const auto& e : Entries) {
    // A malformed pattern is noticed only when a name is matched as far as the fault, so an empty
    // index accepts any pattern.
    ASSIGN_OR_RETURN(bool ok, Match(pattern, e->Name));
    if (ok) matches.push_back(e);
  }
  return matches;
}

std::string Index::String() const {
  std::string out;
  for (const auto& e : Entries) out += e->String();
  return out;
}

}  // namespace gitengine::plumbing::format::index
