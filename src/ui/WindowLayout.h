// WindowLayout: the main window's controls as data: the table the build makes from resources/window-layout.txt.
#pragma once

#include <array>
#include <string_view>

// What a control is: the window itself, a picture or a label (neither takes the pointer), or a
// button (takes the pointer and the keyboard focus).
enum class ControlKind { Window, Picture, Text, Button };

// One control: where it sits (logical pixels of the window), the size its pictures are drawn at
// (their art size, 0 without pictures) and its pictures by number (0 ends the list): a picture's
// by state or phase, a button's normal and hover.
struct WindowControl {
    std::string_view name;
    int id;
    ControlKind kind;
    int x, y, width, height;
    int artWidth, artHeight;
    std::array<unsigned, 3> pictures;

    constexpr bool Contains(int px, int py) const { return px >= x && py >= y && px < x + width && py < y + height; }
    constexpr bool Overlaps(const WindowControl& other) const {
        return x < other.x + other.width && other.x < x + width && y < other.y + other.height &&
               other.y < y + height;
    }
};

// In drawing order: a later control draws over an earlier one; the first is the window.
inline constexpr WindowControl kWindowControls[] = {
#include "WindowLayoutTable.inc"
};

namespace window_layout_detail {
// Reached only when a name is not in the table: not a constant expression, so a constexpr use
// of a missing name does not compile.
inline const WindowControl& NoSuchControl() {
    static const WindowControl none{};
    return none;
}
}  // namespace window_layout_detail

// The control of that name; used in constant expressions, a name the table lacks is a build error.
constexpr const WindowControl& WindowControlNamed(std::string_view name) {
    for (const WindowControl& control : kWindowControls)
        if (control.name == name) return control;
    return window_layout_detail::NoSuchControl();
}
