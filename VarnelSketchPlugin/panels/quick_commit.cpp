/*
 * Drives a small commit panel as plain state: a title, a description, a focus position and
 * buttons, which ToJSON turns into a snapshot. ShowWindow takes the metadata of a document,
 * SetMetadata derives the labels from it and starts a save and a changeset count, and typed keys
 * then edit the texts or move the focus. Closing drops the current metadata but remembers it as
 * the previous one, which is how typed texts survive until the panel opens for another project.
 * Slow work runs on the global queue and its result comes back through the main queue, with weak
 * references so that a pending task does not keep the controller alive.
 */
#include "VarnelSketchPlugin/panels/quick_commit.h"

#include <cmath>
#include <spdlog/spdlog.h>

#include "VarnelSketchPlugin/logging/file_logging.h"

namespace sketchplugin::panels {

namespace json = base::json;

// Counts UTF-16 units straight from UTF-8 lead bytes, without decoding. A two-byte "é" counts 1
// and a four-byte emoji counts 2. The input is not validated, so a stray continuation byte counts
// 0.
size_t UTF16Length(std::string_view text) {
  size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += c >= 0xF0 ? 2 : 1;        // four-byte sequences are surrogate pairs
  }
  return units;
}

// Only a count of exactly 1 takes the singular, so 1 and 3 give "Committing 1 change in 3 files"
// and zero reads "0 changes in 0 files".
std::string ChangeSummary(size_t changes, size_t files) {
  return fmt::format("Committing {} {} in {} {}", changes, changes == 1 ? "change" : "changes", files,
                     files == 1 ? "file" : "files");
}

// Judges the whole proposed text, not the added part. The delegate hears the remaining count only
// for an accepted text, so a refusal leaves the last count standing.
bool CharacterLimiter::IsPartialStringValid(std::string_view proposed) const {
  const uint64_t length = UTF16Length(proposed);
  // This must come before the subtraction below, which is unsigned and would wrap to a huge count
  // for an overlong text.
  if (length > characterLimit) return false;
  if (delegate) delegate(characterLimit - length);
  return true;
}

