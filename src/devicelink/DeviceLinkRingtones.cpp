// DeviceLinkRingtones: the device link's ringtone operations, run in its phone's turn on service connections of their own, through the phone's sync agent or its ringtone registry.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "AFCStandarFileSystem.h"
#include "DeviceInfo.h"
#include "DeviceLink.h"
#include "DeviceLinkFunctions.h"
#include "DeviceManager.h"
#include "Medias.h"
#include "NotificationProxy.h"
#include "RingtoneRegistry.h"
#include "RingtoneTurn.h"

namespace {

std::atomic<FILE*> g_routeLog{nullptr};

// How long an operation waits for its phone's turn: twice the longest the operation ahead can
// take: a sync session (four session messages, each within one sync wait, and two sync lists, each
// within the remote-size bound) refused at its last step, then the registry route (the sync lock's
// bound, and a minute for the tone, the registry and their answers), so that one ends even when
// the phone is slow at every step. An operation that would wait longer fails (the app hears that
// the system is busy) rather than keeping its worker thread.
std::chrono::milliseconds TurnWaitBound() {
    return 2 * (4 * SyncService::WaitBound() + 2 * std::chrono::milliseconds(SyncService::kRemoteSizeWaitBound) +
                RingtoneRegistry::LockBound() + std::chrono::minutes(1));
}

enum class Route { Auto, Sync, Registry };

// RUVO_RINGTONE_ROUTE: "sync" or "registry" forces a route; anything else leaves the choice to the phone.
Route ForcedRoute() {
    const char* asked = std::getenv("RUVO_RINGTONE_ROUTE");
    if (asked && std::strcmp(asked, "sync") == 0) return Route::Sync;
    if (asked && std::strcmp(asked, "registry") == 0) return Route::Registry;
    return Route::Auto;
}

// The services one ringtone operation works with: a media file system, a device record and a
// notification poster of its own, for the device and identifier of one snapshot of the link.
// Nothing here is the link's, so the notification thread may replace the link's services meanwhile.
struct OperationServices {
    explicit OperationServices(const DeviceLink::DeviceSnapshot& snapshot)
        : device(snapshot.device), media(device), info(device), notifications(device) {
        info.deviceIdentifier = snapshot.identifier;
    }
    ~OperationServices() {
        media.Close();
        info.Close();
        notifications.Close();
    }
    DeviceServiceSet Set() { return {nullptr, &media, nullptr, &info, device}; }

    apple::AMDeviceRef device;
    AFCStandarFileSystem media;
    DeviceInfo info;
    NotificationProxy notifications;
};

// Runs the operation with services of its own, in the turn of the link's phone; failed when the
// turn did not come in time. The services end before the turn is handed on.
template <typename Result, typename Operation>
Result InPhoneTurn(DeviceLink& link, Result failed, Operation operation) {
    const DeviceLink::DeviceSnapshot snapshot = link.Snapshot();
    // A link without an identifier has nothing to sync with; it still takes a turn (its own
    // line), which costs nothing and keeps one course for every operation.
    RingtoneTurn turn(snapshot.identifier.value_or(std::string()), TurnWaitBound());
    if (!turn.Held()) return failed;
    OperationServices services(snapshot);
    return operation(snapshot, services);
}

}  // namespace

void DeviceLink::SetRouteLog(FILE* log) { g_routeLog.store(log); }

bool DeviceLink::NoteSyncRefused(uint64_t connection) {
    if (connection == 0 || m_refusedConnection.exchange(connection) == connection) return false;
    if (FILE* log = g_routeLog.load()) {
        std::fputs("ringtones: the phone's sync agent refused this computer; ringtones go through the phone's "
                   "ringtone registry\n",
                   log);
        std::fflush(log);
    }
    return true;
}

CJson* DeviceLink::ListRingtones() {
    // The list waits for its turn too: in the middle of another operation the phone may be
    // rewriting the catalogue.
    return InPhoneTurn<CJson*>(*this, nullptr, [](const DeviceSnapshot&, OperationServices& services) {
        Medias medias;
        medias.Bind(services.Set());
        return medias.ReadRingtoneCatalogue();
    });
}

// Runs a change of the phone's ringtones through the route of the attachment: the sync agent's
// session first (sync, a Medias operation), and the registry (registry, a RingtoneRegistry
// operation) when the route is forced or the agent refused this computer, before anything changed
// on the phone, in this operation or an earlier one of the attachment.
template <typename SyncOperation, typename RegistryOperation>
int DeviceLink::ChangeRingtones(RingtoneFailure* why, SyncOperation sync, RegistryOperation registry) {
    if (why) *why = RingtoneFailure{RingtoneFailure::Kind::Failed, {}};
    return InPhoneTurn(*this, 0, [&](const DeviceSnapshot& snapshot, OperationServices& services) {
        const Route route = ForcedRoute();
        if (route == Route::Sync || (route == Route::Auto && !UsesRegistryRoute(snapshot.connection))) {
            Medias medias;
            medias.Bind(services.Set());
            if (sync(medias)) {
                if (why) *why = RingtoneFailure{};
                return 1;
            }
            if (route == Route::Sync || !medias.SyncRefused()) return 0;
            NoteSyncRefused(snapshot.connection);
        }
        RingtoneRegistry phoneRegistry(services.media, services.notifications, snapshot.identifier.value_or(""));
        return registry(phoneRegistry) ? 1 : 0;
    });
}

int DeviceLink::AddRingtone(const unsigned char* data, int length, const char* title, int durationSeconds,
                            const Medias::ChosenCallback& chosen, RingtoneFailure* why) {
    return ChangeRingtones(
        why, [&](Medias& medias) { return medias.AddRingtone(data, length, title, durationSeconds, chosen); },
        [&](RingtoneRegistry& registry) {
            return registry.AddRingtone(data, length, title, durationSeconds, chosen, why);
        });
}

int DeviceLink::DeleteRingtones(const std::u16string& pidJson, RingtoneFailure* why) {
    return ChangeRingtones(
        why, [&](Medias& medias) { return medias.DeleteRingtones(pidJson); },
        [&](RingtoneRegistry& registry) { return registry.DeleteRingtones(pidJson, why); });
}

int DeleteDeviceRingtones(const std::u16string& pidJson, int linkIndex) {
    DeviceLink* link = GetDeviceLink(linkIndex);
    return link ? link->DeleteRingtones(pidJson) : 0;
}
