/*
 * Checks refspecs and translates reference names through them. The text is stored as given and cut
 * up anew on each call, so Src, DstText, Match and Dst rely on the single ":" and the paired "*"
 * that Validate establishes.
 */
#include "gitengine/config/ref_mapping.h"

#include <algorithm>

namespace gitengine::config {

base::Error RefSpec::Validate() const {
  size_t sep = text_.find(':');
  // A ":" at the start is allowed, as in the delete form ":refs/heads/old".
  if (sep == std::string::npos || sep != text_.rfind(':') || sep == text_.size() - 1) {
    return ErrRefSpecMalformedSeparator;
  }
  auto src_stars = std::count(text_.begin(), text_.begin() + static_cast<ptrdiff_t>(sep), '*');
  auto dst_stars = std::count(text_.begin() + static_cast<ptrdiff_t>(sep), text_.end(), '*');
  if (src_stars != dst_stars || src_stars > 1) return ErrRefSpecMalformedWildcard;
  return {};
}

std::string_view RefSpec::Src() const {
  std::string_view s = text_;
  if (s.starts_with('+')) s.remove_prefix(1);
  return s.substr(0, s.find(':'));
}

std::string_view RefSpec::DstText() const {
  std::string_view s = text_;
  return s.substr(s.find(':') + 1);
}

bool RefSpec::Match(const plumbing::ReferenceName& name) const {
  std::string_view src = Src();
  std::string_view n = name.String();
  size_t star = src.find('*');
  if (!IsWildcard() || star == std::string_view::npos) return n == src;
  std::string_view prefix = src.substr(0, star), suffix = src.substr(star + 1);
  // The length test keeps prefix and suffix from overlapping in the name; without it the length
  // computed in Dst could wrap around.
  return n.size() >= prefix.size() + suffix.size() && n.starts_with(prefix) && n.ends_with(suffix);
}

plumbing::ReferenceName RefSpec::Dst(const plumbing::ReferenceName& name) const {
  std::string_view dst = DstText();
  if (!IsWildcard()) return plumbing::ReferenceName(dst);
  std::string_view src = Src();
  size_t src_star = src.find('*'), dst_star = dst.find('*');
  std::string_view n = name.String();
  std::string_view matched = n.substr(src_star, n.size() - (src.size() - 1));
  std::string out(dst.substr(0, dst_star));
  out += matched;
  out += dst.substr(dst_star + 1);
  return plumbing::ReferenceName(std::move(out));
}

RefSpec RefSpec::Reverse() const {
  std::string out = IsForceUpdate() ? "+" : "";
  out += DstText();
  out += ':';
  out += Src();
  return RefSpec(std::move(out));
}

}  // namespace gitengine::config
