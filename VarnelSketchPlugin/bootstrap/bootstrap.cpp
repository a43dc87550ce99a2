/*
 * Replaces methods of the host's document class and runs each tracked document's bootstrap from
 * loading to teardown. A document that becomes current has its metadata read on the main queue;
 * the serial bootstrap queue then checks the registry and makes a bootstrap with its file
 * presenter and window when the key has no live one. Teardown removes observers and window on the
 * main queue, then waits for the save group and drops the registry entry on the bootstrap queue.
 * One mutex guards the registry and the library manager, while UI work passes through `OnMain`,
 * which refuses tasks once termination has begun.
 */
#include "VarnelSketchPlugin/bootstrap/bootstrap.h"

#include <spdlog/spdlog.h>

#include "VarnelSketchPlugin/bootstrap/file_presenter.h"
#include "VarnelSketchPlugin/config/plugin_utils.h"
#include "VarnelSketchPlugin/libraries/library_manager.h"
#include "VarnelSketchPlugin/hostapi/document.h"
#include "VarnelSketchPlugin/hostapi/host.h"
#include "VarnelSketchPlugin/hostapi/notifications.h"
#include "VarnelSketchPlugin/hostapi/queue.h"
#include "VarnelSketchPlugin/hostapi/runtime.h"
#include "VarnelSketchPlugin/logging/file_logging.h"
#include "VarnelSketchPlugin/panels/status_window_factory.h"
#include "VarnelSketchPlugin/runtime/document_utils.h"
#include "VarnelSketchPlugin/runtime/sketch_commander.h"
#include "VarnelSketchPlugin/sdk/url_manager.h"
#include "VarnelSketchPlugin/sketch/sketch_instance.h"

