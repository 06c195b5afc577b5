// NotificationProxy: one service connection per posted name.
#include "NotificationProxy.h"

#include "AppleApi.h"
#include "CFRef.h"

using namespace apple;

bool NotificationProxy::Post(const char* name) {
    if (!name || !*name) return false;
    const int socket = StartService("com.apple.mobile.notification_proxy");
    if (socket <= 0) return false;
    CFRef text(AppleApi.CFStringCreateWithCString(nullptr, name, kCFStringEncodingUTF8));
    const bool posted = text && AppleApi.AMDPostNotification(socket, As<CFStringRef>(text), nullptr) == 0 &&
                        AppleApi.AMDShutdownNotificationProxy(socket, kAnswerBoundMs) == 0;
    CloseSocket();
    return posted;
}
