// The values of the user's and the system's SSH client configuration that
// the SSH transport asks for ("Hostname", "Port"): "Host" blocks with
// wildcard and negated patterns, keywords in any case, "key value" or
// "key=value", the first value obtained winning as in ssh itself.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace gitengine::plumbing::transport::ssh {

class SSHConfig {
 public:
  virtual ~SSHConfig() = default;
  // The value of `key` for the host alias, or the empty text.
  virtual std::string Get(std::string_view alias, std::string_view key) const = 0;
};

// One configuration file, parsed. "Match" blocks are not understood and
// match no host; "Include" lines are skipped.
class ConfigFile : public SSHConfig {
 public:
  static ConfigFile Parse(std::string_view text);
  std::string Get(std::string_view alias, std::string_view key) const override;
  // Whether the block's value was found: an empty value counts as set.
  bool Lookup(std::string_view alias, std::string_view key, std::string* value) const;

 private:
  struct Block {
    std::vector<std::string> patterns;  // empty: applies to every host
    bool never = false;                 // a block this reader cannot evaluate
    std::vector<std::pair<std::string, std::string>> options;  // lower-case keyword, value
  };
  std::vector<Block> blocks_;
};

// "$HOME/.ssh/config", then "/etc/ssh/ssh_config", read anew on every Get;
// a file that cannot be read gives no values. "Port" is "22" when no file
// sets it.
std::shared_ptr<SSHConfig> DefaultSSHConfig();

// The user's home folder: $HOME, else the account's.
std::string HomeDir();

}  // namespace gitengine::plumbing::transport::ssh
