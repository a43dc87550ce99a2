/*
 * Works out how a button looks and when its action fires. Mouse, enabling and appearance changes
 * pick a state, and Apply stores it with the colours that ColorsFor derives from style, appearance
 * and any custom title colour. Clicks, the newline command and the key equivalent all end in
 * SendAction. ToJSON writes out the stored result, so a change that skips Apply leaves the earlier
 * colours showing.
 */
#include "VarnelSketchPlugin/panels/button.h"

namespace sketchplugin::panels {

namespace json = base::json;

Button::Button(std::string title, ButtonStyle style, Appearance appearance)
    : title_(std::move(title)), style_(style), appearance_(appearance) {
  // Runs after the members are initialized, since ColorsFor reads the style, the appearance and
  // the custom colour.
  Apply(ButtonState::kNormal);
}

ButtonColors Button::ColorsFor(ButtonState state) const {
  using namespace palette;
  const Appearance a = appearance_;
  Color title;
  switch (style_) {
    case ButtonStyle::kOutlined: title = Pick(a, Gray70(), White()); break;
    case ButtonStyle::kLink: title = Pick(a, Blurple60(), Blurple45()); break;
    case ButtonStyle::kFilled: title = White(); break;
  }
  // The custom colour replaces the style's own before the states are looked at, so a disabled
  // button shows it at half alpha.
  if (custom_title_) title = *custom_title_;
  switch (style_) {
    case ButtonStyle::kOutlined:
      switch (state) {
        case ButtonState::kNormal: return {Pick(a, White(), Gray60()), title};
        case ButtonState::kHover: return {Pick(a, Gray10(), Gray60Darken5()), title};
        case ButtonState::kPressed: return {Pick(a, Gray10Darken5(), Gray60Darken15()), title};
        case ButtonState::kDisabled: return {Pick(a, White(), Gray60()), title.WithAlpha(0.5)};
      }
      break;
    case ButtonStyle::kLink:
      switch (state) {
        case ButtonState::kNormal: return {Clear(), title};
        // The link's hover and pressed titles stay blue, a custom colour or not.
        case ButtonState::kHover: return {Clear(), Pick(a, Blurple70(), Blurple40())};
        case ButtonState::kPressed: return {Clear(), Pick(a, Blurple80(), Blurple30())};
        case ButtonState::kDisabled: return {Clear(), title.WithAlpha(0.5)};
      }
      break;
    case ButtonStyle::kFilled:
      switch (state) {
        case ButtonState::kNormal: return {Blurple60(), title};
        case ButtonState::kHover: return {Blurple70(), title};
        case ButtonState::kPressed: return {Blurple80(), title};
        case ButtonState::kDisabled: return {Blurple60(), title.WithAlpha(0.5)};
      }
      break;
  }
  // Reached only with a style or state outside the enumerators, as each listed pair returns above.
  return {palette::Clear(), title};
}

Color Button::BorderColor() const {
  switch (style_) {
    case ButtonStyle::kOutlined:
      // The outline depends on the appearance but not on the state, so hovering, pressing or
      // disabling leaves it alone.
      return palette::Black().WithAlpha(appearance_ == Appearance::kDark ? 0.56 : 0.13);
    case ButtonStyle::kFilled: return palette::Black().WithAlpha(0.25);
    case ButtonStyle::kLink: break;
  }
  return palette::Clear();
}

// Keeps state_ and current_ in step; changing one alone would make ToJSON report a state with
// another state's colours.
void Button::Apply(ButtonState state) {
  state_ = state;
  current_ = ColorsFor(state);
}

void Button::SetTextColor(Color color) {
  custom_title_ = std::move(color);
  // Shows the colour at once and as given, without touching state or background; the next Apply
  // derives the title by state again.
  current_.title = *custom_title_;
}

void Button::SetEnabled(bool enabled) {
  enabled_ = enabled;
  Apply(enabled ? ButtonState::kNormal : ButtonState::kDisabled);
}

void Button::MouseEntered() {
  if (!enabled_) return;
  // While the mouse is held, entering and leaving keep the pressed colours; only the underline
  // follows the pointer.
  if (!has_mouse_down_) Apply(ButtonState::kHover);
  if (underline_on_hover_) underlined_ = true;
}

void Button::MouseExited() {
  if (!enabled_) return;
  if (!has_mouse_down_) Apply(ButtonState::kNormal);
  if (underline_on_hover_) underlined_ = false;
}

void Button::MouseDown() {
  if (!enabled_) return;
  has_mouse_down_ = true;
  Apply(ButtonState::kPressed);
}

void Button::MouseUp(bool inside) {
  if (!enabled_) return;
  has_mouse_down_ = false;
  // A release outside cancels the click: no action, and back to normal instead of hover.
  if (inside) {
    SendAction();
    Apply(ButtonState::kHover);
  } else {
    Apply(ButtonState::kNormal);
  }
}

void Button::AppearanceChanged(Appearance appearance) {
  appearance_ = appearance;
  // Recolours for the new appearance from the resting state, so a hover look is gone until the
  // next mouse event.
  Apply(enabled_ ? ButtonState::kNormal : ButtonState::kDisabled);
}

void Button::DoCommand(KeyCommand command) {
  // The delegate is asked first, even when the button is disabled, and a true answer stops the
  // button's own handling.
  if (delegate_ && delegate_(*this, command)) return;
  if (command == KeyCommand::kInsertNewline && enabled_) SendAction();
}

bool Button::PerformKeyEquivalent(const KeyEvent& event) {
  // Without this test for an empty key, an event with no characters could match a button that has
  // no key equivalent.
  if (!enabled_ || key_equivalent_.empty()) return false;
  if (event.characters_ignoring_modifiers != key_equivalent_) return false;
  // Bits below 16 are dropped and the rest must match exactly. With Shift and Command set
  // (0x120000), an event of 0x120008 matches, while one that adds Option does not. key_modifiers_
  // itself is not masked, so it must hold no low bits.
  if ((event.modifier_flags & kDeviceIndependentMask) != key_modifiers_) return false;
  SendAction();
  return true;
}

void Button::SendAction() {
  // Calling an empty std::function would throw, so a button without an action does nothing here.
  if (action_) action_();
}

const char* StateName(ButtonState state) {
  switch (state) {
    case ButtonState::kNormal: return "normal";
    case ButtonState::kHover: return "hover";
    case ButtonState::kPressed: return "pressed";
    case ButtonState::kDisabled: return "disabled";
  }
  return "normal";
}

json::Value Button::ToJSON() const {
  // Indexed by the enum's value, so the order must follow ButtonStyle: kLink is 1 and gives
  // "link".
  static constexpr const char* kStyles[] = {"outlined", "link", "filled"};
  json::Map m{{"title", title_},
              {"style", kStyles[static_cast<int>(style_)]},
              {"font", font_},
              {"enabled", enabled_},
              {"hidden", hidden_},
              {"state", StateName(state_)},
              {"background", current_.background.ToJSON()},
              {"titleColor", current_.title.ToJSON()},
              {"underlined", underlined_}};
  // Border and key equivalent are left out when the button has none, so readers must allow for
  // absent keys.
  if (HasBorder()) m.Set("border", BorderColor().ToJSON());
  if (!key_equivalent_.empty()) {
    m.Set("keyEquivalent", key_equivalent_);
    m.Set("keyEquivalentModifierMask", static_cast<int64_t>(key_modifiers_));
  }
  return m;
}

}  // namespace sketchplugin::panels
