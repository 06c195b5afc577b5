// The window's layout table without a display: every control inside the window, nothing that takes
// input over a button, and pictures as each kind of control uses them.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "IRuvoView.h"
#include "WindowLayout.h"

namespace {

constexpr const WindowControl& kWindow = WindowControlNamed("window");

int PictureCount(const WindowControl& control) {
    int count = 0;
    for (const unsigned id : control.pictures) count += id != 0;
    return count;
}

TEST(WindowLayout, TheWindowComesFirstAndEveryControlLiesInsideIt) {
    ASSERT_EQ(kWindowControls[0].kind, ControlKind::Window);
    EXPECT_EQ(kWindow.width, 680);
    EXPECT_EQ(kWindow.height, 527);
    for (const WindowControl& control : kWindowControls) {
        EXPECT_GT(control.width, 0) << control.name;
        EXPECT_GT(control.height, 0) << control.name;
        EXPECT_GE(control.x, 0) << control.name;
        EXPECT_GE(control.y, 0) << control.name;
        EXPECT_LE(control.x + control.width, kWindow.width) << control.name;
        EXPECT_LE(control.y + control.height, kWindow.height) << control.name;
    }
}

TEST(WindowLayout, NamesIdsAndPicturesAreNamedOnce) {
    std::set<std::string> names;
    std::set<int> ids;
    std::set<unsigned> pictures;
    for (const WindowControl& control : kWindowControls) {
        EXPECT_TRUE(names.insert(std::string(control.name)).second) << control.name;
        EXPECT_TRUE(ids.insert(control.id).second) << control.name;
        for (const unsigned id : control.pictures) {
            if (id != 0) {
                EXPECT_TRUE(pictures.insert(id).second) << control.name << ": picture " << id;
            }
        }
    }
}

// Only buttons take input, and a control drawn over a button would take its presses: no button
// overlaps another, and none lies under a later control but the window's pictures and labels,
// which let the pointer through.
TEST(WindowLayout, NothingThatTakesInputCoversAButton) {
    const WindowControl* end = std::end(kWindowControls);
    for (const WindowControl* button = std::begin(kWindowControls); button != end; ++button) {
        if (button->kind != ControlKind::Button) continue;
        for (const WindowControl* other = std::begin(kWindowControls); other != end; ++other) {
            // The window holds every control; it is no control over them.
            if (other == button || other->kind == ControlKind::Window || !other->Overlaps(*button)) continue;
            EXPECT_NE(other->kind, ControlKind::Button) << button->name << " overlaps " << other->name;
        }
    }
}

// Each kind has the pictures it draws, with an art size: the panel one per state, the blink its
// two phases, a button its normal and hover pictures; labels and the window none.
TEST(WindowLayout, EachControlHasThePicturesItsKindDraws) {
    for (const WindowControl& control : kWindowControls) {
        const int count = PictureCount(control);
        switch (control.kind) {
            case ControlKind::Window:
            case ControlKind::Text:
                EXPECT_EQ(count, 0) << control.name;
                break;
            case ControlKind::Button:
                EXPECT_EQ(count, 2) << control.name;
                break;
            case ControlKind::Picture:
                EXPECT_GE(count, 1) << control.name;
                break;
        }
        if (count > 0) {
            EXPECT_GT(control.artWidth, 0) << control.name;
            EXPECT_GT(control.artHeight, 0) << control.name;
        }
        for (int i = 0; i < count; ++i) EXPECT_NE(control.pictures[i], 0u) << control.name << ": a gap in its pictures";
    }
    const WindowControl& panel = WindowControlNamed("panel");
    EXPECT_EQ(PictureCount(panel), 3);
    for (const int state : {kPanelSupportMissing, kPanelWaiting, kPanelConnected})
        EXPECT_NE(panel.pictures[state], 0u) << "state " << state;
    EXPECT_EQ(PictureCount(WindowControlNamed("blink")), 2);
}

// The title strip is where the window is moved from: the minimise and close buttons sit in it,
// the panel and the status line below it.
TEST(WindowLayout, TheTitleStripHoldsTheWindowButtons) {
    const WindowControl& title = WindowControlNamed("title");
    for (const char* name : {"minimise", "close"}) {
        const WindowControl& button = WindowControlNamed(name);
        EXPECT_TRUE(title.Contains(button.x, button.y) &&
                    title.Contains(button.x + button.width - 1, button.y + button.height - 1))
            << name;
    }
    for (const char* name : {"panel", "status"}) EXPECT_GE(WindowControlNamed(name).y, title.y + title.height) << name;
}

}  // namespace
