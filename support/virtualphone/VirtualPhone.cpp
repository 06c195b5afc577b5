// VirtualPhone: reading and writing a phone directory's state, and the hub of known phones.
#include "VirtualPhone.h"

#include <plist/plist.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "MediaArea.h"
#include "PlistHolder.h"
#include "ReplaceFile.h"

namespace fs = std::filesystem;

namespace ruvo::phone {
namespace {

// The state file's name inside a phone directory. CreatePhone refuses a directory that already has
// it, and RegisteredPhones skips a hub entry whose target lacks it.
constexpr const char* kStateFile = "device.plist";
// A state file is a few hundred bytes; anything far larger is not ours.
constexpr std::uintmax_t kMaxStateFileSize = 1 << 20;
// Both keys are named by LoadPhone and SavePhone. The library id is written only once it has been
// set, so a missing key reads back as no sync yet.
constexpr const char* kLastSyncLibraryKey = "LastSyncLibraryID";
constexpr const char* kSyncAgentOpenKey = "SyncAgentOpen";

// Every error text goes through here, so a caller that wants only the boolean may pass a null
// error pointer.
void SetError(std::string* error, const std::string& text) {
    if (error) *error = text;
}

// When the key is missing or PlistString yields nothing, the fallback is used. This lets LoadPhone
// keep PhoneConfig's defaults for fields a hand-written or older file lacks.
std::string StringItem(plist_t dict, const char* key, const std::string& fallback) {
    return PlistString(plist_dict_get_item(dict, key)).value_or(fallback);
}

// Only a boolean node counts. A string "true" or an integer 1 gives the fallback, not its value.
bool BoolItem(plist_t dict, const char* key, bool fallback) {
    plist_t item = plist_dict_get_item(dict, key);
    if (!item || plist_get_node_type(item) != PLIST_BOOLEAN) return fallback;
    uint8_t value = 0;
    plist_get_bool_val(item, &value);
    return value != 0;
}

// Anything but an array yields an empty list. Entries that give no string, or an empty one, are
// dropped, so no app with an empty bundle id is ever loaded.
std::vector<std::string> StringArray(plist_t array) {
    std::vector<std::string> result;
    if (!array || plist_get_node_type(array) != PLIST_ARRAY) return result;
    for (uint32_t i = 0; i < plist_array_get_size(array); ++i) {
        const auto value = PlistString(plist_array_get_item(array, i));
        if (value && !value->empty()) result.push_back(*value);
    }
    return result;
}

// Each new string node is appended into the array. The caller holds the array until it is set into
// a dictionary.
plist_t NewStringArray(const std::vector<std::string>& items) {
    plist_t array = plist_new_array();
    for (const auto& item : items) plist_array_append_item(array, plist_new_string(item.c_str()));
    return array;
}

// Forty lowercase hex digits, the first of the two forms IsValidDeviceId accepts. Each digit is
// one random_device draw taken modulo 16.
std::string NewDeviceId() {
    std::random_device random;
    static const char digits[] = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 40; ++i) id.push_back(digits[random() % 16]);
    return id;
}

// A bundle identifier names a folder under containers/: it must be one plain name.
bool IsSafeBundleId(const std::string& id) {
    // An empty name, "." or ".." would make the container path containers/ itself or its parent.
    // 255 bytes is the largest single file name Linux allows.
    if (id.empty() || id == "." || id == ".." || id.size() > 255) return false;
    for (char c : id)
        if (c == '/' || c == '\0') return false;
    return true;
}

}  // namespace

