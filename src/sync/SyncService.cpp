// SyncService: the session's course on the host side and the reader that turns messages into events.
#include "SyncService.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "AFCStandarFileSystem.h"
#include "AppleApi.h"
#include "CFRef.h"
#include "CopyCFStringUtf8.h"
#include "DeviceInfo.h"
#include "WaitBound.h"

using namespace apple;
using ruvo::WaitBoundMs;

namespace {

// Path of the phone's prefs file; only its first kPrefsWordsEnd bytes are ever read by
// GetLibraryId.
constexpr const char* kPrefsPath = "/iTunes_Control/iTunes/iTunesPrefs";
// The library id when there are no usable prefs: missing, unopenable, or shorter than the two
// words it is made of (the word at offset 96 needs 100 bytes).
constexpr const char* kNoLibraryId = "0000000000000000";
constexpr int kPrefsWordsEnd = 100;
// The host name this system gives the phone.
constexpr const char* kSyncHostName = "Ruvo";
constexpr const char* kHostVersion = "11.1.0.126";

// Reads four bytes from offset as a little-endian 32-bit word, whatever the host's byte order; the
// caller must make sure offset + 4 is within the bytes, which GetLibraryId does by asking for at
// least 100 before reading offset 96.
uint32_t WordAt(const std::string& bytes, size_t offset) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + offset;
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// False both when the names differ and when the name cannot be turned into UTF-8, so an unreadable
// name matches no message.
bool NameIs(CFStringRef name, const char* text) {
    const auto utf8 = CopyCFStringUtf8(name);
    return utf8 && *utf8 == text;
}

}  // namespace

// The bound is worked out once, on the first call, and kept for the process's life; later changes
// to the environment are not seen.
std::chrono::milliseconds SyncService::WaitBound() {
    static const int bound = WaitBoundMs("RUVO_SYNC_TIMEOUT_MS", kWaitBoundMs);
    return std::chrono::milliseconds(bound);
}

SyncService::SyncService() { ResetSessionState(); }

SyncService::~SyncService() { CloseSession(); }

// Closing first joins the reader thread, so no message can set a flag between the clearing below
// and the next session. The cached library id is not cleared here, and CloseSession also drops the
// signal, so CreateSignal has to follow before a wait means anything.
void SyncService::ResetSessionState() {
    // A session still open belongs to the previous operation: it ends first.
    CloseSession();
    std::scoped_lock lock(m_stateMutex);
    m_syncAllowed = m_manifestReceived = m_readyForSync = m_syncFinished = m_syncFailed = false;
    m_failureCode.reset();
    m_assetIds.clear();
}

void SyncService::CreateSignal() { m_signal = std::make_unique<SyncSignal>(); }

// Null when no media file system is bound; every caller checks for it.
AFCService* SyncService::MediaFiles() const { return m_bound.mediaFileSystem; }

// The first result is cached for the object's life, including the empty id from an unreadable
// file. Example: a word of 0x11223344 at offset 96 and 0x01020304 at offset 20 give 0x10203040,
// printed after eight zeros as "0000000010203040".
std::string SyncService::GetLibraryId() {
    if (m_libraryId) return *m_libraryId;
    std::string id = kNoLibraryId;
    AFCService* media = MediaFiles();
    if (media && media->EnsureConnected() && media->FileExists(kPrefsPath)) {
        const int size = media->GetFileSize(kPrefsPath);
        const uint64_t reference = media->OpenFile(kPrefsPath, kModeRead);
        if (reference != 0) {
            std::string bytes;
            id.clear();  // opened but not readable: the empty id
            // Only the bytes up to the second word are used, so no more are read, whatever size
            // the phone states for the file.
            if (size > 0 && media->ReadExact(reference, bytes, std::min(size, kPrefsWordsEnd))) {
                if (bytes.size() >= static_cast<size_t>(kPrefsWordsEnd)) {
                    char text[17];
                    std::snprintf(text, sizeof text, "%08X%08X", 0u, WordAt(bytes, 96) ^ WordAt(bytes, 20));
                    id = text;
                } else {
                    id = kNoLibraryId;
                }
            }
            std::memset(bytes.data(), 0, bytes.size());
            media->CloseFile(reference);
        }
    }
    m_libraryId = id;
    return id;
}

// The library id is worked out before the connection exists, because GetLibraryId reads the phone
// over AFC.
bool SyncService::OpenSession() {
    const std::string libraryId = GetLibraryId();
    std::optional<std::string> deviceId;
    if (m_bound.deviceInfo) deviceId = m_bound.deviceInfo->deviceIdentifier;
    if (!deviceId || !AppleApi.ATHostConnectionCreateWithLibrary) return false;
    CFRef library = MakeCFString(libraryId.c_str());
    CFRef device = MakeCFString(deviceId->c_str());
    if (!library || !device) return false;
    ATHostConnectionRef connection =
        AppleApi.ATHostConnectionCreateWithLibrary(As<CFStringRef>(library), As<CFStringRef>(device), 0);
    if (!connection) return false;
    std::scoped_lock lock(m_sessionLock);
    // The connection is stored before the reader starts, and starting the thread makes that store
    // visible to it.
    m_connection = connection;
    m_stopReading = false;
    try {
        m_reader = std::thread(&SyncService::ReadMessages, this);
    } catch (const std::system_error&) {
        AppleApi.ATHostConnectionDestroy(connection);
        m_connection = nullptr;
        return false;
    }
    return true;
}