namespace sketchplugin::bootstrap {
namespace {

namespace fs = std::filesystem;

// Each name here needs an entry in the `replacements` map of `SetupDocumentHooks`: that map is
// read with `operator[]`, which would yield an empty function for a missing one.
constexpr std::string_view kHookedSelectors[] = {"isDocumentEdited", "askToOpenNewerDocument",
                                                 "alertDocumentCorruptionWasDetected"};
// Compared with the alert's response to recognise "Fix", and returned by the
// `askToOpenNewerDocument` replacement as the answer to a question that is then not asked.
constexpr int kFirstButton = 1000;

// The name under which a host method is kept, so "isDocumentEdited" becomes
// "varnel_isDocumentEdited". Hook installation and `Original` must build it the same way, or the
// kept method is not found.
std::string Prefixed(std::string_view selector) { return "varnel_" + std::string(selector); }

}  // namespace

void DocumentMessageController::AddMessageForFileURL(std::string message, const fs::path& url) {
  std::lock_guard lock(mu_);
  // The path is the key just as given, without normalising, so "/a/./b" and "/a/b" hold separate
  // lists.
  messages_[url].push_back(std::move(message));
}

std::optional<std::vector<std::string>> DocumentMessageController::GetMessagesForFileURL(const fs::path& url) {
  std::lock_guard lock(mu_);
  auto it = messages_.find(url);
  if (it == messages_.end()) return std::nullopt;
  // Moved out before the erase, which destroys the list the iterator points to. Both happen under
  // one lock, so two callers cannot get the same messages.
  auto messages = std::move(it->second);
  messages_.erase(it);
  return messages;
}

// `liaison_` and `previews_` receive `*this` while members declared after them, such as the queues
// and the mutex, do not exist yet, so their constructors may keep the reference but not use those
// members.
VarnelPlugin::VarnelPlugin(hostapi::Host& host, PluginOptions options)
    : host_(host),
      options_(std::move(options)),
      previews_(*this, config::PluginResourceURL("preview_not_generated", "png")) {
  hostapi::Dispatch& queues = host_.Queues();
  save_group_ = queues.NewGroup();
  bootstrap_queue_ = queues.NewSerialQueue("com.varnelapp.bootstrapQueue");
  handler_queue_ = queues.NewSerialQueue("com.varnelapp.saveVarnelVersionHandlerQueue");
  operation_queue_ = queues.NewSerialQueue("com.varnelapp.saveVarnelVersionOperationQueue");
  if (!options_.status_window) {
    // The floating status window, whose update button quits Sketch and opens it again.
    options_.status_window = panels::StatusWindowFactory(
        [this]() -> VarnelPlugin& { return *this; },
        {.restart_sketch = [this] { liaison_.RestartSketch(); },
         .plugin_update_ready = [this] {
           // Without a host Sketch instance the update counts as not ready.
           auto instance = sketch::SketchInstance::HostSketch(host_);
           return instance && config::IsPluginUpdateReady(*instance);
         }});
  }
  document_utils_ = std::make_unique<runtime::SketchDocumentUtils>(
      host_, runtime::DocumentHooks{.pause_save_version = [this] { PauseSaveVarnelVersion(); },
                                    .resume_save_version = [this] { ResumeSaveVarnelVersion(); },
                                    .teardown = [this](hostapi::Document& doc) {
                                      // The hook gets a bare reference, while teardown needs an
                                      // owning pointer. A document the host's controller does not
                                      // list is ignored.
                                      if (auto shared = SharedDocument(doc)) TeardownKitrollForDocument(shared);
                                    }});
  // Registered here and not in `Startup`, so termination is noticed even if `Startup` has not run.
  observers_.push_back(host_.DefaultCenter().AddObserver(hostapi::kApplicationWillTerminateNotification, nullptr,
                                                         [this](const hostapi::Notification&) { AppWillTerminate(); }));
}

VarnelPlugin::~VarnelPlugin() {
  // Bootstrap tasks still running reach the library manager under the
  // registry's lock; once it is taken out none can, and it ends outside the
  // lock, since its end waits for its own running tasks.
  std::unique_ptr<libraries::SketchLibraryManager> library_manager;
  {
    std::lock_guard lock(mu_);
    library_manager.swap(library_manager_);
  }
  library_manager.reset();
  // Observers go before the queues are drained, so that no notification adds work behind the
  // drain.
  for (auto token : observers_) host_.DefaultCenter().RemoveObserver(token);
  // Work still queued refers to this object; a step may queue the next one
  // on another of the queues, hence the rounds.
  WaitForSaveGroup("plug-in shutdown");
  for (int round = 0; round < 3; ++round) {
    bootstrap_queue_->Sync([] {});
    handler_queue_->Sync([] {});
    // A synchronous wait for the main queue from the main queue itself would never end, hence the
    // check.
    if (!host_.Queues().IsMainQueue()) host_.Queues().MainQueue().Sync([] {});
  }
  std::map<std::string, std::shared_ptr<SketchBootstrap>, std::less<>> registry;
  {
    std::lock_guard lock(mu_);
    // Swapped into a local so that bootstraps whose last reference is here end after the lock is
    // released, yet while the plug-in's members still exist: their destructor reaches the
    // notification centre through the plug-in.
    registry.swap(registry_);
  }
}

void VarnelPlugin::Startup() {
  std::call_once(started_, [this] {
    logging::StartFileLogging();
    // Makes the manager now, because the lines below use `manager_` directly.
    Manager();
    liaison_.InstallHandlers();
    manager_->SetHandler("generate-previews", [this](const std::shared_ptr<sdk::SketchMessage>& message,
                                                      const manager::ReplyBlock& reply) {
      return previews_.GeneratePreviews(message, reply);
    });
    // Without this class `library_manager_` stays null, which is why its users test it first.
    if (host_.ClassRuntime().ClassNamed("MSUserAssetLibrary")) {
      // Built before the lock is taken, because the constructor receives the plug-in and
      // `LibraryManager()` locks the same non-recursive mutex.
      auto library_manager = std::make_unique<libraries::SketchLibraryManager>(*this);
      std::lock_guard lock(mu_);
      library_manager_ = std::move(library_manager);
    }
    SetupDocumentHooks();
    // Started after the preview handler and the document hooks are in place, so that an early
    // message already finds them.
    manager_->StartServer();
    observers_.push_back(host_.DefaultCenter().AddObserver(
        hostapi::kDocumentDidBecomeCurrentNotification, nullptr, [this](const hostapi::Notification& n) {
          // The notification carries just a raw pointer; matching it against the controller's list
          // gives the owning one. A sender that is not listed is ignored.
          for (const auto& doc : host_.SharedDocumentController().Documents()) {
            if (doc.get() == n.object) DocumentDidBecomeCurrent(doc);
          }
        }));
  });
}

manager::PluginManager& VarnelPlugin::Manager() {
  // Has its own flag because `Startup` calls this from inside its own `call_once`, and others such
  // as `MetadataFor` may need the manager before `Startup`.
  std::call_once(manager_made_, [this] { manager_ = std::make_unique<manager::PluginManager>(host_, options_.manager); });
  return *manager_;
}

std::shared_ptr<runtime::SketchCommander> VarnelPlugin::Commander() {
  return std::make_shared<runtime::SketchCommander>(host_.CommandWithSpecifier(kVarnelSketchPluginId, "load"),
                                                    &host_.DefaultCenter());
}

// Finds the owning pointer for a bare reference by address. For an unlisted document the result is
// null, `MetadataFor` then gives none, and the hooks fall back to the host's own method.
std::shared_ptr<hostapi::Document> VarnelPlugin::SharedDocument(const hostapi::Document& document) const {
  for (const auto& doc : host_.SharedDocumentController().Documents()) {
    if (doc.get() == &document) return doc;
  }
  return nullptr;
}

std::optional<sdk::SketchVarnelMetadata> VarnelPlugin::MetadataFor(const std::shared_ptr<hostapi::Document>& document) {
  auto urls = Manager().URLManager();
  // No URL manager gives the same answer as no document: none, which callers treat as an untracked
  // document.
  if (!document || !urls) return std::nullopt;
  return sdk::SketchVarnelMetadata::MetadataWithExistingDocument(document, *Commander(), *urls);
}

std::function<int64_t(hostapi::Document&)> VarnelPlugin::Original(std::string_view selector) const {
  auto cls = host_.ClassRuntime().ClassNamed("MSDocument");
  auto method = cls ? cls->MethodFor(Prefixed(selector)) : hostapi::DocumentMethod();
  return method ? method : [](hostapi::Document&) -> int64_t { return 0; };
}

// Each replacement decides for tracked documents and hands the rest to the kept original. If the
// class is missing, the once flag is spent all the same, so a later call does not try again.
void VarnelPlugin::SetupDocumentHooks() {
  std::call_once(hooks_installed_, [this] {
    auto cls = host_.ClassRuntime().ClassNamed("MSDocument");
    if (!cls) {
      logging::Logger()->error("could not find class MSDocument");
      return;
    }
    std::map<std::string_view, hostapi::DocumentMethod> replacements;
    replacements["isDocumentEdited"] = [this](hostapi::Document& doc) -> int64_t {
      auto host_answer = [&] { return Original("isDocumentEdited")(doc); };
      // Tested before the metadata is read, so documents without a window and cloud documents get
      // the host's answer without that lookup.
      if (!doc.HasWindow() || doc.IsCloudDoc()) return host_answer();
      auto metadata = MetadataFor(SharedDocument(doc));
      // A tracked read-only document reports 0, not edited, whatever the host would say.
      if (metadata && metadata->projectId && metadata->IsReadOnly()) return 0;
      return host_answer();
    };
    replacements["askToOpenNewerDocument"] = [this](hostapi::Document& doc) -> int64_t {
      auto metadata = MetadataFor(SharedDocument(doc));
      if (!metadata || !metadata->projectId) return Original("askToOpenNewerDocument")(doc);
      // The warning is stored under the file's URL for later pick-up, in place of the host's
      // question.
      messages_.AddMessageForFileURL(doc.DisplayName() +
                                         " was last committed in Varnel with a newer version of Sketch.  It may "
                                         "display things incorrectly.",
                                     doc.FileURL());
      return kFirstButton;
    };
    replacements["alertDocumentCorruptionWasDetected"] = [this](hostapi::Document& doc) -> int64_t {
      auto metadata = MetadataFor(SharedDocument(doc));
      if (!metadata || !metadata->projectId) return Original("alertDocumentCorruptionWasDetected")(doc);
      // Answered without calling the host's method, so its own handling does not run for tracked
      // documents.
      return 1;
    };
    for (std::string_view selector : kHookedSelectors) {
      // Read before anything is replaced: the original has to be kept under its prefixed name
      // first, or `Original` would have nothing to fall back on.
      auto original = cls->MethodFor(selector);
      if (selector == "isDocumentEdited") {
        // Installed whether the class defines the method or inherits it; an
        // original kept already stays (a replacement never calls itself).
        cls->AddMethod(Prefixed(selector), original);
        cls->ReplaceMethod(selector, replacements[selector]);
      } else if (original && cls->AddMethod(Prefixed(selector), original)) {
        // Reached only if the class has the method and the prefixed name was still free, so a
        // replacement is never kept as the original.
        cls->ReplaceMethod(selector, replacements[selector]);
      }
    }
  });
}

void VarnelPlugin::DocumentDidBecomeCurrent(const std::shared_ptr<hostapi::Document>& document) {
  LoadKitrollForDocument(document);
}

void VarnelPlugin::LoadKitrollForDocument(const std::shared_ptr<hostapi::Document>& document) {
  // Holds the document weakly, so a queued load does not keep a closed one alive. If it is gone by
  // then, `MetadataFor` gets null and the task ends.
  host_.Queues().MainQueue().Async([this, weak = std::weak_ptr<hostapi::Document>(document)] {
    auto doc = weak.lock();
    auto metadata = MetadataFor(doc);
    if (!metadata) return;
    logging::Logger()->info("loaded varnel metadata {}", metadata->Description());
    LoadKitrollForDocument(doc, std::move(*metadata));
  });
}

void VarnelPlugin::LoadKitrollForDocument(const std::shared_ptr<hostapi::Document>& document,
                                          sdk::SketchVarnelMetadata metadata) {
  // The lookup and the registration run on this serial queue, so two loads of one document cannot
  // both find the key free: the second sees the first's entry and, while that document has a
  // window, only logs.
  bootstrap_queue_->Async([this, weak = std::weak_ptr<hostapi::Document>(document), metadata = std::move(metadata)] {
    auto doc = weak.lock();
    if (doc && metadata.projectId && doc->HasWindow() && !doc->IsCloudDoc()) {
      auto key = metadata.MetadataKey();
      logging::Logger()->info("document key {}", key.value_or("(null)"));
      if (!key) {
        logging::Logger()->error("cannot register bootstrap for documents without key");
        ShowAlert("Could not load Varnel plugin",
                  "Please try quitting Sketch and reopening your file. If this error persists, contact support at " +
                      options_.support_email + ".",
                  {"Ok"});
      } else if (auto existing = RegisteredBootstrap(*key)) {
        auto existing_doc = existing->Document();
        if (existing_doc && existing_doc->HasWindow()) {
          logging::Logger()->info("Bootstrap already registered! {}", *key);
        } else {
          logging::Logger()->info("Bootstrap already registered but no window so teardown! {}", *key);
          // The new bootstrap is registered by the completion, after the old one has waited for
          // its saves and left the registry. The capture keeps the document alive until then.
          existing->Teardown([this, doc, metadata, key = *key] { Register(doc, metadata, key); });
        }
      } else {
        Register(doc, metadata, *key);
      }
    }
  });
}

void VarnelPlugin::Register(const std::shared_ptr<hostapi::Document>& document, sdk::SketchVarnelMetadata metadata,
                            const std::string& key) {
  auto bootstrap = std::make_shared<SketchBootstrap>(*this, document, std::move(metadata), key);
  {
    // Released before the presenter and window are set up, so lookups by other threads are not
    // held up meanwhile.
    std::lock_guard lock(mu_);
    registry_[key] = bootstrap;
  }
  bootstrap->MakeFilePresenter();
  bootstrap->AddToSketchWindow();
  // Held during the call, so that the plug-in's destructor cannot take the library manager away in
  // the middle of it.
  std::lock_guard lock(mu_);
  if (library_manager_) library_manager_->RegisterActiveMetadata(bootstrap->VarnelMetadata());
}

void VarnelPlugin::ForgetBootstrap(const SketchBootstrap& bootstrap) {
  std::lock_guard lock(mu_);
  auto it = registry_.find(bootstrap.DocumentKey());
  // Compares the object and not just the key. A late teardown thus leaves a successor under the
  // same key alone, and a repeated one does not unregister the library metadata twice.
  if (it == registry_.end() || it->second.get() != &bootstrap) return;
  if (library_manager_) library_manager_->UnregisterActiveMetadata(bootstrap.VarnelMetadata());
  registry_.erase(it);
}

void VarnelPlugin::TeardownKitrollForDocument(const std::shared_ptr<hostapi::Document>& document) {
  // The key is read now, while the document is certainly there. The task keeps only its address,
  // which it compares and never dereferences.
  auto key = DocumentKey(document);
  bootstrap_queue_->Async([this, key, closing = document.get()] {
    if (!key) return;
    auto bootstrap = RegisteredBootstrap(*key);
    if (!bootstrap) return;
    // A copy read from the same file (previews, upgrades) shares the key of
    // the document the user has open, whose bootstrap stays.
    if (auto owner = bootstrap->Document(); owner && owner.get() != closing) return;
    // Also reached when the bootstrap's own document has already expired, since then no other open
    // document owns the entry.
    logging::Logger()->info("teardown bootstrap, {}", *key);
    bootstrap->Teardown({});
  });
}

std::optional<std::string> VarnelPlugin::DocumentKey(const std::shared_ptr<hostapi::Document>& document) {
  auto metadata = MetadataFor(document);
  return metadata ? metadata->MetadataKey() : std::nullopt;
}

// Returns a copy holding shared references, so callers can walk it without the lock and the
// bootstraps survive removal from the registry meanwhile.
std::vector<std::shared_ptr<SketchBootstrap>> VarnelPlugin::RegisteredBootstraps() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<SketchBootstrap>> all;
  for (const auto& [key, bootstrap] : registry_) all.push_back(bootstrap);
  return all;
}

