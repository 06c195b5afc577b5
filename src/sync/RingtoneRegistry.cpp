// RingtoneRegistry: the sync lock and its notifications, the registry read, changed by one entry, written and read back, and the host copies.
#include "RingtoneRegistry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AppleApi.h"
#include "CFRef.h"
#include "CJson.h"
#include "Medias.h"
#include "MakeRandomText.h"
#include "ReplaceFile.h"
#include "TextEncoding.h"
#include "UserFolders.h"
#include "WaitBound.h"

using namespace apple;

namespace {

constexpr const char* kUpperLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr const char* kHexDigits = "0123456789ABCDEF";
constexpr const char* kRegistryFolder = "/iTunes_Control/iTunes/";
constexpr auto kNameDrawBound = std::chrono::seconds(15);

// For tests: RUVO_TEST_REGISTRY_PAUSE=STEP makes the operation stop at that step for a while (and say
// so on standard error), so that a test can end the process there.
void PauseForTest(const char* step) {
    const char* asked = std::getenv("RUVO_TEST_REGISTRY_PAUSE");
    if (!asked || std::strcmp(asked, step) != 0) return;
    std::fprintf(stderr, "registry: paused at %s\n", step);
    std::fflush(stderr);
    std::this_thread::sleep_for(std::chrono::seconds(30));
}

std::string ViewText(CFTypeRef value) {
    if (!value || AppleApi.CFGetTypeID(value) != AppleApi.CFStringGetTypeID()) return std::string();
    const auto string = static_cast<CFStringRef>(value);
    std::vector<char> buffer(static_cast<size_t>(AppleApi.CFStringGetLength(string)) * 4 + 1);
    if (!AppleApi.CFStringGetCString(string, buffer.data(), static_cast<CFIndex>(buffer.size()),
                                     kCFStringEncodingUTF8))
        return std::string();
    return std::string(buffer.data());
}

bool IsType(CFTypeRef value, CFTypeID (*typeId)()) { return value && AppleApi.CFGetTypeID(value) == typeId(); }

// The persistent id an entry names: its integer "PID" (or a decimal text, as some tools write it).
std::optional<long long> PidOf(CFTypeRef entry) {
    if (!IsType(entry, AppleApi.CFDictionaryGetTypeID)) return std::nullopt;
    CFRef key = MakeCFString("PID");
    CFTypeRef pid = AppleApi.CFDictionaryGetValue(static_cast<CFDictionaryRef>(entry), key.get());
    if (IsType(pid, AppleApi.CFNumberGetTypeID)) {
        int64_t value = 0;
        if (AppleApi.CFNumberGetValue(static_cast<CFNumberRef>(pid), kCFNumberSInt64Type, &value)) return value;
        return std::nullopt;
    }
    const std::string text = ViewText(pid);
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::atoll(text.c_str());
}

std::string Serialise(CFTypeRef plist) {
    CFRef data(AppleApi.CFPropertyListCreateData(nullptr, plist, kCFPropertyListBinaryFormat_v1_0, 0, nullptr));
    if (!data) return std::string();
    const auto bytes = static_cast<CFDataRef>(data.get());
    return std::string(reinterpret_cast<const char*>(AppleApi.CFDataGetBytePtr(bytes)),
                       static_cast<size_t>(AppleApi.CFDataGetLength(bytes)));
}

// The registry's XML text: every number and text it holds, for choosing an id that occurs nowhere.
std::u16string SearchText(CFTypeRef plist) {
    CFRef data(AppleApi.CFPropertyListCreateXMLData(nullptr, plist));
    if (!data) return std::u16string();
    const auto bytes = static_cast<CFDataRef>(data.get());
    return Utf8ToText(std::string_view(reinterpret_cast<const char*>(AppleApi.CFDataGetBytePtr(bytes)),
                                       static_cast<size_t>(AppleApi.CFDataGetLength(bytes))));
}

// The time for a copy's name: 20261214T010203.456Z, so that names sort as the copies were made.
std::string UtcStamp() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm parts{};
    gmtime_r(&now.tv_sec, &parts);
    char text[80];
    std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>(now.tv_nsec / 1000000 % 1000));
    return text;
}