// isxdigit accepts either case. An empty id fails both length tests.
bool IsValidDeviceId(std::string_view id) {
    const auto hex = [](std::string_view part) {
        return std::all_of(part.begin(), part.end(),
                           [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    };
    // The 40-digit form is all hex.
    if (id.size() == 40) return hex(id);
    // The 25-character form is 8 + 1 + 16: id[8] must be '-', the first 8 and the 16 after it must
    // be hex. Any other length is rejected.
    return id.size() == 25 && id[8] == '-' && hex(id.substr(0, 8)) && hex(id.substr(9));
}

// DIR itself is opened as given, links included. Only the components below it are opened with
// O_NOFOLLOW. O_PATH descriptors serve just as anchors for the next openat. An empty component
// list returns DIR's own descriptor.
UniqueFd OpenPhoneFolder(const std::string& dir, std::initializer_list<std::string_view> components) {
    UniqueFd folder(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (std::string_view component : components) {
        // Once any open has failed, the invalid descriptor is carried to the return without
        // checking the remaining names.
        if (!folder.Valid()) break;
        const std::string name(component);
        // A name that could climb out or span several levels ends the walk with an invalid
        // descriptor, even if the folder exists.
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return UniqueFd();
        folder = UniqueFd(::openat(folder.Get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return folder;
}

std::string MediaRoot(const std::string& dir) { return (fs::path(dir) / "media").string(); }

// bundleId is joined unchecked; CreatePhone passes only ids IsSafeBundleId has accepted.
std::string ContainerRoot(const std::string& dir, const std::string& bundleId) {
    return (fs::path(dir) / "containers" / bundleId).string();
}

std::optional<PhoneConfig> LoadPhone(const std::string& dir) {
    std::error_code ec;
    fs::path file = fs::path(dir) / kStateFile;
    // The size is checked before reading. A missing file makes file_size fail, and 0 or more than
    // 1 MiB is refused, so the read below is always bounded.
    auto size = fs::file_size(file, ec);
    if (ec || size == 0 || size > kMaxStateFileSize) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    plist_t raw = nullptr;
    // On a parse failure raw stays null. The holder owns whatever was parsed, including a
    // non-dictionary root that is then refused.
    plist_from_memory(text.data(), static_cast<uint32_t>(text.size()), &raw);
    PlistHolder root(raw);
    if (!raw || plist_get_node_type(raw) != PLIST_DICT) return std::nullopt;

    PhoneConfig config;
    config.deviceName = StringItem(raw, "DeviceName", config.deviceName);
    config.productType = StringItem(raw, "ProductType", config.productType);
    config.productVersion = StringItem(raw, "ProductVersion", config.productVersion);
    config.basebandVersion = StringItem(raw, "BasebandVersion", config.basebandVersion);
    // The device id has no default. An invalid one rejects the whole file, because the id names
    // the phone's hub entry.
    config.uniqueDeviceId = StringItem(raw, "UniqueDeviceID", "");
    if (!IsValidDeviceId(config.uniqueDeviceId)) return std::nullopt;
    // Trusted, OffersAfc2 and SyncAgentOpen default to true when absent or not boolean, matching
    // PhoneConfig. PasscodeLocked and Plugged default to false.
    config.trusted = BoolItem(raw, "Trusted", true);
    config.passcodeLocked = BoolItem(raw, "PasscodeLocked", false);
    config.offersAfc2 = BoolItem(raw, "OffersAfc2", true);
    config.plugged = BoolItem(raw, "Plugged", false);
    // A PlugCount that is not an unsigned integer node leaves the count at 0.
    if (plist_t count = plist_dict_get_item(raw, "PlugCount"); count && plist_get_node_type(count) == PLIST_UINT)
        plist_get_uint_val(count, &config.plugCount);
    plist_t apps = plist_dict_get_item(raw, "Applications");
    if (apps && plist_get_node_type(apps) == PLIST_DICT) {
        config.systemApps = StringArray(plist_dict_get_item(apps, "System"));
        config.userApps = StringArray(plist_dict_get_item(apps, "User"));
    }
    // A missing or non-string value leaves the id empty (nullopt): no sync received yet.
    config.lastSyncLibraryId = PlistString(plist_dict_get_item(raw, kLastSyncLibraryKey));
    config.syncAgentOpen = BoolItem(raw, kSyncAgentOpenKey, true);
    return config;
}

bool SavePhone(const std::string& dir, const PhoneConfig& config) {
    // Every field is written on each save, so a save drops any key this code does not know. The
    // root dictionary owns each node set into it.
    PlistHolder root(plist_new_dict());
    plist_t dict = root.get();
    plist_dict_set_item(dict, "DeviceName", plist_new_string(config.deviceName.c_str()));
    plist_dict_set_item(dict, "ProductType", plist_new_string(config.productType.c_str()));
    plist_dict_set_item(dict, "ProductVersion", plist_new_string(config.productVersion.c_str()));
    plist_dict_set_item(dict, "BasebandVersion", plist_new_string(config.basebandVersion.c_str()));
    plist_dict_set_item(dict, "UniqueDeviceID", plist_new_string(config.uniqueDeviceId.c_str()));
    plist_dict_set_item(dict, "Trusted", plist_new_bool(config.trusted));
    plist_dict_set_item(dict, "PasscodeLocked", plist_new_bool(config.passcodeLocked));
    plist_dict_set_item(dict, "OffersAfc2", plist_new_bool(config.offersAfc2));
    plist_dict_set_item(dict, "Plugged", plist_new_bool(config.plugged));
    plist_dict_set_item(dict, "PlugCount", plist_new_uint(config.plugCount));
    plist_t apps = plist_new_dict();
    plist_dict_set_item(apps, "System", NewStringArray(config.systemApps));
    plist_dict_set_item(apps, "User", NewStringArray(config.userApps));
    plist_dict_set_item(dict, "Applications", apps);
    // Writing the key only when set lets an unset id survive a save and load unchanged.
    if (config.lastSyncLibraryId)
        plist_dict_set_item(dict, kLastSyncLibraryKey, plist_new_string(config.lastSyncLibraryId->c_str()));
    plist_dict_set_item(dict, kSyncAgentOpenKey, plist_new_bool(config.syncAgentOpen));

    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(dict, &xml, &length);
    if (!xml) return false;
    std::string text(xml, length);
    // The XML is copied into text before libplist's buffer is freed.
    plist_to_xml_free(xml);
    return ReplaceFileAt(AT_FDCWD, (fs::path(dir) / kStateFile).string(), text);
}

bool CreatePhone(const std::string& dir, PhoneConfig config, std::string* error) {
    std::error_code ec;
    // A failure to check counts as absent, because fs::exists with an error code returns false
    // then.
    if (fs::exists(fs::path(dir) / kStateFile, ec)) {
        SetError(error, dir + " already holds a phone");
        return false;
    }
    // All bundle ids are checked before anything is created, so a bad id leaves no folders behind.
    for (const auto& id : config.userApps) {
        if (!IsSafeBundleId(id)) {
            SetError(error, "not a bundle identifier: " + id);
            return false;
        }
    }
    for (const auto& id : config.systemApps) {
        if (!IsSafeBundleId(id)) {
            SetError(error, "not a bundle identifier: " + id);
            return false;
        }
    }
    // A supplied id is still validated. Only an empty one is replaced.
    if (config.uniqueDeviceId.empty()) config.uniqueDeviceId = NewDeviceId();
    if (!IsValidDeviceId(config.uniqueDeviceId)) {
        SetError(error, "not a unique device id: " + config.uniqueDeviceId);
        return false;
    }

    // Each step runs only while ec is clear, so the first failure is the one reported. Only user
    // apps get containers; system apps are just listed.
    fs::create_directories(fs::path(dir) / "media" / "iTunes_Control" / "iTunes", ec);
    if (!ec) fs::create_directories(fs::path(dir) / "media" / "iTunes_Control" / "Ringtones", ec);
    for (const auto& id : config.userApps) {
        if (!ec) fs::create_directories(fs::path(ContainerRoot(dir, id)) / "Documents", ec);
    }
    if (ec) {
        SetError(error, "cannot create " + dir + ": " + ec.message());
        return false;
    }
    // The sync lock needs media/ to exist, so it comes after the folders.
    if (!EnsureSyncLock(dir)) {
        SetError(error, "cannot create the sync lock of " + dir + ": " + std::strerror(errno));
        return false;
    }
    if (!SavePhone(dir, config)) {
        SetError(error, "cannot write " + (fs::path(dir) / kStateFile).string() + ": " + std::strerror(errno));
        return false;
    }
    // Registration comes last, so the hub never points at a directory without a state file.
    return RegisterPhone(dir, error);
}

namespace {

// Holds the phone's update lock (an advisory lock on its folder) while it lives, so that two
// commands changing the same phone at once take turns instead of losing one change.
class UpdateLock {
public:
    explicit UpdateLock(const std::string& dir) : m_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        // flock waits for any other holder. The wait is retried when a signal interrupts it.
        while (m_fd.Valid() && ::flock(m_fd.Get(), LOCK_EX) != 0 && errno == EINTR) {}
    }
    bool Held() const { return m_fd.Valid(); }

private:
    UniqueFd m_fd;  // closing it releases the lock
};

// Load, change and save all happen under the lock, so two Set* calls on one phone run one after
// the other. Each sees the other's result instead of overwriting it.
bool Update(const std::string& dir, std::string* error, const std::function<void(PhoneConfig&)>& change) {
    UpdateLock lock(dir);
    // A folder that cannot be opened is reported the same way as one with no state file.
    if (!lock.Held()) {
        SetError(error, dir + " holds no phone");
        return false;
    }
    auto config = LoadPhone(dir);
    if (!config) {
        SetError(error, dir + " holds no phone");
        return false;
    }
    change(*config);
    if (!SavePhone(dir, *config)) {
        SetError(error, "cannot write the state of " + dir);
        return false;
    }
    return true;
}

}  // namespace

bool SetPlugged(const std::string& dir, bool plugged, std::string* error) {
    // A phone that is plugged in must be one the driver can find.
    if (plugged && !RegisterPhone(dir, error)) return false;
    return Update(dir, error, [plugged](PhoneConfig& c) {
        // The count rises only on an unplugged-to-plugged change. With count 3 and unplugged,
        // plugging gives 4; plugging again keeps 4.
        if (plugged && !c.plugged) ++c.plugCount;
        c.plugged = plugged;
    });
}

bool SetTrusted(const std::string& dir, bool trusted, std::string* error) {
    return Update(dir, error, [trusted](PhoneConfig& c) { c.trusted = trusted; });
}

bool SetPasscodeLocked(const std::string& dir, bool locked, std::string* error) {
    return Update(dir, error, [locked](PhoneConfig& c) { c.passcodeLocked = locked; });
}

bool SetLastSyncLibraryId(const std::string& dir, const std::string& libraryId, std::string* error) {
    // Capturing libraryId by reference holds because Update calls the change before returning.
    return Update(dir, error, [&libraryId](PhoneConfig& c) { c.lastSyncLibraryId = libraryId; });
}

bool SetSyncAgentOpen(const std::string& dir, bool open, std::string* error) {
    return Update(dir, error, [open](PhoneConfig& c) { c.syncAgentOpen = open; });
}

bool EnsureSyncLock(const std::string& dir) {
    const UniqueFd media = OpenPhoneFolder(dir, {"media"});
    // Without media/ there is nowhere for the lock, so this returns false.
    if (!media.Valid()) return false;
    // The name in the media root itself, without the media area's lookups (which ask the kernel
    // once per process how to confine them): a link or anything else in its place is left as it is.
    const UniqueFd lock(
        ::openat(media.Get(), kSyncLockFile, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    struct stat st {};
    // With O_CREAT and no O_EXCL, an existing lock is simply opened. O_NOFOLLOW makes a link there
    // fail. O_NONBLOCK lets a FIFO open without waiting, and S_ISREG then rejects it. A directory
    // in its place fails the open.
    return lock.Valid() && ::fstat(lock.Get(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string HubDirectory() {
    // An explicit hub wins even when it is relative.
    if (const char* hub = std::getenv("RUVO_PHONE_HUB"); hub && *hub) return hub;
    fs::path base;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state) {
        base = state;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home) {
            // The password entry is asked only when HOME is unset or empty.
            const passwd* user = ::getpwuid(::getuid());
            home = user ? user->pw_dir : nullptr;
        }
        // No home at all: there is no private place for a hub, and a shared one (under /tmp,
        // say) would let another user list phones of theirs to us.
        if (!home || !*home) return std::string();
        base = fs::path(home) / ".local" / "state";
    }
    return (base / "ruvo" / "phones").string();
}

namespace {

// Creates the hub and any missing folder above it, each one private to the user.
bool MakePrivateDirectories(const fs::path& path, std::error_code& ec) {
    // The path is built one component at a time. For /home/u/.local/state/ruvo/phones, "/" and the
    // existing folders give EEXIST and are passed over with their modes unchanged. Only new
    // folders get 0700, less the umask.
    fs::path partial;
    for (const auto& component : path) {
        partial /= component;
        if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
        ec = std::error_code(errno, std::generic_category());
        return false;
    }
    // EEXIST is also returned for a file, so the final path is checked to be a directory.
    if (!fs::is_directory(path, ec)) {
        if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
        return false;
    }
    return true;
}

}  // namespace

bool RegisterPhone(const std::string& dir, std::string* error) {
    auto config = LoadPhone(dir);
    if (!config) {
        SetError(error, dir + " holds no phone");
        return false;
    }
    std::error_code ec;
    // Making the path absolute and then normal lets "p" and "./q/../p" give the same target, so
    // the equality test below skips rewriting a link that is already right.
    fs::path absolute = fs::absolute(dir, ec);
    if (ec) {
        SetError(error, "cannot resolve " + dir);
        return false;
    }
    absolute = absolute.lexically_normal();
    fs::path hub = HubDirectory();
    if (hub.empty()) {
        SetError(error, "no phone hub: set RUVO_PHONE_HUB or HOME");
        return false;
    }
    if (!MakePrivateDirectories(hub, ec)) {
        SetError(error, "cannot create the phone hub " + hub.string() + ": " + ec.message());
        return false;
    }
    fs::path link = hub / config->uniqueDeviceId;
    std::error_code readError;
    // If the entry cannot be read as a link, the returned path is empty and never equal, so the
    // entry is replaced.
    if (fs::read_symlink(link, readError) == absolute) return true;
    // Replace the entry atomically: a watcher never sees the phone missing.
    fs::path temp = hub / ("." + config->uniqueDeviceId + ".tmp" + std::to_string(getpid()));
    fs::remove(temp, ec);
    fs::create_directory_symlink(absolute, temp, ec);
    // rename replaces an existing entry in one step.
    if (!ec) fs::rename(temp, link, ec);
    if (ec) {
        fs::remove(temp, readError);
        SetError(error, "cannot register " + dir + " in " + hub.string() + ": " + ec.message());
        return false;
    }
    return true;
}

std::vector<std::string> RegisteredPhones() {
    std::vector<std::string> phones;
    std::error_code ec;
    const std::string hub = HubDirectory();
    if (hub.empty()) return phones;
    fs::directory_iterator it(hub, ec);
    if (ec) return phones;
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        // Entries that are not a device id, or not links, are skipped. Listing order is the
        // directory's order, which is unspecified.
        if (!IsValidDeviceId(name)) continue;
        std::error_code linkError;
        fs::path target = fs::read_symlink(entry.path(), linkError);
        if (linkError) continue;
        if (!fs::exists(target / kStateFile, linkError)) continue;
        phones.push_back(target.string());
    }
    return phones;
}

}  // namespace ruvo::phone
