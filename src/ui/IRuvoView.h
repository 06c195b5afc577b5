// IRuvoView: what the controller shows: the panel's state, the status line, the busy blink and the desktop notifications.
#pragma once

#include <string>

// The panel states of the main window.
inline constexpr int kPanelSupportMissing = 0;
inline constexpr int kPanelWaiting = 1;
inline constexpr int kPanelConnected = 2;

// A view of the controller: the window, or the headless log. Called on the loop thread only.
class IRuvoView {
public:
    virtual ~IRuvoView() = default;

    // The middle panel (kPanel*); support missing also offers the download button.
    virtual void SetStatePicture(int state) = 0;
    virtual void SetStatusText(const std::u16string& text) = 0;
    // The busy display: on while a command runs, with its blink picture; phase alternates 0/1
    // every blink tick while it is on.
    virtual void SetBusy(bool busy) = 0;
    virtual void ShowBlinkPhase(int phase) = 0;
    // What a change of the phone's ringtones came to (an app's add or delete, a dropped file), one
    // line ("铃声已添加：TITLE"), for a user who is not looking at the window: the window sends
    // it as a desktop notification unless it (or its About box) is the active window; the
    // headless log sends none.
    virtual void Notify(const std::u16string& text) = 0;
};
