/*
 * Implements lookup and editing of a configuration held as ordered lists. Calls on Config find or
 * create the section, and the subsection if one is named, then hand the change to its Options
 * list, where the work is done. Single lookups search from the back, so the last of several
 * entries with the same name wins, while removals take out every match. The editing methods return
 * their own object so that calls can be chained.
 */
#include "gitengine/plumbing/format/config/common.h"

#include <algorithm>

#include "base/text.h"

namespace gitengine::plumbing::format::config {

namespace {

// Works without the locale; bytes outside A to Z, including those of UTF-8 sequences, pass
// unchanged.
char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

template <class List>
std::string JoinGoStrings(const List& list) {
  std::string out;
  for (const auto& item : list) {
    if (!out.empty()) out += ", ";
    // Sections and subsections are held by shared pointer and options by value, so the call form
    // is picked at compile time.
    if constexpr (requires { item->GoString(); }) {
      out += item->GoString();
    } else {
      out += item.GoString();
    }
  }
  return out;
}

}  // namespace

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // The length test must come first: this form of std::equal reads as many characters of `b` as
  // `a` has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerASCII(x) == LowerASCII(y); });
}

bool Option::IsKey(std::string_view key) const { return EqualFoldASCII(Key, key); }

// NoValue is not shown, so a bare key and a key set to "" print alike.
std::string Option::GoString() const {
  return "Option{Key: " + base::Quote(Key) + ", Value: " + base::Quote(Value) + "}";
}

std::string Options::Get(std::string_view key) const {
  for (auto it = rbegin(); it != rend(); ++it) {
    if (it->IsKey(key)) return it->Value;
  }
  // An absent key and an empty value look the same here; GetAll tells them apart, since it returns
  // no element for an absent key.
  return {};
}

std::vector<std::string> Options::GetAll(std::string_view key) const {
  std::vector<std::string> values;
  for (const auto& o : *this) {
    if (o.IsKey(key)) values.push_back(o.Value);
  }
  return values;
}

std::string Options::GoString() const { return JoinGoStrings(*this); }

void Options::WithAddedOption(std::string_view key, std::string_view value) {
  push_back(Option{std::string(key), std::string(value)});
}

// Compacts the list in place and then appends. With a=1, a=2, b=3 and the values {2, 4} for "a",
// a=1 is dropped, a=2 and b=3 move up, and a=4 is added at the end: a=2, b=3, a=4. Kept options
// retain the case of their key as written. An empty `values` removes the key altogether.
void Options::WithSettedOption(std::string_view key, std::span<const std::string> values) {
  std::vector<bool> present(values.size(), false);
  size_t kept = 0;
  for (size_t i = 0; i < size(); ++i) {
    Option& o = (*this)[i];
    if (o.IsKey(key)) {
      auto it = std::find(values.begin(), values.end(), o.Value);
      // Skipping without raising `kept` leaves the slot to be overwritten by the next option that
      // stays.
      if (it == values.end()) continue;
      present[it - values.begin()] = true;
      o.NoValue = false;  // set to "" explicitly: no longer git's bare true
    }
    // The test avoids moving an option onto itself, which could leave its strings empty.
    if (kept != i) (*this)[kept] = std::move(o);
    ++kept;
  }
  // `kept` never exceeds the old size, so this only cuts off the moved-from tail.
  resize(kept);
  for (size_t i = 0; i < values.size(); ++i) {
    if (!present[i]) WithAddedOption(key, values[i]);
  }
}

void Options::WithoutOption(std::string_view key) {
  std::erase_if(*this, [&](const Option& o) { return o.IsKey(key); });
}

Subsection& Subsection::AddOption(std::string_view key, std::string_view value) {
  Options.WithAddedOption(key, value);
  return *this;
}

Subsection& Subsection::SetOption(std::string_view key, std::string_view value) {
  // A one-element list makes this a replacement: options of the key with another value are
  // dropped.
  const std::string values[] = {std::string(value)};
  return SetOption(key, values);
}