// A path of the phone (UTF-8) as the file services take it (ANSI); nothing when the ANSI code page
// cannot hold it, so that no other file is ever named in its place.
std::optional<std::string> PhonePath(const std::string& utf8) {
    std::string ansi = TextToAnsi(Utf8ToText(utf8));
    if (AnsiToUtf8(ansi) != utf8) return std::nullopt;
    return ansi;
}

}  // namespace

// The registry as read: its bytes, and the tree with its "Ringtones" dictionary (owned by the tree).
struct RingtoneRegistry::Registry {
    std::string bytes;
    CFRef tree;
    CFMutableDictionaryRef tones = nullptr;
};

// The sync bracket: constructed, it posts and asks for the lock within the bound; destroyed, it
// unlocks, closes and says the sync is over, whatever happened in between.
class RingtoneRegistry::SyncLock {
public:
    SyncLock(AFCService& media, NotificationProxy& notifications) : m_media(media), m_notifications(notifications) {
        m_notifications.Post(NotificationProxy::kSyncWillStart);
        m_file = m_media.OpenFile(kLockPath, AFCService::kModeReadWrite);
        if (m_file == 0) return;
        m_notifications.Post(NotificationProxy::kSyncLockRequest);
        const auto giveUp = std::chrono::steady_clock::now() + LockBound();
        for (;;) {
            const int result = m_media.LockFile(m_file, AFC_LOCK_EX | AFC_LOCK_NB);
            if (result == 0) break;
            if (result != AFCService::kLockWouldBlock) return;
            if (std::chrono::steady_clock::now() + kLockRetry > giveUp) {
                m_busy = true;
                return;
            }
            std::this_thread::sleep_for(kLockRetry);
        }
        m_held = true;
        m_notifications.Post(NotificationProxy::kSyncDidStart);
    }
    ~SyncLock() {
        if (m_file != 0) {
            if (m_held) m_media.LockFile(m_file, AFC_LOCK_UN | AFC_LOCK_NB);
            m_media.CloseFile(m_file);
        }
        m_notifications.Post(NotificationProxy::kSyncDidFinish);
        m_notifications.Finish();
    }
    SyncLock(const SyncLock&) = delete;
    SyncLock& operator=(const SyncLock&) = delete;

    bool Held() const { return m_held; }
    // Another computer kept the lock for the whole bound.
    bool Busy() const { return m_busy; }

private:
    AFCService& m_media;
    NotificationProxy& m_notifications;
    uint64_t m_file = 0;
    bool m_held = false;
    bool m_busy = false;
};

std::chrono::milliseconds RingtoneRegistry::LockBound() {
    return std::chrono::milliseconds(ruvo::WaitBoundMs("RUVO_SYNC_LOCK_TIMEOUT_MS", kLockBoundMs));
}

std::string RingtoneRegistry::HostCopyFolder(const std::string& deviceId) {
    if (deviceId.empty() || deviceId.size() > 64 ||
        deviceId.find_first_not_of("0123456789ABCDEFabcdef-") != std::string::npos)
        return std::string();
    const std::string state = ruvo::StateFolder();
    return state.empty() ? std::string() : state + "/registry/" + deviceId;
}

RingtoneRegistry::RingtoneRegistry(AFCService& media, NotificationProxy& notifications, std::string deviceId)
    : m_media(media), m_notifications(notifications), m_deviceId(std::move(deviceId)) {}

void RingtoneRegistry::Fail(RingtoneFailure* why, RingtoneFailure::Kind kind, std::string path) {
    if (!why) return;
    why->kind = kind;
    why->path = std::move(path);
}