std::shared_ptr<SketchBootstrap> VarnelPlugin::RegisteredBootstrap(std::string_view key) const {
  std::lock_guard lock(mu_);
  // The map's transparent comparison allows a search by `string_view` without building a string.
  auto it = registry_.find(key);
  return it == registry_.end() ? nullptr : it->second;
}

void VarnelPlugin::ToggleOverlayForDocument(const std::shared_ptr<hostapi::Document>& document) {
  auto key = DocumentKey(document);
  auto bootstrap = key ? RegisteredBootstrap(*key) : nullptr;
  // The capture keeps the bootstrap, and so its window, alive until the main queue runs the task.
  if (bootstrap) OnMain("toggle overlay", [bootstrap] { bootstrap->Window().Toggle(); });
}

void VarnelPlugin::PreviewAndCommit(const std::shared_ptr<hostapi::Document>& document) {
  const std::string name = document ? document->DisplayName() : "(null)";
  // Logged apart from the case below, so that an empty registry can be told from a document that
  // is merely not in it.
  if (RegisteredBootstraps().empty()) {
    logging::Logger()->error("Could not open the commit window for document {}, empty registry", name);
    return;
  }
  auto key = DocumentKey(document);
  auto bootstrap = key ? RegisteredBootstrap(*key) : nullptr;
  if (!bootstrap) {
    logging::Logger()->error("Could not open the commit window for document {}, bootstrap not found", name);
    return;
  }
  OnMain("preview and commit", [bootstrap] { bootstrap->Window().PreviewAndCommit(); });
}

