// The command tree of varnel-cli and the one pattern every command is built by:
// argument rules, user guards, printRes around the command's body.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "varnel-cli/cmdfmt/output.h"

namespace CLI {
class App;
class Option;
}

namespace zub {
class Project;
class Store;
}

namespace cli::cmd {

// The global flags; written by the parser, only read by the command bodies.
struct GlobalFlags {
  std::string Store;
  std::string RemoteURL;
  std::string UserID;
  std::string UserEmail;
  std::string UserName;
  std::string UserToken;
  std::string APIURL;
  std::string DQNURL;
  std::vector<std::string> BundleIDs;
  bool Debug = false;
  bool Varneld = false;
  bool Pretty = false;
  std::string PrettyIndent = "\\t";
  std::string Trace;
  bool SkipNetworkReadOps = false;
  std::string StoreImpl = "g2g";
};
GlobalFlags& Flags();
// The process-wide store implementation: "g2g" until a non-empty --store-impl
// replaces it, before the command body runs.
std::string& StoreImplementation();

inline constexpr std::string_view kDefaultAPIURL = "https://api.varnelapp.com";
inline constexpr std::string_view kDefaultDQNURL = "https://dqn.varnelapp.com";
inline const std::vector<std::string> kDefaultBundleIDs = {"com.bohemiancoding.sketch3", "com.adobe.illustrator"};

// The project a command worked on, for the repair of a stale index lock.
struct CmdInfo {
  std::string ProjectID;
};

struct BodyResult {
  std::optional<CmdInfo> Info = {};
  cmdfmt::CliResponse Response = {};
  base::Error Err = {};
  // The body printed its response line itself while it made it; Response
  // is not printed.
  bool Printed = false;
};

class Command;
using Args = std::vector<std::string>;
using Body = std::function<BodyResult(Command&, const Args&)>;
using ArgRule = std::function<base::Error(const Args&)>;
using RunStep = std::function<base::Error(Command&, const Args&)>;

// One command of the tree.
class Command {
 public:
  Command(CLI::App* app, Command* parent) : app_(app), parent_(parent) {}
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // A subcommand; `use` is its name followed by argument placeholders.
  Command& AddCommand(std::string_view use, std::string_view short_help, std::string_view long_help = {});
  void SetArgs(ArgRule rule) { args_ = std::move(rule); }
  void SetRun(RunStep run);
  bool Runnable() const { return static_cast<bool>(run_); }

  // Local flags go onto the parser's own command.
  CLI::App& App() const { return *app_; }
  std::string Name() const;
  // "varnel-cli system app-path".
  std::string FullPath() const;
  // The argument placeholders of the use text: "BRANCH_ID COMMIT_MESSAGE".
  std::string Placeholders() const;
  base::Context Context() const;

 private:
  friend class Tree;
  CLI::App* app_;
  Command* parent_;
  std::string use_;
  ArgRule args_;
  RunStep run_;
  std::vector<std::string> positionals_;
  std::vector<std::unique_ptr<Command>> children_;
};

// The root command with its global flags and families; built once.
class Tree {
 public:
  Tree(std::string version, const std::string& default_store);
  ~Tree();
  Command& Root() { return *root_; }
  // Whether `word` is a global flag that takes the next word as its value
  // ("-S", "--store"; not "--store=x", not a switch).
  bool TakesValue(std::string_view word) const;

  // Parses the arguments (without the program path) and runs the chosen
  // command under ctx: flags, --help and --version, the argument rule, the
  // store implementation, the run step. Help and version are printed here.
  [[nodiscard]] base::Error Run(const base::Context& ctx, const Args& args);

 private:
  std::unique_ptr<CLI::App> app_;
  std::unique_ptr<Command> root_;
  const CLI::App* help_app_ = nullptr;  // the "help" command's
};

// The root context every command runs under; set by Tree::Run.
base::Context RootContext();

// A list flag: comma-separated values, repeatable; each use takes one word,
// so the flag stops at the next positional argument.
CLI::Option* AddListOption(CLI::App& app, const std::string& name, std::vector<std::string>& values,
                           const std::string& help);
// A switch: "--name", "--name=false" and "--no-name" (after the long name).
CLI::Option* AddSwitch(CLI::App& app, const std::string& name, bool& value, const std::string& help);

ArgRule ExactArgs(int n);
ArgRule MinimumNArgs(int n);
base::Error NewArgError(const base::Error& err);
base::Error NewMissingUserError(std::string_view missing);
RunStep RequireUser(RunStep step);
// The same for a command whose one use of the token is the git remote: the
// token only when the remote's transport takes it (http and https).
RunStep RequireRemoteUser(RunStep step);
RunStep RequireToken(RunStep step);
// The run step of every command: sets the crash-report scope, runs the
// body, repairs what it can after a failure, prints the response line.
RunStep PrintRes(Body body);

// A new store from the global flags for every call; failing to build one
// is an unexpected failure.
std::shared_ptr<zub::Store> GetStore();
// The project of a new store from GetStore; zub::ErrProjectNotFound when the
// store has no repository for the id.
base::Result<std::shared_ptr<zub::Project>> GetProject(const std::string& project_id);

// The name of a command's span: "varnel-cli files create-editing-file"
// gives "filesCreateEditingFile".
std::string CommandFullName(std::string_view full_path);

}  // namespace cli::cmd
