// The window's controls in-process, on a real display (run under xvfb-run): pictures by number, the label's
// one line or wrap and its kept line height, and the button's reports.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "SkinControls.h"
#include "TextEncoding.h"
#include "WindowLayout.h"

namespace {

// Runs the loop until the condition holds or a generous bound passes; whether it held.
bool SpinUntil(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        g_main_context_iteration(nullptr, FALSE);
    }
    return true;
}

// A window of its own holding one label of the given size.
class LabelWindow {
public:
    LabelWindow(int width, int height) : m_window(GTK_WINDOW(gtk_window_new())) {
        gtk_widget_set_size_request(m_label.Widget(), width, height);
        gtk_window_set_child(m_window, m_label.Widget());
        m_label.SetFace("微软雅黑", 21);
        m_label.CreateLabelFont();
        gtk_window_present(m_window);
    }
    ~LabelWindow() { gtk_window_destroy(m_window); }

    // Sets the text and waits for the label to draw it.
    bool Draw(const std::u16string& text) {
        m_label.SetText(text);
        gtk_widget_queue_draw(m_label.Widget());
        m_drawn = false;
        const guint tick = gtk_widget_add_tick_callback(
            m_label.Widget(),
            [](GtkWidget*, GdkFrameClock*, gpointer self) -> gboolean {
                static_cast<LabelWindow*>(self)->m_drawn = true;
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        (void)tick;
        // Two frames: the tick comes before the frame's paint.
        return SpinUntil([this] { return m_drawn && m_label.LinesDrawn() > 0; });
    }
    CMyTextStatic& Label() { return m_label; }

private:
    GtkWindow* m_window;
    CMyTextStatic m_label;
    bool m_drawn = false;
};

const std::u16string kLong =
    u"连接状态：一台名字很长很长的手机 iPhone of somebody with a very long name indeed, and more words";

TEST(CMyStatic, AMissingPictureKeepsTheCurrentOne) {
    CMyStatic picture;
    EXPECT_TRUE(picture.LoadPng(134));
    EXPECT_EQ(picture.PictureId(), 134u);
    EXPECT_FALSE(picture.LoadPng(999));
    EXPECT_FALSE(picture.LoadPng(0));
    EXPECT_EQ(picture.PictureId(), 134u);
    EXPECT_NE(gtk_picture_get_paintable(GTK_PICTURE(picture.Widget())), nullptr);
}

// Every picture of the layout table is built at its art size and at twice that, and so are the
// application icon's pictures; a number without a picture has none at either scale.
TEST(LoadPicture, EveryPictureIsThereAtOneAndTwoTimesItsSize) {
    struct Case {
        unsigned id;
        int width, height;
    };
    std::vector<Case> cases = {{128, 64, 64}, {136, 48, 48}, {140, 16, 16}};
    for (const WindowControl& control : kWindowControls)
        for (const unsigned id : control.pictures)
            if (id != 0) cases.push_back({id, control.artWidth, control.artHeight});
    ASSERT_GE(cases.size(), 15u);
    for (const Case& c : cases) {
        for (const int scale : {1, 2}) {
            const ruvo::GObjectRef<GdkTexture> texture = LoadPicture(c.id, scale);
            ASSERT_TRUE(texture) << c.id << " at " << scale;
            EXPECT_EQ(gdk_texture_get_width(texture.Get()), c.width * scale) << c.id << " at " << scale;
            EXPECT_EQ(gdk_texture_get_height(texture.Get()), c.height * scale) << c.id << " at " << scale;
        }
    }
    EXPECT_FALSE(LoadPicture(999, 1));
    EXPECT_FALSE(LoadPicture(999, 2));
}

// The scale the test runs at: GDK_SCALE=2 runs it on a screen of scale 2.
int ScreenScale() {
    const char* scale = std::getenv("GDK_SCALE");
    return scale && std::string(scale) == "2" ? 2 : 1;
}

// Controls shown in a window draw the pictures of the window's scale: on a screen of scale 2 the
// 2x renderings, so that they are as sharp as the text.
TEST(SkinControls, PicturesFollowTheScreensScale) {
    GtkWindow* window = GTK_WINDOW(gtk_window_new());
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_window_set_child(window, box);
    CMyStatic picture;
    CXPButton button([] {});
    // Loaded before the window shows, as the main window does.
    picture.LoadPng(131);
    button.LoadImages(129, 130);
    gtk_widget_set_size_request(picture.Widget(), 678, 417);
    gtk_widget_set_size_request(button.Widget(), 26, 30);
    gtk_box_append(GTK_BOX(box), picture.Widget());
    gtk_box_append(GTK_BOX(box), button.Widget());
    gtk_window_present(window);
    ASSERT_TRUE(SpinUntil([&] { return gtk_widget_get_mapped(picture.Widget()); }));
    EXPECT_EQ(gtk_widget_get_scale_factor(GTK_WIDGET(window)), ScreenScale());
    EXPECT_EQ(picture.PictureScale(), ScreenScale());
    EXPECT_EQ(button.PictureScale(), ScreenScale());
    auto* texture = GDK_TEXTURE(gtk_picture_get_paintable(GTK_PICTURE(picture.Widget())));
    EXPECT_EQ(gdk_texture_get_width(texture), 678 * ScreenScale());
    // A picture loaded later comes at the same scale.
    picture.LoadPng(134);
    texture = GDK_TEXTURE(gtk_picture_get_paintable(GTK_PICTURE(picture.Widget())));
    EXPECT_EQ(gdk_texture_get_height(texture), 417 * ScreenScale());
    gtk_window_destroy(window);
}

// A label at most two lines high draws one line, with an ellipsis when the text is too long.
TEST(CMyTextStatic, TheStatusLineDrawsOneLineEndingInAnEllipsis) {
    LabelWindow window(400, 28);
    ASSERT_TRUE(window.Draw(kLong));
    EXPECT_EQ(window.Label().LinesDrawn(), 1);
    EXPECT_TRUE(window.Label().Ellipsized());
    ASSERT_TRUE(window.Draw(u"连接状态：等待设备接入"));
    EXPECT_EQ(window.Label().LinesDrawn(), 1);
    EXPECT_FALSE(window.Label().Ellipsized());
    // A line break in the text starts no second line.
    ASSERT_TRUE(window.Draw(u"first\nsecond"));
    EXPECT_EQ(window.Label().LinesDrawn(), 1);
}

// A progress line too long for the label keeps its percent whole, inside the label, and shortens
// the title before it; a line that fits, or one without a percent, is drawn as it is.
TEST(CMyTextStatic, AShortenedProgressLineKeepsItsPercent) {
    LabelWindow window(400, 28);
    const struct {
        std::u16string text;
        std::string tail;
    } cases[] = {
        {u"正在制作铃声：A rather long ringtone title that goes on and on and on past the edge 42%", " 42%"},
        {u"正在制作铃声：" + std::u16string(300, u'铃') + u" 100%", " 100%"},
        {u"正在制作铃声：" + std::u16string(200, u'x') + u" 7%", " 7%"},
        {u"正在制作铃声：短 42%", ""},           // fits: nothing kept apart
        {kLong, ""},                             // no percent at its end
        {u"正在制作铃声：" + std::u16string(200, u'y') + u"42%", ""},  // no space before it: not a progress
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(window.Draw(c.text));
        EXPECT_EQ(window.Label().KeptTail(), c.tail) << c.text.size() << " characters";
        if (!c.tail.empty()) {
            EXPECT_TRUE(window.Label().Ellipsized());
            EXPECT_GT(window.Label().KeptTailRight(), 300);
            EXPECT_LE(window.Label().KeptTailRight(), 400);
        }
    }
}

TEST(CMyTextStatic, ATallerLabelWraps) {
    LabelWindow window(400, 100);
    ASSERT_TRUE(window.Draw(kLong));
    EXPECT_GT(window.Label().LinesDrawn(), 1);
    EXPECT_FALSE(window.Label().Ellipsized());
}

// The line height is measured once, from "哈", and kept when the font is made again.
TEST(CMyTextStatic, TheLineHeightIsMeasuredOnceAndKept) {
    LabelWindow window(400, 28);
    EXPECT_EQ(window.Label().LineHeight(), 0);
    ASSERT_TRUE(window.Draw(u"哈"));
    const int height = window.Label().LineHeight();
    EXPECT_GE(height, 20);
    EXPECT_LE(height, 22);
    window.Label().SetFace("微软雅黑", 40);
    window.Label().CreateLabelFont();
    ASSERT_TRUE(window.Draw(u"哈哈"));
    EXPECT_EQ(window.Label().LineHeight(), height);
}

// Assistive technology reads the label by its name, which follows the text.
TEST(CMyTextStatic, ItsTextIsItsAccessibleName) {
    CMyTextStatic label;
    EXPECT_TRUE(gtk_test_accessible_has_role(GTK_ACCESSIBLE(label.Widget()), GTK_ACCESSIBLE_ROLE_LABEL));
    for (const char16_t* text : {u"连接状态：等待设备接入", u"连接状态：Ruvo Virtual iPhone", u"正在制作铃声：a.mp3 42%"}) {
        label.SetText(text);
        char* wrong = gtk_test_accessible_check_property(GTK_ACCESSIBLE(label.Widget()), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                                         TextToUtf8(text).c_str());
        EXPECT_EQ(wrong, nullptr) << "the name is " << wrong;
        g_free(wrong);
    }
}

TEST(CMyTextStatic, TheSameTextTwiceRedrawsOnce) {
    CMyTextStatic label;
    label.SetText(u"连接状态：等待设备接入");
    label.SetText(u"连接状态：等待设备接入");
    EXPECT_EQ(label.RedrawRequests(), 1);
    label.SetText(u"连接状态：Phone");
    EXPECT_EQ(label.RedrawRequests(), 2);
}

// Hover is reported once however long the pointer rests; leaving clears a press, so the release
// after it runs nothing; a press and release on the button runs its command.
TEST(CXPButton, ReportsAndClicks) {
    std::vector<int> reports;
    int commands = 0;
    CXPButton button([&] { ++commands; }, [&](int code) { reports.push_back(code); });
    button.LoadImages(129, 130);
    EXPECT_EQ(button.ShownId(), 129u);
    button.OnEnter();
    button.OnEnter();
    EXPECT_EQ(button.ShownId(), 130u);
    button.OnPress();
    EXPECT_TRUE(button.Pressed());
    button.OnLeave();
    EXPECT_FALSE(button.Pressed());
    EXPECT_FALSE(button.Hovered());
    EXPECT_EQ(button.ShownId(), 129u);
    button.OnRelease(true);
    EXPECT_EQ(commands, 0);
    button.OnEnter();
    button.OnPress();
    button.OnRelease(false);  // released outside: no click
    EXPECT_EQ(commands, 0);
    button.OnPress();
    button.OnRelease(true);
    EXPECT_EQ(commands, 1);
    EXPECT_EQ(reports, (std::vector<int>{kButtonHover, kButtonDown, kButtonLeave, kButtonUp, kButtonHover, kButtonDown,
                                         kButtonUp, kButtonDown, kButtonUp}));
}

TEST(CXPButton, AMissingHoverPictureKeepsTheNormalOne) {
    CXPButton button([] {});
    button.LoadImages(132, 999);
    button.OnEnter();
    EXPECT_TRUE(button.Hovered());
    EXPECT_EQ(button.ShownId(), 132u);
}

// A push button to assistive technology and a stop of Tab; the keyboard's press (the "activate"
// signal, which Return, Enter and Space send) runs its command as a click does.
TEST(CXPButton, TheKeyboardFocusesAndPressesIt) {
    int commands = 0;
    CXPButton button([&] { ++commands; });
    EXPECT_TRUE(gtk_test_accessible_has_role(GTK_ACCESSIBLE(button.Widget()), GTK_ACCESSIBLE_ROLE_BUTTON));
    EXPECT_TRUE(gtk_widget_get_focusable(button.Widget()));
    EXPECT_TRUE(gtk_widget_activate(button.Widget()));
    EXPECT_EQ(commands, 1);
}

// The button's pixels as the window drew them last: R, G, B, A, row after row; empty while a
// change waits for the next frame (a widget keeps what it drew until it is to draw anew).
std::vector<guchar> Render(GtkWidget* widget, int& width, int& height) {
    width = gtk_widget_get_width(widget);
    height = gtk_widget_get_height(widget);
    const ruvo::GObjectRef<GdkPaintable> paintable(gtk_widget_paintable_new(widget));
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable.Get(), snapshot, width, height);
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    if (!node) return {};
    const graphene_rect_t area = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
    const ruvo::GObjectRef<GdkTexture> texture(
        gsk_renderer_render_texture(gtk_native_get_renderer(gtk_widget_get_native(widget)), node, &area));
    gsk_render_node_unref(node);
    // The texture is the renderer's: at the screen's scale, premultiplied B, G, R, A in memory.
    const int textureWidth = gdk_texture_get_width(texture.Get());
    const int textureHeight = gdk_texture_get_height(texture.Get());
    std::vector<guchar> whole(static_cast<size_t>(textureWidth) * textureHeight * 4);
    gdk_texture_download(texture.Get(), whole.data(), static_cast<size_t>(textureWidth) * 4);
    const int scale = textureWidth / width;
    std::vector<guchar> pixels(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const guchar* from = &whole[(static_cast<size_t>(y) * scale * textureWidth + x * scale) * 4];
            guchar* to = &pixels[(static_cast<size_t>(y) * width + x) * 4];
            to[0] = from[2];
            to[1] = from[1];
            to[2] = from[0];
            to[3] = from[3];
        }
    }
    return pixels;
}

