// NotificationProxy: posts phone-wide notifications through the device's notification_proxy service.
#pragma once

#include "AppleKernelService.h"

// The names of one bracket (a sync, say) go over one service connection, which Finish (or the
// destructor) ends as the phone's proxy expects of a poster: a shutdown whose answer says the
// phone has taken every name. A connection that broke is replaced once for the next name. Every
// step is bounded (kAnswerBoundMs for the answer), so a phone that is pulled or silent costs at
// most that long.
class NotificationProxy : public AppleKernelService {
public:
    static constexpr unsigned int kAnswerBoundMs = 3000;
    // The notifications of a sync with the phone's media library.
    static constexpr const char* kSyncWillStart = "com.apple.itunes-mobdev.syncWillStart";
    static constexpr const char* kSyncLockRequest = "com.apple.itunes-mobdev.syncLockRequest";
    static constexpr const char* kSyncDidStart = "com.apple.itunes-mobdev.syncDidStart";
    static constexpr const char* kSyncDidFinish = "com.apple.itunes-mobdev.syncDidFinish";

    using AppleKernelService::AppleKernelService;
    ~NotificationProxy() override;

    // True when the name (UTF-8) was sent to the phone.
    bool Post(const char* name);
    // Ends the connection; true when the phone said it took everything posted on it.
    bool Finish();
};