Subsection& Subsection::SetOption(std::string_view key, std::span<const std::string> values) {
  Options.WithSettedOption(key, values);
  return *this;
}

Subsection& Subsection::RemoveOption(std::string_view key) {
  Options.WithoutOption(key);
  return *this;
}

std::string Subsection::GoString() const {
  return "Subsection{Name: " + base::Quote(Name) + ", Options: {" + Options.GoString() + "}}";
}

std::string Subsections::GoString() const { return JoinGoStrings(*this); }

bool Section::IsName(std::string_view name) const { return EqualFoldASCII(Name, name); }

Section& Section::AddOption(std::string_view key, std::string_view value) {
  Options.WithAddedOption(key, value);
  return *this;
}

Section& Section::SetOption(std::string_view key, std::string_view value) {
  const std::string values[] = {std::string(value)};
  Options.WithSettedOption(key, values);
  return *this;
}

Section& Section::RemoveOption(std::string_view key) {
  Options.WithoutOption(key);
  return *this;
}

// The return type needs its `config::` prefix because inside Section the bare name means this
// method. The reference points at the shared object and not into the list, so it stays good when
// more subsections are appended.
config::Subsection& Section::Subsection(std::string_view name) {
  for (auto it = Subsections.rbegin(); it != Subsections.rend(); ++it) {
    if ((*it)->IsName(name)) return **it;
  }
  Subsections.push_back(std::make_shared<config::Subsection>());
  Subsections.back()->Name = std::string(name);
  return *Subsections.back();
}

// Asks without side effects, whereas Subsection() would append a missing name.
bool Section::HasSubsection(std::string_view name) const {
  return std::any_of(Subsections.begin(), Subsections.end(), [&](const auto& s) { return s->IsName(name); });
}

std::string Section::GoString() const {
  return "Section{Name: " + base::Quote(Name) + ", Options: {" + Options.GoString() + "}, Subsections: {" +
         Subsections.GoString() + "}}";
}

std::string Sections::GoString() const { return JoinGoStrings(*this); }

// When a section name is repeated in the file, edits made through this reach the last one only;
// options in the earlier ones stay as they are.
config::Section& Config::Section(std::string_view name) {
  for (auto it = Sections.rbegin(); it != Sections.rend(); ++it) {
    if ((*it)->IsName(name)) return **it;
  }
  Sections.push_back(std::make_shared<config::Section>());
  Sections.back()->Name = std::string(name);
  return *Sections.back();
}

Config& Config::AddOption(std::string_view section, std::string_view subsection, std::string_view key,
                          std::string_view value) {
  if (subsection.empty()) {
    Section(section).AddOption(key, value);
  } else {
    // Both lookups create what is missing, so the option always has a place to go.
    Section(section).Subsection(subsection).AddOption(key, value);
  }
  return *this;
}

Config& Config::SetOption(std::string_view section, std::string_view subsection, std::string_view key,
                          std::string_view value) {
  if (subsection.empty()) {
    Section(section).SetOption(key, value);
  } else {
    Section(section).Subsection(subsection).SetOption(key, value);
  }
  return *this;
}

Config& Config::RemoveSection(std::string_view name) {
  // Removes every section of that name, not just the last. A caller that holds a shared pointer to
  // one keeps a live object that no longer belongs to this configuration.
  std::erase_if(Sections, [&](const auto& s) { return s->IsName(name); });
  return *this;
}

Config& Config::RemoveSubsection(std::string_view section, std::string_view subsection) {
  // Visits each section that matches, since the subsection may occur under several of them. It
  // goes through the list directly because Section() would append a missing section. A section
  // left without subsections stays.
  for (auto& s : Sections) {
    if (s->IsName(section)) std::erase_if(s->Subsections, [&](const auto& sub) { return sub->IsName(subsection); });
  }
  return *this;
}

Config New() { return Config{}; }

}  // namespace gitengine::plumbing::format::config
