// HeadlessView: timed change lines on standard error in place of the window.
#include "HeadlessView.h"

#include <chrono>
#include <ctime>

#include "TextEncoding.h"

HeadlessView::HeadlessView(std::FILE* out) : m_out(out) {}

// Any state other than support missing or connected prints as waiting.
std::string HeadlessView::PanelLine(int state) {
    switch (state) {
    case kPanelSupportMissing: return "panel: support missing";
    case kPanelConnected: return "panel: connected";
    default: return "panel: waiting";
    }
}

std::string HeadlessView::StatusLine(const std::u16string& text) {
    std::u16string shown;
    shown.reserve(text.size());
    for (const char16_t c : text) {
        // C0 controls, DEL and C1 controls become four characters; e.g. ESC (0x1B) gives c >> 4 =
        // 1 and c & 15 = 11, so "\x1B". Since c is at most 0x9F here, both indexes stay inside
        // kHex.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            static const char kHex[] = "0123456789ABCDEF";
            for (const char16_t e : {u'\\', u'x', static_cast<char16_t>(kHex[c >> 4]), static_cast<char16_t>(kHex[c & 15])})
                shown.push_back(e);
        } else {
            shown.push_back(c);
        }
    }
    return "status: " + TextToUtf8(shown);
}

void HeadlessView::SetStatePicture(int state) {
    // m_state starts empty, so the first call prints even for the waiting state; later repeats
    // print nothing.
    if (m_state == state) return;
    m_state = state;
    Print(PanelLine(state));
}

void HeadlessView::SetStatusText(const std::u16string& text) {
    if (m_status == text) return;
    m_status = text;
    Print(StatusLine(text));
}

void HeadlessView::SetBusy(bool busy) {
    if (m_busy == busy) return;
    m_busy = busy;
    Print(busy ? "busy: on" : "busy: off");
}

void HeadlessView::ShowBlinkPhase(int) {}

void HeadlessView::Notify(const std::u16string&) {}

void HeadlessView::Print(const std::string& what) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    // The milliseconds past the whole second, 0 to 999, printed with three digits.
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    // Fills this local std::tm instead of the shared static one that localtime returns.
    localtime_r(&seconds, &local);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    std::fprintf(m_out, "%s.%03d %s\n", stamp, static_cast<int>(millis), what.c_str());
    // m_out may be any stream, so each line is pushed out as soon as it is written.
    std::fflush(m_out);
}
