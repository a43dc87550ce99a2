// The service's one file watcher: file events in the watched editing
// folders become calls of the registered handlers. A removal followed soon
// by a re-creation counts as a write, backup copies are never handled, and
// the event loop survives five panics in a row.
//
// Operations of inotify events: IN_CLOSE_WRITE and IN_MOVED_TO (a save by
// rename replaces the file without a removal) are writes, IN_CREATE a
// creation, IN_DELETE a removal, IN_MOVED_FROM a rename, IN_ATTRIB an
// attribute change.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zub { class Store; }

namespace varneld::fwatcher {

using ChangeFunc = std::function<base::Error(const std::shared_ptr<zub::Store>&, const std::string&)>;

struct Handler {
  std::set<std::string, std::less<>> Exts;  // with the dot; empty: every file
  ChangeFunc OnChange;

  bool MatchExt(std::string_view ext) const { return Exts.empty() || Exts.contains(ext); }
  [[nodiscard]] base::Error NotifyChanges(const std::shared_ptr<zub::Store>& store, const std::string& path) const {
    return OnChange ? OnChange(store, path) : base::Error();
  }
};

// How long a removal is remembered and how often forgotten ones are
// cleared; tests shorten both.
struct Settings {
  std::chrono::milliseconds DeletedFilesTTL = std::chrono::seconds(120);
  std::chrono::milliseconds GCSchedule = std::chrono::seconds(120);
};

// The store handed to the handlers of one change: the service's default store
// as it stands then, in a record of its own that no later request changes.
using StoreSource = std::function<std::shared_ptr<zub::Store>()>;

// Creates the watcher for the stores `stores` gives, makes it the process's
// (with the folder registry of foundation::fwatcher) and starts its event
// loop; "could not create internal watcher" on failure.
[[nodiscard]] base::Error Start(StoreSource stores, Settings settings = {});
// The same with one store that nothing changes.
[[nodiscard]] base::Error Start(std::shared_ptr<zub::Store> store, Settings settings = {});
// Appends a handler; "watcher has not been started yet" without a watcher.
[[nodiscard]] base::Error RegisterHandler(Handler handler);
// Stops the process's watcher and forgets it; waits for its tasks unless
// called from one of them. Without a watcher it does nothing.
void Close();

}  // namespace varneld::fwatcher