void VarnelPlugin::PauseSaveVarnelVersion() {
  // Returns once handlers queued earlier have finished, so those queued later see the flag; a call
  // from the handler queue itself would block. It is a flag and not a count: after two pauses one
  // resume is enough.
  handler_queue_->Sync([this] { paused_ = true; });
}

void VarnelPlugin::ResumeSaveVarnelVersion() {
  handler_queue_->Sync([this] { paused_ = false; });
}

void VarnelPlugin::AppWillTerminate() {
  // Set before the wait, so that recordings finishing meanwhile do not queue UI work for the
  // thread blocked here.
  terminating_ = true;
  logging::Logger()->info("app will terminate");
  if (WaitForSaveGroup("app will terminate")) logging::Logger()->info("app has taken a nap");
}

bool VarnelPlugin::WaitForSaveGroup(std::string_view who) {
  if (save_group_->Wait(options_.save_group_wait_limit)) return true;
  logging::Logger()->error("{}: gave up waiting for the save group after {} ms", who,
                           options_.save_group_wait_limit.count());
  return false;
}

void VarnelPlugin::OnMain(std::string_view what, std::function<void()> task) {
  // Checked when the task is handed in, not when it runs, so tasks queued before termination are
  // not withdrawn.
  if (terminating_) {
    logging::Logger()->warn("skipped while terminating: {}", what);
    return;
  }
  host_.Queues().MainQueue().Async(std::move(task));
}

