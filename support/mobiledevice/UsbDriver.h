// UsbDriver: the device driver for real phones: usbmuxd's attach and detach events, lockdown values, installation_proxy and raw service sockets through libimobiledevice.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "DeviceDriver.h"

namespace ruvo::md {

// The usbmuxd socket libusbmuxd uses: USBMUXD_SOCKET_ADDRESS ("UNIX:/path") when set, else
// /var/run/usbmuxd.
std::string UsbmuxdSocketPath();

// The driver listens to usbmuxd itself (Listen: Attached, Detached, Paired), on a thread of its
// own: libusbmuxd's event thread never finds a custom socket again once it went away, leaks a
// descriptor at each loss of the service and drops Paired. When the service goes away (stopped,
// restarted, killed with its socket file left behind), every phone it served is reported
// detached, and the driver connects again as soon as a service answers at the path (it looks
// every kRetryPeriod); the phones usbmuxd then lists are attached again. A service is listened to
// only once it answers a device list as usbmuxd does.
//
// Trust is never granted here: the driver never pairs. A phone is paired when usbmuxd holds a
// pair record for it and a lockdown session starts with that record; anything else on an attached
// phone is "needs trust". usbmuxd's Paired notice (the phone was trusted and its record saved) is
// reported as a replug: the phone is detached and attached again, so it is asked afresh.
class UsbDriver final : public DeviceDriver {
public:
    static constexpr std::chrono::milliseconds kRetryPeriod{250};

    UsbDriver();
    ~UsbDriver() override;

    UsbDriver(const UsbDriver&) = delete;
    UsbDriver& operator=(const UsbDriver&) = delete;

    // Also sets SIGPIPE to be ignored when the process left it at its default (see UsbDriver.cpp).
    bool Start(DeviceListener& listener) override;
    void Stop() override;

private:
    void Run();
    // Listens on the connected service until it goes away or the driver stops.
    void Listen(int fd);
    void Attach(uint64_t deviceId, const std::string& udid);
    void Detach(uint64_t deviceId);
    void Replug(uint64_t deviceId);
    void DetachAll();

    const std::string m_socketPath;
    DeviceListener* m_listener = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;  // guarded by m_mutex
    int m_stopEvent = -1;     // an eventfd, readable once Stop is called
    std::thread m_thread;
    // The phones reported attached, by unique device id, and usbmuxd's ids for them; guarded by
    // m_devicesMutex.
    std::mutex m_devicesMutex;
    std::map<std::string, std::shared_ptr<DeviceBackend>> m_attached;
    std::map<uint64_t, std::string> m_ids;
};

}  // namespace ruvo::md
