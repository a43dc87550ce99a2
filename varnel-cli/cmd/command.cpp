/*
 * Builds a command tree on the CLI11 parser and runs the one command the arguments choose. Tree's
 * constructor ties the global flags to a process-wide struct, and a map from parser nodes to
 * Command objects leads from CLI11's choice back to the program's own command. Tree::Run parses,
 * settles help and argument errors, fills the shared flags, context and store implementation, and
 * then calls the command's run step. The guards and the printer further down wrap such steps and
 * read the same shared state, so what they see depends on Run having parsed first.
 */
#include "varnel-cli/cmd/command.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <map>

#include "base/text.h"
#include "desktop-api/apiutil/errors.h"
#include "foundation/config/token.h"
#include "foundation/logger/logger.h"
#include "foundation/ravenclient/ravenclient.h"
#include "store/storeapi/storeapi.h"
#include "varnel-cli/cmd/errors.h"
#include "varnel-cli/cmd/process.h"
#include "zub/store.h"

namespace cli::cmd {
namespace {

// Set once by Tree::Run before the command runs.
base::Context& RootCtx() {
  static base::Context* ctx = new base::Context();
  return *ctx;
}

// Which Command stands for which parser command.
std::map<const CLI::App*, Command*>& Nodes() {
  static auto* nodes = new std::map<const CLI::App*, Command*>();
  return *nodes;
}

std::string FirstWord(std::string_view use) {
  size_t sp = use.find(' ');
  return std::string(use.substr(0, sp));
}

// The parser's failures in the program's own words.
std::string Translate(const CLI::Error& e) {
  std::string what = e.what();
  std::string name = e.get_name();
  if (name == "ArgumentMismatch") {
    size_t colon = what.find(':');
    std::string flag = colon == std::string::npos ? what : what.substr(0, colon);
    if (flag.rfind("--", 0) != 0 && flag.size() > 1 && flag[0] == '-') {
      return fmt::format("flag needs an argument: {} in {}", base::Quote(flag.substr(1)), flag);
    }
    return "flag needs an argument: " + flag;
  }
  if (name == "ConversionError") {
    // "Could not convert: --pretty = maybe"
    const std::string_view prefix = "Could not convert: ";
    std::string rest = what.rfind(prefix, 0) == 0 ? what.substr(prefix.size()) : what;
    // For the message above, rest is "--pretty = maybe", eq is 8 and the value starts three
    // characters on, at 11. A text without " = " falls through and is returned unchanged.
    size_t eq = rest.find(" = ");
    if (eq != std::string::npos) {
      return fmt::format("invalid argument {} for {} flag", base::Quote(rest.substr(eq + 3)),
                         base::Quote(rest.substr(0, eq)));
    }
  }
  return what;
}

// An argument the tree did not take: an unknown flag or an unknown command.
std::string UnknownArgument(const std::string& arg, const Command& at) {
  if (arg.rfind("--", 0) == 0) return "unknown flag: " + arg.substr(0, arg.find('='));
  if (arg.size() > 1 && arg[0] == '-') {
    return fmt::format("unknown shorthand flag: {} in {}", base::Quote(arg.substr(1, 1)), arg);
  }
  return fmt::format("unknown command {} for {}", base::Quote(arg), base::Quote(at.FullPath()));
}

// The long name of an option's names ("-q,--quiet" gives "quiet").
std::string LongName(const std::string& names) {
  size_t at = names.find("--");
  if (at == std::string::npos) return {};
  // The name runs to the next comma or to the end: in "--all,-a" at is 0 and end is 5, which
  // leaves the 3 characters of "all".
  size_t end = names.find(',', at);
  return names.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
}

// Usage lines that name the positional arguments as the use texts give
// them, and the global flags under every command's own.
class UsageFormatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string name) const override {
    auto node = Nodes().find(app);
    if (node == Nodes().end()) return CLI::Formatter::make_usage(app, std::move(name));
    const Command& cmd = *node->second;
    std::string out = "Usage: " + cmd.FullPath();
    if (!app->get_options([](const CLI::Option* opt) { return opt->nonpositional(); }).empty()) out += " [OPTIONS]";
    // CLI11 option groups are subcommands without a name, so the filter keeps them from turning a
    // plain command into a family. Placeholders are shown only when there is no named subcommand.
    if (!app->get_subcommands([](const CLI::App* sub) { return !sub->get_name().empty(); }).empty()) {
      out += " [command]";
    } else if (std::string placeholders = cmd.Placeholders(); !placeholders.empty()) {
      out += " " + placeholders;
    }
    return out + "\n";
  }

