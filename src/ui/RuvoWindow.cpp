// RuvoWindow: the controls on a GtkFixed as the layout table places them, the keyboard, the title strip's move and menu, the About box.
#include "RuvoWindow.h"

#include <string>

#include "RuvoVersion.h"
#include "TextEncoding.h"

namespace {

constexpr char kTitle[] = "zive";
constexpr char kAboutTitle[] = "关于 Ruvo";
constexpr char kAboutOk[] = "确定";
constexpr char kAboutItem[] = "关于 Ruvo(_A)...";
constexpr char kIconName[] = "org.ruvo.Ruvo";
// The About box's line, with the project's one version.
const std::string kAboutLine = std::string("Ruvo，") + kRuvoVersion + " 版";
// The status line's face: the system's own name for it; the installed CJK font draws it.
constexpr char kStatusFace[] = "微软雅黑";
constexpr int kStatusHeight = 21;
constexpr unsigned kAboutIcon = 128;
// The application's one notification: a later outcome replaces an earlier one still shown, so a
// long run of dropped files leaves one notification, not hundreds.
constexpr char kNotificationId[] = "ringtone";
constexpr int kAboutIconSize = 64;

// The controls of the layout table.
constexpr const WindowControl& kBackground = WindowControlNamed("background");
constexpr const WindowControl& kTitleStrip = WindowControlNamed("title");
constexpr const WindowControl& kPanel = WindowControlNamed("panel");
constexpr const WindowControl& kBlink = WindowControlNamed("blink");
constexpr const WindowControl& kDownload = WindowControlNamed("download");
constexpr const WindowControl& kMinimise = WindowControlNamed("minimise");
constexpr const WindowControl& kClose = WindowControlNamed("close");
constexpr const WindowControl& kStatus = WindowControlNamed("status");

// The panel's pictures are by state, the blink's by phase (first, second), a button's normal
// then hover.
static_assert(kPanel.pictures[kPanelSupportMissing] && kPanel.pictures[kPanelWaiting] &&
              kPanel.pictures[kPanelConnected]);
static_assert(kBlink.pictures[0] && kBlink.pictures[1]);
static_assert(kBackground.pictures[0] && kDownload.pictures[1] && kMinimise.pictures[1] && kClose.pictures[1]);

// What assistive technology hears of the buttons and of the panel in each state (by kPanel*).
struct Description {
    const char* name;
    const char* description;
};
constexpr Description kMinimiseText = {"最小化", "把窗口缩到任务栏"};
constexpr Description kCloseText = {"关闭", "关闭窗口并退出 Ruvo"};
constexpr Description kDownloadText = {"下载", "打开手机支持组件的下载页面"};
constexpr Description kPanelTexts[] = {
    {"缺少手机支持组件", "没有找到手机支持组件，无法连接 iPhone；请按“下载”按钮获取并安装，然后重新启动 Ruvo"},
    {"等待设备接入", "请用 USB 数据线把 iPhone 连接到这台电脑"},
    {"设备已连接", "iPhone 已连接，可以在手机上的铃声应用里添加或删除铃声"},
};
constexpr Description kBusyText = {"正在处理…", "正在为手机上的铃声应用处理命令，请稍候"};

// A decorative control: nothing for assistive technology to tell.
void HideFromAssistiveTechnology(GtkWidget* widget) {
    gtk_accessible_update_state(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_STATE_HIDDEN, TRUE, -1);
}

}  // namespace