void VarnelPlugin::ShowAlert(std::string message, std::string informative, std::vector<std::string> buttons,
                             std::function<void(int)> answered) {
  OnMain("alert \"" + message + "\"", [this, alert = hostapi::Alert{std::move(message), std::move(informative),
                                                                     std::move(buttons)},
                                       answered = std::move(answered)] {
    int response = host_.RunModalAlert(alert);
    // Runs on the main queue after the modal alert has closed; callers that do not care about the
    // answer leave it empty.
    if (answered) answered(response);
  });
}

// Keeps the document weakly, so a bootstrap does not hold a closed one open. The window is made
// from the member `metadata_`, as the parameter has been moved from by then; this relies on
// `metadata_` being declared before `window_`.
SketchBootstrap::SketchBootstrap(VarnelPlugin& plugin, const std::shared_ptr<hostapi::Document>& document,
                                 sdk::SketchVarnelMetadata metadata, std::string key)
    : plugin_(plugin),
      document_(document),
      metadata_(std::move(metadata)),
      key_(std::move(key)),
      original_file_type_(document ? document->FileType() : ""),
      window_(plugin.Options().status_window(metadata_)) {}

SketchBootstrap::~SketchBootstrap() {
  logging::Logger()->info("dealloc bootstrap instance, {}", key_);
  // Does the work when the main-queue half of `Teardown` was skipped during termination.
  RemoveObservers();
}