void SyncService::ReadMessages() {
    // The connection is read from this thread only; CloseSession stops and joins it before the
    // connection goes.
    const ATHostConnectionRef connection = m_connection;
    // The loop ends on the stop flag, on a null message, or once a finish or failure has been
    // recorded, so nothing is read after the outcome.
    while (!m_stopReading.load()) {
        ATCFMessageRef message = AppleApi.ATHostConnectionReadMessage(connection);
        // The library answers null only once the link is gone for good.
        if (!message) break;
        HandleMessage(message);
        AppleApi.CFRelease(message);
        std::scoped_lock lock(m_stateMutex);
        if (m_syncFinished || m_syncFailed) break;
    }
}

// Each flag sends the signal only when it first turns true, so a repeated message cannot wake a
// waiter twice.
void SyncService::HandleMessage(ATCFMessageRef message) {
    CFStringRef name = AppleApi.ATCFMessageGetName(message);
    if (!name) return;
    bool signal = false;
    {
        std::scoped_lock lock(m_stateMutex);
        if (NameIs(name, "SyncAllowed")) {
            signal = !m_syncAllowed;
            m_syncAllowed = true;
        } else if (NameIs(name, "ReadyForSync")) {
            signal = !m_readyForSync;
            m_readyForSync = true;
        } else if (NameIs(name, "AssetManifest")) {
            CFRef key = MakeCFString("AssetManifest");
            CFTypeRef manifest = key ? AppleApi.ATCFMessageGetParam(message, As<CFStringRef>(key)) : nullptr;
            // Only the first well-formed manifest is taken; later ones, and manifests that are not
            // dictionaries, change nothing and send no signal.
            if (!manifest || AppleApi.CFGetTypeID(manifest) != AppleApi.CFDictionaryGetTypeID() || m_manifestReceived)
                return;
            CFRef ringtone = MakeCFString("Ringtone");
            const void* list =
                ringtone ? AppleApi.CFDictionaryGetValue(static_cast<CFDictionaryRef>(manifest), ringtone.get())
                         : nullptr;
            if (!list) return;
            CFRef assetKey = MakeCFString("AssetID");
            const auto array = static_cast<CFArrayRef>(list);
            // A "Ringtone" value that is not an array gives no ids, yet the manifest still counts
            // as received.
            const CFIndex count =
                AppleApi.CFGetTypeID(list) == AppleApi.CFArrayGetTypeID() ? AppleApi.CFArrayGetCount(array) : 0;
            for (CFIndex i = 0; i < count; ++i) {
                const void* entry = AppleApi.CFArrayGetValueAtIndex(array, i);
                // Entries that are not dictionaries, or whose AssetID is not a string, are skipped
                // without ending the list.
                if (!entry || AppleApi.CFGetTypeID(entry) != AppleApi.CFDictionaryGetTypeID()) continue;
                const void* id = AppleApi.CFDictionaryGetValue(static_cast<CFDictionaryRef>(entry), assetKey.get());
                if (!id || AppleApi.CFGetTypeID(id) != AppleApi.CFStringGetTypeID()) continue;
                if (auto text = CopyCFStringUtf8(static_cast<CFStringRef>(id))) m_assetIds.push_back(*text);
            }
            m_manifestReceived = true;
            signal = true;
        } else if (NameIs(name, "SyncFinished")) {
            signal = !m_syncFinished;
            m_syncFinished = true;
        } else if (NameIs(name, "SyncFailed") || NameIs(name, "ConnectionInvalid")) {
            signal = !m_syncFailed;
            // A code is taken only from a SyncFailed that comes first; once any failure is
            // recorded, later codes are ignored.
            if (!m_syncFailed && NameIs(name, "SyncFailed")) {
                CFRef key = MakeCFString("ErrorCode");
                CFTypeRef code = key ? AppleApi.ATCFMessageGetParam(message, As<CFStringRef>(key)) : nullptr;
                int64_t value = 0;
                if (code && AppleApi.CFGetTypeID(code) == AppleApi.CFNumberGetTypeID() &&
                    AppleApi.CFNumberGetValue(static_cast<CFNumberRef>(code), kCFNumberSInt64Type, &value))
                    m_failureCode = value;
            }
            m_syncFailed = true;
        }
    }
    // The signal is released after the state mutex is let go, so a woken waiter can read the flags
    // at once.
    if (signal) Signal();
}