RingtoneRegistry::Read RingtoneRegistry::ReadRegistry(Registry& registry) {
    // Only the phone's word that there is no registry makes a new one: a registry that could not
    // be looked at is never taken for a missing one and written over.
    const std::optional<long long> size = m_media.StatedSize(kRegistryPath);
    if (!size) return Read::Failed;
    if (*size > kMaxRegistryBytes) return Read::Damaged;
    if (*size > 0) {
        ByteBuffer bytes;
        // One byte more than the bound shows a file that grew past it since its size was read.
        if (!m_media.ReadFile(kRegistryPath, bytes, kMaxRegistryBytes + 1)) return Read::Failed;
        if (bytes.size() > static_cast<size_t>(kMaxRegistryBytes)) return Read::Damaged;
        registry.bytes.assign(bytes.data(), bytes.size());
    }
    if (registry.bytes.empty()) {
        registry.tree.reset(AppleApi.CFDictionaryCreateMutable(nullptr, 0, AppleApi.kCFTypeDictionaryKeyCallBacks,
                                                               AppleApi.kCFTypeDictionaryValueCallBacks));
        CFRef tones(AppleApi.CFDictionaryCreateMutable(nullptr, 0, AppleApi.kCFTypeDictionaryKeyCallBacks,
                                                       AppleApi.kCFTypeDictionaryValueCallBacks));
        CFRef key = MakeCFString("Ringtones");
        if (!registry.tree || !tones || !key) return Read::Failed;
        AppleApi.CFDictionarySetValue(As<CFMutableDictionaryRef>(registry.tree), key.get(), tones.get());
        registry.tones = As<CFMutableDictionaryRef>(tones);
        return Read::Ok;
    }
    CFRef data(AppleApi.CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(registry.bytes.data()),
                                     static_cast<CFIndex>(registry.bytes.size())));
    if (!data) return Read::Failed;
    CFPropertyListFormat format = 0;
    // XML or binary; the containers come mutable, so the tree is changed where it stands.
    registry.tree.reset(AppleApi.CFPropertyListCreateWithData(nullptr, static_cast<CFDataRef>(data.get()),
                                                              kCFPropertyListMutableContainers, &format, nullptr));
    if (!IsType(registry.tree.get(), AppleApi.CFDictionaryGetTypeID)) return Read::Damaged;
    CFRef key = MakeCFString("Ringtones");
    CFTypeRef tones = AppleApi.CFDictionaryGetValue(static_cast<CFDictionaryRef>(registry.tree.get()), key.get());
    if (!IsType(tones, AppleApi.CFDictionaryGetTypeID)) return Read::Damaged;
    const auto dict = static_cast<CFDictionaryRef>(tones);
    const CFIndex count = AppleApi.CFDictionaryGetCount(dict);
    std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
    if (count > 0) AppleApi.CFDictionaryGetKeysAndValues(dict, keys.data(), values.data());
    for (CFIndex i = 0; i < count; ++i)
        if (!IsType(keys[static_cast<size_t>(i)], AppleApi.CFStringGetTypeID) ||
            !IsType(values[static_cast<size_t>(i)], AppleApi.CFDictionaryGetTypeID))
            return Read::Damaged;
    registry.tones = static_cast<CFMutableDictionaryRef>(const_cast<void*>(tones));
    return Read::Ok;
}

std::string RingtoneRegistry::KeepHostCopy(const std::string& bytes) {
    const std::string folder = HostCopyFolder(m_deviceId);
    if (folder.empty() || !ruvo::MakePrivateFolder(folder)) return std::string();
    const std::string stamp = UtcStamp();
    std::string name = "Ringtones-" + stamp + ".plist";
    // Two changes within one millisecond keep two copies.
    for (int n = 1; ::access((folder + "/" + name).c_str(), F_OK) == 0 && n < 100; ++n)
        name = "Ringtones-" + stamp + "-" + std::to_string(n) + ".plist";
    const std::string path = folder + "/" + name;
    if (!ruvo::ReplaceFileAt(AT_FDCWD, path, bytes, 0600)) return std::string();

    // Only the newest copies are kept; the names sort as the copies were made.
    std::vector<std::string> copies;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string file = entry->d_name;
            if (file.rfind("Ringtones-", 0) == 0 && file.size() > 6 && file.ends_with(".plist")) copies.push_back(file);
        }
        ::closedir(dir);
    }
    std::sort(copies.begin(), copies.end());
    for (size_t i = 0; i + kHostCopiesKept < copies.size(); ++i) ::unlink((folder + "/" + copies[i]).c_str());
    return path;
}