void SketchBootstrap::RemoveObservers() {
  std::vector<uint64_t> tokens;
  {
    std::lock_guard lock(mu_);
    // The swap empties the list, so a second call, from teardown and then the destructor, removes
    // nothing twice. The notification centre is called outside the lock.
    tokens.swap(observers_);
  }
  for (auto token : tokens) plugin_.Host().DefaultCenter().RemoveObserver(token);
}

void SketchBootstrap::MakeFilePresenter() {
  // Needs `weak_from_this`, which works only once a `shared_ptr` owns the object, so this cannot
  // move into the constructor. The weak reference also avoids a cycle, as the bootstrap owns the
  // presenter.
  presenter_ = std::make_shared<SketchDocumentFilePresenter>(plugin_, Document(), weak_from_this(), metadata_);
  plugin_.Host().Coordinator().AddFilePresenter(presenter_);
}

void SketchBootstrap::AddToSketchWindow() {
  std::weak_ptr<SketchBootstrap> weak = weak_from_this();
  plugin_.OnMain("add status window", [window = window_] { window->AddToSketchWindow(); });
  auto& center = plugin_.Host().DefaultCenter();
  // Registered without a sender, so uploads of other documents arrive too;
  // `DocumentUploadedToCloud` looks only at this bootstrap's own document and its path.
  auto uploaded = center.AddObserver(kCloudUploadNotification, nullptr, [weak](const hostapi::Notification&) {
    if (auto self = weak.lock()) self->DocumentUploadedToCloud();
  });
  auto closing = center.AddObserver(hostapi::kDocumentWillCloseNotification, Document().get(),
                                    [weak](const hostapi::Notification&) {
                                      if (auto self = weak.lock()) self->Teardown({});
                                    });
  std::lock_guard lock(mu_);
  observers_.insert(observers_.end(), {uploaded, closing});
}

