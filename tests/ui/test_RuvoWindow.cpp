// The main window in-process, on a real display (run under xvfb-run): what assistive technology is
// told of its controls in each state of the panel and while busy, and the controls' places.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <string>

#include "RuvoWindow.h"

namespace {

// An application for the windows of these tests: no id, so no session bus is asked.
GtkApplication* TestApplication() {
    static GtkApplication* application = [] {
        GtkApplication* made = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
        g_application_register(G_APPLICATION(made), nullptr, nullptr);
        return made;
    }();
    return application;
}

// "" when the accessible's string property has that value, else what it has.
std::string PropertyMismatch(GtkWidget* widget, GtkAccessibleProperty property, const char* expected) {
    char* actual = gtk_test_accessible_check_property(GTK_ACCESSIBLE(widget), property, expected);
    std::string mismatch = actual ? std::string("it is \"") + actual + "\"" : "";
    g_free(actual);
    return mismatch;
}

bool StateIs(GtkWidget* widget, GtkAccessibleState state, gboolean expected) {
    char* actual = gtk_test_accessible_check_state(GTK_ACCESSIBLE(widget), state, expected);
    g_free(actual);
    return actual == nullptr;
}

// The buttons are push buttons named in the window's language.
TEST(RuvoWindow, TheButtonsArePushButtonsWithNames) {
    RuvoWindow window(TestApplication(), {});
    const struct {
        CXPButton& button;
        const char* name;
    } cases[] = {{window.MinimiseButton(), "最小化"}, {window.CloseButton(), "关闭"}, {window.DownloadButton(), "下载"}};
    for (const auto& c : cases) {
        EXPECT_TRUE(gtk_test_accessible_has_role(GTK_ACCESSIBLE(c.button.Widget()), GTK_ACCESSIBLE_ROLE_BUTTON))
            << c.name;
        EXPECT_EQ(PropertyMismatch(c.button.Widget(), GTK_ACCESSIBLE_PROPERTY_LABEL, c.name), "") << c.name;
        EXPECT_TRUE(gtk_widget_get_focusable(c.button.Widget())) << c.name;
    }
}

// The panel tells its state by name and description, and whether a command runs (busy: the state
// and the description say so, the blink shows); the download button is there with support missing
// alone.
TEST(RuvoWindow, ThePanelNamesAndDescribesItsState) {
    RuvoWindow window(TestApplication(), {});
    GtkWidget* panel = window.Panel().Widget();
    const struct {
        int state;
        const char* name;
        const char* description;
        bool download;
    } cases[] = {
        {kPanelSupportMissing, "缺少手机支持组件",
         "没有找到手机支持组件，无法连接 iPhone；请按“下载”按钮获取并安装，然后重新启动 Ruvo", true},
        {kPanelWaiting, "等待设备接入", "请用 USB 数据线把 iPhone 连接到这台电脑", false},
        {kPanelConnected, "设备已连接", "iPhone 已连接，可以在手机上的铃声应用里添加或删除铃声", false},
    };
    const char* busyDescription = "正在为手机上的铃声应用处理命令，请稍候";
    unsigned lastPicture = 0;
    for (const auto& c : cases) {
        window.SetStatePicture(c.state);
        EXPECT_EQ(PropertyMismatch(panel, GTK_ACCESSIBLE_PROPERTY_LABEL, c.name), "") << c.name;
        EXPECT_EQ(PropertyMismatch(panel, GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, c.description), "") << c.name;
        EXPECT_TRUE(StateIs(panel, GTK_ACCESSIBLE_STATE_BUSY, FALSE)) << c.name;
        EXPECT_EQ(gtk_widget_get_visible(window.DownloadButton().Widget()), c.download) << c.name;
        EXPECT_NE(window.Panel().PictureId(), lastPicture) << c.name;
        lastPicture = window.Panel().PictureId();

        window.SetBusy(true);
        EXPECT_EQ(PropertyMismatch(panel, GTK_ACCESSIBLE_PROPERTY_LABEL, c.name), "") << c.name << ", busy";
        EXPECT_EQ(PropertyMismatch(panel, GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, busyDescription), "")
            << c.name << ", busy";
        EXPECT_TRUE(StateIs(panel, GTK_ACCESSIBLE_STATE_BUSY, TRUE)) << c.name << ", busy";
        EXPECT_TRUE(gtk_widget_get_visible(window.Blink().Widget())) << c.name << ", busy";
        EXPECT_EQ(PropertyMismatch(window.Blink().Widget(), GTK_ACCESSIBLE_PROPERTY_LABEL, "正在处理…"), "");

        window.SetBusy(false);
        EXPECT_EQ(PropertyMismatch(panel, GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, c.description), "")
            << c.name << ", no longer busy";
        EXPECT_TRUE(StateIs(panel, GTK_ACCESSIBLE_STATE_BUSY, FALSE)) << c.name << ", no longer busy";
        EXPECT_FALSE(gtk_widget_get_visible(window.Blink().Widget())) << c.name << ", no longer busy";
    }
}

// The status line is read by its text.
TEST(RuvoWindow, TheStatusLineIsALabelNamedByItsText) {
    RuvoWindow window(TestApplication(), {});
    GtkWidget* status = window.Status().Widget();
    EXPECT_TRUE(gtk_test_accessible_has_role(GTK_ACCESSIBLE(status), GTK_ACCESSIBLE_ROLE_LABEL));
    window.SetStatusText(u"连接状态：等待设备接入");
    EXPECT_EQ(PropertyMismatch(status, GTK_ACCESSIBLE_PROPERTY_LABEL, "连接状态：等待设备接入"), "");
    window.SetStatusText(u"连接状态：Lin 的 iPhone");
    EXPECT_EQ(PropertyMismatch(status, GTK_ACCESSIBLE_PROPERTY_LABEL, "连接状态：Lin 的 iPhone"), "");
}

// Each control sits where the layout table puts it, at its size; the window has the table's size.
TEST(RuvoWindow, TheControlsSitWhereTheTableSays) {
    RuvoWindow window(TestApplication(), {});
    window.SetStatePicture(kPanelSupportMissing);
    window.SetBusy(true);
    window.Present();
    GtkWidget* root = GTK_WIDGET(window.Window());
    const struct {
        const char* name;
        GtkWidget* widget;
    } cases[] = {{"panel", window.Panel().Widget()},         {"blink", window.Blink().Widget()},
                 {"status", window.Status().Widget()},       {"minimise", window.MinimiseButton().Widget()},
                 {"close", window.CloseButton().Widget()},   {"download", window.DownloadButton().Widget()}};
    const auto laidOut = [&] {
        for (const auto& c : cases)
            if (gtk_widget_get_width(c.widget) == 0) return false;
        return true;
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!laidOut() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
    ASSERT_TRUE(laidOut());
    EXPECT_EQ(gtk_widget_get_width(root), WindowControlNamed("window").width);
    EXPECT_EQ(gtk_widget_get_height(root), WindowControlNamed("window").height);
    for (const auto& c : cases) {
        const WindowControl& control = WindowControlNamed(c.name);
        graphene_rect_t bounds;
        ASSERT_TRUE(gtk_widget_compute_bounds(c.widget, root, &bounds)) << c.name;
        EXPECT_EQ(bounds.origin.x, control.x) << c.name;
        EXPECT_EQ(bounds.origin.y, control.y) << c.name;
        EXPECT_EQ(bounds.size.width, control.width) << c.name;
        EXPECT_EQ(bounds.size.height, control.height) << c.name;
    }
}

}  // namespace