RuvoWindow::RuvoWindow(GtkApplication* application, RuvoWindowActions actions)
    : m_actions(std::move(actions)),
      m_download([this] {
          if (m_actions.download) m_actions.download();
      }),
      m_minimise([this] { gtk_window_minimize(m_window.Get()); }),
      m_closeButton([this] {
          if (m_actions.close) m_actions.close();
      }) {
    RegisterRuvoResources();
    // GTK's list of windows holds the window until it is destroyed; the holder keeps it for this
    // object's life.
    m_window = ruvo::GObjectRef<GtkWindow>::Take(GTK_WINDOW(gtk_application_window_new(application)));
    GtkWindow* window = m_window.Get();
    gtk_window_set_title(window, kTitle);
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_default_size(window, kWidth, kHeight);
    gtk_window_set_icon_name(window, kIconName);
    // The window manager's close request is the close button's: the owner ends the process.
    g_signal_connect_swapped(window, "close-request", G_CALLBACK(+[](RuvoWindow* self) -> gboolean {
                                 if (self->m_actions.close) self->m_actions.close();
                                 return TRUE;
                             }),
                             this);

    m_fixed = gtk_fixed_new();
    gtk_widget_set_size_request(m_fixed, kWidth, kHeight);
    gtk_window_set_child(window, m_fixed);

    // In the table's order: later children draw above earlier ones, and Tab visits the buttons in
    // the order of their places (top to bottom, then left to right).
    m_background.LoadPng(kBackground.pictures[0]);
    HideFromAssistiveTechnology(m_background.Widget());
    Place(m_background.Widget(), kBackground);
    HideFromAssistiveTechnology(m_titleStrip.Widget());
    Place(m_titleStrip.Widget(), kTitleStrip);
    m_panel.LoadPng(kPanel.pictures[kPanelWaiting]);
    DescribePanel();
    Place(m_panel.Widget(), kPanel);
    m_blink.LoadPng(kBlink.pictures[1]);
    DescribeControl(m_blink.Widget(), kBusyText.name, kBusyText.description);
    Place(m_blink.Widget(), kBlink);
    gtk_widget_set_visible(m_blink.Widget(), FALSE);
    m_download.LoadImages(kDownload.pictures[0], kDownload.pictures[1]);
    DescribeControl(m_download.Widget(), kDownloadText.name, kDownloadText.description);
    Place(m_download.Widget(), kDownload);
    gtk_widget_set_visible(m_download.Widget(), FALSE);
    m_minimise.LoadImages(kMinimise.pictures[0], kMinimise.pictures[1]);
    DescribeControl(m_minimise.Widget(), kMinimiseText.name, kMinimiseText.description);
    Place(m_minimise.Widget(), kMinimise);
    m_closeButton.LoadImages(kClose.pictures[0], kClose.pictures[1]);
    DescribeControl(m_closeButton.Widget(), kCloseText.name, kCloseText.description);
    Place(m_closeButton.Widget(), kClose);
    m_status.SetFace(kStatusFace, kStatusHeight);
    m_status.CreateLabelFont();
    Place(m_status.Widget(), kStatus);

    // The menu of the title strip: a popover menu on the controls' container, pointed at where
    // it opens. Its item runs the window's "about" action.
    const ruvo::GObjectRef<GMenu> menu(g_menu_new());
    g_menu_append(menu.Get(), kAboutItem, "win.about");
    m_menu.Reset(gtk_popover_menu_new_from_model(G_MENU_MODEL(menu.Get())));
    gtk_popover_set_has_arrow(GTK_POPOVER(m_menu.Get()), FALSE);
    gtk_widget_set_halign(m_menu.Get(), GTK_ALIGN_START);
    gtk_widget_set_parent(m_menu.Get(), m_fixed);
    const ruvo::GObjectRef<GSimpleActionGroup> group(g_simple_action_group_new());
    const ruvo::GObjectRef<GSimpleAction> about(g_simple_action_new("about", nullptr));
    g_signal_connect_swapped(about.Get(), "activate", G_CALLBACK(+[](RuvoWindow* self) { self->OpenAbout(); }),
                             this);
    g_action_map_add_action(G_ACTION_MAP(group.Get()), G_ACTION(about.Get()));
    gtk_widget_insert_action_group(GTK_WIDGET(window), "win", G_ACTION_GROUP(group.Get()));

    // Presses that no button took: the title strip's move and menu.
    GtkGesture* press = gtk_gesture_click_new();
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(press), 0);
    g_signal_connect(press, "pressed", G_CALLBACK(+[](GtkGestureClick* gesture, int, double x, double y, RuvoWindow* self) {
                         self->OnPointerPress(gesture, x, y);
                     }),
                     this);
    gtk_widget_add_controller(m_fixed, GTK_EVENT_CONTROLLER(press));

    AddKeys();
    KeepFocusVisible();

    // Files dropped on the window. GTK turns text/uri-list into a file list itself.
    m_dropTarget = ruvo::GObjectRef<GtkDropTarget>::Take(gtk_drop_target_new(G_TYPE_INVALID, GDK_ACTION_COPY));
    GtkDropTarget* dropTarget = m_dropTarget.Get();
    GType types[] = {GDK_TYPE_FILE_LIST, G_TYPE_FILE};
    gtk_drop_target_set_gtypes(dropTarget, types, G_N_ELEMENTS(types));
    g_signal_connect(dropTarget, "enter", G_CALLBACK(+[](GtkDropTarget*, double, double, RuvoWindow* self) {
                         const bool can = self->m_actions.canDrop && self->m_actions.canDrop(true);
                         return can ? GDK_ACTION_COPY : GdkDragAction(0);
                     }),
                     this);
    g_signal_connect(dropTarget, "motion", G_CALLBACK(+[](GtkDropTarget*, double, double, RuvoWindow* self) {
                         const bool can = self->m_actions.canDrop && self->m_actions.canDrop(false);
                         return can ? GDK_ACTION_COPY : GdkDragAction(0);
                     }),
                     this);
    g_signal_connect(dropTarget, "drop",
                     G_CALLBACK(+[](GtkDropTarget*, const GValue* value, double, double, RuvoWindow* self) -> gboolean {
                         return self->OnDrop(value);
                     }),
                     this);
    gtk_widget_add_controller(GTK_WIDGET(window), GTK_EVENT_CONTROLLER(dropTarget));
}

