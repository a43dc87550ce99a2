/*
 * Keeps an ordered list of protocol capabilities and turns it into text and back. Decode splits
 * the text and hands each token to Add, and Set is a Delete followed by Add, so values pass the
 * same validation whichever way they arrive. Known names follow fixed rules about values, while
 * unknown names may carry any number of values as long as none is empty. A repeated name joins its
 * first entry, so printing groups its values there.
 */
#include "gitengine/plumbing/protocol/packp/capability/capability.h"

#include <algorithm>

#include "base/text.h"

namespace gitengine::plumbing::protocol::packp::capability {

namespace {

struct Known {
  Capability name;
  bool requires_value;
  bool multiple_values;
};

// Capabilities without an entry take no value.
constexpr Known kWithValues[] = {
    {kAgent, true, false},
    {kPushCert, true, false},
    {kSymRef, true, true},
};

// A name missing here counts as unknown, and its row in kWithValues is then ignored because
// Validate checks this list first. A new capability that takes values needs both.
constexpr Capability kKnown[] = {
    kMultiACK, kMultiACKDetailed, kNoDone, kThinPack, kSideband, kSideband64k, kOFSDelta, kAgent,
    kShallow, kDeepenSince, kDeepenNot, kDeepenRelative, kNoProgress, kIncludeTag, kReportStatus,
    kDeleteRefs, kQuiet, kAtomic, kPushOptions, kAllowTipSHA1InWant, kAllowReachableSHA1InWant, kPushCert,
    kSymRef,
};

bool IsKnown(Capability c) { return std::ranges::find(kKnown, c) != std::end(kKnown); }

const Known* WithValues(Capability c) {
  for (const auto& k : kWithValues) {
    if (k.name == c) return &k;
  }
  return nullptr;
}

base::Error ValidateNoEmptyArgs(std::span<const std::string_view> values) {
  for (auto v : values) {
    if (v.empty()) return ErrEmptyArgument;
  }
  return {};
}

// The order of checks decides which error is reported: "ofs-delta=" has one empty value and fails
// as an argument that is not allowed, not as an empty one.
base::Error Validate(Capability c, std::span<const std::string_view> values) {
  if (!IsKnown(c)) return ValidateNoEmptyArgs(values);
  const Known* k = WithValues(c);
  bool requires_value = k && k->requires_value;
  if (requires_value && values.empty()) return ErrArgumentsRequired;
  if (!requires_value && !values.empty()) return ErrArguments;
  if (k && !k->multiple_values && values.size() > 1) return ErrMultipleArguments;
  return ValidateNoEmptyArgs(values);
}

}  // namespace

std::string_view DefaultAgent() { return "varnel/1.x"; }

const List::Entry* List::Find(Capability c) const {
  auto it = std::ranges::find(entries_, c, &Entry::name);
  return it == entries_.end() ? nullptr : &*it;
}

List::Entry* List::Find(Capability c) {
  auto it = std::ranges::find(entries_, c, &Entry::name);
  return it == entries_.end() ? nullptr : &*it;
}

std::span<const std::string> List::Get(Capability c) const {
  const Entry* e = Find(c);
  if (!e) return {};
  return e->values;
}

base::Error List::Add(Capability c, std::span<const std::string_view> values) {
  RETURN_IF_ERROR(Validate(c, values));
  Entry* e = Find(c);
  if (e && !values.empty()) {
    const Known* k = WithValues(c);
    // Validate sees only the values of this call, so "agent=b" after a stored "agent=a" has to be
    // caught here.
    if (k && !k->multiple_values && !e->values.empty()) return ErrMultipleArguments;
  }
  // The entry is created after the last check that can fail, which keeps the list unchanged on
  // error.
  if (!e) e = &entries_.emplace_back(Entry{std::string(c), {}});
  for (auto v : values) e->values.emplace_back(v);
  return {};
}

base::Error List::Set(Capability c, std::initializer_list<std::string_view> values) {
  RETURN_IF_ERROR(Validate(c, std::span(values.begin(), values.size())));
  // Validation came first, so a bad value does not cost the old entry. Without the deletion, Add
  // would refuse a new value for a single-valued name.
  Delete(c);
  return Add(c, values);
}

void List::Delete(Capability c) {
  std::erase_if(entries_, [&](const Entry& e) { return e.name == c; });
}

std::vector<std::string_view> List::All() const {
  std::vector<std::string_view> names;
  names.reserve(entries_.size());
  for (const auto& e : entries_) names.emplace_back(e.name);
  return names;
}

base::Error List::Decode(std::span<const std::byte> raw) {
  std::string_view text = base::AsText(raw);
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  for (;;) {
    // Splits at single spaces, so "a  b" yields an empty name between a and b, and it is printed
    // back the same way.
    size_t sp = text.find(' ');
    std::string_view token = text.substr(0, sp);
    size_t eq = token.find('=');
    if (eq == std::string_view::npos) {
      RETURN_IF_ERROR(Add(token));
    } else {
      // Only the first "=" separates: "y=a=b" is y with the value "a=b".
      RETURN_IF_ERROR(Add(token.substr(0, eq), {token.substr(eq + 1)}));
    }
    if (sp == std::string_view::npos) return {};
    text.remove_prefix(sp + 1);
  }
}

std::string List::String() const {
  std::string out;
  bool first = true;
  // A flag tracks the first token because a name may be empty, so an empty output does not prove
  // that nothing was written.
  auto token = [&](std::string_view name, const std::string* value) {
    if (!first) out += ' ';
    first = false;
    out += name;
    if (value) {
      out += '=';
      out += *value;
    }
  };
  for (const auto& e : entries_) {
    if (e.values.empty()) token(e.name, nullptr);
    for (const auto& v : e.values) token(e.name, &v);
  }
  return out;
}

}  // namespace gitengine::plumbing::protocol::packp::capability