// Estimates height from an average character width instead of real glyphs. With width 70 and
// character width 7, a line holds 10 units, so 25 units take 3 lines. Wrapping ignores word
// boundaries.
TextMeasure DefaultTextMeasure(double line_height, double character_width) {
  return [line_height, character_width](std::string_view text, double width) {
    // At least one character per line, so a width narrower than a character cannot lead to a
    // division by zero.
    const double per_line = std::max(1.0, std::floor(width / character_width));
    double lines = 0;
    size_t start = 0;
    while (true) {
      const size_t end = text.find('\n', start);
      const auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      // An empty line still takes up one row. Empty text therefore measures one line, and a
      // trailing newline adds another.
      lines += std::max(1.0, std::ceil(static_cast<double>(UTF16Length(line)) / per_line));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    return std::ceil(lines * line_height);
  };
}

const char* FocusName(Focus focus) {
  switch (focus) {
    case Focus::kTitle: return "title";
    case Focus::kDescription: return "description";
    case Focus::kCancel: return "cancel";
    case Focus::kMore: return "more";
    case Focus::kCommit: return "commit";
  }
  return "title";
}

// Wiring happens once a shared_ptr owns the object. SetMetadata and VarnelFileSaved rely on
// weak_from_this, which yields an expired pointer for an object without such an owner, and their
// queued tasks would then do nothing.
std::shared_ptr<QuickCommitController> QuickCommitController::Create(hostapi::Dispatch& dispatch,
                                                                     QuickCommitServices services,
                                                                     double line_height, TextMeasure measure) {
  auto controller = std::shared_ptr<QuickCommitController>(
      new QuickCommitController(dispatch, std::move(services), line_height, std::move(measure)));
  controller->Wire();
  return controller;
}

QuickCommitController::QuickCommitController(hostapi::Dispatch& dispatch, QuickCommitServices services,
                                             double line_height, TextMeasure measure)
    : dispatch_(dispatch),
      services_(std::move(services)),
      line_height_(line_height),
      measure_(measure ? std::move(measure) : DefaultTextMeasure(line_height, 7)) {}

// The callbacks capture a raw this. They are stored in members of the controller and so go away
// with it, but a copied or moved controller would keep callbacks pointing at the old object.
void QuickCommitController::Wire() {
  limiter_.characterLimit = kTitleCharacterLimit;
  // The countdown stays blank until 19 or fewer units are left: 20 remaining gives an empty
  // string, 19 gives "19" and a full title gives "0".
  limiter_.delegate = [this](uint64_t remaining) { remaining_ = remaining > 19 ? "" : std::to_string(remaining); };
  changeset_.SetFont("system 12 regular");
  changeset_.SetUnderlineOnHover(true);
  cancel_.SetFont("system 11 light");
  more_.SetFont("system 11 light");
  commit_.SetFont("system 11 medium");
  commit_.SetKeyEquivalent("\r", kCommandKeyMask);
  changeset_.SetAction([this] { GoToAdvancedCommit(); });
  cancel_.SetAction([this] { Close(); });
  more_.SetAction([this] { GoToAdvancedCommit(); });
  commit_.SetAction([this] { CommitChanges(); });
  cancel_.SetDelegate([this](const Button&, KeyCommand c) { return Navigate(Focus::kCancel, c); });
  more_.SetDelegate([this](const Button&, KeyCommand c) { return Navigate(Focus::kMore, c); });
  commit_.SetDelegate([this](const Button&, KeyCommand c) { return Navigate(Focus::kCommit, c); });
  AppearanceChanged(Appearance::kLight);
}

void QuickCommitController::AppearanceChanged(Appearance appearance) {
  appearance_ = appearance;
  for (Button* b : {&changeset_, &cancel_, &more_, &commit_}) b->AppearanceChanged(appearance);
  // Applied after the loop, so this colour is the last one set on the changeset button.
  changeset_.SetTextColor(Pick(appearance, palette::Gray60(), palette::Gray30()));
}

double QuickCommitController::DescriptionHeight() const {
  return std::ceil(static_cast<double>(number_of_lines_) * line_height_);
}

double QuickCommitController::FittingHeight() const { return measure_(description_, frame_.width); }

void QuickCommitController::DescriptionChanged() {
  if (FittingHeight() > DescriptionHeight()) ExpandScrollView();
}

// Grows one step per call: the first goes from 2 lines to 12, later ones add a single line (13, 14
// and so on). The scroll view itself stays at its one expanded height, and the scroller reaches
// the rest.
void QuickCommitController::ExpandScrollView() {
  scroll_height_ = kExpandedScrollHeight;
  vertical_scroller_ = true;
  number_of_lines_ = number_of_lines_ == 2 ? 12 : number_of_lines_ + 1;
}

void QuickCommitController::ShrinkScrollView() {
  if (std::ceil(2 * line_height_) < FittingHeight()) return;  // a longer description keeps its size
  number_of_lines_ = 2;
  scroll_height_ = kScrollHeight;
  vertical_scroller_ = false;
}

// Text is appended to the focused field. A title that would exceed the limit is refused whole,
// never cut short, while the description has no limit and may grow instead. With a button focused
// nothing is typed.
bool QuickCommitController::Type(std::string_view text) {
  switch (focus_) {
    case Focus::kTitle: {
      std::string proposed = title_ + std::string(text);
      if (!limiter_.IsPartialStringValid(proposed)) return false;
      title_ = std::move(proposed);
      return true;
    }
    case Focus::kDescription:
      description_ += text;
      DescriptionChanged();
      return true;
    default: return false;
  }
}

// Looks up the next focus in a ring: title, description, cancel, more, commit, and back to title,
// with backtab running the other way. False means the command has no move from here and the focus
// is unchanged.
bool QuickCommitController::Navigate(Focus from, KeyCommand command) {
  static constexpr struct {
    Focus from;
    std::optional<Focus> on_return, on_tab, on_backtab;
  } kMoves[] = {
      {Focus::kTitle, Focus::kDescription, Focus::kDescription, Focus::kCommit},
      {Focus::kDescription, std::nullopt, Focus::kCancel, Focus::kTitle},
      {Focus::kCancel, std::nullopt, Focus::kMore, Focus::kDescription},
      {Focus::kMore, std::nullopt, Focus::kCommit, Focus::kCancel},
      {Focus::kCommit, std::nullopt, Focus::kTitle, Focus::kMore},
  };
  // Return in the description is text, not movement. It is handled before the table, whose entry
  // for it is empty and would give false.
  if (from == Focus::kDescription && command == KeyCommand::kInsertNewline) {
    description_ += "\n";
    DescriptionChanged();
    return true;
  }
  for (const auto& move : kMoves) {
    if (move.from != from) continue;
    std::optional<Focus> to = command == KeyCommand::kInsertNewline ? move.on_return
                              : command == KeyCommand::kInsertTab   ? move.on_tab
                              : command == KeyCommand::kInsertBacktab ? move.on_backtab
                                                                      : std::nullopt;
    if (!to) return false;
    focus_ = *to;
    return true;
  }
  return false;
}

// Key equivalents are tried first, so Command-Return reaches the commit button whatever has the
// focus. Other keys become a command for the focused field or button.
void QuickCommitController::KeyDown(const KeyEvent& event) {
  for (Button* b : {&commit_, &cancel_, &more_}) {
    if (b->PerformKeyEquivalent(event)) return;
  }
  const uint64_t mods = event.modifier_flags & kDeviceIndependentMask;
  // Shift is left out of this test because Shift-Tab is needed below.
  if (mods & (kCommandKeyMask | kControlKeyMask | kOptionKeyMask)) return;  // no command of its own
  const std::string& key = event.characters_ignoring_modifiers;
  KeyCommand command;
  if (key == "\r") {
    command = KeyCommand::kInsertNewline;
  } else if (key == "\t") {
    command = mods & kShiftKeyMask ? KeyCommand::kInsertBacktab : KeyCommand::kInsertTab;
  } else if (key == "\x19") {
    // Shift-Tab can also arrive as the backtab character itself, with or without the shift flag
    // being looked at.
    command = KeyCommand::kInsertBacktab;
  } else if (key == "\x1b") {
    Close();  // cancelOperation:
    return;
  } else {
    return;
  }
  switch (focus_) {
    case Focus::kTitle:
    case Focus::kDescription: Navigate(focus_, command); break;
    case Focus::kCancel: cancel_.DoCommand(command); break;
    case Focus::kMore: more_.DoCommand(command); break;
    case Focus::kCommit: commit_.DoCommand(command); break;
  }
}

// The countdown is cleared by hand because the limiter updates it only when text is typed.
void QuickCommitController::ClearInputs() {
  title_.clear();
  description_.clear();
  remaining_.clear();
}

void QuickCommitController::SetMetadata(std::optional<sdk::SketchVarnelMetadata> metadata) {
  // Empty metadata never overwrites the previous value, so closing twice still remembers the last
  // project.
  if (metadata_) previous_metadata_ = metadata_;
  metadata_ = std::move(metadata);
  if (!metadata_) return;
  // Typed texts belong to a project. Closing on project A and reopening on A keeps them, reopening
  // on B clears them, and so does the very first metadata.
  if (!previous_metadata_ || previous_metadata_->projectId != metadata_->projectId) ClearInputs();

  // Prefers the name supplied, then the previous name if the id is the same. If "p1" arrives
  // without a name after a "p1" that had one, the earlier name is reused. Otherwise the failure is
  // logged and the label is empty.
  auto label = [&](const std::optional<std::string>& name, const std::optional<std::string>& id,
                   std::optional<std::string> sdk::SketchVarnelMetadata::* name_field,
                   std::optional<std::string> sdk::SketchVarnelMetadata::* id_field, const char* what) {
    if (name) return *name;
    if (previous_metadata_ && (*previous_metadata_).*id_field == id && ((*previous_metadata_).*name_field)) {
      return *((*previous_metadata_).*name_field);
    }
    logging::Logger()->error("Cannot determine {} name from {}", what, metadata_->Description());
    return std::string();
  };
  project_label_ = label(metadata_->projectName, metadata_->projectId, &sdk::SketchVarnelMetadata::projectName,
                         &sdk::SketchVarnelMetadata::projectId, "project");
  branch_label_ = label(metadata_->branchName, metadata_->branchId, &sdk::SketchVarnelMetadata::branchName,
                        &sdk::SketchVarnelMetadata::branchId, "branch");

  std::weak_ptr<QuickCommitController> weak = weak_from_this();
  // The panel may be closed or retargeted before this runs, so the metadata is checked again and
  // the value current at that moment is used.
  dispatch_.MainQueue().Async([weak] {
    auto self = weak.lock();
    if (!self || !self->metadata_ || !self->services_.save_unsaved_documents) return;
    self->services_.save_unsaved_documents(*self->metadata_);
  });
  VarnelFileSaved();
}

// Without an argument it reopens on the metadata already held. Since Close empties that, a closed
// panel needs new metadata, and the error is returned before any window state changes.
base::Error QuickCommitController::ShowWindow(std::optional<sdk::SketchVarnelMetadata> metadata) {
  if (metadata) SetMetadata(std::move(metadata));
  if (!metadata_) {
    return base::Error::New("Metadata is required. Please use [RTOQuickCommitController showWindow:metadata:].");
  }
  // Runs after SetMetadata, which may just have cleared the description. A kept description taller
  // than two lines stays expanded.
  ShrinkScrollView();
  const Rect visible = services_.visible_frame ? services_.visible_frame() : Rect{};
  frame_ = Rect{visible.x + visible.width * 0.5 - kPanelWidth / 2, visible.y + visible.height * 0.5 - kPanelHeight / 2,
                kPanelWidth, kPanelHeight};
  observing_current_ = true;
  focus_ = Focus::kTitle;
  observing_saved_ = true;
  open_ = true;
  return {};
}

void QuickCommitController::Close() {
  observing_saved_ = false;
  open_ = false;
  // windowWillClose:
  observing_current_ = false;
  // Moves the current metadata into the previous slot, and leaves the labels and typed texts as
  // they were.
  SetMetadata(std::nullopt);
}

// Follows the user between documents: one of the same project retargets the panel to its metadata,
// while another project or no document closes it.
void QuickCommitController::HandleDocumentDidBecomeCurrent() {
  if (!observing_current_) return;
  auto current = services_.current_document_metadata ? services_.current_document_metadata() : std::nullopt;
  if (current && metadata_ && current->projectId == metadata_->projectId) {
    SetMetadata(std::move(current));
  } else {
    Close();
  }
}

void QuickCommitController::VarnelFileSaved() {
  changeset_.SetStringValue(kSummaryCalculating);
  if (!metadata_ || !services_.project_changeset) return;
  std::weak_ptr<QuickCommitController> weak = weak_from_this();
  // The project id and the changeset function are copied, so the worker reads no controller
  // members. The dispatcher is held by plain pointer and must outlive the queued task.
  dispatch_.GlobalQueue().Async([weak, project_id = metadata_->projectId.value_or(""),
                                 changeset = services_.project_changeset, dispatch = &dispatch_] {
    // Only tests for expiry and takes no strong reference, so the controller's last owner is never
    // this worker.
    if (weak.expired()) return;
    auto response = changeset(project_id);
    std::string text;
    if (response) {
      // A response without a file list counts as 0 files.
      text = ChangeSummary(response->changeset.changes.Size(), response->files ? response->files->Size() : 0);
    } else {
      logging::Logger()->error("Exception getting changeset {}, {}", response.error().Message(),
                               response.error().Stack());
      text = kSummaryUnknown;
    }
    dispatch->MainQueue().Async([weak, text = std::move(text)] {
      // The button is touched only back on the main queue, and a controller gone by then is
      // skipped.
      if (auto self = weak.lock()) self->changeset_.SetStringValue(text);
    });
  });
}

void QuickCommitController::SendCommit(bool advanced, bool perform) {
  // Copied first because Close empties metadata_. The title and description survive Close, so they
  // can still be passed on below.
  auto kept = metadata_;
  Close();
  if (!kept) return;
  base::Error err = services_.commit_file
                        ? services_.commit_file(kept->fileId.value_or(""), kept->projectId.value_or(""),
                                                kept->branchId.value_or(""), advanced, title_, description_, perform)
                        : base::Error::New("no command-line program");
  if (err) {
    // The typed texts stay for the next opening of the same project.
    logging::Logger()->error("Exception calling varnel-cli: {}, {}", err.Message(), err.Stack());
    if (services_.report) services_.report(err);
    return;
  }
  // Reached only on success, so a later opening of the same project starts with empty fields.
  ClearInputs();
}

// The two entry points differ only in their flags. Both close the panel and pass along the typed
// title and description.
void QuickCommitController::CommitChanges() { SendCommit(false, true); }
void QuickCommitController::GoToAdvancedCommit() { SendCommit(true, false); }

// The description height follows the line count and can exceed the scroll view height, which takes
// one of two fixed values. An empty "remaining" means the countdown is hidden or cleared, not that
// no characters are left.
json::Value QuickCommitController::ToJSON() const {
  const Appearance a = appearance_;
  json::Map colors{
      {"background", Pick(a, palette::White(), palette::Gray70()).ToJSON()},
      {"separator", (a == Appearance::kDark ? palette::White().WithAlpha(0.15) : palette::Black().WithAlpha(0.1))
                        .ToJSON()},
      {"placeholder", Pick(a, palette::Gray40(), palette::Gray50()).ToJSON()},
      {"text", Pick(a, palette::Gray70(), palette::White()).ToJSON()},
      {"remainingCharacters", Pick(a, palette::Gray60(), palette::Gray30()).ToJSON()},
  };
  return json::Map{
      {"open", open_},
      {"frame", frame_.ToJSON()},
      {"appearance", a == Appearance::kDark ? "dark" : "light"},
      {"colors", std::move(colors)},
      {"focus", FocusName(focus_)},
      {"title", json::Map{{"text", title_},
                          {"placeholder", "Summarize your changes... (optional)"},
                          {"limit", static_cast<int64_t>(kTitleCharacterLimit)},
                          {"remaining", remaining_}}},
      {"description", json::Map{{"text", description_},
                                {"placeholder", "Add some additional context for your teammates"},
                                {"numberOfLines", number_of_lines_},
                                {"height", DescriptionHeight()}}},
      {"scrollView", json::Map{{"height", scroll_height_}, {"verticalScroller", vertical_scroller_}}},
      {"projectName", project_label_},
      {"branchName", branch_label_},
      {"changeset", changeset_.ToJSON()},
      {"cancel", cancel_.ToJSON()},
      {"more", more_.ToJSON()},
      {"commit", commit_.ToJSON()},
  };
}

}  // namespace sketchplugin::panels