  std::string make_footer(const CLI::App* app) const override {
    std::string out = CLI::Formatter::make_footer(app);
    const CLI::App* root = app;
    while (root->get_parent() != nullptr) root = root->get_parent();
    if (root == app) return out;
    auto globals = root->get_options([](const CLI::Option* opt) {
      return opt->nonpositional() && opt->get_name() != "--help" && opt->get_name() != "--version";
    });
    return make_group("Global Flags", false, globals) + out;
  }
};

}  // namespace

CLI::Option* AddListOption(CLI::App& app, const std::string& name, std::vector<std::string>& values,
                           const std::string& help) {
  // A CLI11 option bound to a vector would go on taking words; allow_extra_args(false) ends it
  // after one. In "-b master,b2 ID" the comma splits the first word into two values and ID is left
  // for the positionals.
  return app.add_option(name, values, help)->delimiter(',')->allow_extra_args(false);
}

CLI::Option* AddSwitch(CLI::App& app, const std::string& name, bool& value, const std::string& help) {
  const std::string negated = LongName(name);
  // CLI11 reads '!' as a name that sets the flag to false: "--pretty" is registered as
  // "--pretty,!--no-pretty". A switch with only a short name gets no negated form.
  return app.add_flag(negated.empty() ? name : name + ",!--no-" + negated, value, help);
}

GlobalFlags& Flags() {
  static auto* flags = new GlobalFlags();
  return *flags;
}

std::string& StoreImplementation() {
  static auto* impl = new std::string("g2g");
  return *impl;
}

base::Context RootContext() { return RootCtx(); }

Command& Command::AddCommand(std::string_view use, std::string_view short_help, std::string_view long_help) {
  // The parser keeps one description: the short help, which the listing shows.
  (void)long_help;
  // The new node inherits the parent's settings at this point, such as the formatter and
  // fallthrough; changes made to the parent later do not reach it.
  CLI::App* sub = app_->add_subcommand(FirstWord(use), std::string(short_help));
  // Children are held through unique_ptr, so the returned reference and the pointer in Nodes()
  // stay valid when the vector grows.
  children_.push_back(std::make_unique<Command>(sub, this));
  children_.back()->use_ = std::string(use);
  Nodes()[sub] = children_.back().get();
  return *children_.back();
}

// Makes the command runnable and gives it its positional list. A command without a run step has no
// such list, so a stray word after it ends up among the parser's leftovers and Run refuses it.
void Command::SetRun(RunStep run) {
  run_ = std::move(run);
  // Positional arguments are kept for the argument rule; the usage line
  // names them from the use text instead of listing this option.
  app_->add_option("args", positionals_)->group("");
}

std::string Command::Placeholders() const {
  size_t sp = use_.find(' ');
  return sp == std::string::npos ? std::string() : use_.substr(sp + 1);
}

std::string Command::Name() const { return app_->get_name(); }

std::string Command::FullPath() const { return parent_ ? parent_->FullPath() + " " + Name() : Name(); }

base::Context Command::Context() const { return RootCtx(); }

