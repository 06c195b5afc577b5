// NotificationProxy: posts phone-wide notifications through the device's notification_proxy service.
#pragma once

#include "AppleKernelService.h"

// Each post is a service connection of its own, as the phone's proxy expects of a poster: the name,
// then a shutdown whose answer says the phone has taken the name, then the connection ends. Every
// step is bounded (kAnswerBoundMs for the answer), so a phone that is pulled or silent costs at most
// that long.
class NotificationProxy : public AppleKernelService {
public:
    static constexpr unsigned int kAnswerBoundMs = 3000;
    // The notifications of a sync with the phone's media library.
    static constexpr const char* kSyncWillStart = "com.apple.itunes-mobdev.syncWillStart";
    static constexpr const char* kSyncLockRequest = "com.apple.itunes-mobdev.syncLockRequest";
    static constexpr const char* kSyncDidStart = "com.apple.itunes-mobdev.syncDidStart";
    static constexpr const char* kSyncDidFinish = "com.apple.itunes-mobdev.syncDidFinish";

    using AppleKernelService::AppleKernelService;

    // True when the phone took the name (UTF-8).
    bool Post(const char* name);
};
