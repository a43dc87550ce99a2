// The quick-commit panel as a model: the title field with its 72-character
// limiter and countdown, the description that grows by lines, the project,
// branch and change summary, the three buttons with their keys, the focus
// moves of Return and Tab, and the controller that hands the commit to the
// desktop application through the command-line program.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "VarnelSketchPlugin/api/responses.h"
#include "VarnelSketchPlugin/hostapi/queue.h"
#include "VarnelSketchPlugin/panels/button.h"
#include "VarnelSketchPlugin/panels/floating_window.h"
#include "VarnelSketchPlugin/panels/palette.h"
#include "VarnelSketchPlugin/sdk/varnel_metadata.h"
#include "base/error.h"
#include "base/json/value.h"

namespace sketchplugin::panels {

inline constexpr uint64_t kTitleCharacterLimit = 72;
inline constexpr double kScrollHeight = 164, kExpandedScrollHeight = 360;
inline constexpr double kPanelWidth = 640, kPanelHeight = 212;
inline constexpr const char* kSummaryUnknown = "Committing changes in files";
inline constexpr const char* kSummaryCalculating = "Calculating changes\u2026";

// The length of UTF-8 text in UTF-16 code units, as the host's strings count it.
size_t UTF16Length(std::string_view text);

// "Committing %lu %@ in %lu %@" with singular or plural words.
std::string ChangeSummary(size_t changes, size_t files);

// A text formatter that refuses any edit making the text longer than the limit.
class CharacterLimiter {
 public:
  using Delegate = std::function<void(uint64_t remaining)>;
  uint64_t characterLimit = std::numeric_limits<uint64_t>::max();
  Delegate delegate;

  // False refuses the edit; else the delegate hears how many are left.
  bool IsPartialStringValid(std::string_view proposed) const;
};

// The description's fitting height for a text and a width.
using TextMeasure = std::function<double(std::string_view text, double width)>;
// Lines of the text, each wrapped at the characters that fit the width.
TextMeasure DefaultTextMeasure(double line_height, double character_width);

enum class Focus { kTitle, kDescription, kCancel, kMore, kCommit };
const char* FocusName(Focus focus);

struct QuickCommitServices {
  // Global queue: projects changeset.
  std::function<base::Result<api::ChangesetResponse>(std::string_view project_id)> project_changeset;
  // commits notify-desktop.
  decltype(FloatingWindowServices::commit_file) commit_file;
  // Main queue, after the current step: saves the edited documents of the
  // metadata's project and branch.
  std::function<void(const sdk::SketchVarnelMetadata&)> save_unsaved_documents;
  // The current document's metadata; none without a document or metadata.
  std::function<std::optional<sdk::SketchVarnelMetadata>()> current_document_metadata;
  // The main screen's visible frame.
  std::function<Rect()> visible_frame;
  // A failed commit request, reported.
  std::function<void(const base::Error&)> report;
};

class QuickCommitController : public std::enable_shared_from_this<QuickCommitController> {
 public:
  static std::shared_ptr<QuickCommitController> Create(hostapi::Dispatch& dispatch, QuickCommitServices services,
                                                       double line_height = 17,
                                                       TextMeasure measure = nullptr);

  // Raises (fails) without metadata.
  base::Error ShowWindow(std::optional<sdk::SketchVarnelMetadata> metadata);
  void SetMetadata(std::optional<sdk::SketchVarnelMetadata> metadata);
  void Close();
  void ClearInputs();
  void HandleDocumentDidBecomeCurrent();
  void VarnelFileSaved();
  void CommitChanges();
  void GoToAdvancedCommit();

  // Typing and pasting into the focused field (inserted at the end); false
  // when the title's limiter refused it.
  bool Type(std::string_view text);
  bool Paste(std::string_view text) { return Type(text); }
  void SetFocus(Focus focus) { focus_ = focus; }
  Focus CurrentFocus() const { return focus_; }
  // A key press in the panel: the key equivalents first, then Return, Tab,
  // Shift-Tab and Escape as commands of the focused control.
  void KeyDown(const KeyEvent& event);
  void AppearanceChanged(Appearance appearance);

  bool IsOpen() const { return open_; }
  // Whether the open panel follows the current document and the saves.
  bool ObservingCurrentDocument() const { return observing_current_; }
  bool ObservingSaves() const { return observing_saved_; }
  const std::string& Title() const { return title_; }
  const std::string& Description() const { return description_; }
  const std::string& RemainingText() const { return remaining_; }
  int64_t NumberOfLines() const { return number_of_lines_; }
  double DescriptionHeight() const;
  double ScrollViewHeight() const { return scroll_height_; }
  bool HasVerticalScroller() const { return vertical_scroller_; }
  const std::string& ProjectLabel() const { return project_label_; }
  const std::string& BranchLabel() const { return branch_label_; }
  Button& ChangesetButton() { return changeset_; }
  Button& CancelButton() { return cancel_; }
  Button& MoreButton() { return more_; }
  Button& CommitButton() { return commit_; }
  const Rect& Frame() const { return frame_; }
  const std::optional<sdk::SketchVarnelMetadata>& Metadata() const { return metadata_; }
  base::json::Value ToJSON() const;

 private:
  QuickCommitController(hostapi::Dispatch& dispatch, QuickCommitServices services, double line_height,
                        TextMeasure measure);
  void Wire();
  void DescriptionChanged();
  double FittingHeight() const;
  void ShrinkScrollView();
  void ExpandScrollView();
  void SendCommit(bool advanced, bool perform);
  // Return, Tab or Shift-Tab in the focused control; true when handled here.
  bool Navigate(Focus from, KeyCommand command);

  hostapi::Dispatch& dispatch_;
  QuickCommitServices services_;
  double line_height_;
  TextMeasure measure_;
  CharacterLimiter limiter_;
  Appearance appearance_ = Appearance::kLight;

  std::optional<sdk::SketchVarnelMetadata> metadata_, previous_metadata_;
  bool open_ = false, observing_saved_ = false, observing_current_ = false;
  std::string title_, description_, remaining_, project_label_, branch_label_;
  int64_t number_of_lines_ = 2;
  double scroll_height_ = kScrollHeight;
  bool vertical_scroller_ = false;
  Focus focus_ = Focus::kTitle;
  Button changeset_{kSummaryUnknown, ButtonStyle::kLink};
  Button cancel_{"CANCEL", ButtonStyle::kOutlined};
  Button more_{"MORE OPTIONS...", ButtonStyle::kLink};
  Button commit_{"COMMIT CHANGES", ButtonStyle::kFilled};
  Rect frame_{0, 0, kPanelWidth, kPanelHeight};
};

}  // namespace sketchplugin::panels
