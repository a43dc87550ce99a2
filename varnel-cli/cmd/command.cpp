#include "varnel-cli/cmd/command.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <map>

#include "base/text.h"
#include "desktop-api/apiutil/errors.h"
#include "foundation/logger/logger.h"
#include "foundation/ravenclient/ravenclient.h"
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

}  // namespace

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
  CLI::App* sub = app_->add_subcommand(FirstWord(use), std::string(short_help));
  children_.push_back(std::make_unique<Command>(sub, this));
  Nodes()[sub] = children_.back().get();
  return *children_.back();
}

void Command::SetRun(RunStep run) {
  run_ = std::move(run);
  // Positional arguments are kept for the argument rule; "--" ends the flags.
  app_->add_option("args", positionals_);
}

std::string Command::Name() const { return app_->get_name(); }

std::string Command::FullPath() const { return parent_ ? parent_->FullPath() + " " + Name() : Name(); }

base::Context Command::Context() const { return RootCtx(); }

Tree::Tree(std::string version, const std::string& default_store) {
  app_ = std::make_unique<CLI::App>("varnel-cli is a command-line interface for Varnel.", "varnel-cli");
  root_ = std::make_unique<Command>(app_.get(), nullptr);
  Nodes()[app_.get()] = root_.get();
  CLI::App& app = *app_;
  app.set_help_flag("-h,--help", "Print help information");
  app.set_version_flag("-v,--version", "varnel-cli version " + version, "Print version information");
  // Global flags are taken after any subcommand too.
  app.fallthrough();

  GlobalFlags& f = Flags();
  f.Store = default_store;
  f.RemoteURL = std::string(zub::kDefaultRemoteURL);
  f.APIURL = std::string(kDefaultAPIURL);
  f.DQNURL = std::string(kDefaultDQNURL);
  f.BundleIDs = kDefaultBundleIDs;
  app.add_option("-S,--store", f.Store, "Path to the Varnel data store");
  app.add_option("-R,--remote-url", f.RemoteURL, "Git remote url");
  app.add_option("--user-id", f.UserID, "Varnel user id");
  app.add_option("--user-email", f.UserEmail, "Varnel user email address");
  app.add_option("--user-name", f.UserName, "Varnel user name");
  app.add_option("--user-token", f.UserToken, "Varnel user auth token");
  app.add_option("-a,--api-url", f.APIURL, "Varnel API URL");
  app.add_option("--dqn-url", f.DQNURL, "Varnel API URL");
  app.add_option("--bundle-id", f.BundleIDs, "Sketch BundleID")->delimiter(',')->allow_extra_args(false);
  app.add_flag("--debug", f.Debug, "Display debug information");
  app.add_flag("--varneld", f.Varneld, "Use Varneld");
  app.add_flag("--pretty", f.Pretty, "prettify the output");
  app.add_option("--pretty-indent", f.PrettyIndent, "characters used to indent the json output");
  app.add_option("--trace", f.Trace, "trace");
  app.add_flag("--skip-network-read-ops", f.SkipNetworkReadOps, "Skip network operations of read actions");
  app.add_option("--store-impl", f.StoreImpl, "store implementation");
}

Tree::~Tree() = default;

base::Error Tree::Run(const base::Context& ctx, const Args& args) {
  RootCtx() = ctx;
  CLI::App& app = *app_;
  // Unknown arguments of every command end up here and are refused below.
  app.allow_extras();
  std::vector<std::string> reversed(args.rbegin(), args.rend());  // the parser takes them from the back
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    (void)cmdfmt::CmdPrintln(app.help());
    return {};
  } catch (const CLI::CallForVersion& e) {
    (void)cmdfmt::CmdPrintln(e.what());
    return {};
  } catch (const CLI::Error& e) {
    return NewArgError(base::Error::New(Translate(e)));
  }

  const CLI::App* chosen = &app;
  for (;;) {
    auto subs = chosen->get_subcommands();
    if (subs.empty()) break;
    chosen = subs.front();
  }
  Command& cmd = *Nodes().at(chosen);
  if (auto extra = app.remaining(); !extra.empty()) {
    return NewArgError(base::Error::New(UnknownArgument(extra.front(), cmd)));
  }

  cmdfmt::SetPretty(Flags().Pretty || cmdfmt::Pretty());
  cmdfmt::SetPrettyIndent(Flags().PrettyIndent);
  if (!cmd.Runnable()) {
    // A family run alone shows its help.
    (void)cmdfmt::CmdPrintln(chosen->help());
    return {};
  }
  if (cmd.args_) RETURN_IF_ERROR(cmd.args_(cmd.positionals_));
  // Every command works in the store; an empty path names no folder.
  if (Flags().Store.empty()) {
    return desktopapi::apiutil::NewValidationError(base::Error::New("the store flag names no folder"), "store");
  }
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

RunStep RequireUser(RunStep step) {
  return [step = std::move(step)](Command& cmd, const Args& args) -> base::Error {
    const GlobalFlags& f = Flags();
    if (f.UserID.empty()) return NewMissingUserError("id");
    if (f.UserName.empty()) return NewMissingUserError("name");
    if (f.UserToken.empty()) return NewMissingUserError("token");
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
      TryAutoFix(r.Err, r.Info ? &*r.Info : nullptr, *GetStore());
      return r.Err;
    }
    auto text = r.Response.Json();
    if (!text) RaiseUnexpected(base::Wrap(text.error(), "could not get json from output"));
    if (auto n = cmdfmt::CmdPrintln(*text); !n) return n.error();
    return {};
  };
}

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
