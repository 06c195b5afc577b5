// VirtualDevice: a virtual phone's values, apps, trust and services, read from its folder on each call.
#include "VirtualDevice.h"

#include <cctype>
#include <utility>

namespace ruvo::md {
namespace {

// Maps each phone-side start error onto the driver's code of the same name.
ServiceError ToServiceError(phone::StartError error) {
    switch (error) {
    case phone::StartError::None: return ServiceError::None;
    case phone::StartError::NotFound: return ServiceError::NotFound;
    case phone::StartError::NotPaired: return ServiceError::NotPaired;
    case phone::StartError::Gone: return ServiceError::Gone;
    case phone::StartError::Busy: return ServiceError::Busy;
    case phone::StartError::Socket: return ServiceError::Socket;
    }
    // A value outside the listed cases ends up here and reads as a socket failure.
    return ServiceError::Socket;
}

}  // namespace

// m_services is built from m_dir, which is declared before it and so is already set when
// m_services is constructed.
VirtualDevice::VirtualDevice(std::string uniqueId, std::string dir)
    : m_uniqueId(std::move(uniqueId)), m_dir(std::move(dir)), m_services(m_dir) {}

// A phone that is no longer present, or whose folder gives no config, counts as unpaired.
bool VirtualDevice::IsPaired() {
    const auto config = LoadIfPresent();
    return config && config->trusted;
}

// A trusted phone never reports locked, even with its passcode lock set.
bool VirtualDevice::IsLocked() {
    const auto config = LoadIfPresent();
    return config && !config->trusted && config->passcodeLocked;
}

// A key not listed below gets nothing back, as does any key on an absent phone. ProductName and
// CPUArchitecture are fixed values.
std::optional<std::string> VirtualDevice::Value(std::string_view key) {
    const auto config = LoadIfPresent();
    if (!config) return std::nullopt;
    if (key == "DeviceName") return config->deviceName;
    if (key == "ProductType") return config->productType;
    if (key == "ProductVersion") return config->productVersion;
    if (key == "BasebandVersion") return config->basebandVersion;
    if (key == "UniqueDeviceID") return config->uniqueDeviceId;
    if (key == "ProductName") return std::string("iPhone OS");
    if (key == "CPUArchitecture") return std::string("arm64");
    if (key == "DeviceClass") {
        // "iPhone12,1" -> "iPhone", "iPad8,1" -> "iPad".
        std::string deviceClass;
        for (char c : config->productType) {
            if (!std::isalpha(static_cast<unsigned char>(c))) break;
            deviceClass += c;
        }
        // A product type that starts with no letter, such as "8,1", yields an empty class, which
        // falls back to "iPhone".
        return deviceClass.empty() ? std::string("iPhone") : deviceClass;
    }
    return std::nullopt;
}

std::optional<std::vector<AppRecord>> VirtualDevice::Applications() {
    const auto config = LoadIfPresent();
    if (!config) return std::nullopt;
    std::vector<AppRecord> apps;
    // System apps come first, then user apps. An id listed in both appears twice.
    for (const auto& id : config->systemApps) apps.push_back({id, AppType::System});
    for (const auto& id : config->userApps) apps.push_back({id, AppType::User});
    return apps;
}

ServiceStart VirtualDevice::StartService(std::string_view name) {
    // An unplugged attachment answers Gone without asking the phone services.
    if (!IsPresent()) return {-1, ServiceError::Gone};
    const phone::StartedService started = m_services.Start(name);
    return {started.fd, ToServiceError(started.error)};
}

void VirtualDevice::Unplug() {
    // Presence is cleared before the connections end, so a call that arrives meanwhile already
    // fails.
    m_present.store(false);
    m_services.Unplug();
}

void VirtualDevice::StopServices() {
    m_present.store(false);
    m_services.Stop();
}

bool VirtualDevice::ServesConnections() { return m_services.ActiveConnections() > 0; }

std::optional<phone::PhoneConfig> VirtualDevice::LoadIfPresent() const {
    if (!IsPresent()) return std::nullopt;
    return phone::LoadPhone(m_dir);
}

}  // namespace ruvo::md