Tree::Tree(std::string version, const std::string& default_store) {
  app_ = std::make_unique<CLI::App>("varnel-cli is a command-line interface for Varnel.", "varnel-cli");
  root_ = std::make_unique<Command>(app_.get(), nullptr);
  Nodes()[app_.get()] = root_.get();
  CLI::App& app = *app_;
  // Set before the families are added: every command inherits it.
  app.formatter(std::make_shared<UsageFormatter>());
  app.set_help_flag("-h,--help", "Print help information");
  app.set_version_flag("-v,--version", "varnel-cli version " + version, "Print version information");
  // Global flags are taken after any subcommand too.
  app.fallthrough();

  GlobalFlags& f = Flags();
  // Defaults go in first: capture_default_str copies the field's value for the help text at the
  // moment it is called.
  f.Store = default_store;
  f.RemoteURL = std::string(zub::kDefaultRemoteURL);
  f.APIURL = std::string(kDefaultAPIURL);
  f.DQNURL = std::string(kDefaultDQNURL);
  f.BundleIDs = kDefaultBundleIDs;
  app.add_option("-S,--store", f.Store, "Path to the Varnel data store")->capture_default_str();
  app.add_option("-R,--remote-url", f.RemoteURL, "Git remote url")->capture_default_str();
  app.add_option("--user-id", f.UserID, "Varnel user id");
  app.add_option("--user-email", f.UserEmail, "Varnel user email address");
  app.add_option("--user-name", f.UserName, "Varnel user name");
  app.add_option("--user-token", f.UserToken,
                 "Varnel user auth token (or the environment's " + std::string(foundation::config::kUserTokenEnv) +
                     ", hidden from other users)");
  app.add_option("-a,--api-url", f.APIURL, "Varnel API URL")->capture_default_str();
  app.add_option("--dqn-url", f.DQNURL, "Varnel API URL")->capture_default_str();
  AddListOption(app, "--bundle-id", f.BundleIDs, "Sketch BundleID")->capture_default_str();
  AddSwitch(app, "--debug", f.Debug, "Display debug information");
  AddSwitch(app, "--varneld", f.Varneld, "Use Varneld");
  AddSwitch(app, "--pretty", f.Pretty, "prettify the output");
  app.add_option("--pretty-indent", f.PrettyIndent, "characters used to indent the json output")->capture_default_str();
  app.add_option("--trace", f.Trace, "trace");
  AddSwitch(app, "--skip-network-read-ops", f.SkipNetworkReadOps, "Skip network operations of read actions");
  app.add_option("--store-impl", f.StoreImpl, "store implementation")->capture_default_str();

  // "help" and a command's words print that command's help (Run).
  help_app_ = &root_->AddCommand("help [command]", "Help about any command").App();
}

Tree::~Tree() = default;

// Asks the root parser, so a flag known only to a subcommand gives false. A switch has a type size
// of 0 and gives false too, and so do a lone "-" and a flag that already carries its value after
// '='.
bool Tree::TakesValue(std::string_view word) const {
  if (word.size() < 2 || word[0] != '-' || word.find('=') != std::string_view::npos) return false;
  const CLI::Option* opt = app_->get_option_no_throw(std::string(word));
  return opt != nullptr && opt->get_type_size_max() > 0;
}