void SketchBootstrap::Teardown(std::function<void()> completion) {
  // Both tasks hold this reference, so the object outlives its removal from the registry. Teardown
  // may be asked for more than once, and each call runs its own completion.
  auto self = shared_from_this();
  plugin_.OnMain("status window teardown", [self] {
    self->RemoveObservers();
    self->window_->RemoveFromSketchWindow();
  });
  plugin_.BootstrapQueue().Async([self, completion = std::move(completion)] {
    logging::Logger()->info("wait for save group..., {}", self->key_);
    self->plugin_.WaitForSaveGroup("teardown of " + self->key_);
    logging::Logger()->info("clean up bootstrap, {}", self->key_);
    if (self->presenter_) self->presenter_->Teardown();
    // Comes after the wait, so the bootstrap can still be found while its saves run, and before
    // the completion, which may register a new one under the same key.
    self->plugin_.ForgetBootstrap(*self);
    if (completion) completion();
  });
}

void SketchBootstrap::NotifyCommit(std::string_view project_id, std::string_view /*branch_id*/,
                                   std::string_view status, const std::vector<std::string>& /*file_ids*/) {
  // An unset project id becomes "", which cannot match because empty ids are turned away first.
  if (project_id.empty() || status.empty() || project_id != metadata_.projectId.value_or("") ||
      metadata_.IsReadOnly()) {
    return;
  }
  // Copied because the task runs later, when the caller's text may be gone.
  std::string what(status);
  plugin_.OnMain("commit state", [self = shared_from_this(), what] {
    if (what == "committing") {
      self->SetIsCommitting();
    } else if (what == "finished" || what == "cancelled") {
      self->ClearIsCommitting();
    }
  });
}

bool SketchBootstrap::IsCommitting() const {
  std::lock_guard lock(mu_);
  // The timer itself is the state: a commit is in progress for as long as one is held.
  return committing_timer_ != nullptr;
}

void SketchBootstrap::SetIsCommitting() {
  std::weak_ptr<SketchBootstrap> weak = weak_from_this();
  // The callback holds the bootstrap weakly, since the bootstrap holds the timer.
  auto timer = plugin_.Host().Queues().ScheduleTimer(plugin_.Options().commit_timeout, false, [weak] {
    if (auto self = weak.lock()) self->ClearIsCommitting();
  });
  {
    std::lock_guard lock(mu_);
    // A repeated "committing" starts the limit afresh: with the default 120 seconds, a second one
    // at 100 seconds moves the end to 220.
    if (committing_timer_) committing_timer_->Invalidate();
    committing_timer_ = std::move(timer);
  }
  // Called after the lock is released, so a window that asks `IsCommitting()` while updating does
  // not block on `mu_`.
  window_->UpdateUI();
}

// Reached from a finished or cancelled commit and from the timeout; with no timer held it just
// refreshes the window.
void SketchBootstrap::ClearIsCommitting() {
  {
    std::lock_guard lock(mu_);
    if (committing_timer_) committing_timer_->Invalidate();
    committing_timer_.reset();
  }
  window_->RefreshGitStatus(true);
}