void RuvoWindow::AddKeys() {
    GtkEventController* keys = gtk_shortcut_controller_new();
    gtk_shortcut_controller_set_scope(GTK_SHORTCUT_CONTROLLER(keys), GTK_SHORTCUT_SCOPE_GLOBAL);
    // The keyboard's menu keys open the title strip's menu, at the strip.
    GtkShortcutAction* open = gtk_callback_action_new(
        +[](GtkWidget*, GVariant*, gpointer data) -> gboolean {
            static_cast<RuvoWindow*>(data)->OpenMenu(24, kTitleStripHeight / 2);
            return TRUE;
        },
        this, nullptr);
    gtk_shortcut_controller_add_shortcut(
        GTK_SHORTCUT_CONTROLLER(keys),
        gtk_shortcut_new(gtk_alternative_trigger_new(gtk_keyval_trigger_new(GDK_KEY_Menu, GdkModifierType(0)),
                                                     gtk_keyval_trigger_new(GDK_KEY_F10, GDK_SHIFT_MASK)),
                         open));
    // Ctrl+Q and Ctrl+W are the close button's: the owner's close, which ends the process.
    GtkShortcutAction* close = gtk_callback_action_new(
        +[](GtkWidget*, GVariant*, gpointer data) -> gboolean {
            auto* self = static_cast<RuvoWindow*>(data);
            if (self->m_actions.close) self->m_actions.close();
            return TRUE;
        },
        this, nullptr);
    gtk_shortcut_controller_add_shortcut(
        GTK_SHORTCUT_CONTROLLER(keys),
        gtk_shortcut_new(gtk_alternative_trigger_new(gtk_keyval_trigger_new(GDK_KEY_q, GDK_CONTROL_MASK),
                                                     gtk_keyval_trigger_new(GDK_KEY_w, GDK_CONTROL_MASK)),
                         close));
    gtk_widget_add_controller(GTK_WIDGET(m_window.Get()), keys);
}

bool RuvoWindow::OnDrop(const GValue* value) {
    std::vector<std::string> paths;
    const auto take = [&paths](GFile* file) {
        // Only local files: an address without a path (http:, a mount not in the file system) is
        // not one.
        if (char* path = file ? g_file_get_path(file) : nullptr) {
            paths.emplace_back(path);
            g_free(path);
        }
    };
    if (G_VALUE_HOLDS(value, GDK_TYPE_FILE_LIST)) {
        GSList* files = gdk_file_list_get_files(static_cast<GdkFileList*>(g_value_get_boxed(value)));
        for (GSList* item = files; item; item = item->next) take(G_FILE(item->data));
        g_slist_free(files);
    } else if (G_VALUE_HOLDS(value, G_TYPE_FILE)) {
        take(G_FILE(g_value_get_object(value)));
    }
    if (!m_actions.drop) return false;
    if (paths.empty()) {
        if (m_actions.canDrop) m_actions.canDrop(true);
        return false;
    }
    return m_actions.drop(paths);
}

