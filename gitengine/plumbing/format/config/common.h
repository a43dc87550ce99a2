// A git configuration file as it is written: sections, subsections and
// options in file order, names with the case they were first written in.
//
// Section names and option keys match regardless of case; subsection names
// match only byte for byte. Sections and subsections are shared objects, so a
// caller may keep one (the typed repository configuration does) while the
// file's lists are rebuilt around it.
#pragma once

#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gitengine::plumbing::format::config {

struct Option {
  std::string Key;
  std::string Value;  // after unquoting and unescaping
  // Set for a variable written without "=" (git's shorthand for true); it is
  // written back the same way so that a rewrite does not turn it into "".
  bool NoValue = false;

  bool IsKey(std::string_view key) const;
  std::string GoString() const;
};

// Keys may repeat; order is file order and new options go to the end.
class Options : public std::vector<Option> {
 public:
  // The value of the last option of the key, or "".
  std::string Get(std::string_view key) const;
  // The values of every option of the key, in order.
  std::vector<std::string> GetAll(std::string_view key) const;
  std::string GoString() const;

  void WithAddedOption(std::string_view key, std::string_view value);
  // Keeps the options of the key whose value is among `values` where they
  // are, drops the others, then appends the values not yet present.
  void WithSettedOption(std::string_view key, std::span<const std::string> values);
  void WithoutOption(std::string_view key);
};

struct Subsection {
  std::string Name;
  config::Options Options;

  bool IsName(std::string_view name) const { return Name == name; }
  std::string Option(std::string_view key) const { return Options.Get(key); }
  Subsection& AddOption(std::string_view key, std::string_view value);
  Subsection& SetOption(std::string_view key, std::string_view value);
  Subsection& SetOption(std::string_view key, std::span<const std::string> values);
  Subsection& RemoveOption(std::string_view key);
  std::string GoString() const;
};

class Subsections : public std::vector<std::shared_ptr<config::Subsection>> {
 public:
  std::string GoString() const;
};

struct Section {
  std::string Name;
  config::Options Options;
  config::Subsections Subsections;

  bool IsName(std::string_view name) const;
  std::string Option(std::string_view key) const { return Options.Get(key); }
  config::Section& AddOption(std::string_view key, std::string_view value);
  config::Section& SetOption(std::string_view key, std::string_view value);
  config::Section& RemoveOption(std::string_view key);
  // The last subsection with exactly this name; appended when there is none.
  config::Subsection& Subsection(std::string_view name);
  bool HasSubsection(std::string_view name) const;
  std::string GoString() const;
};

class Sections : public std::vector<std::shared_ptr<config::Section>> {
 public:
  std::string GoString() const;
};

struct Config;

// An "include" of another file. Never filled: include sections are kept as
// ordinary sections and not followed.
struct Include {
  std::string Path;
  std::shared_ptr<config::Config> Config;
};

struct Config {
  std::string Comment;  // never written
  config::Sections Sections;
  std::vector<Include> Includes;

  // The last section whose name matches; appended when there is none.
  config::Section& Section(std::string_view name);
  // An empty subsection addresses the section itself.
  Config& AddOption(std::string_view section, std::string_view subsection, std::string_view key,
                    std::string_view value);
  Config& SetOption(std::string_view section, std::string_view subsection, std::string_view key,
                    std::string_view value);
  Config& RemoveSection(std::string_view name);
  Config& RemoveSubsection(std::string_view section, std::string_view subsection);
};

// An empty configuration.
Config New();

// Name comparison regardless of ASCII case, as git compares section names and keys.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace gitengine::plumbing::format::config