std::string RingtoneRegistry::PendingPath() const {
    const std::string folder = HostCopyFolder(m_deviceId);
    return folder.empty() ? std::string() : folder + "/" + kPendingFile;
}

void RingtoneRegistry::NotePending(const std::vector<std::string>& files) {
    const std::string path = PendingPath();
    if (path.empty()) return;
    if (files.empty()) {
        ::unlink(path.c_str());
        return;
    }
    std::string lines;
    for (const std::string& file : files) lines += file + "\n";
    if (ruvo::MakePrivateFolder(HostCopyFolder(m_deviceId))) ruvo::ReplaceFileAt(AT_FDCWD, path, lines, 0600);
}

void RingtoneRegistry::SettlePending(const Registry& registry) {
    const std::string path = PendingPath();
    if (path.empty()) return;
    std::string lines;
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return;
        struct stat st {};
        // Only a small regular file of this program's own making is read.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxPendingBytes) {
            lines.resize(static_cast<size_t>(st.st_size));
            const ssize_t got = ::read(fd, lines.data(), lines.size());
            lines.resize(got > 0 ? static_cast<size_t>(got) : 0);
        }
        ::close(fd);
    }
    for (size_t start = 0; start < lines.size();) {
        size_t end = lines.find('\n', start);
        if (end == std::string::npos) end = lines.size();
        const std::string file = lines.substr(start, end - start);
        start = end + 1;
        // A file of the tone folder that no entry names: the one a stop left between the tone's
        // rename and the registry's, or between a deletion's registry and its files.
        if (file.empty() || file == "." || file == ".." || file.find('/') != std::string::npos) continue;
        CFRef key = MakeCFString(file.c_str());
        if (!key || AppleApi.CFDictionaryGetValue(registry.tones, key.get())) continue;
        if (const auto path = PhonePath(std::string(kToneFolder) + file)) m_media.RemovePath(path->c_str());
    }
    ::unlink(path.c_str());
}

std::string RingtoneRegistry::KeepDamagedCopy(const std::string& bytes) {
    std::string path = bytes.empty() ? std::string() : KeepHostCopy(bytes);
    return path.empty() ? std::string(kRegistryPath) : path;
}

std::string RingtoneRegistry::TemporaryName(const char* folder) {
    return std::string(folder) + kTemporaryPrefix + MakeRandomText(12, "abcdefghijklmnopqrstuvwxyz0123456789") +
           kTemporarySuffix;
}

void RingtoneRegistry::RemoveStaleTemporaries() {
    for (const char* folder : {kToneFolder, kRegistryFolder}) {
        AFCDirectoryRef handle = nullptr;
        if (!m_media.OpenDirectory(folder, &handle)) continue;
        std::vector<std::string> stale;
        char* name = nullptr;
        while (m_media.ReadDirectory(handle, &name) && name) {
            const std::string file = name;
            if (file.rfind(kTemporaryPrefix, 0) == 0 && file.ends_with(kTemporarySuffix)) stale.push_back(file);
        }
        m_media.CloseDirectory(handle);
        // Names of this program's own making are plain ASCII, the same in every code page.
        for (const std::string& file : stale) m_media.RemovePath((std::string(folder) + file).c_str());
    }
}

std::string RingtoneRegistry::DrawToneName() {
    const auto giveUp = std::chrono::steady_clock::now() + kNameDrawBound;
    for (;;) {
        if (std::chrono::steady_clock::now() > giveUp) return std::string();
        const std::string name = MakeRandomText(4, kUpperLetters) + ".m4r";
        if (!m_media.FileExists((std::string(kToneFolder) + name).c_str())) return name;
    }
}

bool RingtoneRegistry::WriteRegistry(const std::string& bytes) {
    const std::string temporary = TemporaryName(kRegistryFolder);
    if (!m_media.WriteFile(temporary.c_str(), bytes.data(), static_cast<int>(bytes.size()))) {
        m_media.RemovePath(temporary.c_str());
        return false;
    }
    PauseForTest("registry-written");
    if (!m_media.RenamePath(temporary.c_str(), kRegistryPath)) {
        m_media.RemovePath(temporary.c_str());
        return false;
    }
    m_renamed = true;
    PauseForTest("registry-renamed");
    ByteBuffer back;
    return m_media.ReadFile(kRegistryPath, back, kMaxRegistryBytes + 1) && back.View() == bytes;
}

