/*
 * Turns the state of one document (untracked, out of sync, saving, changed, committing) into a
 * numbered display row and keeps that state current. Events arrive through AddToSketchWindow,
 * WindowNotification, Press and the saving calls. Slow checks go to a serial refresh queue, and
 * their results return to the main queue, where the flags change and UpdateUI picks the row.
 * UpdateWindowFrame works out the position separately, and ToJSON reports what both last stored.
 * Loading happens once, on the first delayed attach that finds a content area, and removal is
 * final: nothing resets removed_.
 */
#include "VarnelSketchPlugin/panels/floating_window.h"

#include <algorithm>
#include <cctype>

#include <spdlog/spdlog.h>

#include "VarnelSketchPlugin/hostapi/document.h"
#include "VarnelSketchPlugin/logging/file_logging.h"

namespace sketchplugin::panels {

namespace json = base::json;

namespace {

// Yields nothing when the error is of another type, lacks the key or holds a non-text value there,
// so each caller picks its fallback: UpdateUI shows "Not Current Branch", MouseDown an empty
// string.
std::optional<std::string> UserInfoText(const base::Error& err, std::string_view key) {
  if (const auto* domain = base::As<sdk::DomainError>(err)) {
    if (const auto* v = domain->user_info.Find(key); v && v->IsText()) return v->AsText();
  }
  return std::nullopt;
}

// The unsigned char parameter matters: toupper is undefined for the negative values a plain char
// can hold in UTF-8 text.
std::string Upper(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

}  // namespace

json::Value Rect::ToJSON() const {
  return json::Map{{"x", x}, {"y", y}, {"width", width}, {"height", height}};
}

std::string QueryEscape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Taking each byte as unsigned keeps isalnum defined and c >> 4 within 0 to 15, the range of
  // kHex. '&' is 0x26, so it gives kHex[2] and kHex[6], "%26".
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string CommitURL(std::string_view project_id, std::string_view file_id, bool advanced) {
  // The project id is a path segment, so its '/' has to be escaped too: "a/b" becomes "a%2Fb" and
  // stays one segment.
  std::string url = "varnel://app/commit/" + QueryEscape(project_id) + "?fileId=" + QueryEscape(file_id);
  if (advanced) url += "&advanced=true";
  return url;
}

// The constructor is private, which rules out make_shared. Instances must be owned by a
// shared_ptr, because the queued callbacks rely on weak_from_this.
std::shared_ptr<FloatingWindowController> FloatingWindowController::Create(sdk::SketchVarnelMetadata metadata,
                                                                           base::Error out_of_sync,
                                                                           hostapi::Dispatch& dispatch,
                                                                           FloatingWindowServices services) {
  return std::shared_ptr<FloatingWindowController>(
      new FloatingWindowController(std::move(metadata), std::move(out_of_sync), dispatch, std::move(services)));
}

// dispatch is kept by reference and later captured by address in queued work, so it must outlive
// both the controller and that work.
FloatingWindowController::FloatingWindowController(sdk::SketchVarnelMetadata metadata, base::Error out_of_sync,
                                                   hostapi::Dispatch& dispatch, FloatingWindowServices services)
    : metadata_(std::move(metadata)),
      dispatch_(dispatch),
      services_(std::move(services)),
      refresh_queue_(dispatch.NewSerialQueue("com.varnelapp.floatingWindowRefreshQueue")),
      out_of_sync_error_(std::move(out_of_sync)) {
  read_only_ = metadata_.IsReadOnly();
  // An untracked file is not reported as out of sync, even when an error is passed in.
  // RefreshGitStatus returns early for such a file, so this stays false for good.
  out_of_sync_ = !read_only_ && static_cast<bool>(out_of_sync_error_);
  if (out_of_sync_) out_of_sync_title_ = UserInfoText(out_of_sync_error_, "title");
}

FloatingWindowController::~FloatingWindowController() = default;

bool FloatingWindowController::IsCommitting() const { return services_.is_committing && services_.is_committing(); }

void FloatingWindowController::WindowDidLoad() {
  loaded_ = true;
  if (services_.observe_window) {
    // The handler holds a weak pointer, so being registered as an observer does not keep the
    // controller alive.
    services_.observe_window([weak = weak_from_this()](std::string_view name) {
      if (auto self = weak.lock()) self->WindowNotification(name);
    });
  }
  branch_label_ = metadata_.branchName.value_or("");
  project_label_ = metadata_.projectName.value_or("");
  UpdateColors();
  // Queued ahead of the change check on the same serial queue, so a slow change check cannot delay
  // the first version result.
  CheckPluginVersion();
  RefreshGitStatus(true);
  // RefreshGitStatus updates the display itself when it starts a check, but returns early for an
  // untracked file; this call gives that file its row.
  UpdateUI();
}

void FloatingWindowController::AddToSketchWindow() {
  std::weak_ptr<FloatingWindowController> weak = weak_from_this();
  // Everything is looked up again after the delay, since the controller or the document window may
  // be gone by then.
  dispatch_.MainQueue().After(std::chrono::milliseconds(250), [weak] {
    auto self = weak.lock();
    if (!self) return;
    if (!self->services_.content_area || !self->services_.content_area()) return;
    // WindowDidEndSheet comes through here as well, so the flag keeps a reattach from loading and
    // observing a second time.
    if (!self->loaded_) self->WindowDidLoad();
    if (self->services_.take_messages) {
      for (auto& message : self->services_.take_messages()) self->shown_warnings_.push_back(std::move(message));
    }
    // A removal during the 250 ms wait wins: the window stays detached.
    if (!self->removed_) {
      self->attached_ = true;
      self->UpdateWindowFrame();
    }
  });
}

void FloatingWindowController::RemoveFromSketchWindow() {
  // Results still on their way are dropped by this flag, and UpdateUI and RefreshGitStatus return
  // at once when it is set.
  removed_ = true;
  attached_ = false;
  if (services_.stop_observing_window) services_.stop_observing_window();
}

void FloatingWindowController::WindowNotification(std::string_view name) {
  if (name == hostapi::kWindowDidResizeNotification) {
    WindowDidResize();
  } else if (name == hostapi::kWindowWillBeginSheetNotification) {
    WindowWillBeginSheet();
  } else if (name == hostapi::kWindowDidEndSheetNotification) {
    WindowDidEndSheet();
  } else if (name == hostapi::kWindowDidBecomeMainNotification) {
    WindowDidBecomeMain();
  }
}

// True means the name was known, not that something happened: "commit" returns true even when
// there is nothing to commit.
bool FloatingWindowController::Press(std::string_view control) {
  if (control == "commit") {
    Commit();
  } else if (control == "background") {
    MouseDown();
  } else if (control == "position") {
    TogglePosition();
  } else {
    return false;
  }
  return true;
}

void FloatingWindowController::StartSaving() {
  saving_ = true;
  UpdateUI();
}

void FloatingWindowController::FinishedSaving(const base::Error& /*outcome*/) {
  // Cleared before RefreshGitStatus, which refuses to start while a save is running.
  saving_ = false;
  if (removed_) return;
  RefreshGitStatus(true);
  if (preview_and_commit_after_save_) {
    // Cleared before the call, so one request leads to one commit attempt.
    preview_and_commit_after_save_ = false;
    PreviewAndCommit();
  }
}

// Frame() takes up the new size at the next UpdateWindowFrame.
void FloatingWindowController::SetOwnSize(double width, double height) {
  own_width_ = width;
  own_height_ = height;
}

// Centres the window between sidebar and inspector. For an area of {100, 50, 1200, 800}, bars of
// 240 and 260 and a size of 280 by 40, 420 points are left over, so x is 100 + 240 + 210 = 550. y
// grows upward: 50 + 8 = 58 at the bottom, 50 + 800 - 104 = 746 at the top. A missing callback
// counts as zero.
void FloatingWindowController::UpdateWindowFrame() {
  const double sidebar = services_.sidebar_width ? services_.sidebar_width() : 0;
  const double inspector = services_.inspector_width ? services_.inspector_width() : 0;
  const Rect area = services_.content_area ? services_.content_area().value_or(Rect{}) : Rect{};
  Rect frame{0, 0, own_width_, own_height_};
  frame.x = area.x + sidebar + (area.width - (sidebar + inspector) - own_width_) * 0.5;
  frame.y = top_aligned_ ? area.y + area.height - (own_height_ + 56 + 8) : area.y + 8;
  frame_ = frame;
}

void FloatingWindowController::TogglePosition() {
  top_aligned_ = !top_aligned_;
  UpdateWindowFrame();
}

// The first matching case wins, so the order of the tests is the priority: a waiting plug-in
// update hides every other state, and a commit in progress hides known changes. Members that a
// case does not set keep their value from the row before.
void FloatingWindowController::UpdateUI() {
  if (removed_) return;
  // Only the untracked and out-of-sync rows show the status text; the others leave the old text in
  // place, hidden.
  status_hidden_ = true;
  if (needs_plugin_update_) {
    row_ = 1;
    button_hidden_ = false;
    button_enabled_ = true;
    button_title_ = kRestartTitle;
    spinning_ = false;
  } else if (read_only_) {
    row_ = 2;
    status_text_ = "UNTRACKED";
    status_hidden_ = false;
    button_hidden_ = true;
  } else if (out_of_sync_) {
    row_ = 3;
    status_text_ = Upper(out_of_sync_title_.value_or("Not Current Branch"));
    status_hidden_ = false;
    button_hidden_ = true;
    spinning_ = false;
  } else if (saving_ && !has_changes_) {
    // With changes already known, a save does not come here and the commit button can stay usable.
    row_ = 4;
    button_enabled_ = false;
    button_title_ = kSavingTitle;
    spinning_ = true;
  } else if (IsCommitting()) {
    row_ = 5;
    button_enabled_ = false;
    spinning_ = true;
  } else if (!refreshing_ && has_changes_) {
    row_ = 6;
    button_enabled_ = true;
    button_title_ = kCommitTitle;
    spinning_ = false;
  } else if (saving_ || refreshing_) {
    // Reached while a check runs. The button and spinner are left as they were, so the display
    // does not jump on each refresh.
    row_ = 7;
  } else {
    row_ = 8;
    button_enabled_ = false;
    button_title_ = kNoChangesTitle;
    spinning_ = false;
  }
  UpdateColors();
}

void FloatingWindowController::UpdateColors() {
  // Follows out_of_sync_ alone, not the row: a window offering the plug-in update is pink too if
  // its file is out of sync.
  active_color_ = out_of_sync_ ? palette::SystemPink() : palette::WindowBackground();
}

// With check_changes the file is compared as well and refreshing_ blocks further checks until the
// result lands. Without it only the branch is looked at, and refreshing_ and has_changes_ stay
// untouched.
void FloatingWindowController::RefreshGitStatus(bool check_changes) {
  if (refreshing_ || saving_ || read_only_ || removed_ || IsCommitting()) return;
  if (check_changes) {
    refreshing_ = true;
    UpdateUI();
  }
  std::weak_ptr<FloatingWindowController> weak = weak_from_this();
  // The checks read only the metadata copy and the services, never the controller.
  refresh_queue_->Async([weak, metadata = metadata_, services = services_, check_changes, this_queue = &dispatch_] {
    base::Error error;
    bool changes = false;
    // A service that is not set counts as in sync, or as unchanged below.
    if (services.repo_out_of_sync_error) error = services.repo_out_of_sync_error(metadata);
    if (check_changes && services.file_has_changes) changes = services.file_has_changes(metadata);
    this_queue->MainQueue().Async([weak, error, changes, check_changes] {
      auto self = weak.lock();
      // A document torn down meanwhile takes no result.
      if (!self || self->removed_) return;
      if (check_changes) {
        self->has_changes_ = changes;
        // Only the change check's own result ends it.
        self->refreshing_ = false;
      }
      // Set in both directions, so returning to the right branch clears the pink state without a
      // reload.
      self->out_of_sync_ = static_cast<bool>(error);
      self->out_of_sync_error_ = error;
      if (error) self->out_of_sync_title_ = UserInfoText(error, "title");
      self->UpdateUI();
    });
  });
}

// One check runs at a time, and a positive answer is kept: once needs_plugin_update_ is true no
// later check can withdraw it.
void FloatingWindowController::CheckPluginVersion() {
  if (checking_plugin_version_ || needs_plugin_update_) return;
  checking_plugin_version_ = true;
  std::weak_ptr<FloatingWindowController> weak = weak_from_this();
  refresh_queue_->Async([weak, ready = services_.plugin_update_ready, dispatch = &dispatch_] {
    const bool update = ready && ready();
    dispatch->MainQueue().Async([weak, update] {
      auto self = weak.lock();
      if (!self) return;
      self->checking_plugin_version_ = false;
      self->needs_plugin_update_ = update;
      // Needs no test of removed_, since UpdateUI makes it.
      if (update) self->UpdateUI();
    });
  });
}

void FloatingWindowController::WindowDidBecomeMain() {
  CheckPluginVersion();
  // Looks at the branch only, as it may have been switched while another window was in front.
  RefreshGitStatus(false);
  UpdateUI();
}

// Tries the outcomes in a fixed order: restart for a waiting update, nothing without changes, the
// quick-commit panel if enabled, then the command-line program, and the app link if that fails.
void FloatingWindowController::Commit() {
  if (needs_plugin_update_) {
    if (services_.restart_sketch) services_.restart_sketch();
    return;
  }
  if (!has_changes_) return;
  if (services_.quick_commit_enabled && services_.quick_commit_enabled()) {
    if (services_.show_quick_commit) services_.show_quick_commit(metadata_);
    return;
  }
  const std::string file_id = metadata_.fileId.value_or(""), project_id = metadata_.projectId.value_or("");
  // An absent commit_file becomes an error too, so it takes the same route to the link as a failed
  // call.
  base::Error err = services_.commit_file
                        ? services_.commit_file(file_id, project_id, metadata_.branchId.value_or(""), false, "", "",
                                                false)
                        : base::Error::New("no command-line program");
  if (!err) return;
  logging::Logger()->error("Exception calling varnel-cli: {}, {}", err.Message(), err.Stack());
  if (services_.open_url) services_.open_url(CommitURL(project_id, file_id));
}

// Tests read_only_ before out_of_sync_, in the order UpdateUI uses, so the alert explains the row
// on show. In other states a click does nothing.
void FloatingWindowController::MouseDown() {
  if (!services_.show_alert) return;
  if (read_only_) {
    services_.show_alert("Untracked File",
                         "This file was opened as untracked. This means that changes made to this file will not be "
                         "saved to Varnel.");
  } else if (out_of_sync_) {
    services_.show_alert(UserInfoText(out_of_sync_error_, "title").value_or(""),
                         UserInfoText(out_of_sync_error_, "description").value_or(""));
  }
}

// Reports stored values without asking the services, so a change in the commit flag shows after
// the next UpdateUI.
json::Value FloatingWindowController::ToJSON() const {
  return json::Map{
      {"row", row_},
      {"projectLabel", project_label_},
      {"branchLabel", branch_label_},
      {"statusLabel", json::Map{{"text", status_text_}, {"hidden", status_hidden_}}},
      {"commitButton", json::Map{{"title", button_title_}, {"enabled", button_enabled_}, {"hidden", button_hidden_}}},
      {"saveStatusLabel", ""},
      {"spinning", spinning_},
      {"background", active_color_.ToJSON()},
      {"frame", frame_.ToJSON()},
      {"alpha", alpha_},
      {"topAligned", top_aligned_},
      {"attached", attached_},
      {"removed", removed_},
  };
}

}  // namespace sketchplugin::panels