base::Error Tree::Run(const base::Context& ctx, const Args& args) {
  RootCtx() = ctx;
  CLI::App& app = *app_;
  // Unknown arguments of every command end up here and are refused below.
  app.allow_extras();
  // "--" ends the flags: what follows it are the command's arguments.
  auto mark = std::find(args.begin(), args.end(), "--");
  // For {push, --, p} the parser gets push and after_mark holds p. The first "--" itself goes to
  // neither side, and later ones are kept as plain arguments.
  const Args after_mark = mark == args.end() ? Args{} : Args(mark + 1, args.end());
  std::vector<std::string> reversed(std::make_reverse_iterator(mark), args.rend());  // taken from the back

  // The deepest command the parser chose. The words after "help" are
  // parsed as commands beside it; the command they name is the one asked.
  bool asked_help = false;
  // Sets asked_help as a side effect, so it must be called before that flag is read. For "help
  // files save" the parsed top commands are help and files; the walk starts at files and goes down
  // to save. With help alone it gives the root.
  auto chosen_node = [&]() -> const CLI::App* {
    const CLI::App* chosen = &app;
    auto top = app.get_subcommands();
    if (!top.empty() && top.front() == help_app_) {
      asked_help = true;
      if (top.size() < 2) return chosen;
      chosen = top[1];
    }
    for (;;) {
      auto subs = chosen->get_subcommands();
      if (subs.empty()) return chosen;
      chosen = subs.front();
    }
  };
  // A word that names no command is refused, also where help is asked.
  auto unknown_word = [&](const CLI::App* chosen) -> base::Error {
    // Leftovers may sit with the root or with the help command, so both lists are looked at. For
    // "help files nosuch" the chosen node is files, and nosuch is reported as unknown for
    // "varnel-cli files".
    auto extra = app.remaining();
    if (extra.empty()) extra = help_app_->remaining();
    if (extra.empty()) return {};
    return NewArgError(base::Error::New(UnknownArgument(extra.front(), *Nodes().at(chosen))));
  };
  // The two CallFor types derive from CLI::Error, so their handlers must come before the general
  // one, or a request for help would be reported as an argument error.
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    const CLI::App* chosen = chosen_node();
    // An unknown word wins over --help, so a mistyped command fails instead of printing its
    // parent's text with success.
    RETURN_IF_ERROR(unknown_word(chosen));
    (void)cmdfmt::CmdPrintln(chosen->help());
    return {};
  } catch (const CLI::CallForVersion& e) {
    (void)cmdfmt::CmdPrintln(e.what());
    return {};
  } catch (const CLI::Error& e) {
    return NewArgError(base::Error::New(Translate(e)));
  }

  // The token in the environment, as this system's programs hand it on,
  // unless the caller gave one in the arguments.
  Flags().UserToken = foundation::config::UserToken(Flags().UserToken);

  const CLI::App* chosen = chosen_node();
  Command& cmd = *Nodes().at(chosen);
  RETURN_IF_ERROR(unknown_word(chosen));
  if (asked_help) {
    // "help" alone is the root's help, not the help command's own.
    // The parser's help() of a command hands over to its chosen subcommand,
    // so the root's own text comes from the formatter.
    (void)cmdfmt::CmdPrintln(chosen == help_app_ || chosen == &app
                                 ? app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal)
                                 : chosen->help());
    return {};
  }

  // Words from before and after "--" form one list for the argument rule: "a -- -x" gives {a, -x}.
  cmd.positionals_.insert(cmd.positionals_.end(), after_mark.begin(), after_mark.end());

  // The parser holds the last of --pretty and --no-pretty.
  cmdfmt::SetPretty(Flags().Pretty);
  cmdfmt::SetPrettyIndent(Flags().PrettyIndent);
  if (!cmd.Runnable()) {
    // A family run alone shows its help.
    (void)cmdfmt::CmdPrintln(chosen->help());
    return {};
  }
  // A command without a rule takes any number of arguments. The rule runs before the store check
  // and the run step, so a wrong count is reported before the step can act.
  if (cmd.args_) RETURN_IF_ERROR(cmd.args_(cmd.positionals_));
  // Every command works in the store; an empty path names no folder.
  if (Flags().Store.empty()) {
    return desktopapi::apiutil::NewValidationError(base::Error::New("the store flag names no folder"), "store");
  }
  // Set before the run step, since GetStore reads it for each store it makes; an empty flag keeps
  // the earlier value.
  if (!Flags().StoreImpl.empty()) StoreImplementation() = Flags().StoreImpl;
  return cmd.run_(cmd, cmd.positionals_);
}

base::Error NewArgError(const base::Error& err) { return cmdfmt::NewJsonError("args", "Arg error: " + err.Message()); }

ArgRule ExactArgs(int n) {
  return [n](const Args& args) -> base::Error {
    if (static_cast<int>(args.size()) == n) return {};
    return NewArgError(base::Errorf("accepts {} arg(s), received {}", n, args.size()));
  };
}

ArgRule MinimumNArgs(int n) {
  return [n](const Args& args) -> base::Error {
    if (static_cast<int>(args.size()) >= n) return {};
    return NewArgError(base::Errorf("requires at least {} arg(s), only received {}", n, args.size()));
  };
}

base::Error NewMissingUserError(std::string_view missing) {
  return cmdfmt::NewJsonError("missing_user", fmt::format("Valid user required. Missing: {}", missing));
}

