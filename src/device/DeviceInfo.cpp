// DeviceInfo: one session, four values and the identifier.
#include "DeviceInfo.h"

#include "AppleApi.h"
#include "CopyCFStringUtf8.h"

using namespace apple;

// Resets every value and mustUnlock, so a read that fails leaves nothing from an earlier read
// behind.
void DeviceInfo::ClearValues() {
    productVersion.reset();
    basebandVersion.reset();
    productType.reset();
    deviceName.reset();
    deviceIdentifier.reset();
    mustUnlock = false;
}

bool DeviceInfo::ReadValues() {
    ClearValues();
    if (!BeginSession()) {
        // With no session every value stays empty; AsksForUnlock then tells a locked device apart
        // from one that only needs to trust this computer.
        mustUnlock = AsksForUnlock();
        return false;
    }
    productVersion = CopyValueText("ProductVersion");
    basebandVersion = CopyValueText("BasebandVersion");
    productType = CopyValueText("ProductType");
    deviceName = CopyValueText("DeviceName");
    if (CFStringRef identifier = AppleApi.AMDeviceCopyDeviceIdentifier(m_device)) {
        deviceIdentifier = CopyCFStringUtf8(identifier);
        AppleApi.CFRelease(identifier);
    }
    // The session's end is not checked: once a session opened, the read counts as done even if
    // some values came back empty.
    EndSession();
    return true;
}

std::optional<std::string> DeviceInfo::CopyValueText(const char* key) {
    // Nothing comes back for a null device or key, or when the key string cannot be made; the key
    // and any value are released on every path that made them.
    if (!m_device || !key) return std::nullopt;
    CFStringRef keyString = AppleApi.CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    if (!keyString) return std::nullopt;
    std::optional<std::string> text;
    if (CFTypeRef value = AppleApi.AMDeviceCopyValue(m_device, nullptr, keyString)) {
        // Only strings are read as texts; anything else counts as no value.
        if (AppleApi.CFGetTypeID(value) == AppleApi.CFStringGetTypeID())
            text = CopyCFStringUtf8(static_cast<CFStringRef>(value));
        AppleApi.CFRelease(value);
    }
    AppleApi.CFRelease(keyString);
    return text;
}