// The focus outline: drawn inside the button's edge (white, then the title strip's blue) while
// the button has the focus and the window shows it (after keyboard use), and not otherwise; the
// picture inside it stays as it was.
TEST(CXPButton, TheFocusOutlineShowsOnlyWhileTheFocusIsVisible) {
    GtkWindow* window = GTK_WINDOW(gtk_window_new());
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_window_set_child(window, box);
    CXPButton first([] {});
    CXPButton second([] {});
    for (CXPButton* button : {&first, &second}) {
        // The download button: its edge is the red panel's gradient, neither white nor blue.
        button->LoadImages(149, 146);
        gtk_widget_set_size_request(button->Widget(), 132, 182);
        gtk_box_append(GTK_BOX(box), button->Widget());
    }
    gtk_window_present(window);
    ASSERT_TRUE(SpinUntil([&] { return gtk_widget_get_width(second.Widget()) == 132; }));
    // Columns 1 (the outline's white), 2 (its blue) and 10 (the picture inside), half way down.
    const auto sample = [](CXPButton& button) {
        int width = 0;
        int height = 0;
        std::vector<guchar> pixels;
        std::vector<std::vector<int>> columns;
        if (!SpinUntil([&] { return !(pixels = Render(button.Widget(), width, height)).empty(); }) || width < 11)
            return columns;
        for (const int x : {1, 2, 10}) {
            const size_t at = (static_cast<size_t>(height / 2) * width + x) * 4;
            columns.push_back({pixels[at], pixels[at + 1], pixels[at + 2]});
        }
        return columns;
    };
    const std::vector<int> white = {255, 255, 255};
    const std::vector<int> titleBlue = {0x18, 0x30, 0x56};
    gtk_window_set_focus_visible(window, FALSE);
    const auto plain = sample(first);
    ASSERT_NE(plain[0], white);
    ASSERT_NE(plain[1], titleBlue);
    ASSERT_EQ(sample(second), plain);
    const std::vector<std::vector<int>> marked = {white, titleBlue, plain[2]};

    const struct {
        const char* desc;
        bool focusVisible;
        CXPButton* focused;
    } cases[] = {
        {"first focused, focus not visible (pointer use)", false, &first},
        {"first focused, focus visible (keyboard use)", true, &first},
        {"second focused, focus visible", true, &second},
        {"second focused, focus not visible", false, &second},
    };
    for (const auto& c : cases) {
        gtk_widget_grab_focus(c.focused->Widget());
        gtk_window_set_focus_visible(window, c.focusVisible);
        for (CXPButton* button : {&first, &second}) {
            const bool mark = c.focusVisible && button == c.focused;
            EXPECT_EQ(button->FocusMarkShown(), mark) << c.desc;
            EXPECT_EQ(sample(*button), mark ? marked : plain) << c.desc << (button == &first ? ": first" : ": second");
        }
    }
    gtk_window_destroy(window);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!gtk_init_check()) {
        std::fprintf(stderr, "no display: run under xvfb-run\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
