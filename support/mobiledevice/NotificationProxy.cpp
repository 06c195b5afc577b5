// The AMD*Notification* calls: posting phone-wide notifications through a notification_proxy service socket.
#include <plist/plist.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MobileDevice.h"
#include "NoThrowCBorder.h"
#include "PlistHolder.h"
#include "WireStream.h"

using ruvo::CallNoThrow;

namespace {

// A notification name is a short reverse-DNS word; anything longer is refused before it is sent.
constexpr size_t kMaxNameBytes = 1024;
// The proxy's answers are one small dictionary each.
constexpr uint32_t kMaxAnswerBytes = 64 * 1024;
constexpr int kDefaultTimeoutMs = 5000;

std::optional<std::string> Utf8(CFStringRef value) {
    if (!value || CFGetTypeID(value) != CFStringGetTypeID()) return std::nullopt;
    std::vector<char> buffer(static_cast<size_t>(CFStringGetLength(value)) * 3 + 1);
    if (!CFStringGetCString(value, buffer.data(), static_cast<CFIndex>(buffer.size()), kCFStringEncodingUTF8))
        return std::nullopt;
    return std::string(buffer.data());
}

bool SendCommand(int socket, const char* command, const std::string* name) {
    ruvo::PlistHolder message(plist_new_dict());
    plist_dict_set_item(message.get(), "Command", plist_new_string(command));
    if (name) plist_dict_set_item(message.get(), "Name", plist_new_string(name->c_str()));
    return ruvo::wire::SendFramedPlist(socket, message.get());
}

}  // namespace

extern "C" {

MD_EXPORT int AMDPostNotification(int socket, CFStringRef notification, CFStringRef userInfo) {
    if (socket < 0 || !notification) return MDERR_INVALID_ARGUMENT;
    return CallNoThrow<int>(MDERR_NO_MEMORY, [&]() -> int {
        // The proxy posts a bare name; user info has no place in its message.
        (void)userInfo;
        const auto name = Utf8(notification);
        if (!name || name->empty() || name->size() > kMaxNameBytes) return MDERR_INVALID_ARGUMENT;
        return SendCommand(socket, "PostNotification", &*name) ? MDERR_OK : MDERR_SOCKET;
    });
}

MD_EXPORT int AMDShutdownNotificationProxy(int socket, unsigned int timeoutMs) {
    if (socket < 0) return MDERR_INVALID_ARGUMENT;
    return CallNoThrow<int>(MDERR_NO_MEMORY, [&]() -> int {
        if (!SendCommand(socket, "Shutdown", nullptr)) return MDERR_SOCKET;
        const int bound = timeoutMs ? static_cast<int>(std::min(timeoutMs, 60000u)) : kDefaultTimeoutMs;
        // The proxy has taken everything sent before once it says it is going; relays of names
        // this connection observed may come first and are passed over.
        for (int relays = 0; relays < 64; ++relays) {
            ruvo::PlistHolder answer;
            switch (ruvo::wire::ReadFramedPlist(socket, kMaxAnswerBytes, bound, answer)) {
            case ruvo::wire::FrameRead::Message: break;
            case ruvo::wire::FrameRead::Closed: return MDERR_TIMEOUT;
            case ruvo::wire::FrameRead::Malformed: return MDERR_PROTOCOL;
            }
            if (ruvo::PlistString(plist_dict_get_item(answer.get(), "Command")) == "ProxyDeath") return MDERR_OK;
        }
        return MDERR_PROTOCOL;
    });
}

}  // extern "C"
