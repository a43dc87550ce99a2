/*
 * Builds the plug-in command family: sketch and illustrator take ping, quit and list-open-files,
 * while xd takes quit alone. For the first two, the plug-in name becomes a bundle identifier, the
 * shared plug-in manager supplies a client for it, and one API call goes through that client. The
 * xd command has no client and works on process ids found through the shell. Each body hands a
 * response or a wrapped error to PrintRes. Commands leave their client open, since CloseClients
 * closes the manager's clients when the process exits.
 */
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "files/illustrator/bundle.h"
#include "files/sketch/bundle.h"
#include "foundation/exe/command_runner.h"
#include "foundation/tracing/tracing.h"
#include "plugin/api/api.h"
#include "plugin/manager/manager.h"
#include "varnel-cli/cmd/command.h"
#include "varnel-cli/cmd/families.h"
#include "varnel-cli/cmd/process.h"

namespace cli::cmd {
namespace {

using foundation::tracing::FinishOnExit;

// The host application that a plug-in name addresses, chosen from the
// global bundle-identifier list.
std::string bundleIDForPlugin(std::string_view plugin_name) {
  const std::vector<std::string>& ids = Flags().BundleIDs;
  // Any name other than "sketch" is handled as Illustrator below.
  if (plugin_name == "sketch") return files::sketch::FindBundleIDOrStable(ids);
  // The first Illustrator identifier wins. With only com.bohemiancoding.sketch3 in the list
  // nothing matches and kBundleID is used, so an illustrator command does not end up addressing
  // Sketch.
  for (const std::string& id : ids) {
    if (files::illustrator::IsIllustratorBundle(id)) return id;
  }
  return std::string(files::illustrator::kBundleID);
}

base::Result<std::shared_ptr<plugin::client::Client>> pluginClient(std::string_view plugin_name) {
  auto got = plugin::manager::SharedManager().Get(bundleIDForPlugin(plugin_name));
  if (!got) {
    return std::unexpected(base::Wrap(
        got.error(), fmt::format("could not get plugin manager for [{}]", fmt::join(Flags().BundleIDs, " "))));
  }
  return got->client;
}

// Ping and Quit: a call with no value, its failure behind `phrase` and the
// plug-in name.
template <class Call>
BodyResult pluginCall(const std::string& plugin_name, Call call, std::string_view phrase) {
  // This shared pointer keeps the client alive for the length of the call.
  auto client = pluginClient(plugin_name);
  if (!client) return {.Err = client.error()};
  auto result = call(**client);
  if (!result.Success()) return {.Err = base::Wrap(result.Error(), fmt::format("{} {}", phrase, plugin_name))};
  // With an empty payload the output is {"success":true}, without a data key. list-open-files
  // passes a payload even for an empty list and so prints "data":[].
  return {.Response = cmdfmt::NewResponseFromResult(true, {}, {})};
}

BodyResult pluginListOpenFiles(Command& cmd, const std::string& plugin_name) {
  auto [span, ctx] = StartNewCLISpan(cmd.Context(), CommandFullName(cmd.FullPath()));
  // Finishes the span on every return below, the error ones included.
  FinishOnExit finish(span);
  auto client = pluginClient(plugin_name);
  if (!client) return {.Err = client.error()};
  plugin::api::ListOpenFilesResult result = plugin::api::ListOpenFiles(ctx, **client);
  if (!result.Success()) {
    return {.Err = base::Wrap(result.Error(), "could not list open files with plugin " + plugin_name)};
  }
  return {.Response = cmdfmt::NewResponseFromResult(true, cmdfmt::Payload(result.Value()), {})};
}

// An empty string is refused, so blank lines give no process id, and so is "-9", which kill would
// read as an option.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Ends every "Adobe XD" process without asking it. Only process ids reach
// kill, each as an argument of its own.
BodyResult xdQuit(foundation::exe::CommandRunner& runner) {
  // pgrep exits with 1 when nothing matches, so a failed listing is taken as no process to end,
  // and the command still succeeds.
  auto listed = runner.Run("sh", {"-c", "ps aux | pgrep 'Adobe XD'"});
  std::vector<std::string> pids;
  if (listed) {
    // Splits the listing into lines and trims them: "4242\n4243; x\n\n 4244 \n" leaves 4242 and
    // 4244. A last line without a newline ends at the text's size, and start then passes it and
    // stops the loop.
    for (size_t start = 0; start < listed->size();) {
      size_t end = listed->find('\n', start);
      if (end == std::string::npos) end = listed->size();
      std::string_view line(listed->data() + start, end - start);
      while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
      while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
      if (AllDigits(line)) pids.emplace_back(line);
      start = end + 1;
    }
  }
  // kill without arguments is a usage error, so it is skipped when there are no ids. No signal is
  // named, so the processes get SIGTERM.
  if (!pids.empty()) {
    if (auto killed = runner.Run("kill", pids); !killed) {
      return {.Err = base::Wrap(killed.error(), "could not quit Adobe XD")};
    }
  }
  return {.Response = cmdfmt::NewResponseFromResult(true, {}, {})};
}

// Extra positional arguments are ignored.
ArgRule AnyArgs() {
  // A default Error means no error.
  return [](const Args&) { return base::Error(); };
}

// The handlers run long after this function has returned, so they capture the name by value; a
// reference would dangle.
void AddPluginSubgroup(Command& plugin, const std::string& name, std::string_view help) {
  Command& group = plugin.AddCommand(name, help);
  Command& ping = group.AddCommand("ping", "Ping the plugin");
  ping.SetArgs(AnyArgs());
  ping.SetRun(PrintRes(
      [name](Command&, const Args&) { return pluginCall(name, plugin::api::Ping, "could not ping plugin"); }));
  Command& quit = group.AddCommand("quit", "Safely quit the application");
  quit.SetArgs(AnyArgs());
  quit.SetRun(PrintRes(
      [name](Command&, const Args&) { return pluginCall(name, plugin::api::Quit, "could not quit plugin"); }));
  Command& list = group.AddCommand("list-open-files", "List open Varnel files");
  list.SetArgs(AnyArgs());
  list.SetRun(PrintRes([name](Command& cmd, const Args&) { return pluginListOpenFiles(cmd, name); }));
}

}  // namespace

void AddPluginCommands(Command& root) {
  Command& plugin = root.AddCommand("plugin", "Interact with an Varnel Plugin");
  AddPluginSubgroup(plugin, "sketch", "Interact with Varnel's Sketch Plugin");
  AddPluginSubgroup(plugin, "illustrator", "Interact with Varnel's Illustrator Plugin");
  Command& xd = plugin.AddCommand("xd", "Interact with Varnel's XD Plugin");
  Command& quit = xd.AddCommand("quit", "Unsafely quit the application");
  quit.SetArgs(AnyArgs());
  quit.SetRun(PrintRes([](Command&, const Args&) { return xdQuit(foundation::exe::Default()); }));
}

}  // namespace cli::cmd
