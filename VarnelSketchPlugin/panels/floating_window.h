// The floating status window over a tracked document, as a model: the
// labels, the commit button, the spinner and the background colour that the
// display rules give for the controller's state, and the window's frame
// computed from the content area of the document window.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VarnelSketchPlugin/bootstrap/bootstrap.h"
#include "VarnelSketchPlugin/hostapi/queue.h"
#include "VarnelSketchPlugin/panels/palette.h"
#include "VarnelSketchPlugin/sdk/varnel_metadata.h"
#include "base/error.h"
#include "base/json/value.h"

namespace sketchplugin::panels {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
  base::json::Value ToJSON() const;
};

// "%XX" for every byte but letters, digits and "-_.~", so a value cannot end
// its query parameter.
std::string QueryEscape(std::string_view value);
// "varnel://app/commit/<project>?fileId=<file>" with both ids escaped.
std::string CommitURL(std::string_view project_id, std::string_view file_id, bool advanced = false);

inline constexpr const char* kSavingTitle = "Saving Sketch file\u2026";
inline constexpr const char* kRestartTitle = "Update plugin & restart Sketch";
inline constexpr const char* kCommitTitle = "Commit Changes";
inline constexpr const char* kNoChangesTitle = "No Saved Changes";

// What the host's document window tells and what the controller asks of the
// plug-in; each is called on the queue named beside it.
struct FloatingWindowServices {
  // Refresh queue: projects has-changes; false on any failure.
  std::function<bool(const sdk::SketchVarnelMetadata&)> file_has_changes;
  // Refresh queue: the out-of-sync error (its payload has "title" and "description").
  std::function<base::Error(const sdk::SketchVarnelMetadata&)> repo_out_of_sync_error;
  // Refresh queue: a newer plug-in is installed.
  std::function<bool()> plugin_update_ready;
  // Main queue.
  std::function<bool()> quick_commit_enabled;
  std::function<void(const sdk::SketchVarnelMetadata&)> show_quick_commit;
  // commits notify-desktop.
  std::function<base::Error(std::string_view file_id, std::string_view project_id, std::string_view branch_id,
                            bool advanced, std::string_view title, std::string_view description,
                            bool perform_commit)>
      commit_file;
  std::function<bool(std::string_view url)> open_url;
  std::function<void()> restart_sketch;
  std::function<bool()> is_committing;  // the bootstrap's commit flag
  // The document window's content area in screen coordinates; none without a window.
  std::function<std::optional<Rect>()> content_area;
  std::function<double()> sidebar_width, inspector_width;
  // The stored warnings of the document's file, handed out once.
  std::function<std::vector<std::string>()> take_messages;
  // A sheet alert on the document window.
  std::function<void(std::string message, std::string informative)> show_alert;
  // Main queue: hands the document window's notifications (their names) to
  // the handler, on the main queue, until stop_observing_window runs.
  std::function<void(std::function<void(std::string_view name)> handler)> observe_window;
  std::function<void()> stop_observing_window;
};

class FloatingWindowController : public bootstrap::StatusWindow,
                                 public std::enable_shared_from_this<FloatingWindowController> {
 public:
  static std::shared_ptr<FloatingWindowController> Create(sdk::SketchVarnelMetadata metadata,
                                                          base::Error out_of_sync, hostapi::Dispatch& dispatch,
                                                          FloatingWindowServices services);
  ~FloatingWindowController() override;

  // StatusWindow (main queue).
  void AddToSketchWindow() override;
  void RemoveFromSketchWindow() override;
  void SavingSketchFile() override { UpdateUI(); }
  void StartSaving() override;
  void FinishedSaving(const base::Error& outcome) override;
  void UpdateUI() override;
  void RefreshGitStatus(bool check_changes) override;
  void Toggle() override { alpha_ = alpha_ > 0 ? 0 : 1; }
  void PreviewAndCommit() override { Commit(); }

  // The window's own controls and the document window's events.
  void Commit();
  void TogglePosition();
  void MouseDown();
  void WindowDidResize() { UpdateWindowFrame(); }
  void WindowWillBeginSheet() { attached_ = false; }
  void WindowDidEndSheet() { AddToSketchWindow(); }
  void WindowDidBecomeMain();
  // One of the document window's notifications, by name.
  void WindowNotification(std::string_view name);
  // A click on one of the window's controls: "commit" (the button),
  // "background" or "position"; false for any other name.
  bool Press(std::string_view control);
  void SetShouldPreviewAndCommitAfterSave(bool on) { preview_and_commit_after_save_ = on; }

  // The window's own size (its content view's bounds).
  void SetOwnSize(double width, double height);
  void UpdateWindowFrame();

  // What the window shows now.
  int Row() const { return row_; }
  bool StatusHidden() const { return status_hidden_; }
  const std::string& StatusText() const { return status_text_; }
  const std::string& ButtonTitle() const { return button_title_; }
  bool ButtonEnabled() const { return button_enabled_; }
  bool ButtonHidden() const { return button_hidden_; }
  bool Spinning() const { return spinning_; }
  const Color& Background() const { return active_color_; }
  const Rect& Frame() const { return frame_; }
  bool Attached() const { return attached_; }
  bool Removed() const { return removed_; }
  bool HasChanges() const { return has_changes_; }
  bool Refreshing() const { return refreshing_; }
  const std::vector<std::string>& ShownWarnings() const { return shown_warnings_; }
  base::json::Value ToJSON() const;

 private:
  FloatingWindowController(sdk::SketchVarnelMetadata metadata, base::Error out_of_sync, hostapi::Dispatch& dispatch,
                           FloatingWindowServices services);
  void WindowDidLoad();
  void CheckPluginVersion();
  void UpdateColors();
  bool IsCommitting() const;

  sdk::SketchVarnelMetadata metadata_;
  hostapi::Dispatch& dispatch_;
  FloatingWindowServices services_;
  std::shared_ptr<hostapi::Queue> refresh_queue_;
  base::Error out_of_sync_error_;
  std::optional<std::string> out_of_sync_title_;

  bool loaded_ = false, attached_ = false;
  bool top_aligned_ = false, removed_ = false, saving_ = false, refreshing_ = false, read_only_ = false,
       out_of_sync_ = false, has_changes_ = false, checking_plugin_version_ = false, needs_plugin_update_ = false,
       preview_and_commit_after_save_ = false;

  double alpha_ = 1, own_width_ = 280, own_height_ = 40;
  int row_ = 0;
  std::string project_label_, branch_label_, status_text_, button_title_;
  bool status_hidden_ = true, button_hidden_ = false, button_enabled_ = false, spinning_ = false;
  Color active_color_;
  Rect frame_;
  std::vector<std::string> shown_warnings_;
};

}  // namespace sketchplugin::panels
