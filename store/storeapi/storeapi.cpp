/*
 * Gathers the text and error helpers that go with the repository interfaces: classifying errors,
 * building and taking apart reference names, splitting commit messages and staging a list of
 * paths. The name helpers only compare and cut text against the header's prefixes, so a result
 * says nothing about whether the reference exists. Index::AddPaths alone reaches a backend,
 * through the virtual AddPath.
 */
#include "store/storeapi/storeapi.h"

#include <algorithm>
#include <cctype>

namespace store::storeapi {

bool IsNotFound(const base::Error& err) {
  if (!err) return false;
  // Descends to the error that has no cause; only that one is compared, so a match in an outer
  // layer alone does not count.
  base::Error inner = err;
  while (base::Error cause = inner.Cause()) inner = cause;
  for (const base::Error* e : {&ErrObjectNotFound, &ErrBranchNotFound, &ErrCommitNotFound, &ErrTreeNotFound,
                               &ErrBlobNotFound, &ErrRefNotFound}) {
    if (inner == *e) return true;
  }
  return false;
}

base::Error Index::AddPaths(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) RETURN_IF_ERROR(AddPathTold(path));
  return {};
}

base::Error Index::AddPathTold(std::string_view path) {
  if (base::Error err = AddPath(path)) return base::Wrapf(err, "could not add {} to the index", path);
  return {};
}

std::string LocalBranchRefName(std::string_view id) { return std::string(kLocalBranchPrefix) += id; }
std::string RemoteBranchRefName(std::string_view id) { return std::string(kRemoteBranchPrefix) += id; }
std::string LocalMetaRefName(std::string_view id) { return std::string(kLocalMetaPrefix) += id; }
std::string RemoteMetaRefName(std::string_view id) { return std::string(kRemoteMetaPrefix) += id; }

bool IsRemoteRefName(std::string_view name) {
  return name.starts_with(kRemoteBranchPrefix) || name.starts_with(kRemoteMetaPrefix);
}

bool IsBranchRefName(std::string_view name) {
  return name.starts_with(kLocalBranchPrefix) || name.starts_with(kRemoteBranchPrefix);
}

bool IsMetaRefName(std::string_view name) {
  return name.starts_with(kLocalMetaPrefix) || name.starts_with(kRemoteMetaPrefix);
}

bool RemoteTakesToken(std::string_view remote_url) {
  const size_t sep = remote_url.find("://");
  if (sep == std::string_view::npos) return false;  // a path, or an scp-like ssh address
  std::string scheme(remote_url.substr(0, sep));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme == "http" || scheme == "https";
}

std::string BranchNameFromShorthand(std::string_view shorthand) {
  if (shorthand.starts_with("varnel/")) shorthand.remove_prefix(7);
  // Tested after the first prefix is gone, so the order matters: "origin/b1" and
  // "varnel/origin/b1" both give "b1".
  if (shorthand.starts_with("origin/")) shorthand.remove_prefix(7);
  return std::string(shorthand);
}

std::string MetaNameFromRefName(std::string_view name) {
  // Neither meta prefix begins the other, so at most one matches; a name with neither comes back
  // whole.
  if (name.starts_with(kLocalMetaPrefix)) {
    name.remove_prefix(kLocalMetaPrefix.size());
  } else if (name.starts_with(kRemoteMetaPrefix)) {
    name.remove_prefix(kRemoteMetaPrefix.size());
  }
  return std::string(name);
}

std::string_view MessageTitle(std::string_view message) {
  size_t blank = message.find("\n\n");
  return blank == std::string_view::npos ? message : message.substr(0, blank);
}

std::string_view MessageDescription(std::string_view message) {
  size_t blank = message.find("\n\n");
  // Skips both newlines: in "a\n\nb" blank is 1 and the view starts at 3. It points into the
  // caller's text, which must outlive it.
  return blank == std::string_view::npos ? std::string_view() : message.substr(blank + 2);
}

// Without an "@" find gives npos, which substr clamps to the whole text.
std::string_view AuthorIDFromEmail(std::string_view email) { return email.substr(0, email.find('@')); }

}  // namespace store::storeapi
