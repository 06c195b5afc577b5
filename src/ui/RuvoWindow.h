// RuvoWindow: the main window: one fixed-size, undecorated, skinned window showing the controller's state, and its About box.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "IRuvoView.h"
#include "SkinControls.h"
#include "WindowLayout.h"

// What the window's owner does for it.
struct RuvoWindowActions {
    // The close button, Ctrl+Q and Ctrl+W, and the window manager's close request (Alt+F4, a
    // taskbar's Close).
    std::function<void()> close;
    // The download button (shown while the phone support is missing).
    std::function<void()> download;
    // Whether files dropped now would be taken; with explain, the owner also says why not.
    std::function<bool(bool explain)> canDrop;
    // Local files dropped on the window (their paths, in order); whether they were taken.
    std::function<bool(const std::vector<std::string>& paths)> drop;
};

// The window, titled "zive", is drawn from the program's pictures at fixed positions: its size
// and its controls (the background, the title strip, the panel, the busy blink, the download,
// minimise and close buttons, the status line) are the table kWindowControls (WindowLayout.h,
// made from resources/window-layout.txt). On a screen of scale 2 the pictures are drawn from
// their 2x renderings; the layout, in logical pixels, stays.
// Files dropped anywhere on the window (a file list, or text/uri-list of file: addresses) go to
// the owner's drop action; while it would not take them, the pointer shows the refusal.
// Only the three buttons take the pointer. A left press on the title strip that is not on a button
// moves the window; a right press there, the Menu key or Shift+F10 opens a menu (a popover
// pointing at the press) with the About item.
//
// The keyboard: Tab and Shift+Tab move the focus between the visible buttons, Return and Space
// press the focused one, whose focus outline shows from the first key until the pointer is
// pressed; Ctrl+Q and Ctrl+W close the window as its close button does. Escape closes neither
// the window nor the About box (whose OK button takes Tab, Return and Space).
// Assistive technology sees the buttons as named push buttons, the status line as a label named
// by its text, and the panel as an image that names and describes the state it shows; the
// background and the title strip are hidden from it.
//
// Made, used and destroyed on the loop thread (GLib's default context).
class RuvoWindow : public IRuvoView {
public:
    RuvoWindow(GtkApplication* application, RuvoWindowActions actions);
    ~RuvoWindow() override;

    RuvoWindow(const RuvoWindow&) = delete;
    RuvoWindow& operator=(const RuvoWindow&) = delete;

    GtkWindow* Window() const { return m_window.Get(); }
    // Shows the window (its pictures are loaded by then) or brings it to the front.
    void Present();

    void SetStatePicture(int state) override;
    void SetStatusText(const std::u16string& text) override;
    void SetBusy(bool busy) override;
    void ShowBlinkPhase(int phase) override;
    // A desktop notification through the application (GNotification: the desktop's notification
    // service, or the portal's), unless the window or its About box is the active window; each
    // replaces the one before it while that still shows.
    void Notify(const std::u16string& text) override;

    // The About box, modal over the window: made at its first opening, hidden by its OK button and
    // shown again at the next.
    void OpenAbout();
    GtkWindow* About() const { return m_about.Get(); }

    // The controls, for tests.
    CMyStatic& Panel() { return m_panel; }
    CMyStatic& Blink() { return m_blink; }
    CMyTextStatic& Status() { return m_status; }
    CXPButton& MinimiseButton() { return m_minimise; }
    CXPButton& CloseButton() { return m_closeButton; }
    CXPButton& DownloadButton() { return m_download; }
    GtkDropTarget* DropTarget() const { return m_dropTarget.Get(); }
    // The title strip's menu (a GtkPopoverMenu), open or not.
    GtkPopover* Menu() const { return GTK_POPOVER(m_menu.Get()); }

    static constexpr int kWidth = WindowControlNamed("window").width;
    static constexpr int kHeight = WindowControlNamed("window").height;
    static constexpr int kTitleStripHeight = WindowControlNamed("title").height;

private:
    void Place(GtkWidget* widget, const WindowControl& control);
    void OnPointerPress(GtkGestureClick* gesture, double x, double y);
    void OpenMenu(double x, double y);
    bool IsButton(GtkWidget* widget) const;
    bool OnDrop(const GValue* value);
    void AddKeys();
    void KeepFocusVisible();
    void DescribePanel();

    RuvoWindowActions m_actions;
    ruvo::GObjectRef<GtkWindow> m_window;
    // The window's child, on which the controls sit; the window holds it.
    GtkWidget* m_fixed = nullptr;
    ruvo::GObjectRef<GtkWidget> m_menu;
    ruvo::GObjectRef<GtkWindow> m_about;
    std::unique_ptr<CMyStatic> m_aboutIcon;
    ruvo::GObjectRef<GtkDropTarget> m_dropTarget;
    int m_panelState = kPanelWaiting;
    bool m_busy = false;
    // A key was pressed since the pointer last was: the focus outline stays.
    bool m_keyboardInUse = false;
    CMyStatic m_background;
    CMyTextStatic m_titleStrip;
    CMyStatic m_panel;
    CMyStatic m_blink;
    CXPButton m_download;
    CXPButton m_minimise;
    CXPButton m_closeButton;
    CMyTextStatic m_status;
};
