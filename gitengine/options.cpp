#include "gitengine/options.h"

#include "gitengine/plumbing/error.h"
#include "gitengine/plumbing/object/commit.h"
#include "gitengine/repository.h"

namespace gitengine {

namespace {

base::Error ValidateRefSpecs(const std::vector<config::RefSpec>& specs) {
  for (const config::RefSpec& s : specs) RETURN_IF_ERROR(s.Validate());
  return {};
}

void DefaultRemoteName(std::string& name) {
  if (name.empty()) name = kDefaultRemoteName;
}

}  // namespace

base::Error CloneOptions::Validate() {
  if (URL.empty()) return ErrURLRequired;
  DefaultRemoteName(RemoteName);
  if (ReferenceName.empty()) ReferenceName = plumbing::HEAD;
  if (Tags == TagsUnset) Tags = TagsAll;
  return {};
}

base::Error PullOptions::Validate() {
  DefaultRemoteName(RemoteName);
  if (ReferenceName.empty()) ReferenceName = plumbing::HEAD;
  return {};
}

base::Error FetchOptions::Validate() {
  DefaultRemoteName(RemoteName);
  if (Tags == TagsUnset) Tags = TagsFollow;
  return ValidateRefSpecs(RefSpecs);
}

base::Error PushOptions::Validate() {
  DefaultRemoteName(RemoteName);
  if (RefSpecs.empty()) RefSpecs.emplace_back("refs/heads/*:refs/heads/*");
  return ValidateRefSpecs(RefSpecs);
}

base::Error CheckoutOptions::Validate() {
  if (!Create && !Hash.IsZero() && !Branch.empty()) return ErrBranchAndHashExclusive;
  if (Create && Branch.empty()) return ErrBranchRequiredForCreate;
  if (Branch.empty()) Branch = plumbing::ReferenceName("refs/heads/master");
  return {};
}

base::Error ResetOptions::Validate(Repository& r) {
  if (!Commit.IsZero()) return {};
  ASSIGN_OR_RETURN(auto head, r.Head());
  Commit = head->Hash();
  return {};
}

base::Error CommitOptions::Validate(Repository& r) {
  if (!Author) return ErrAuthorRequired;
  if (!Committer) Committer = Author;
  if (!Parents.empty()) return {};
  auto head = r.Head();
  if (head) {
    Parents.push_back((*head)->Hash());
  } else if (!base::Is(head.error(), plumbing::ErrReferenceNotFound)) {
    return head.error();
  }
  return {};
}

base::Error CreateTagOptions::Validate(Repository&, const plumbing::Hash&) {
  if (!Tagger) return ErrTaggerRequired;
  if (Message.empty()) return ErrMessageRequired;
  Message = std::string(plumbing::object::TrimSpace(Message)) + "\n";
  return {};
}

base::Error GrepOptions::Validate(Repository& r) {
  if (!CommitHash.IsZero() && !ReferenceName.empty()) return ErrCommitHashOrReferenceName;
  if (CommitHash.IsZero() && ReferenceName.empty()) {
    ASSIGN_OR_RETURN(auto head, r.Head());
    CommitHash = head->Hash();
  }
  return {};
}

}  // namespace gitengine
