/*
 * Builds file references from separate values or from text keys, and writes them back as keys.
 * NewFileRefFromKey splits on commas and passes texts with too few parts to
 * NewFileRefFromLegacyKey, which splits on underscores; both end in NewFileRefWithSHA, which trims
 * and checks the ids, so parsed references of either kind meet the same rules. The split parts are
 * views into the caller's key and become owned strings only there.
 */
#include "foundation/fileutil/file_ref.h"

#include <cctype>
#include <vector>

#include "base/uuid.h"

namespace foundation::fileutil {
namespace {

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) + 1 - begin);
}

// Empty parts are kept: "a,,b" gives three parts, and an empty text gives one empty part, so the
// result is never empty.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::string Join(const std::vector<std::string_view>& parts, size_t begin, size_t end, char separator) {
  std::string out;
  for (size_t i = begin; i < end; ++i) {
    if (i > begin) out += separator;
    out += parts[i];
  }
  return out;
}

bool IsHex(std::string_view text) {
  for (char c : text) {
    // Without the cast a byte above 127 could reach isxdigit as a negative value, which is
    // undefined.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The canonical form, or its 32 digits without the dashes.
bool IsBareUUID(std::string_view text) {
  if (text.size() == 32) return IsHex(text);
  return base::IsUUID(text);
}

// Only the text is folded, so the prefix must be given in lower case.
bool StartsWithFold(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool IsUUID(std::string_view text) {
  if (StartsWithFold(text, "urn:uuid:")) return IsBareUUID(text.substr(9));
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') return IsBareUUID(text.substr(1, text.size() - 2));
  return IsBareUUID(text);
}

std::string FileRef::Key() const {
  return "p:" + ProjectID + ",b:" + BranchID + ",f:" + FileID + ",s:" + (SHA.empty() ? "HEAD" : SHA);
}

std::string FileRef::ScopeKey() const { return "p:" + ProjectID + ",b:" + BranchID; }

bool FileRef::ReadOnly() const { return SHA != "WorkingCopySHA"; }

base::Result<FileRef> NewFileRefWithSHA(std::string_view project_id, std::string_view branch_id,
                                        std::string_view file_id, std::string_view sha) {
  FileRef ref{std::string(TrimSpace(project_id)), std::string(TrimSpace(branch_id)), std::string(TrimSpace(file_id)),
              std::string(TrimSpace(sha))};
  // Checked before the UUID form, so that an absent id is reported as an invalid key rather than
  // as an invalid id.
  if (ref.ProjectID.empty() || ref.FileID.empty()) return std::unexpected(ErrFileKeyInvalid);
  if (!IsUUID(ref.ProjectID)) return std::unexpected(ErrInvalidProjectID);
  if (!IsUUID(ref.FileID)) return std::unexpected(ErrInvalidFileID);
  if (ref.SHA.empty()) ref.SHA = "HEAD";
  return ref;
}

base::Result<FileRef> NewFileRefFromKey(std::string_view key) {
  std::vector<std::string_view> parts = Split(key, ',');
  if (parts.size() < 3) return NewFileRefFromLegacyKey(key);
  std::string_view project, branch, file, sha;
  for (std::string_view part : parts) {
    if (part.starts_with("p:")) project = part.substr(2);
    else if (part.starts_with("b:")) branch = part.substr(2);
    else if (part.starts_with("f:")) file = part.substr(2);
    else if (part.starts_with("s:")) sha = part.substr(2);
  }
  return NewFileRefWithSHA(project, branch, file, sha);
}

base::Result<FileRef> NewFileRefFromLegacyKey(std::string_view key) {
  std::vector<std::string_view> parts = Split(key, '_');
  if (parts.size() < 3) return std::unexpected(ErrFileKeyInvalid);
  // UUIDs hold no "_", so the split leaves the ids whole. For project_feature_x_file, last is 3
  // and parts 1 and 2 join to "feature_x"; with a SHA behind it, last is 4 and the same two parts
  // are joined. For project_file_sha the joined range is empty, and so is the branch.
  const size_t last = parts.size() - 1;
  if (IsUUID(parts[last])) return NewFileRefWithSHA(parts[0], Join(parts, 1, last, '_'), parts[last], "");
  return NewFileRefWithSHA(parts[0], Join(parts, 1, last - 1, '_'), parts[last - 1], parts[last]);
}

std::string Replacer::Replace(std::string_view text) const {
  std::string out(text);
  for (char& c : out) {
    // The mapping cannot be undone: "a/b" and "a.b" both give "a-b".
    if (c == '/' || c == '\\' || c == ':' || c == '.') c = '-';
  }
  return out;
}

}  // namespace foundation::fileutil
