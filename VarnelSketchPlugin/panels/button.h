// The plug-in's layer-drawn button as a model: style, title, enabled flag,
// the colours of its normal, hover, pressed and disabled states for the
// current appearance, and the mouse and key events that move between them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "VarnelSketchPlugin/panels/palette.h"
#include "base/json/value.h"

namespace sketchplugin::panels {

enum class ButtonStyle : int64_t { kOutlined = 0, kLink = 1, kFilled = 2 };
enum class ButtonState { kNormal, kHover, kPressed, kDisabled };

// Device-independent modifier flags (bits 16 to 31 of an event's flags).
inline constexpr uint64_t kShiftKeyMask = 1u << 17;
inline constexpr uint64_t kControlKeyMask = 1u << 18;
inline constexpr uint64_t kOptionKeyMask = 1u << 19;
inline constexpr uint64_t kCommandKeyMask = 1u << 20;
inline constexpr uint64_t kDeviceIndependentMask = 0xffff0000u;

// Commands a key press is interpreted into.
enum class KeyCommand { kInsertNewline, kInsertTab, kInsertBacktab, kCancelOperation };

struct KeyEvent {
  std::string characters_ignoring_modifiers;
  uint64_t modifier_flags = 0;  // all bits; only the device-independent ones count
};

struct ButtonColors {
  Color background, title;
};

class Button {
 public:
  using Action = std::function<void()>;
  // Answers YES (true) when it handled the command.
  using CommandDelegate = std::function<bool(const Button&, KeyCommand)>;

  Button(std::string title, ButtonStyle style, Appearance appearance = Appearance::kLight);

  ButtonStyle Style() const { return style_; }
  const std::string& StringValue() const { return title_; }
  void SetStringValue(std::string title) { title_ = std::move(title); }
  const std::string& Font() const { return font_; }
  void SetFont(std::string font) { font_ = std::move(font); }
  // The custom title colour when set, else the label's current one.
  Color TextColor() const { return custom_title_ ? *custom_title_ : current_.title; }
  void SetTextColor(Color color);
  bool HasCustomTitleColor() const { return custom_title_.has_value(); }
  bool IsEnabled() const { return enabled_; }
  void SetEnabled(bool enabled);
  bool Hidden() const { return hidden_; }
  void SetHidden(bool hidden) { hidden_ = hidden; }
  bool UnderlineOnHover() const { return underline_on_hover_; }
  void SetUnderlineOnHover(bool on) { underline_on_hover_ = on; }
  bool Underlined() const { return underlined_; }
  bool HasMouseDown() const { return has_mouse_down_; }
  void SetKeyEquivalent(std::string key, uint64_t modifiers) {
    key_equivalent_ = std::move(key);
    key_modifiers_ = modifiers;
  }
  void SetAction(Action action) { action_ = std::move(action); }
  void SetDelegate(CommandDelegate delegate) { delegate_ = std::move(delegate); }

  // The colours of a state for the current appearance.
  ButtonColors ColorsFor(ButtonState state) const;
  Color BorderColor() const;
  bool HasBorder() const { return style_ != ButtonStyle::kLink; }
  ButtonState State() const { return state_; }
  // The layer background and the title label's colour now.
  const ButtonColors& Current() const { return current_; }

  // Events.
  void MouseEntered();
  void MouseExited();
  void MouseDown();
  void MouseUp(bool inside);
  void AppearanceChanged(Appearance appearance);
  // A key press interpreted into a command.
  void DoCommand(KeyCommand command);
  // True when the key was the key equivalent and the action was sent.
  bool PerformKeyEquivalent(const KeyEvent& event);

  base::json::Value ToJSON() const;

 private:
  void Apply(ButtonState state);
  void SendAction();

  std::string title_;
  ButtonStyle style_;
  Appearance appearance_;
  std::string font_ = "system 13 regular";
  std::optional<Color> custom_title_;
  bool enabled_ = true, hidden_ = false, underline_on_hover_ = false, underlined_ = false, has_mouse_down_ = false;
  std::string key_equivalent_;
  uint64_t key_modifiers_ = 0;
  Action action_;
  CommandDelegate delegate_;
  ButtonState state_ = ButtonState::kNormal;
  ButtonColors current_;
};

const char* StateName(ButtonState state);

}  // namespace sketchplugin::panels