void SketchBootstrap::DocumentUploadedToCloud() {
  auto doc = Document();
  auto urls = plugin_.Manager().URLManager();
  if (!doc || !urls) return;
  auto editing = metadata_.EditingFileURL(*urls);
  // Compares the text of the paths only: "/a/./b" equals "/a/b", but links are not resolved.
  // Without an editing URL the document counts as moved.
  if (editing && doc->FileURL().lexically_normal() == editing->lexically_normal()) return;
  logging::Logger()->info("editing file was moved\nedit url: {}\nnew url: {}",
                          editing ? editing->string() : "(null)", doc->FileURL().string());
  auto self = shared_from_this();
  plugin_.OnMain("moved editing file", [self] {
    if (self->metadata_.IsReadOnly()) {
      logging::Logger()->info("tearing down moved read only file");
      self->Teardown([] { logging::Logger()->info("finished tearing down moved read only file"); });
      return;
    }
    int response = self->plugin_.Host().RunModalAlert(
        {"The Varnel file was moved", "For Varnel to work, we need to move this file back to the Varnel directory.",
         {"Fix", "Dismiss"}});
    logging::Logger()->info("tearing down moved editing file");
    // Teardown follows either answer; the button only decides whether recovery comes after it.
    self->Teardown([self, response] {
      logging::Logger()->info("finished tearing down moved editing file");
      // The completion runs on the bootstrap queue, so recovery is sent back to the main queue.
      if (response == kFirstButton) self->plugin_.OnMain("fix moved editing file", [self] { self->RecoverMovedCopy(); });
    });
  });
}

// Saves, closes, moves and reopens, each step started from the callback of the one before. The
// callbacks hold the document strongly because it is still needed for the move after it was
// closed.
void SketchBootstrap::RecoverMovedCopy() {
  auto doc = Document();
  auto urls = plugin_.Manager().URLManager();
  if (!doc || !urls) return;
  logging::Logger()->info("saving moved editing file");
  std::error_code ec;
  const fs::path current = doc->FileURL();
  // The overload with an error code does not throw; a path that cannot be checked counts as absent
  // and takes the elsewhere save.
  auto op = fs::exists(current, ec) ? hostapi::SaveOperation::kAutosaveInPlace
                                    : hostapi::SaveOperation::kAutosaveElsewhere;
  auto self = shared_from_this();
  doc->SaveToURL(current, doc->FileType(), op, [self, doc, urls](const base::Error& saved) {
    logging::Logger()->info("saved moved editing file - err?: {}", saved ? saved.Message() : "(null)");
    logging::Logger()->info("closing moved editing file");
    self->plugin_.DocumentUtils().CloseDocument(doc, [self, doc, urls] {
      logging::Logger()->info("closed moved editing file");
      // Back only into the editing folder, and never over another file.
      auto target = self->metadata_.EditingFileURL(*urls);
      std::error_code ec;
      if (!target || fs::exists(*target, ec)) {
        logging::Logger()->error("not moving editing file back to Varnel dir: {}",
                                 target ? "a file is already there: " + target->string() : "no safe place");
        return;
      }
      logging::Logger()->info("moving editing file back to Varnel dir");
      doc->MoveToURL(*target, [self, target](const base::Error& moved) {
        logging::Logger()->info("moved editing file back to Varnel dir - err?: {}",
                                moved ? moved.Message() : "(null)");
        self->metadata_.SaveToUrl(*target);
        // The key is free again by now, since recovery starts only after this bootstrap's teardown
        // has removed its entry.
        self->plugin_.DocumentUtils().OpenAndDisplaySketchURL(
            *target, [moved](std::shared_ptr<hostapi::Document>, bool, const base::Error&) {
              logging::Logger()->info("re-opened moved editing file - err?: {}", moved ? moved.Message() : "(null)");
            });
      });
    });
  });
}

}  // namespace sketchplugin::bootstrap
