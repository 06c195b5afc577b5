// DeviceLinkFunctions: free functions on GetDeviceLink(-1).
#include "DeviceLinkFunctions.h"

#include <algorithm>
#include <cstring>

#include "DeviceManager.h"
#include "TextEncoding.h"

using namespace apple;

namespace {

// Reads one text value from the link at index -1 by calling the given member function on it. When
// there is no link, the link is not ready, or the text is empty, the function returns before the
// memset, so the buffer keeps whatever the caller put in it. The buffer must hold
// kDeviceValueBufferSize bytes.
void CopyValue(std::u16string (DeviceLink::*value)(), char* buffer) {
    DeviceLink* link = GetDeviceLink(-1);
    if (!link || !link->IsReady()) return;
    const std::u16string text = (link->*value)();
    if (text.empty()) return;
    const std::string ansi = TextToAnsi(text);
    std::memset(buffer, 0, kDeviceValueBufferSize);
    // One byte stays zero, so the buffer always holds a terminated text.
    std::memcpy(buffer, ansi.data(), std::min<size_t>(ansi.size(), kDeviceValueBufferSize - 1));
}

}  // namespace

// Each copier inherits CopyValue's rule: nothing is written when there is no value, so callers
// should clear the buffer first.
void CopyProductType(char buffer[kDeviceValueBufferSize]) { CopyValue(&DeviceLink::ProductType, buffer); }
void CopyProductVersion(char buffer[kDeviceValueBufferSize]) { CopyValue(&DeviceLink::ProductVersion, buffer); }
void CopyBasebandVersion(char buffer[kDeviceValueBufferSize]) { CopyValue(&DeviceLink::BasebandVersion, buffer); }

// Returns the number of bytes copied into buffer. It returns 0 when there is no ready link, when
// capacity is negative, or when the read fails.
int ReadDeviceFile(const char* path, char* buffer, int capacity) {
    DeviceLink* link = GetDeviceLink(-1);
    if (!link || !link->IsReady() || capacity < 0) return 0;
    ByteBuffer bytes;
    // Only capacity bytes are fetched: a request file of any size costs one small read.
    if (!link->ReadFile(path, bytes, capacity)) return 0;
    // The copy is clamped to capacity, so buffer is never written past capacity even if ReadFile
    // hands back more bytes.
    const int copied = static_cast<int>(std::min<size_t>(bytes.size(), static_cast<size_t>(capacity)));
    std::memcpy(buffer, bytes.data(), static_cast<size_t>(copied));
    bytes.Wipe();
    return copied;
}

// Passes WriteFile's result straight back to the caller; only a missing or unready link is turned
// into 0 here.
int WriteDeviceFile(const char* path, const char* data, int length) {
    DeviceLink* link = GetDeviceLink(-1);
    if (!link || !link->IsReady()) return 0;
    return link->WriteFile(path, data, length);
}

std::unique_ptr<CJson> FindInstalledApp(const std::u16string& category, const char* bundleId) {
    DeviceLink* link = GetDeviceLink(-1);
    if (!link || !bundleId) return nullptr;
    return link->FindInstalledApp(category, Utf8OrAnsiToText(bundleId));
}