void RingtoneRegistry::RestoreRegistry(const std::string& before) {
    // A registry that was never replaced is the one it was.
    if (!m_renamed) return;
    if (before.empty()) {
        m_media.RemovePath(kRegistryPath);
        return;
    }
    WriteRegistry(before);
}

bool RingtoneRegistry::Begin(const SyncLock& lock, Registry& registry, RingtoneFailure* why) {
    if (!lock.Held()) {
        if (lock.Busy()) Fail(why, RingtoneFailure::Kind::PhoneBusy);
        return false;
    }
    PauseForTest("locked");
    RemoveStaleTemporaries();
    switch (ReadRegistry(registry)) {
    case Read::Ok: SettlePending(registry); return true;
    case Read::Damaged: Fail(why, RingtoneFailure::Kind::RegistryDamaged, KeepDamagedCopy(registry.bytes)); return false;
    case Read::Failed: return false;
    }
    return false;
}

bool RingtoneRegistry::AddRingtone(const unsigned char* data, int length, const char* title, int seconds,
                                   const ChosenCallback& chosen, RingtoneFailure* why) {
    Fail(why, RingtoneFailure::Kind::Failed);
    if (!data || length <= 0) return false;
    if (!m_media.EnsureConnected()) return false;
    SyncLock lock(m_media, m_notifications);
    Registry registry;
    if (!Begin(lock, registry, why)) return false;
    if (!registry.bytes.empty()) KeepHostCopy(registry.bytes);

    // The new tone's names: a file name free in the folder, a persistent id that occurs nowhere in
    // the registry, and a GUID no entry has.
    const std::string fileName = DrawToneName();
    if (fileName.empty()) return false;
    const long long pid = Medias::ChoosePersistentId(SearchText(registry.tree.get()));
    std::string guid;
    {
        const CFIndex count = AppleApi.CFDictionaryGetCount(registry.tones);
        std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
        if (count > 0) AppleApi.CFDictionaryGetKeysAndValues(registry.tones, keys.data(), values.data());
        CFRef guidKey = MakeCFString("GUID");
        const auto taken = [&](const std::string& candidate) {
            for (const void* entry : values)
                if (ViewText(AppleApi.CFDictionaryGetValue(static_cast<CFDictionaryRef>(entry), guidKey.get())) ==
                    candidate)
                    return true;
            return false;
        };
        do guid = MakeRandomText(16, kHexDigits);
        while (taken(guid));
    }

    CFRef entry(AppleApi.CFDictionaryCreateMutable(nullptr, 0, AppleApi.kCFTypeDictionaryKeyCallBacks,
                                                   AppleApi.kCFTypeDictionaryValueCallBacks));
    if (!entry) return false;
    const auto set = [&](const char* key, CFTypeRef value) {
        CFRef k = MakeCFString(key);
        if (k && value) AppleApi.CFDictionarySetValue(As<CFMutableDictionaryRef>(entry), k.get(), value);
    };
    const std::string titleUtf8 = AnsiToUtf8(title ? title : "");
    const int64_t pidValue = pid;
    const int64_t milliseconds = static_cast<int64_t>(std::max(seconds, 0)) * 1000;
    CFRef name = MakeCFString(titleUtf8.c_str());
    CFRef guidText = MakeCFString(guid.c_str());
    CFRef pidNumber(AppleApi.CFNumberCreate(nullptr, kCFNumberSInt64Type, &pidValue));
    CFRef totalTime(AppleApi.CFNumberCreate(nullptr, kCFNumberSInt64Type, &milliseconds));
    if (!name || !guidText || !pidNumber || !totalTime) return false;
    set("Name", name.get());
    set("GUID", guidText.get());
    set("PID", pidNumber.get());
    set("Total Time", totalTime.get());
    set("Protected Content", *AppleApi.kCFBooleanFalse);

    if (chosen) chosen(pid, fileName);
    // Until the registry names it, the tone is this operation's to remove, also after a stop.
    NotePending({fileName});

    // The tone first, whole under a temporary name, then under its own: the registry never names a
    // file that is not all there.
    const std::string tonePath = std::string(kToneFolder) + fileName;
    const std::string temporary = TemporaryName(kToneFolder);
    if (!m_media.WriteFile(temporary.c_str(), reinterpret_cast<const char*>(data), length) ||
        m_media.GetFileSize(temporary.c_str()) != length) {
        m_media.RemovePath(temporary.c_str());
        NotePending({});
        return false;
    }
    PauseForTest("tone-written");
    if (!m_media.RenamePath(temporary.c_str(), tonePath.c_str())) {
        m_media.RemovePath(temporary.c_str());
        // A rename whose answer was lost may have happened: the next lock settles it.
        return false;
    }
    PauseForTest("tone-renamed");

    CFRef key = MakeCFString(fileName.c_str());
    AppleApi.CFDictionarySetValue(registry.tones, key.get(), entry.get());
    const std::string bytes = Serialise(registry.tree.get());
    if (bytes.empty() || !WriteRegistry(bytes)) {
        // Whatever the phone holds now, it gets the registry it had, and the tone goes.
        RestoreRegistry(registry.bytes);
        if (m_media.RemovePath(tonePath.c_str())) NotePending({});
        return false;
    }
    NotePending({});
    Fail(why, RingtoneFailure::Kind::None);
    return true;
}