void RuvoWindow::KeepFocusVisible() {
    // GTK turns focus-visible off 3 s after the last key, which would take the focus outline away
    // from a keyboard user still deciding; here it stays from the first key until the pointer is
    // pressed, as focus-visible does in a browser.
    GtkEventController* events = gtk_event_controller_legacy_new();
    gtk_event_controller_set_propagation_phase(events, GTK_PHASE_CAPTURE);
    g_signal_connect(events, "event", G_CALLBACK(+[](GtkEventControllerLegacy*, GdkEvent* event, RuvoWindow* self) {
                         const GdkEventType type = gdk_event_get_event_type(event);
                         if (type == GDK_KEY_PRESS) {
                             self->m_keyboardInUse = true;
                         } else if (type == GDK_BUTTON_PRESS || type == GDK_TOUCH_BEGIN) {
                             self->m_keyboardInUse = false;
                             gtk_window_set_focus_visible(self->m_window.Get(), FALSE);
                         }
                         return FALSE;
                     }),
                     this);
    gtk_widget_add_controller(GTK_WIDGET(m_window.Get()), events);
    g_signal_connect_swapped(m_window.Get(), "notify::focus-visible", G_CALLBACK(+[](RuvoWindow* self) {
                                 GtkWindow* window = self->m_window.Get();
                                 if (self->m_keyboardInUse && !gtk_window_get_focus_visible(window))
                                     gtk_window_set_focus_visible(window, TRUE);
                             }),
                             this);
}

RuvoWindow::~RuvoWindow() {
    if (m_about) gtk_window_destroy(m_about.Get());
    // A popover is its parent's to give up before the parent goes.
    if (m_menu) gtk_widget_unparent(m_menu.Get());
    gtk_window_destroy(m_window.Get());
}

void RuvoWindow::Place(GtkWidget* widget, const WindowControl& control) {
    gtk_widget_set_size_request(widget, control.width, control.height);
    gtk_fixed_put(GTK_FIXED(m_fixed), widget, control.x, control.y);
}

void RuvoWindow::Present() { gtk_window_present(m_window.Get()); }

void RuvoWindow::SetStatePicture(int state) {
    if (state != kPanelSupportMissing && state != kPanelConnected) state = kPanelWaiting;
    m_panelState = state;
    m_panel.LoadPng(kPanel.pictures[state]);
    DescribePanel();
    gtk_widget_set_visible(m_download.Widget(), state == kPanelSupportMissing);
}

void RuvoWindow::DescribePanel() {
    const Description& text = kPanelTexts[m_panelState];
    DescribeControl(m_panel.Widget(), text.name, m_busy ? kBusyText.description : text.description);
    gtk_accessible_update_state(GTK_ACCESSIBLE(m_panel.Widget()), GTK_ACCESSIBLE_STATE_BUSY, m_busy, -1);
}

void RuvoWindow::SetStatusText(const std::u16string& text) { m_status.SetText(text); }

void RuvoWindow::SetBusy(bool busy) {
    m_busy = busy;
    gtk_widget_set_visible(m_blink.Widget(), busy);
    DescribePanel();
}

void RuvoWindow::ShowBlinkPhase(int phase) { m_blink.LoadPng(kBlink.pictures[phase != 0 ? 1 : 0]); }

void RuvoWindow::Notify(const std::u16string& text) {
    // Whoever is at the window reads the status line; the notification is for one who is not.
    if (gtk_window_is_active(m_window.Get()) || (m_about && gtk_window_is_active(m_about.Get()))) return;
    GtkApplication* application = gtk_window_get_application(m_window.Get());
    // Notifications go over the application's session bus: without one (a start that runs alone)
    // there is no one to tell.
    if (!application || !g_application_get_dbus_connection(G_APPLICATION(application))) return;
    // The title is one line of plain text: a title from the app may hold control characters.
    std::u16string line = text;
    for (char16_t& c : line)
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) c = u' ';
    const ruvo::GObjectRef<GNotification> notification(g_notification_new(TextToUtf8(line).c_str()));
    g_application_send_notification(G_APPLICATION(application), kNotificationId, notification.Get());
}

