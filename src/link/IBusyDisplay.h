// IBusyDisplay: the busy display that the link state's holder provides, shown while a command runs.
#pragma once

#include <string>

// The busy display of the state's holder: the main window blinks while a command runs. Several
// run at once (commands of several companion apps, files dropped on the window), so each busy has
// an owner (a command's record state, the queue of dropped files) and the display shows from the
// first owner's ShowBusy until the last one's HideBusy. HideBusy(nullptr) ends every busy at once
// (the phone went away); an owner's HideBusy that comes after it changes nothing. A ShowBusy
// without owner (nullptr) ends only then. Any thread.
class IBusyDisplay {
public:
    virtual ~IBusyDisplay() = default;
    virtual void ShowBusy(const void* owner) = 0;
    virtual void HideBusy(const void* owner) = 0;
    // A long step of a command (making a ringtone of the app's audio) shows its text on the status
    // line, replaced by each later call, until EndActivity gives the line back to the connection
    // text. Any thread.
    virtual void ShowActivity(const std::u16string& text) { (void)text; }
    virtual void EndActivity() {}
    // A command that changes the phone's ringtones has ended; the text says what it came to
    // ("铃声已添加：TITLE"), for the user who is not looking at the window. Any thread.
    virtual void ShowOutcome(const std::u16string& text) { (void)text; }
};