void SyncService::Signal() {
    if (m_signal) m_signal->Release();
}

// With no signal object it returns true at once; a timeout marks the session failed, so later
// SyncFailed checks agree with the false answer.
bool SyncService::WaitForSignal() {
    if (!m_signal) return true;
    if (m_signal->Wait(WaitBound())) return true;
    // Nothing came within the bound: the phone is not going on with this session.
    std::scoped_lock lock(m_stateMutex);
    m_syncFailed = true;
    return false;
}

void SyncService::SendSyncRequest(CFArrayRef dataclasses, CFDictionaryRef anchors, CFArrayRef synced) {
    if (!m_connection) return;
    // The power assertion turned on here is turned off by FinishMetadataSync.
    SetPowerAssertion(true);
    const std::string libraryId = GetLibraryId();
    CFRef hostInfo(AppleApi.CFDictionaryCreateMutable(nullptr, 0, AppleApi.kCFTypeDictionaryKeyCallBacks,
                                                      AppleApi.kCFTypeDictionaryValueCallBacks));
    if (!hostInfo) return;
    const auto info = As<CFMutableDictionaryRef>(hostInfo);
    const std::pair<const char*, const char*> texts[] = {
        {"Version", kHostVersion}, {"SyncHostName", kSyncHostName}, {"LibraryID", libraryId.c_str()}};
    for (const auto& [key, value] : texts) {
        CFRef k = MakeCFString(key);
        CFRef v = MakeCFString(value);
        // A pair whose strings cannot be made is left out of the host info, and the request is
        // still sent.
        if (k && v) AppleApi.CFDictionaryAddValue(info, k.get(), v.get());
    }
    if (synced) {
        CFRef k = MakeCFString("SyncedDataclasses");
        if (k) AppleApi.CFDictionaryAddValue(info, k.get(), synced);
    }
    AppleApi.ATHostConnectionSendSyncRequest(m_connection, dataclasses, anchors, info);
}

void SyncService::FinishMetadataSync(CFDictionaryRef first, CFDictionaryRef second) {
    if (!m_connection) return;
    AppleApi.ATHostConnectionSendMetadataSyncFinished(m_connection, first, second);
    SetPowerAssertion(false);
}

// Returns kNoConnection when there is no session; otherwise it returns the library's answer.
int SyncService::SetPowerAssertion(bool on) {
    if (!m_connection) return kNoConnection;
    return AppleApi.ATHostConnectionSendPowerAssertion(m_connection,
                                                       on ? *AppleApi.kCFBooleanTrue : *AppleApi.kCFBooleanFalse);
}

// The order matters: the flag is set before the destroy, so a reader woken by it leaves the loop,
// and the join comes before the pointer is cleared, so the reader never outlives the connection it
// copied. The signal is dropped even when no session was open.
void SyncService::CloseSession() {
    std::scoped_lock lock(m_sessionLock);
    if (m_connection) {
        // The reader stops at its next turn; destroying the connection wakes it from a blocked
        // read, and the library lets the connection go only once no call is inside it.
        m_stopReading = true;
        AppleApi.ATHostConnectionDestroy(m_connection);
        if (m_reader.joinable()) m_reader.join();
        m_connection = nullptr;
    }
    m_signal.reset();
}

// The size is checked once a second; for example, a bound of 5 s gives checks at attempts 0 to 5,
// that is six checks and five pauses, before the wait gives up.
bool SyncService::WaitForRemoteSize(const char* path, int length) {
    AFCService* media = MediaFiles();
    if (!media) return false;
    constexpr auto kPause = std::chrono::seconds(1);
    for (int attempt = 0;; ++attempt) {
        if (media->GetFileSize(path) >= length) return true;
        if (attempt == kRemoteSizeWaitBound / kPause) return false;
        std::this_thread::sleep_for(kPause);
    }
}

// Like the getters below, this reads under the state mutex because the reader thread writes these
// fields; AssetIds returns a copy for the same reason.
bool SyncService::SyncAllowed() {
    std::scoped_lock lock(m_stateMutex);
    return m_syncAllowed;
}

bool SyncService::ManifestReceived() {
    std::scoped_lock lock(m_stateMutex);
    return m_manifestReceived;
}

bool SyncService::ReadyForSync() {
    std::scoped_lock lock(m_stateMutex);
    return m_readyForSync;
}

bool SyncService::SyncFinished() {
    std::scoped_lock lock(m_stateMutex);
    return m_syncFinished;
}

std::optional<int64_t> SyncService::FailureCode() {
    std::scoped_lock lock(m_stateMutex);
    return m_failureCode;
}

bool SyncService::SyncFailed() {
    std::scoped_lock lock(m_stateMutex);
    return m_syncFailed;
}

std::vector<std::string> SyncService::AssetIds() {
    std::scoped_lock lock(m_stateMutex);
    return m_assetIds;
}