bool RuvoWindow::IsButton(GtkWidget* widget) const {
    for (GtkWidget* w = widget; w && w != m_fixed; w = gtk_widget_get_parent(w))
        if (w == m_minimise.Widget() || w == m_closeButton.Widget() || w == m_download.Widget()) return true;
    return false;
}

void RuvoWindow::OnPointerPress(GtkGestureClick* gesture, double x, double y) {
    if (y >= kTitleStripHeight || IsButton(gtk_widget_pick(m_fixed, x, y, GTK_PICK_DEFAULT))) return;
    const guint button = gtk_gesture_single_get_current_button(GTK_GESTURE_SINGLE(gesture));
    if (button == GDK_BUTTON_SECONDARY) {
        OpenMenu(x, y);
        return;
    }
    if (button != GDK_BUTTON_PRIMARY) return;
    GtkWindow* window = m_window.Get();
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    if (!surface || !GDK_IS_TOPLEVEL(surface)) return;
    // The move is the window manager's from here on; the press is given up so that no gesture
    // waits for a release that goes elsewhere.
    double wx = 0, wy = 0, sx = 0, sy = 0;
    gtk_widget_translate_coordinates(m_fixed, GTK_WIDGET(window), x, y, &wx, &wy);
    gtk_native_get_surface_transform(GTK_NATIVE(window), &sx, &sy);
    GdkDevice* device = gtk_gesture_get_device(GTK_GESTURE(gesture));
    const guint32 time = gtk_event_controller_get_current_event_time(GTK_EVENT_CONTROLLER(gesture));
    gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_DENIED);
    gdk_toplevel_begin_move(GDK_TOPLEVEL(surface), device, static_cast<int>(button), wx + sx, wy + sy, time);
}

void RuvoWindow::OpenMenu(double x, double y) {
    const GdkRectangle at = {static_cast<int>(x), static_cast<int>(y), 1, 1};
    gtk_popover_set_pointing_to(GTK_POPOVER(m_menu.Get()), &at);
    gtk_popover_popup(GTK_POPOVER(m_menu.Get()));
}

void RuvoWindow::OpenAbout() {
    if (m_about) {
        gtk_window_present(m_about.Get());
        return;
    }
    // Made once and hidden when closed, never destroyed before the window: GTK 4.8's bridge to
    // assistive technology left a box made anew, after the first one was destroyed, out of the
    // accessible tree, so a screen reader found nothing the second time. GTK's list of windows
    // holds the box; the holder keeps it for this object's life.
    m_about = ruvo::GObjectRef<GtkWindow>::Take(GTK_WINDOW(gtk_window_new()));
    GtkWindow* about = m_about.Get();
    gtk_window_set_title(about, kAboutTitle);
    gtk_window_set_transient_for(about, m_window.Get());
    gtk_window_set_modal(about, TRUE);
    gtk_window_set_resizable(about, FALSE);
    gtk_window_set_hide_on_close(about, TRUE);
    gtk_window_set_icon_name(about, kIconName);

    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
    gtk_widget_set_margin_start(row, 20);
    gtk_widget_set_margin_end(row, 20);
    gtk_widget_set_margin_top(row, 20);
    gtk_widget_set_margin_bottom(row, 20);
    m_aboutIcon = std::make_unique<CMyStatic>();
    m_aboutIcon->LoadPng(kAboutIcon);
    HideFromAssistiveTechnology(m_aboutIcon->Widget());
    gtk_widget_set_size_request(m_aboutIcon->Widget(), kAboutIconSize, kAboutIconSize);
    gtk_widget_set_valign(m_aboutIcon->Widget(), GTK_ALIGN_START);
    gtk_box_append(GTK_BOX(row), m_aboutIcon->Widget());
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
    gtk_box_append(GTK_BOX(column), gtk_label_new(kAboutLine.c_str()));
    // The box's one button: Tab reaches it, Return or Space presses it. Escape is not a way out.
    GtkWidget* ok = gtk_button_new_with_label(kAboutOk);
    gtk_widget_set_halign(ok, GTK_ALIGN_END);
    g_signal_connect_swapped(ok, "clicked", G_CALLBACK(gtk_window_close), about);
    gtk_box_append(GTK_BOX(column), ok);
    gtk_box_append(GTK_BOX(row), column);
    gtk_window_set_child(about, row);
    gtk_window_set_default_widget(about, ok);
    gtk_window_present(about);
}