namespace {

// Reports the first gap in the order id, name, token; the email is not checked.
base::Error MissingUser(bool token_needed) {
  const GlobalFlags& f = Flags();
  if (f.UserID.empty()) return NewMissingUserError("id");
  if (f.UserName.empty()) return NewMissingUserError("name");
  if (token_needed && f.UserToken.empty()) return NewMissingUserError("token");
  return {};
}

}  // namespace

// The check sits inside the returned step because steps are wrapped while the tree is built,
// before Run has parsed the flags that the check reads.
RunStep RequireUser(RunStep step) {
  return [step = std::move(step)](Command& cmd, const Args& args) -> base::Error {
    RETURN_IF_ERROR(MissingUser(true));
    return step(cmd, args);
  };
}

RunStep RequireRemoteUser(RunStep step) {
  return [step = std::move(step)](Command& cmd, const Args& args) -> base::Error {
    // The remote url is read when the step runs, so --remote-url decides whether a missing token
    // is an error.
    RETURN_IF_ERROR(MissingUser(store::storeapi::RemoteTakesToken(Flags().RemoteURL)));
    return step(cmd, args);
  };
}

RunStep RequireToken(RunStep step) {
  return [step = std::move(step)](Command& cmd, const Args& args) -> base::Error {
    if (Flags().UserToken.empty()) return NewMissingUserError("token");
    return step(cmd, args);
  };
}

RunStep PrintRes(Body body) {
  return [body = std::move(body)](Command& cmd, const Args& args) -> base::Error {
    foundation::ravenclient::SetUser(Flags().UserID, "", "", "", "");
    foundation::ravenclient::AddExtra("command", JoinArgs(FilteredArgv(ProcessArgs())));
    BodyResult r = body(cmd, args);
    if (r.Err) {
      // The temporary from GetStore lives to the end of this statement, which covers the call. The
      // body's error is returned whether or not the repair works.
      TryAutoFix(r.Err, r.Info ? &*r.Info : nullptr, *GetStore());
      return r.Err;
    }
    if (r.Printed) return {};
    // text is only a view: it points either into r.Response or into built, so built must be
    // declared outside the if below.
    std::string built;
    std::optional<std::string_view> text = r.Response.HeldJson();
    if (!text) {
      auto json = r.Response.Json();
      if (!json) RaiseUnexpected(base::Wrap(json.error(), "could not get json from output"));
      built = std::move(*json);
      text = built;
    }
    if (auto n = cmdfmt::CmdPrintln(*text); !n) return n.error();
    return {};
  };
}

// Remote url and implementation are set after construction, from the shared values as they stand
// now, so a call made before Run has parsed would not see the user's flags.
std::shared_ptr<zub::Store> GetStore() {
  const GlobalFlags& f = Flags();
  auto store = zub::NewStoreWithUser(f.Store, f.UserID, f.UserEmail, f.UserName, f.UserToken);
  if (!store) RaiseUnexpected(store.error());
  (*store)->RemoteURL = f.RemoteURL;
  (*store)->GitImpl = StoreImplementation();
  return *store;
}

base::Result<std::shared_ptr<zub::Project>> GetProject(const std::string& project_id) {
  return GetStore()->GetProjectWithContext(base::Context::Background(), project_id);
}

// "varnel-cli files create-editing-file" first becomes "Varnel-Cli Files Create-Editing-File",
// then loses its first word, then its spaces and dashes, and ends with a lower-case first letter.
// A path of one word gives an empty name.
std::string CommandFullName(std::string_view full_path) {
  std::string titled;
  char prev = ' ';
  for (char c : full_path) {
    unsigned char u = static_cast<unsigned char>(c);
    titled += static_cast<char>(prev == ' ' || prev == '-' ? std::toupper(u) : std::tolower(u));
    prev = c;
  }
  std::string_view rest = titled;
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.back()))) rest.remove_suffix(1);
  size_t sp = rest.find(' ');
  rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
  std::string out;
  for (char c : rest) {
    if (c != ' ' && c != '-') out += c;
  }
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

}  // namespace cli::cmd