bool RingtoneRegistry::DeleteRingtones(const std::u16string& pidJson, RingtoneFailure* why) {
    Fail(why, RingtoneFailure::Kind::Failed);
    std::unique_ptr<CJson> request(CJson::Parse(pidJson));
    CJson* pids = request ? request->FindNode(u"PID", u"") : nullptr;
    if (!pids) return false;
    std::vector<long long> asked;
    for (int i = 0; i < pids->GetChildCount(); ++i) asked.push_back(Medias::DecimalValue(pids->GetChild(i)->GetValue()));

    if (!m_media.EnsureConnected()) return false;
    SyncLock lock(m_media, m_notifications);
    Registry registry;
    if (!Begin(lock, registry, why)) return false;

    // The entries to go, by their file names.
    std::vector<std::string> leaving;
    {
        const CFIndex count = AppleApi.CFDictionaryGetCount(registry.tones);
        std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
        if (count > 0) AppleApi.CFDictionaryGetKeysAndValues(registry.tones, keys.data(), values.data());
        for (size_t i = 0; i < keys.size(); ++i) {
            const std::optional<long long> pid = PidOf(values[i]);
            if (pid && std::find(asked.begin(), asked.end(), *pid) != asked.end())
                leaving.push_back(ViewText(keys[i]));
        }
    }
    if (leaving.empty()) {
        Fail(why, RingtoneFailure::Kind::None);
        return true;
    }
    KeepHostCopy(registry.bytes);
    // Once the registry no longer names them, their files are this operation's to remove, also
    // after a stop.
    NotePending(leaving);
    for (const std::string& file : leaving) {
        CFRef key = MakeCFString(file.c_str());
        if (key) AppleApi.CFDictionaryRemoveValue(registry.tones, key.get());
    }
    const std::string bytes = Serialise(registry.tree.get());
    if (bytes.empty() || !WriteRegistry(bytes)) {
        RestoreRegistry(registry.bytes);
        return false;
    }
    PauseForTest("entries-removed");
    // The files go once no entry names them. An entry's name is a file of the tone folder; one that
    // would reach elsewhere, or that the file services cannot name exactly, keeps its file.
    for (const std::string& file : leaving) {
        if (file.empty() || file == "." || file == ".." || file.find('/') != std::string::npos) continue;
        if (const auto path = PhonePath(std::string(kToneFolder) + file)) m_media.RemovePath(path->c_str());
    }
    NotePending({});
    Fail(why, RingtoneFailure::Kind::None);
    return true;
}
