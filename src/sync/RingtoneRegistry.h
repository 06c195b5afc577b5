// RingtoneRegistry: adding and deleting ringtones by changing the phone's ringtone registry over AFC, inside the phone's sync lock.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "AFCService.h"
#include "NotificationProxy.h"

// Why a ringtone operation did not go through, for callers that tell a person more than "failed".
struct RingtoneFailure {
    enum class Kind {
        None,
        Failed,           // anything else: a lost phone, a refused write, a sync that did not finish
        PhoneBusy,        // another computer holds the phone's sync lock
        RegistryDamaged,  // the registry is there but is not one this program may change
    };
    Kind kind = Kind::None;
    // RegistryDamaged: the copy of the damaged registry kept on this computer, or the registry's path
    // on the phone when no copy could be kept.
    std::string path;
};

// The phone's Settings list its ringtone registry, "/iTunes_Control/iTunes/Ringtones.plist": one
// entry per tone file of "/iTunes_Control/Ringtones/". A computer that may not sync with the phone
// (its sync agent wants an authentication only the phone maker's software has) can still add a
// tone by writing the file and its entry itself, as long as it does so inside the sync lock that
// every syncing computer takes, so that neither sees the other's half-done work:
//   post syncWillStart; open /com.apple.itunes.lock_sync; post syncLockRequest; lock it exclusively
//   (asked every 200 ms, for at most 10 s); post syncDidStart; the work; unlock; close; post
//   syncDidFinish.
// The registry is the user's data: it is read whole, changed by one entry, written whole under a
// temporary name and renamed over the old one, read back and compared, and a copy of it as it was
// is kept on this computer before every change. Every other key, of the registry and of every
// other entry, keeps its value and type.
//
// An object serves one operation on one phone, on the caller's thread, with the media area's AFC
// service and the notification proxy of that phone (both borrowed).
class RingtoneRegistry {
public:
    static constexpr const char* kRegistryPath = "/iTunes_Control/iTunes/Ringtones.plist";
    static constexpr const char* kToneFolder = "/iTunes_Control/Ringtones/";
    static constexpr const char* kLockPath = "/com.apple.itunes.lock_sync";
    // Temporary files of this program on the phone: ".ruvo-<random>.part" in the tone folder and
    // beside the registry. One left by a stop is removed at the next lock.
    static constexpr const char* kTemporaryPrefix = ".ruvo-";
    static constexpr const char* kTemporarySuffix = ".part";
    static constexpr std::chrono::milliseconds kLockRetry{200};
    static constexpr int kLockBoundMs = 10000;
    // The largest registry read (the catalogue reader's bound).
    static constexpr int kMaxRegistryBytes = 64 * 1024 * 1024;
    // Copies of the registry kept on this computer, per phone.
    static constexpr size_t kHostCopiesKept = 20;
    // Beside them, the tone files an operation under way may leave without an entry if it is
    // stopped (an addition's tone before the registry names it, a deletion's files once it no
    // longer does), one name a line; the next operation on the phone removes those no entry names.
    static constexpr const char* kPendingFile = "pending";
    static constexpr long kMaxPendingBytes = 64 * 1024;

    // How long the lock is asked for: kLockBoundMs, shortened by RUVO_SYNC_LOCK_TIMEOUT_MS.
    static std::chrono::milliseconds LockBound();
    // Where the copies of this phone's registry go: <state folder>/registry/<deviceId>; empty when
    // there is no state folder or the id is no plain word (letters, digits, '-').
    static std::string HostCopyFolder(const std::string& deviceId);

    RingtoneRegistry(AFCService& media, NotificationProxy& notifications, std::string deviceId);

    // Called with the persistent id and the file name (relative to the tone folder) once the lock is
    // held and before anything on the phone changes (see Medias::ChosenCallback).
    using ChosenCallback = std::function<void(long long pid, const std::string& fileName)>;
    // Adds the tone (its bytes as they are) with the title (ANSI) and the duration in seconds.
    bool AddRingtone(const unsigned char* data, int length, const char* title, int seconds,
                     const ChosenCallback& chosen, RingtoneFailure* why);
    // Deletes the entries of the persistent ids (the "PID" members of the JSON text) and then their
    // files; ids without an entry are done already. Tone files without an entry, and entries not
    // asked for, are left alone.
    bool DeleteRingtones(const std::u16string& pidJson, RingtoneFailure* why);

private:
    class SyncLock;
    struct Registry;

    enum class Read { Ok, Damaged, Failed };
    // With the lock held: removes this program's leftovers and reads the registry; false (why set)
    // when the operation cannot go on.
    bool Begin(const SyncLock& lock, Registry& registry, RingtoneFailure* why);
    Read ReadRegistry(Registry& registry);
    // Keeps a copy of the bytes on this computer; its path, or empty when it could not be kept.
    std::string KeepHostCopy(const std::string& bytes);
    // The copy of a damaged registry, or the registry's path on the phone when none could be kept.
    std::string KeepDamagedCopy(const std::string& bytes);
    // Writes the registry under a temporary name, renames it over the registry and reads it back.
    bool WriteRegistry(const std::string& bytes);
    // Puts the bytes the registry had back (removes it when it had none), when this operation
    // replaced it.
    void RestoreRegistry(const std::string& before);
    // Removes this program's temporary files left by a stop.
    void RemoveStaleTemporaries();
    // The pending tone files (kPendingFile): noted before they may be left without an entry, and
    // settled (those no entry names removed) at the next operation's start.
    std::string PendingPath() const;
    void NotePending(const std::vector<std::string>& files);
    void SettlePending(const Registry& registry);
    std::string TemporaryName(const char* folder);
    std::string DrawToneName();
    static void Fail(RingtoneFailure* why, RingtoneFailure::Kind kind, std::string path = {});

    AFCService& m_media;
    NotificationProxy& m_notifications;
    const std::string m_deviceId;
    bool m_renamed = false;  // a registry of this operation's has replaced the phone's
};
