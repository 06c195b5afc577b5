// NotificationProxy: the names of a bracket on one service connection, ended by the proxy's shutdown.
#include "NotificationProxy.h"

#include "AppleApi.h"
#include "CFRef.h"

using namespace apple;

NotificationProxy::~NotificationProxy() { Finish(); }

bool NotificationProxy::Post(const char* name) {
    if (!name || !*name) return false;
    CFRef text(AppleApi.CFStringCreateWithCString(nullptr, name, kCFStringEncodingUTF8));
    if (!text) return false;
    // The connection of the names before, else a new one; one that broke is replaced once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (m_socket <= 0 && StartService("com.apple.mobile.notification_proxy") <= 0) return false;
        if (AppleApi.AMDPostNotification(m_socket, As<CFStringRef>(text), nullptr) == 0) return true;
        CloseSocket();
    }
    return false;
}

bool NotificationProxy::Finish() {
    if (m_socket <= 0) return false;
    const bool taken = AppleApi.AMDShutdownNotificationProxy(m_socket, kAnswerBoundMs) == 0;
    CloseSocket();
    return taken;
}
