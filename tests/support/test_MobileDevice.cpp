// Tests of the mobile-device library's device half (notifications, sessions, values, apps, services, house_arrest) against virtual phones.
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CFHolder.h"
#include "MobileDevice.h"
#include "SocketTestSupport.h"
#include "VirtualPhone.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ruvo::phone::PhoneConfig;

namespace {

using socket_test::ReadExact;
using socket_test::SendAll;

// The driver looks at the hub every 200 ms; a notice or a closed socket is waited for this long.
constexpr auto kWait = 5s;

using ruvo::cf::CFHolder;

// Returns nothing both for a null value and for a value of any other type than string, so callers
// can compare the result straight with an expected optional and a missing key reads as nullopt.
std::optional<std::string> Utf8(CFTypeRef value) {
    if (!value || CFGetTypeID(value) != CFStringGetTypeID()) return std::nullopt;
    auto string = static_cast<CFStringRef>(value);
    // CFStringGetLength counts UTF-16 units and one unit needs at most three UTF-8 bytes, plus one
    // for the terminating NUL; for example "Büro-iPhone" is 11 units, so the buffer gets 34 bytes.
    std::vector<char> buffer(static_cast<size_t>(CFStringGetLength(string)) * 3 + 1);
    if (!CFStringGetCString(string, buffer.data(), static_cast<CFIndex>(buffer.size()), kCFStringEncodingUTF8))
        return std::nullopt;
    // Built from the C string, so the copy stops at the first NUL byte in the converted text.
    return std::string(buffer.data());
}

// The holder takes the newly created string under the Create rule and releases it when it goes out
// of scope; callers cast get() back to CFStringRef for the library calls.
CFHolder NewString(const std::string& text) {
    return CFHolder(CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8));
}

// The identifier is a Copy-rule object and is released by the holder; a call with a null device
// yields a null identifier and so nullopt. The value-lookup test also shows this works without a
// session.
std::optional<std::string> DeviceId(AMDeviceRef device) {
    CFHolder id(AMDeviceCopyDeviceIdentifier(device));
    return Utf8(id.get());
}

// The notifications of one subscription, waited for with a bound.
class NoticeLog {
public:
    // All members are initialised before the constructor body runs, so the handler can already
    // lock m_mutex and append if the library calls it during or just after Subscribe; the library
    // writes m_subscription through the out pointer.
    NoticeLog() {
        EXPECT_EQ(AMDeviceNotificationSubscribe(&NoticeLog::Handler, 0, 0, this, &m_subscription), MDERR_OK);
    }
    // The unsubscribe runs in the destructor body, before the mutex, condition variable and vector
    // are destroyed; the unsubscribe-waits test expects it to return only after a running handler
    // has finished, so no handler call can reach freed members.
    ~NoticeLog() {
        if (m_subscription) AMDeviceNotificationUnsubscribe(m_subscription);
    }
    NoticeLog(const NoticeLog&) = delete;
    NoticeLog& operator=(const NoticeLog&) = delete;

    // The device of the next notice with this message for the device id, or null when none
    // came in time. A device's notices are consumed in order, so attach - detach - attach can
    // be followed; the notices of other devices stay for their own turn.
    AMDeviceRef Next(const std::string& id, unsigned int message) {
        // The predicate runs again after each notify_all and scans from the start. It marks every
        // unconsumed notice of the id as consumed, including ones whose message does not match, so
        // they are dropped. Example: for id X the log holds CONNECTED, DISCONNECTED; Next(X,
        // DISCONNECTED) consumes the CONNECTED, skips it and returns the second device.
        std::unique_lock lock(m_mutex);
        AMDeviceRef found = nullptr;
        m_changed.wait_for(lock, kWait, [&] {
            for (auto& notice : m_notices) {
                if (notice.consumed || notice.id != id) continue;
                notice.consumed = true;
                if (notice.message != message) continue;
                found = notice.device;
                return true;
            }
            return false;
        });
        // Stays null when kWait passes without a match, because found is set only inside a
        // predicate that returned true.
        return found;
    }

    // Counts every notice ever logged for the id, consumed or not, so it is the total heard since
    // the subscription began.
    size_t Count(const std::string& id) {
        std::scoped_lock lock(m_mutex);
        size_t count = 0;
        for (const auto& notice : m_notices) count += notice.id == id;
        return count;
    }

private:
    // One logged notification. The id is read in the handler at delivery time and is "" when the
    // library reports none, so such a notice never matches a real phone's id.
    struct Notice {
        AMDeviceRef device;
        unsigned int message;
        std::string id;
        bool consumed = false;
    };

    // The identifier is looked up before m_mutex is taken, so the library call is not made while
    // this log's lock is held.
    static void Handler(am_device_notification_callback_info* info, void* arg) {
        auto* self = static_cast<NoticeLog*>(arg);
        // Asking the library from inside the handler is part of what is tested.
        Notice notice{info->dev, info->msg, DeviceId(info->dev).value_or(""), false};
        // The library must pass back the same reference it wrote into m_subscription at subscribe
        // time.
        EXPECT_EQ(info->subscription, self->m_subscription);
        std::scoped_lock lock(self->m_mutex);
        self->m_notices.push_back(std::move(notice));
        // Wakes any Next waiting in wait_for so it scans the newly appended notice.
        self->m_changed.notify_all();
    }

    // Stays null when Subscribe fails, and the destructor then skips the unsubscribe.
    AMDeviceNotificationRef m_subscription = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Notice> m_notices;
};

// Connect and session for the life of the object, closed in the order the callers use.
class Session {
public:
    // The session is started only after a successful connect; otherwise m_session takes the
    // connect error, so result() reports whichever step failed first.
    explicit Session(AMDeviceRef device) : m_device(device) {
        m_connect = AMDeviceConnect(device);
        m_session = m_connect == MDERR_OK ? AMDeviceStartSession(device) : m_connect;
    }
    ~Session() { End(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // MDERR_OK only when both the connect and the session succeeded.
    int result() const { return m_session; }
    // Stops the session before disconnecting and then marks both as closed, so a second call, such
    // as the destructor after an explicit End, does nothing.
    void End() {
        if (m_session == MDERR_OK) {
            EXPECT_EQ(AMDeviceStopSession(m_device), MDERR_OK);
        }
        if (m_connect == MDERR_OK) {
            EXPECT_EQ(AMDeviceDisconnect(m_device), MDERR_OK);
        }
        m_session = m_connect = MDERR_NOT_CONNECTED;
    }

private:
    AMDeviceRef m_device;
    int m_connect;
    int m_session;
};

// Owns one descriptor and closes it on destruction; -1 means none. out() lets a library call write
// the descriptor in place, and tests check that it stays -1 when a start is refused.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    int* out() { return &m_fd; }

private:
    int m_fd;
};

// Opens a session, starts the service and ends the session again, as the callers do.
int StartService(AMDeviceRef device, const char* name, Fd& socket) {
    Session session(device);
    if (session.result() != MDERR_OK) return session.result();
    CFHolder serviceName = NewString(name);
    return AMDeviceStartService(device, static_cast<CFStringRef>(serviceName.get()), socket.out(), nullptr);
}

// Everything the peer sends until it closes; nothing when it stays open past the bound.
std::optional<std::string> ReadUntilClosed(int fd) {
    // The time left is recomputed on each pass, so the whole read, over any number of chunks,
    // stays within kWait. An empty string means the peer closed without sending anything, and
    // nullopt means it was still open at the deadline.
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char buffer[4096];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        // An orderly close (recv returns 0) and a reset both count as the peer having closed.
        if (got == 0 || (got < 0 && errno == ECONNRESET)) return data;
        if (got < 0) return std::nullopt;
        data.append(buffer, static_cast<size_t>(got));
    }
}

// Prefixes the body with its length as four big-endian bytes; for example a 300-byte body gets the
// bytes 00 00 01 2C. Each char cast keeps only the low eight bits of the shifted value.
std::string Frame(const std::string& body) {
    const auto n = static_cast<uint32_t>(body.size());
    std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                      static_cast<char>(n)};
    return frame + body;
}

// Turns each pair of hex digits into one byte, so "4a" becomes 0x4A; a trailing odd digit is
// dropped, and std::stoi throws on a pair that is not hex.
std::string FromHex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Selects whether a request is serialized as an XML or a binary property list.
enum class Encoding { Xml, Binary };

// A framed house_arrest request; a null command or identifier leaves that key out.
std::string HouseArrestRequest(const char* command, const char* identifier, Encoding encoding = Encoding::Xml) {
    // The serialized bytes are released below with the free function that matches the serializer,
    // and the dictionary is freed once it has been copied out.
    plist_t dict = plist_new_dict();
    if (command) plist_dict_set_item(dict, "Command", plist_new_string(command));
    if (identifier) plist_dict_set_item(dict, "Identifier", plist_new_string(identifier));
    char* bytes = nullptr;
    uint32_t length = 0;
    if (encoding == Encoding::Xml)
        plist_to_xml(dict, &bytes, &length);
    else
        plist_to_bin(dict, &bytes, &length);
    // Copied with an explicit length because a binary plist may contain NUL bytes.
    std::string body(bytes, length);
    if (encoding == Encoding::Xml)
        plist_to_xml_free(bytes);
    else
        plist_to_bin_free(bytes);
    plist_free(dict);
    return Frame(body);
}

// The string members of one framed reply; nothing when none arrives or it does not parse.
std::optional<std::map<std::string, std::string>> ReadReply(int fd) {
    const auto header = ReadExact(fd, 4, kWait);
    if (!header) return std::nullopt;
    const auto* h = reinterpret_cast<const unsigned char*>(header->data());
    const uint32_t length = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3];
    // Any length over 65536 is rejected before the body is read, so a bad header cannot make it
    // wait for or buffer a huge body.
    if (length > 65536) return std::nullopt;
    const auto body = ReadExact(fd, length, kWait);
    if (!body) return std::nullopt;
    plist_t root = nullptr;
    // plist_from_memory accepts both XML and binary plists; root stays null when neither parses.
    plist_from_memory(body->data(), length, &root);
    if (!root || plist_get_node_type(root) != PLIST_DICT) {
        if (root) plist_free(root);
        return std::nullopt;
    }
    std::map<std::string, std::string> members;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(root, &it);
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        // The iterator yields a null key after the last member, which ends the loop; each key and
        // string value is malloc'd by libplist and freed here.
        plist_dict_next_item(root, it, &key, &value);
        if (!key) break;
        if (plist_get_node_type(value) == PLIST_STRING) {
            char* text = nullptr;
            plist_get_string_val(value, &text);
            members[key] = text;
            free(text);
        }
        free(key);
    }
    free(it);
    plist_free(root);
    return members;
}

// The file is closed whether or not the write succeeded. A write error wins over a close error,
// and an open error is returned at once with nothing to close; any nonzero result means failure.
int AfcWriteFile(AFCConnectionRef afc, const char* path, const std::string& data) {
    AFCFileRef ref = 0;
    if (const int error = AFCFileRefOpen(afc, path, AFC_MODE_WRITE, &ref)) return error;
    const int written = AFCFileRefWrite(afc, ref, data.data(), static_cast<uint32_t>(data.size()));
    const int closed = AFCFileRefClose(afc, ref);
    return written ? written : closed;
}

// Reads 4096-byte chunks until a read returns zero bytes. Any failed read closes the file and
// yields nothing, so a missing file and a refused path look the same to callers.
std::optional<std::string> AfcReadFile(AFCConnectionRef afc, const char* path) {
    AFCFileRef ref = 0;
    if (AFCFileRefOpen(afc, path, AFC_MODE_READ, &ref) != MDERR_OK) return std::nullopt;
    std::string data;
    for (;;) {
        char buffer[4096];
        uint32_t length = sizeof buffer;
        if (AFCFileRefRead(afc, ref, buffer, &length) != MDERR_OK) {
            AFCFileRefClose(afc, ref);
            return std::nullopt;
        }
        if (length == 0) break;
        data.append(buffer, length);
    }
    AFCFileRefClose(afc, ref);
    return data;
}

// Returns an empty set when the directory cannot be opened, so a refused directory and an empty
// one cannot be told apart. Reading stops at the first error or null name.
std::set<std::string> AfcList(AFCConnectionRef afc, const char* path) {
    std::set<std::string> names;
    AFCDirectoryRef dir = nullptr;
    if (AFCDirectoryOpen(afc, path, &dir) != MDERR_OK) return names;
    char* name = nullptr;
    while (AFCDirectoryRead(afc, dir, &name) == MDERR_OK && name) names.insert(name);
    AFCDirectoryClose(afc, dir);
    return names;
}

// Reads the whole file in binary mode so that the test compares the bytes exactly as they were
// written.
std::string FileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs an AFC session over a service socket it does not own; the Fd holding that socket is
// declared before this object in every test, so the AFC connection is closed before the socket is.
class AfcConnection {
public:
    explicit AfcConnection(int socket) { m_result = AFCConnectionOpen(socket, 5, &m_afc); }
    ~AfcConnection() {
        if (m_afc) AFCConnectionClose(m_afc);
    }
    AfcConnection(const AfcConnection&) = delete;
    AfcConnection& operator=(const AfcConnection&) = delete;
    int result() const { return m_result; }
    AFCConnectionRef get() const { return m_afc; }

private:
    AFCConnectionRef m_afc = nullptr;
    int m_result;
};

// A created phone: its folder and the unique device id loaded back from it, empty when loading
// failed.
struct Phone {
    std::string dir;
    std::string id;
};

// The phones and the hub of this test process, removed when it ends.
class TempRoot {
public:
    // mkdtemp fills in the XXXXXX in place and creates the folder; on failure m_path stays empty,
    // which SetUpTestSuite asserts against.
    TempRoot() {
        char pattern[] = "/tmp/ruvo-md-test-XXXXXX";
        if (::mkdtemp(pattern)) m_path = pattern;
    }
    // The error_code overload keeps remove_all from throwing out of the destructor.
    ~TempRoot() {
        std::error_code error;
        if (!m_path.empty()) fs::remove_all(m_path, error);
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

class MobileDeviceTest : public ::testing::Test {
protected:
    // Called once for each suite, including the derived house_arrest suite. The function-local
    // static creates one root on the first call and removes it when the process exits, and the
    // s_root check keeps later calls from setting the variable again.
    static void SetUpTestSuite() {
        static TempRoot root;
        ASSERT_FALSE(root.path().empty());
        if (!s_root.empty()) return;
        s_root = root.path();
        // Set once, before the driver's thread exists, and never changed: that thread reads it.
        ::setenv("RUVO_PHONE_HUB", (s_root + "/hub").c_str(), 1);
    }

    // Errors are ignored here, so phones whose state was made unreadable or whose hub entry was
    // removed do not fail the teardown.
    void TearDown() override {
        // A phone left plugged in would still be announced to the subscribers of later tests.
        for (const auto& dir : m_dirs) ruvo::phone::SetPlugged(dir, false, nullptr);
    }

    // Each phone gets a new folder phoneN from a process-wide counter, so phones never share
    // folders across tests. EXPECT rather than ASSERT is used because the function returns a
    // value; a failed load yields an empty id, and Attach then waits out kWait and reports it.
    Phone MakePhone(PhoneConfig config) {
        const std::string dir = s_root + "/phone" + std::to_string(s_counter++);
        std::string error;
        EXPECT_TRUE(ruvo::phone::CreatePhone(dir, std::move(config), &error)) << error;
        m_dirs.push_back(dir);
        const auto loaded = ruvo::phone::LoadPhone(dir);
        EXPECT_TRUE(loaded.has_value());
        return {dir, loaded ? loaded->uniqueDeviceId : std::string()};
    }

    // Takes the config by value and marks it plugged, so the phone is announced as soon as it is
    // created, with no separate SetPlugged call.
    static PhoneConfig Plugged(PhoneConfig config = {}) {
        config.plugged = true;
        return config;
    }

    // A plugged-in phone and its device, once the library has announced it.
    AMDeviceRef Attach(const Phone& phone) {
        // Consumes this phone's earlier unconsumed notices up to the first attach, so a test that
        // later calls Next sees only what came after it.
        AMDeviceRef device = m_log.Next(phone.id, ADNCI_MSG_CONNECTED);
        EXPECT_NE(device, nullptr) << "no attach notice for " << phone.dir;
        return device;
    }

    static void SetPlugged(const Phone& phone, bool plugged) {
        std::string error;
        ASSERT_TRUE(ruvo::phone::SetPlugged(phone.dir, plugged, &error)) << error;
    }

    static void SetTrusted(const Phone& phone, bool trusted) {
        std::string error;
        ASSERT_TRUE(ruvo::phone::SetTrusted(phone.dir, trusted, &error)) << error;
    }
    static void SetLocked(const Phone& phone, bool locked) {
        std::string error;
        ASSERT_TRUE(ruvo::phone::SetPasscodeLocked(phone.dir, locked, &error)) << error;
    }

    // Shared by every fixture instance and set once by SetUpTestSuite; s_counter also names the
    // outside folders in the link test.
    static inline std::string s_root;
    static inline int s_counter = 0;
    std::vector<std::string> m_dirs;
    // A fixture member, so it subscribes when the fixture is constructed, before SetUp and the
    // test body create any phone, and it unsubscribes after TearDown.
    NoticeLog m_log;
};

// --- Notifications and identity ---

TEST_F(MobileDeviceTest, PlugAndUnplugAreAnnouncedWithOneReferencePerDevice) {
    const Phone phone = MakePhone({});
    SetPlugged(phone, true);
    AMDeviceRef device = Attach(phone);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(AMDeviceConnect(device), MDERR_OK);
    EXPECT_EQ(AMDeviceDisconnect(device), MDERR_OK);

    SetPlugged(phone, false);
    // The same pointer must come back on detach and again on reattach: the library keeps one
    // reference per device across replugs.
    EXPECT_EQ(m_log.Next(phone.id, ADNCI_MSG_DISCONNECTED), device);
    // The reference stays safe to use; the device is just gone.
    EXPECT_EQ(AMDeviceConnect(device), MDERR_NO_DEVICE);
    // The identifier is still readable after the device has gone.
    EXPECT_EQ(DeviceId(device), phone.id);

    SetPlugged(phone, true);
    EXPECT_EQ(m_log.Next(phone.id, ADNCI_MSG_CONNECTED), device);
    EXPECT_EQ(AMDeviceConnect(device), MDERR_OK);
    EXPECT_EQ(AMDeviceDisconnect(device), MDERR_OK);
}

// The lookup by identifier finds the reference the notices hand out, and only while the device
// is attached.
TEST_F(MobileDeviceTest, LookupByIdentifierFindsAttachedDevicesOnly) {
    const Phone phone = MakePhone(Plugged());
    AMDeviceRef device = Attach(phone);
    ASSERT_NE(device, nullptr);
    CFHolder id = NewString(phone.id);
    const auto identifier = static_cast<CFStringRef>(id.get());
    // The lookup must return the very pointer that the attach notice handed out, not a new
    // reference.
    EXPECT_EQ(AMDeviceLookupByIdentifier(identifier), device);

    SetPlugged(phone, false);
    ASSERT_EQ(m_log.Next(phone.id, ADNCI_MSG_DISCONNECTED), device);
    EXPECT_EQ(AMDeviceLookupByIdentifier(identifier), nullptr);

    SetPlugged(phone, true);
    ASSERT_EQ(m_log.Next(phone.id, ADNCI_MSG_CONNECTED), device);
    EXPECT_EQ(AMDeviceLookupByIdentifier(identifier), device);

    CFHolder unknown = NewString("0000000000000000000000000000000000000000");
    // A CFNumber is passed where a string is expected; the lookup must check the type and return
    // null rather than read it as an identifier.
    CFHolder number(CFNumberCreate(nullptr, kCFNumberSInt32Type, &s_counter));
    EXPECT_EQ(AMDeviceLookupByIdentifier(static_cast<CFStringRef>(unknown.get())), nullptr);
    EXPECT_EQ(AMDeviceLookupByIdentifier(static_cast<CFStringRef>(number.get())), nullptr);
    EXPECT_EQ(AMDeviceLookupByIdentifier(nullptr), nullptr);
}

TEST_F(MobileDeviceTest, EveryWayOfLeavingIsADetach) {
    struct Case {
        const char* desc;
        void (*leave)(const Phone&);
    };
    // Three ways for a phone to leave the hub: a cleared plugged flag, a removed hub entry named
    // by its id, and a state file overwritten with text that does not parse. The temporary
    // ofstream is flushed and closed at the end of its statement.
    const Case cases[] = {
        {"unplugged", [](const Phone& p) { ruvo::phone::SetPlugged(p.dir, false, nullptr); }},
        {"removed from the hub", [](const Phone& p) { fs::remove(fs::path(ruvo::phone::HubDirectory()) / p.id); }},
        {"state no longer readable",
         [](const Phone& p) { std::ofstream(fs::path(p.dir) / "device.plist") << "garbage"; }},
    };
    // Each case makes its own phone, so the notices of one case cannot be consumed by the next.
    for (const auto& c : cases) {
        const Phone phone = MakePhone(Plugged());
        AMDeviceRef device = Attach(phone);
        ASSERT_NE(device, nullptr) << c.desc;
        c.leave(phone);
        EXPECT_EQ(m_log.Next(phone.id, ADNCI_MSG_DISCONNECTED), device) << c.desc;
        // After the detach notice, connecting must report that the device is gone rather than
        // reach the old phone.
        EXPECT_EQ(AMDeviceConnect(device), MDERR_NO_DEVICE) << c.desc;
    }
}

// Two changes the hub may make between two looks of the driver read as a replug, so the phone is
// asked afresh: trust granted on a plugged phone (no replug by hand needed), and an unplug and
// plug back to back (the plug count tells it). Trust taken back is no replug.
TEST_F(MobileDeviceTest, TrustGrantedAndAQuickReplugReadAsAReplug) {
    struct Case {
        const char* desc;
        bool trustedAtFirst;
        void (*change)(const Phone&);
        bool replug;
    };
    // Each case gives the trust state at creation, the change made to the hub, and whether a
    // detach and attach must follow.
    const Case cases[] = {
        {"trust granted", false, [](const Phone& p) { SetTrusted(p, true); }, true},
        {"unplugged and plugged back", true,
         [](const Phone& p) {
             SetPlugged(p, false);
             SetPlugged(p, true);
         },
         true},
        {"trust taken back", true, [](const Phone& p) { SetTrusted(p, false); }, false},
    };
    for (const auto& c : cases) {
        PhoneConfig config = Plugged();
        config.trusted = c.trustedAtFirst;
        const Phone phone = MakePhone(config);
        AMDeviceRef device = Attach(phone);
        ASSERT_NE(device, nullptr) << c.desc;
        // AMDeviceIsPaired returns 1 or 0 here, matching the trusted flag the phone was created
        // with.
        EXPECT_EQ(AMDeviceIsPaired(device), c.trustedAtFirst ? 1 : 0) << c.desc;
        c.change(phone);
        if (c.replug) {
            EXPECT_EQ(m_log.Next(phone.id, ADNCI_MSG_DISCONNECTED), device) << c.desc;
            EXPECT_EQ(m_log.Next(phone.id, ADNCI_MSG_CONNECTED), device) << c.desc;
            EXPECT_EQ(AMDeviceIsPaired(device), 1) << c.desc;
        } else {
            // No notice is expected, so the test waits a fixed 600 ms, which is three of the
            // driver's 200 ms looks, and then counts what arrived.
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            // A count of one means only the first attach was heard.
            EXPECT_EQ(m_log.Count(phone.id), 1u) << c.desc;
            EXPECT_EQ(AMDeviceIsPaired(device), 0) << c.desc;
        }
    }
}

TEST_F(MobileDeviceTest, LateSubscriberHearsOfDevicesAlreadyPresent) {
    const Phone phone = MakePhone(Plugged());
    AMDeviceRef device = Attach(phone);
    ASSERT_NE(device, nullptr);

    NoticeLog late;
    // The late log's first notice for the phone is the attach for the device that was already
    // present, with the same reference.
    EXPECT_EQ(late.Next(phone.id, ADNCI_MSG_CONNECTED), device);
    SetPlugged(phone, false);
    EXPECT_EQ(late.Next(phone.id, ADNCI_MSG_DISCONNECTED), device);
    // Announced once each, not once per queued event and again as a present device.
    EXPECT_EQ(late.Count(phone.id), 2u);
}

TEST_F(MobileDeviceTest, HandlerCanUnsubscribeItself) {
    struct SelfRemoving {
        AMDeviceNotificationRef subscription = nullptr;
        std::atomic<int> calls{0};
        std::atomic<int> unsubscribeResult{1};
        static void Handler(am_device_notification_callback_info* info, void* arg) {
            auto* self = static_cast<SelfRemoving*>(arg);
            // fetch_add returns the previous count, so only the first call unsubscribes, from
            // inside its own handler call; any later call would raise calls above 1.
            if (self->calls.fetch_add(1) == 0)
                self->unsubscribeResult = AMDeviceNotificationUnsubscribe(info->subscription);
        }
    };
    SelfRemoving self;
    // Subscribed ahead of the phone's first notice, so that notice (or one of a device left by
    // another test) reaches it.
    ASSERT_EQ(AMDeviceNotificationSubscribe(&SelfRemoving::Handler, 0, 0, &self, &self.subscription), MDERR_OK);
    const Phone phone = MakePhone(Plugged());
    ASSERT_NE(Attach(phone), nullptr);
    SetPlugged(phone, false);
    ASSERT_NE(m_log.Next(phone.id, ADNCI_MSG_DISCONNECTED), nullptr);
    SetPlugged(phone, true);
    ASSERT_NE(m_log.Next(phone.id, ADNCI_MSG_CONNECTED), nullptr);

    // Events are delivered one after the other: by the time m_log saw the second attach, the
    // handler had been offered the detach before it.
    EXPECT_EQ(self.calls.load(), 1);
    EXPECT_EQ(self.unsubscribeResult.load(), MDERR_OK);
    // A reference that has already been unsubscribed is refused when it is used again.
    EXPECT_EQ(AMDeviceNotificationUnsubscribe(self.subscription), MDERR_INVALID_ARGUMENT);
}

TEST_F(MobileDeviceTest, UnsubscribeWaitsForTheRunningHandlerHoweverLong) {
    // The handler is held inside its call for longer than any fixed bound a library might pick
    // (it was once ten seconds); unsubscribing from another thread must not return before the
    // handler has, since the caller frees the handler's argument next.
    struct Held {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool release = false;
        bool returned = false;
        AMDeviceNotificationRef subscription = nullptr;
        static void Handler(am_device_notification_callback_info*, void* arg) {
            auto* self = static_cast<Held*>(arg);
            std::unique_lock lock(self->mutex);
            // Only the first call blocks; any later call returns at once, so only one handler call
            // is held.
            if (self->entered) return;
            self->entered = true;
            self->changed.notify_all();
            // Waits without a timeout, so the handler stays inside this call until the main thread
            // sets release.
            self->changed.wait(lock, [self] { return self->release; });
            self->returned = true;
        }
    };
    const Phone phone = MakePhone(Plugged());
    ASSERT_NE(Attach(phone), nullptr);
    // The handler state is on the heap and freed at the end of the test; that is why unsubscribe
    // must not return while the handler is still using it.
    auto held = std::make_unique<Held>();
    // A late subscriber hears of the attached phone at once.
    ASSERT_EQ(AMDeviceNotificationSubscribe(&Held::Handler, 0, 0, held.get(), &held->subscription), MDERR_OK);
    {
        std::unique_lock lock(held->mutex);
        // Waits until the handler is really inside its first call before starting the
        // unsubscriber, so the unsubscribe has a running handler to wait for.
        ASSERT_TRUE(held->changed.wait_for(lock, kWait, [&] { return held->entered; }));
    }
    std::atomic<bool> unsubscribed{false};
    std::thread unsubscriber([&] {
        EXPECT_EQ(AMDeviceNotificationUnsubscribe(held->subscription), MDERR_OK);
        // Whatever the handler did must be over by now.
        std::scoped_lock lock(held->mutex);
        EXPECT_TRUE(held->returned);
        unsubscribed = true;
    });
    // The main thread keeps the handler held for 11 s; if unsubscribe returned during that time,
    // unsubscribed would already be true.
    std::this_thread::sleep_for(11s);
    EXPECT_FALSE(unsubscribed.load());
    {
        std::scoped_lock lock(held->mutex);
        // release is set under the mutex, so the handler's wait predicate cannot miss it.
        held->release = true;
    }
    held->changed.notify_all();
    unsubscriber.join();
    EXPECT_TRUE(unsubscribed.load());
}

TEST_F(MobileDeviceTest, HandlerCanOpenASessionOnTheAnnouncedDevice) {
    // The device manager reads the device's values from inside its handler.
    struct Reader {
        std::mutex mutex;
        std::condition_variable done;
        std::string wantedId;
        std::optional<std::string> name;
        static void Handler(am_device_notification_callback_info* info, void* arg) {
            auto* self = static_cast<Reader*>(arg);
            // Ignores detaches and other phones' notices, including those of devices left plugged
            // by other tests.
            if (info->msg != ADNCI_MSG_CONNECTED || DeviceId(info->dev) != self->wantedId) return;
            std::optional<std::string> name;
            Session session(info->dev);
            if (session.result() == MDERR_OK) {
                CFHolder value(AMDeviceCopyValue(info->dev, nullptr, CFSTR("DeviceName")));
                name = Utf8(value.get());
            }
            // Ends the session explicitly before signalling the test, so the device is closed
            // again before the test goes on and unsubscribes.
            session.End();
            std::scoped_lock lock(self->mutex);
            self->name = name.value_or("<none>");
            self->done.notify_all();
        }
    };
    PhoneConfig config;
    config.deviceName = "Handler Phone";
    // The phone is created unplugged and plugged only after the subscription, so its attach
    // reaches this handler as a live event.
    const Phone phone = MakePhone(config);
    Reader reader;
    reader.wantedId = phone.id;
    AMDeviceNotificationRef subscription = nullptr;
    ASSERT_EQ(AMDeviceNotificationSubscribe(&Reader::Handler, 0, 0, &reader, &subscription), MDERR_OK);
    SetPlugged(phone, true);
    {
        std::unique_lock lock(reader.mutex);
        // On timeout name stays empty and the comparison below fails.
        reader.done.wait_for(lock, kWait, [&] { return reader.name.has_value(); });
        EXPECT_EQ(reader.name, "Handler Phone");
    }
    EXPECT_EQ(AMDeviceNotificationUnsubscribe(subscription), MDERR_OK);
}

// --- Trust, connections and sessions ---

TEST_F(MobileDeviceTest, TrustIsAskedOfThePhoneAtEveryCheck) {
    PhoneConfig config = Plugged();
    config.trusted = false;
    const Phone phone = MakePhone(config);
    AMDeviceRef device = Attach(phone);
    ASSERT_NE(device, nullptr);

    // Connecting does not need trust; the failures come at the later steps.
    ASSERT_EQ(AMDeviceConnect(device), MDERR_OK);
    EXPECT_EQ(AMDeviceIsPaired(device), 0);
    EXPECT_EQ(AMDeviceValidatePairing(device), MDERR_NOT_PAIRED);
    EXPECT_EQ(AMDeviceStartSession(device), MDERR_NOT_PAIRED);
    int socket = -1;
    // No session was started because it was refused, so starting a service reports the missing
    // session and leaves the socket at -1.
    EXPECT_EQ(AMDeviceStartService(device, CFSTR("com.apple.afc"), &socket, nullptr), MDERR_NO_SESSION);
    EXPECT_EQ(socket, -1);
    EXPECT_EQ(AMDeviceCopyValue(device, nullptr, CFSTR("DeviceName")), nullptr);
    CFDictionaryRef apps = nullptr;
    EXPECT_EQ(AMDeviceLookupApplications(device, nullptr, &apps), MDERR_NO_SESSION);
    EXPECT_EQ(apps, nullptr);
    EXPECT_EQ(AMDeviceDisconnect(device), MDERR_OK);

    // Locked with its passcode, the phone cannot ask its user: unlocking it comes first.
    SetLocked(phone, true);
    ASSERT_EQ(AMDeviceConnect(device), MDERR_OK);
    EXPECT_EQ(AMDeviceIsPaired(device), 0);
    // Pairing validation reports the lock specifically, while starting the session still reports
    // that the phone is not paired.
    EXPECT_EQ(AMDeviceValidatePairing(device), MDERR_LOCKED);
    EXPECT_EQ(AMDeviceStartSession(device), MDERR_NOT_PAIRED);
    EXPECT_EQ(AMDeviceDisconnect(device), MDERR_OK);

    // Trusting the computer on the phone is enough; no re-plug. A phone that trusts this computer
    // serves it while locked.
    SetTrusted(phone, true);
    ASSERT_EQ(AMDeviceConnect(device), MDERR_OK);
    EXPECT_NE(AMDeviceIsPaired(device), 0);
    EXPECT_EQ(AMDeviceValidatePairing(device), MDERR_OK);
    ASSERT_EQ(AMDeviceStartSession(device), MDERR_OK);
    Fd service;
    CFHolder afc = NewString("com.apple.afc");
    EXPECT_EQ(AMDeviceStartService(device, static_cast<CFStringRef>(afc.get()), service.out(), nullptr), MDERR_OK);
    EXPECT_GE(service.get(), 0);
    EXPECT_EQ(AMDeviceStopSession(device), MDERR_OK);
    EXPECT_EQ(AMDeviceDisconnect(device), MDERR_OK);

    SetTrusted(phone, false);
    // AMDeviceIsPaired is called here with no connection open, and it still reads the current
    // trust from the phone.
    EXPECT_EQ(AMDeviceIsPaired(device), 0);
    Fd refused;
    // The helper connects, and its session start is refused, so that error is returned and no
    // socket is produced.
    EXPECT_EQ(StartService(device, "com.apple.afc", refused), MDERR_NOT_PAIRED);
}

TEST_F(MobileDeviceTest, CallsOutOfOrderAreRefused) {
    const Phone phone = MakePhone(Plugged());
    AMDeviceRef device = Attach(phone);
    ASSERT_NE(device, nullptr);

    // With no connection, every call that needs one is refused, and stopping a session that was
    // never started reports no session.
    EXPECT_EQ(AMDeviceDisconnect(device), MDERR_NOT_CONNECTED);
    EXPECT_EQ(AMDeviceValidatePairing(device), MDERR_NOT_CONNECTED);
    EXPECT_EQ(AMDeviceStartSession(device), MDERR_NOT_CONNECTED);
    EXPECT_EQ(AMDeviceStopSession(device), MDERR_NO_SESSION);

    ASSERT_EQ(AMDeviceConnect(device), MDERR_OK);
    int socket = -1;
    // A connection without a session is not enough to start a service or read a value.
    EXPECT_EQ(AMDeviceStartService(device, CFSTR("com.apple.afc"), &socket, nullptr), MDERR_NO_SESSION);
    EXPECT_EQ(AMDeviceCopyValue(device, nullptr, CFSTR("DeviceName")), nullptr);
    ASSERT_EQ(AMDeviceStartSession(device), MDERR_OK);
    CFHolder name(AMDeviceCopyValue(device, nullptr, CFSTR("DeviceName")));
    EXPECT_TRUE(Utf8(name.get()).has_value());
    // Disconnecting ends a session that was left open.
    EXPECT_EQ(AMDeviceDisconnect(device), MDERR_OK);
    EXPECT_EQ(AMDeviceCopyValue(device, nullptr, CFSTR("DeviceName")), nullptr);
    EXPECT_EQ(AMDeviceStopSession(device), MDERR_NO_SESSION);

    // An unplug ends connection and session too.
    ASSERT_EQ(AMDeviceConnect(device), MDERR_OK);
    ASSERT_EQ(AMDeviceStartSession(device), MDERR_OK);
    SetPlugged(phone, false);
    ASSERT_EQ(m_log.Next(phone.id, ADNCI_MSG_DISCONNECTED), device);
    SetPlugged(phone, true);
    ASSERT_EQ(m_log.Next(phone.id, ADNCI_MSG_CONNECTED), device);
    // The detach closed both the session and the connection, so after the reattach there is
    // nothing left to stop or disconnect.
    EXPECT_EQ(AMDeviceStopSession(device), MDERR_NO_SESSION);
    EXPECT_EQ(AMDeviceDisconnect(device), MDERR_NOT_CONNECTED);
}

TEST(MobileDeviceArguments, NullAndStrayReferencesAreRefused) {
    int socket = -1;
    CFDictionaryRef apps = nullptr;
    AMDeviceNotificationRef subscription = nullptr;
    struct Case {
        const char* desc;
        int result;
        int expected;
    };
    // Every call runs while the array is built, in the order written, and each result is stored
    // for the loop to check.
    const Case cases[] = {
        {"Connect", AMDeviceConnect(nullptr), MDERR_INVALID_ARGUMENT},
        {"Disconnect", AMDeviceDisconnect(nullptr), MDERR_INVALID_ARGUMENT},
        {"IsPaired", AMDeviceIsPaired(nullptr), 0},
        {"ValidatePairing", AMDeviceValidatePairing(nullptr), MDERR_INVALID_ARGUMENT},
        {"StartSession", AMDeviceStartSession(nullptr), MDERR_INVALID_ARGUMENT},
        {"StopSession", AMDeviceStopSession(nullptr), MDERR_INVALID_ARGUMENT},
        {"StartService", AMDeviceStartService(nullptr, CFSTR("com.apple.afc"), &socket, nullptr),
         MDERR_INVALID_ARGUMENT},
        {"LookupApplications", AMDeviceLookupApplications(nullptr, nullptr, &apps), MDERR_INVALID_ARGUMENT},
        {"Subscribe without handler", AMDeviceNotificationSubscribe(nullptr, 0, 0, nullptr, &subscription),
         MDERR_INVALID_ARGUMENT},
        {"Unsubscribe unknown", AMDeviceNotificationUnsubscribe(reinterpret_cast<AMDeviceNotificationRef>(&socket)),
         MDERR_INVALID_ARGUMENT},
    };
    for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.desc;
    // The refused calls must not write through their out parameters.
    EXPECT_EQ(socket, -1);
    EXPECT_EQ(apps, nullptr);
    EXPECT_EQ(AMDeviceCopyValue(nullptr, nullptr, CFSTR("DeviceName")), nullptr);
    EXPECT_EQ(AMDeviceCopyDeviceIdentifier(nullptr), nullptr);
}

TEST_F(MobileDeviceTest, ConcurrentSessionsOnOneDeviceNeverFailEachOther) {
    const Phone phone = MakePhone(Plugged());
    AMDeviceRef device = Attach(phone);
    ASSERT_NE(device, nullptr);

    // Both threads run the callers' sequence at the same moment on the same reference.
    std::atomic<int> failures{0};
    // Each thread runs 200 rounds of connect, pair check, session, value read and teardown on the
    // same reference. The test expects no call to fail even while the other thread is between its
    // own Connect and Disconnect. The Fd in the service block closes its socket at the end of each
    // such round.
    auto work = [&] {
        for (int i = 0; i < 200; ++i) {
            if (AMDeviceConnect(device) != MDERR_OK) ++failures;
            if (AMDeviceIsPaired(device) == 0) ++failures;
            if (AMDeviceValidatePairing(device) != MDERR_OK) ++failures;
            if (AMDeviceStartSession(device) != MDERR_OK) ++failures;
            CFHolder name(AMDeviceCopyValue(device, nullptr, CFSTR("DeviceName")));
            if (!name) ++failures;
            // i % 25 == 0 holds for i = 0, 25, …, 175, so each thread starts eight services.
            if (i % 25 == 0) {
                Fd socket;
                if (AMDeviceStartService(device, CFSTR("com.apple.afc"), socket.out(), nullptr) != MDERR_OK) ++failures;
            }
            if (AMDeviceStopSession(device) != MDERR_OK) ++failures;
            if (AMDeviceDisconnect(device) != MDERR_OK) ++failures;
        }
    };
    std::thread other(work);
    work();
    other.join();
    EXPECT_EQ(failures.load(), 0);
    // Balanced: nothing is left open.
    EXPECT_EQ(AMDeviceDisconnect(device), MDERR_NOT_CONNECTED);
}

// --- Values and applications ---

TEST_F(MobileDeviceTest, ValuesComeFromThePhone) {
    PhoneConfig config = Plugged();
    // A non-ASCII name checks that the value passes through UTF-8 unchanged.
    config.deviceName = "Büro-iPhone";
    config.productType = "iPhone14,2";
    config.productVersion = "17.1";
    config.basebandVersion = "3.01.02";
    const Phone phone = MakePhone(config);
    AMDeviceRef device = Attach(phone);
    ASSERT_NE(device, nullptr);

    EXPECT_EQ(DeviceId(device), phone.id);  // needs no session
    Session session(device);
    ASSERT_EQ(session.result(), MDERR_OK);
    struct Case {
        const char* key;
        std::optional<std::string> expected;
    };
    // DeviceClass is not set in the config, yet a value is expected; NoSuchKey must give no value
    // at all.
    const Case cases[] = {
        {"DeviceName", "Büro-iPhone"},  {"ProductType", "iPhone14,2"}, {"ProductVersion", "17.1"},
        {"BasebandVersion", "3.01.02"}, {"UniqueDeviceID", phone.id},  {"DeviceClass", "iPhone"},
        {"NoSuchKey", std::nullopt},
    };
    for (const auto& c : cases) {
        CFHolder key = NewString(c.key);
        CFHolder value(AMDeviceCopyValue(device, nullptr, static_cast<CFStringRef>(key.get())));
        EXPECT_EQ(Utf8(value.get()), c.expected) << c.key;
    }
    // Only the global domain is kept.
    EXPECT_EQ(AMDeviceCopyValue(device, CFSTR("com.apple.disk_usage"), CFSTR("DeviceName")), nullptr);

    // A new name on the phone shows without re-plugging.
    auto changed = ruvo::phone::LoadPhone(phone.dir);
    ASSERT_TRUE(changed);
    changed->deviceName = "Renamed";
    ASSERT_TRUE(ruvo::phone::SavePhone(phone.dir, *changed));
    CFHolder renamed(AMDeviceCopyValue(device, nullptr, CFSTR("DeviceName")));
    EXPECT_EQ(Utf8(renamed.get()), "Renamed");
}

TEST_F(MobileDeviceTest, ApplicationsAreLookedUpByType) {
    PhoneConfig config = Plugged();
    config.systemApps = {"com.apple.mobilesafari", "com.apple.Preferences"};
    config.userApps = {"com.example.tones", "com.example.notes"};
    const Phone phone = MakePhone(config);
    AMDeviceRef device = Attach(phone);
    ASSERT_NE(device, nullptr);
    Session session(device);
    ASSERT_EQ(session.result(), MDERR_OK);

    const std::map<std::string, std::string> all = {{"com.apple.mobilesafari", "System"},
                                                    {"com.apple.Preferences", "System"},
                                                    {"com.example.tones", "User"},
                                                    {"com.example.notes", "User"}};
    // Picks the entries of the given type from the full map, giving the expected result of a
    // filtered lookup.
    auto only = [&](const std::string& type) {
        std::map<std::string, std::string> some;
        for (const auto& [id, t] : all)
            if (t == type) some.emplace(id, t);
        return some;
    };
    struct Case {
        const char* desc;
        bool withOptions;
        const char* type;  // null: options without a type
        std::map<std::string, std::string> expected;
    };
    // A type of Any, options with no type, and no options at all must each return every app,
    // system and user alike.
    const Case cases[] = {
        {"System", true, "System", only("System")},     {"User", true, "User", only("User")}, {"Any", true, "Any", all},
        {"options without a type", true, nullptr, all}, {"no options", false, nullptr, all},
    };
    for (const auto& c : cases) {
        // A fresh empty options dictionary is made for each case; the type is added only when the
        // case names one.
        CFHolder options(
            CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
        if (c.type) {
            CFHolder type = NewString(c.type);
            // get() returns a const pointer, so the cast is needed to set a value in the mutable
            // dictionary.
            CFDictionarySetValue(static_cast<CFMutableDictionaryRef>(const_cast<void*>(options.get())),
                                 CFSTR("ApplicationType"), type.get());
        }
        CFDictionaryRef result = nullptr;
        ASSERT_EQ(AMDeviceLookupApplications(
                      device, c.withOptions ? static_cast<CFDictionaryRef>(options.get()) : nullptr, &result),
                  MDERR_OK)
            << c.desc;
        // The lookup result follows the Copy rule, so the holder releases it when the iteration
        // ends.
        CFHolder owned(result);
        const CFIndex count = CFDictionaryGetCount(result);
        std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
        // Fills the two arrays in the same order, so values[i] belongs to keys[i].
        CFDictionaryGetKeysAndValues(result, keys.data(), values.data());
        std::map<std::string, std::string> found;
        for (CFIndex i = 0; i < count; ++i) {
            auto entry = static_cast<CFDictionaryRef>(values[static_cast<size_t>(i)]);
            ASSERT_EQ(CFGetTypeID(entry), CFDictionaryGetTypeID()) << c.desc;
            // Each entry's CFBundleIdentifier must equal the key it is stored under.
            EXPECT_EQ(Utf8(CFDictionaryGetValue(entry, CFSTR("CFBundleIdentifier"))),
                      Utf8(keys[static_cast<size_t>(i)]))
                << c.desc;
            found.emplace(Utf8(keys[static_cast<size_t>(i)]).value_or(""),
                          Utf8(CFDictionaryGetValue(entry, CFSTR("ApplicationType"))).value_or(""));
        }
        EXPECT_EQ(found, c.expected) << c.desc;
    }

    // An ApplicationType that is neither System, User nor Any is refused, and the result pointer
    // is left null.
    CFHolder badOptions(
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    CFDictionarySetValue(static_cast<CFMutableDictionaryRef>(const_cast<void*>(badOptions.get())),
                         CFSTR("ApplicationType"), CFSTR("Hidden"));
    CFDictionaryRef result = nullptr;
    EXPECT_EQ(AMDeviceLookupApplications(device, static_cast<CFDictionaryRef>(badOptions.get()), &result),
              MDERR_INVALID_ARGUMENT);
    EXPECT_EQ(result, nullptr);
}

// --- Services ---

TEST_F(MobileDeviceTest, ServicesAreFoundByNameAndRootedWhereTheyBelong) {
    PhoneConfig withAfc2 = Plugged();
    PhoneConfig withoutAfc2 = Plugged();
    withoutAfc2.offersAfc2 = false;
    const Phone offering = MakePhone(withAfc2);
    const Phone plain = MakePhone(withoutAfc2);
    AMDeviceRef offeringDevice = Attach(offering);
    AMDeviceRef plainDevice = Attach(plain);
    ASSERT_NE(offeringDevice, nullptr);
    ASSERT_NE(plainDevice, nullptr);

    struct Case {
        const char* desc;
        AMDeviceRef device;
        const char* service;
        int expected;
        const char* rootEntry;  // a name the root of the started service holds
    };
    // afc is rooted at the media folder, which holds iTunes_Control, and afc2 at the phone's own
    // folder, which holds device.plist. A service that is not offered, an unknown name and an
    // empty name all report not found.
    const Case cases[] = {
        {"afc", plainDevice, "com.apple.afc", MDERR_OK, "iTunes_Control"},
        {"afc2 offered", offeringDevice, "com.apple.afc2", MDERR_OK, "device.plist"},
        {"afc2 not offered", plainDevice, "com.apple.afc2", MDERR_SERVICE_NOT_FOUND, nullptr},
        {"unknown service", offeringDevice, "com.apple.mobile.diagnostics_relay", MDERR_SERVICE_NOT_FOUND, nullptr},
        {"empty name", offeringDevice, "", MDERR_SERVICE_NOT_FOUND, nullptr},
    };
    for (const auto& c : cases) {
        Fd socket;
        ASSERT_EQ(StartService(c.device, c.service, socket), c.expected) << c.desc;
        if (!c.rootEntry) {
            // A refused start leaves the socket at -1.
            EXPECT_EQ(socket.get(), -1) << c.desc;
            continue;
        }
        AfcConnection afc(socket.get());
        ASSERT_EQ(afc.result(), MDERR_OK) << c.desc;
        EXPECT_TRUE(AfcList(afc.get(), "/").contains(c.rootEntry)) << c.desc;
    }
}

TEST_F(MobileDeviceTest, ServiceSocketOutlivesSessionAndConnection) {
    const Phone phone = MakePhone(Plugged());
    AMDeviceRef device = Attach(phone);
    ASSERT_NE(device, nullptr);
    Fd socket;
    // The file written below must also appear under the media folder on disk, which shows where
    // afc is rooted.
    ASSERT_EQ(StartService(device, "com.apple.afc", socket), MDERR_OK);  // the session ends inside

    AfcConnection afc(socket.get());
    ASSERT_EQ(afc.result(), MDERR_OK);
    ASSERT_EQ(AfcWriteFile(afc.get(), "/after-session.txt", "still here"), MDERR_OK);
    EXPECT_EQ(AfcReadFile(afc.get(), "/after-session.txt"), "still here");
    EXPECT_EQ(FileText(fs::path(ruvo::phone::MediaRoot(phone.dir)) / "after-session.txt"), "still here");
}

TEST_F(MobileDeviceTest, UnplugEndsOpenServiceConnections) {
    const Phone phone = MakePhone(Plugged());
    AMDeviceRef device = Attach(phone);
    ASSERT_NE(device, nullptr);
    Fd afcSocket, houseArrestSocket;
    ASSERT_EQ(StartService(device, "com.apple.afc", afcSocket), MDERR_OK);
    ASSERT_EQ(StartService(device, "com.apple.mobile.house_arrest", houseArrestSocket), MDERR_OK);

    SetPlugged(phone, false);
    ASSERT_EQ(m_log.Next(phone.id, ADNCI_MSG_DISCONNECTED), device);
    // The house_arrest service was still waiting for its request.
    EXPECT_EQ(ReadUntilClosed(afcSocket.get()), "");
    EXPECT_EQ(ReadUntilClosed(houseArrestSocket.get()), "");
    Fd refused;
    // After the detach, the helper's connect fails, so the device-gone error is returned.
    EXPECT_EQ(StartService(device, "com.apple.afc", refused), MDERR_NO_DEVICE);
}

TEST_F(MobileDeviceTest, ConnectionsPerPhoneAreCapped) {
    const Phone phone = MakePhone(Plugged());
    AMDeviceRef device = Attach(phone);
    ASSERT_NE(device, nullptr);
    std::vector<std::unique_ptr<Fd>> open;
    // Up to 64 open service connections per phone are accepted.
    for (int i = 0; i < 64; ++i) {
        open.push_back(std::make_unique<Fd>());
        ASSERT_EQ(StartService(device, "com.apple.afc", *open.back()), MDERR_OK) << "connection " << i;
    }
    Fd refused;
    // The next start is refused as busy whatever the service name, and no socket is handed out.
    EXPECT_EQ(StartService(device, "com.apple.mobile.house_arrest", refused), MDERR_BUSY);
    EXPECT_EQ(refused.get(), -1);

    // A connection that ends frees its place once its server has seen it go.
    open.pop_back();
    int result = MDERR_BUSY;
    Fd again;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while ((result = StartService(device, "com.apple.afc", again)) == MDERR_BUSY &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(result, MDERR_OK);
    AfcConnection afc(again.get());
    ASSERT_EQ(afc.result(), MDERR_OK);
    // The freed place is served normally: the new socket carries a working AFC connection.
    EXPECT_TRUE(AfcList(afc.get(), "/").contains("iTunes_Control"));
}

// A phone-side folder may be a symbolic link (real phones have them); a client that renames
// things so that such a link stands where a service root was must not be served what the link
// points at. Each case prepares the swap through one connection and then asks for the root
// anew; whatever the new connection is, it must neither show nor change the outside folder.
TEST_F(MobileDeviceTest, RenamingALinkIntoARootsPlaceLeadsNowhere) {
    struct Case {
        const char* desc;
        bool afc2;
    };
    const Case cases[] = {{"afc2 swaps the media folder", true}, {"house_arrest swaps the Documents folder", false}};
    for (const auto& c : cases) {
        PhoneConfig config = Plugged();
        config.offersAfc2 = c.afc2;
        config.userApps = {"com.example.tones"};
        const Phone phone = MakePhone(config);
        AMDeviceRef device = Attach(phone);
        ASSERT_NE(device, nullptr) << c.desc;
        // The outside folder lies next to the phones, and the counter gives each case a name of
        // its own.
        const fs::path outside = fs::path(s_root) / ("outside" + std::to_string(s_counter++));
        fs::create_directories(outside);
        { std::ofstream(outside / "secret") << "not the phone's"; }
        const fs::path container = ruvo::phone::ContainerRoot(phone.dir, "com.example.tones");
        // The link sits where the swapping client can reach it: the phone's folder for afc2,
        // the app's container for house_arrest.
        fs::create_directory_symlink(outside, (c.afc2 ? fs::path(phone.dir) : container) / "escape");

        Fd swapper;
        if (c.afc2) {
            ASSERT_EQ(StartService(device, "com.apple.afc2", swapper), MDERR_OK) << c.desc;
        } else {
            ASSERT_EQ(StartService(device, "com.apple.mobile.house_arrest", swapper), MDERR_OK) << c.desc;
            ASSERT_TRUE(SendAll(swapper.get(), HouseArrestRequest("VendContainer", "com.example.tones")));
            // The house_arrest reply must be read before AFC traffic starts on the same socket.
            ASSERT_TRUE(ReadReply(swapper.get())) << c.desc;
        }
        {
            // The scope closes the swapping AFC connection before the next connection is started.
            // The root is moved away first and then the link is renamed into its name.
            AfcConnection afc(swapper.get());
            ASSERT_EQ(afc.result(), MDERR_OK) << c.desc;
            const char* root = c.afc2 ? "/media" : "/Documents";
            ASSERT_EQ(AFCRenamePath(afc.get(), root, "/moved-away"), MDERR_OK) << c.desc;
            ASSERT_EQ(AFCRenamePath(afc.get(), "/escape", root), MDERR_OK) << c.desc;
        }

        Fd victim;
        // A refused start is an accepted outcome; when a connection is served, it must neither
        // show, read nor plant anything outside.
        int started = MDERR_OK;
        if (c.afc2) {
            started = StartService(device, "com.apple.afc", victim);
        } else {
            ASSERT_EQ(StartService(device, "com.apple.mobile.house_arrest", victim), MDERR_OK) << c.desc;
            ASSERT_TRUE(SendAll(victim.get(), HouseArrestRequest("VendDocuments", "com.example.tones")));
            const auto reply = ReadReply(victim.get());
            // A reply with a Status member counts as served; a missing reply or one with only an
            // Error counts as refused.
            started = reply && reply->count("Status") ? MDERR_OK : MDERR_SERVICE_NOT_FOUND;
        }
        if (started == MDERR_OK) {
            AfcConnection afc(victim.get());
            ASSERT_EQ(afc.result(), MDERR_OK) << c.desc;
            // afc shows the media folder at its root, while house_arrest shows it under
            // /Documents.
            const std::string top = c.afc2 ? "/" : "/Documents/";
            EXPECT_FALSE(AfcList(afc.get(), top.c_str()).contains("secret")) << c.desc;
            EXPECT_FALSE(AfcReadFile(afc.get(), (top + "secret").c_str()).has_value()) << c.desc;
            EXPECT_NE(AfcWriteFile(afc.get(), (top + "planted").c_str(), "x"), MDERR_OK) << c.desc;
        }
        std::set<std::string> names;
        // Whatever happened above, the outside folder must still hold exactly its one file with
        // its original text.
        for (const auto& entry : fs::directory_iterator(outside)) names.insert(entry.path().filename().string());
        EXPECT_EQ(names, std::set<std::string>{"secret"}) << c.desc;
        EXPECT_EQ(FileText(outside / "secret"), "not the phone's") << c.desc;
    }
}

// --- house_arrest ---

class HouseArrestTest : public MobileDeviceTest {
protected:
    static constexpr const char* kApp = "com.example.tones";
    static constexpr const char* kOtherApp = "com.example.empty";
    static constexpr const char* kSystemApp = "com.apple.Preferences";

    // Runs after the fixture constructor has subscribed m_log, so the phone's attach notice is
    // logged; each test gets a plugged phone with two user apps and one system app.
    void SetUp() override {
        PhoneConfig config = Plugged();
        config.userApps = {kApp, kOtherApp};
        config.systemApps = {kSystemApp};
        m_phone = MakePhone(config);
        m_device = Attach(m_phone);
        ASSERT_NE(m_device, nullptr);
    }

    // A fresh house_arrest connection with the request already sent.
    void Request(Fd& socket, const std::string& framed) {
        ASSERT_EQ(StartService(m_device, "com.apple.mobile.house_arrest", socket), MDERR_OK);
        ASSERT_TRUE(SendAll(socket.get(), framed));
    }

    Phone m_phone;
    AMDeviceRef m_device = nullptr;
};

TEST_F(HouseArrestTest, VendsTheContainerOverAfc) {
    struct Case {
        const char* desc;
        const char* command;
        Encoding encoding;
        // The same path works for both commands, since both show the app's Documents folder as
        // /Documents.
        const char* path;  // where Documents/<file> is, seen from the vended root
    };
    const Case cases[] = {
        {"VendContainer", "VendContainer", Encoding::Xml, "/Documents/request.txt"},
        {"VendDocuments", "VendDocuments", Encoding::Xml, "/Documents/request.txt"},
        {"binary request", "VendContainer", Encoding::Binary, "/Documents/request.txt"},
    };
    const fs::path documents = fs::path(ruvo::phone::ContainerRoot(m_phone.dir, kApp)) / "Documents";
    for (const auto& c : cases) {
        Fd socket;
        Request(socket, HouseArrestRequest(c.command, kApp, c.encoding));
        const auto reply = ReadReply(socket.get());
        ASSERT_TRUE(reply) << c.desc;
        // The reply must have exactly one string member, Status, with the value Complete.
        EXPECT_EQ(*reply, (std::map<std::string, std::string>{{"Status", "Complete"}})) << c.desc;

        AfcConnection afc(socket.get());
        ASSERT_EQ(afc.result(), MDERR_OK) << c.desc;
        const std::string content = std::string("written through ") + c.desc;
        ASSERT_EQ(AfcWriteFile(afc.get(), c.path, content), MDERR_OK) << c.desc;
        // The file written through AFC lands in the app's Documents folder on disk.
        EXPECT_EQ(FileText(documents / "request.txt"), content) << c.desc;
        EXPECT_EQ(AfcReadFile(afc.get(), c.path), content) << c.desc;
    }
}

// VendDocuments vends the container as a phone does, with only /Documents reachable: clients
// written for phones (ifuse --documents) address "/Documents/...", and nothing else of the
// container, by any spelling or link, can be read or changed.
TEST_F(HouseArrestTest, VendDocumentsReachesOnlyDocuments) {
    const fs::path container = ruvo::phone::ContainerRoot(m_phone.dir, kApp);
    fs::create_directories(container / "Library");
    { std::ofstream(container / "Library" / "prefs.txt") << "private"; }
    { std::ofstream(container / "Documents" / "heartbeat.txt") << "alive"; }
    // A relative link inside Documents that points at the container's Library folder.
    fs::create_directory_symlink("../Library", container / "Documents" / "up");

    Fd socket;
    Request(socket, HouseArrestRequest("VendDocuments", kApp));
    ASSERT_TRUE(ReadReply(socket.get()));
    AfcConnection afc(socket.get());
    ASSERT_EQ(afc.result(), MDERR_OK);

    EXPECT_EQ(AfcReadFile(afc.get(), "/Documents/heartbeat.txt"), "alive");
    // A path without a leading slash and with a "." component must still resolve inside Documents.
    EXPECT_EQ(AfcReadFile(afc.get(), "Documents/./heartbeat.txt"), "alive");
    EXPECT_TRUE(AfcList(afc.get(), "/Documents").contains("heartbeat.txt"));
    // A ".." that stays inside Documents is allowed, even through a folder "sub" that does not
    // exist.
    EXPECT_EQ(AfcWriteFile(afc.get(), "/Documents/sub/../request.txt", "asked"), MDERR_OK);
    EXPECT_EQ(FileText(container / "Documents" / "request.txt"), "asked");
    EXPECT_EQ(AFCDirectoryCreate(afc.get(), "/Documents/folder"), MDERR_OK);
    EXPECT_TRUE(fs::is_directory(container / "Documents" / "folder"));

    // Each refused path reaches Library by a different route: directly, by ".." out of Documents,
    // by ".." above the root, and through the "up" link.
    const char* refused[] = {"/Library/prefs.txt", "/Documents/../Library/prefs.txt", "/../Library/prefs.txt",
                             "/Documents/up/prefs.txt", "/Documents/up/../Library/prefs.txt"};
    for (const char* path : refused) {
        EXPECT_FALSE(AfcReadFile(afc.get(), path).has_value()) << path;
        EXPECT_NE(AfcWriteFile(afc.get(), path, "x"), MDERR_OK) << path;
    }
    // The listing is empty both when the root is refused and when it lists nothing, since AfcList
    // returns an empty set in both cases.
    EXPECT_TRUE(AfcList(afc.get(), "/").empty());
    // Documents itself cannot be removed, and nothing can be renamed or created outside it.
    EXPECT_NE(AFCRemovePath(afc.get(), "/Documents"), MDERR_OK);
    EXPECT_NE(AFCRenamePath(afc.get(), "/Documents/heartbeat.txt", "/Library/moved.txt"), MDERR_OK);
    EXPECT_NE(AFCDirectoryCreate(afc.get(), "/Library/new"), MDERR_OK);
    EXPECT_EQ(FileText(container / "Library" / "prefs.txt"), "private");
    EXPECT_FALSE(fs::exists(container / "Library" / "moved.txt"));
    EXPECT_FALSE(fs::exists(container / "Library" / "new"));
    EXPECT_TRUE(fs::exists(container / "Documents"));

    // VendContainer reaches the whole container, as before.
    Fd whole;
    Request(whole, HouseArrestRequest("VendContainer", kApp));
    ASSERT_TRUE(ReadReply(whole.get()));
    AfcConnection all(whole.get());
    ASSERT_EQ(all.result(), MDERR_OK);
    EXPECT_EQ(AfcReadFile(all.get(), "/Library/prefs.txt"), "private");
}

TEST_F(HouseArrestTest, RefusalsAreRepliedThenTheConnectionCloses) {
    // Removing the second app's container makes the "container missing" case.
    fs::remove_all(ruvo::phone::ContainerRoot(m_phone.dir, kOtherApp));
    struct Case {
        const char* desc;
        const char* command;
        const char* identifier;
        const char* error;
    };
    // Every identifier failure gets the same lookup error, including the identifier ".." and a
    // missing Identifier key; a missing or unknown command gets UnknownCommand.
    const Case cases[] = {
        {"app not installed", "VendContainer", "com.example.missing", "InstallationLookupFailed"},
        {"system app", "VendContainer", kSystemApp, "InstallationLookupFailed"},
        {"container missing", "VendDocuments", kOtherApp, "InstallationLookupFailed"},
        {"identifier leaving containers", "VendContainer", "..", "InstallationLookupFailed"},
        {"no identifier", "VendContainer", nullptr, "InstallationLookupFailed"},
        {"unknown command", "Browse", kApp, "UnknownCommand"},
        {"no command", nullptr, kApp, "UnknownCommand"},
    };
    for (const auto& c : cases) {
        Fd socket;
        Request(socket, HouseArrestRequest(c.command, c.identifier));
        const auto reply = ReadReply(socket.get());
        ASSERT_TRUE(reply) << c.desc;
        // The reply must contain exactly one string member, the expected Error.
        EXPECT_EQ(*reply, (std::map<std::string, std::string>{{"Error", c.error}})) << c.desc;
        // After the error reply the service closes the socket without sending anything more.
        EXPECT_EQ(ReadUntilClosed(socket.get()), "") << c.desc;
    }
}

TEST_F(HouseArrestTest, MalformedRequestClosesOnlyThatConnection) {
    // An AFC connection of the same phone, open across the bad requests.
    Fd bystander;
    // This connection stays open through all the bad requests and is checked at the end.
    ASSERT_EQ(StartService(m_device, "com.apple.afc", bystander), MDERR_OK);
    AfcConnection afc(bystander.get());
    ASSERT_EQ(afc.result(), MDERR_OK);

    // As deep as the size bound allows: the parser must cope with it.
    std::string nested;
    // Grows the text by 4000 inserts of 15 bytes each, giving 60000 bytes, which keeps the framed
    // body below 65537.
    for (int i = 0; i < 4000; ++i) nested.insert(nested.size() / 2, "<array></array>");
    struct Case {
        const char* desc;
        std::string bytes;
        bool halfClose;  // the client stops sending after the bytes
    };
    // The length 0x00010001 is 65537, one past the 65536 that ReadReply allows, and is followed by
    // only seven body bytes. Zero length sends no body at all, and the NUL bytes are added with
    // std::string(2, '\0') because a string literal would end at them.
    const Case cases[] = {
        {"huge length", std::string("\xff\xff\xff\xff", 4), false},
        {"length just past the bound", std::string("\x00\x01\x00\x01", 4) + "<plist>", false},
        {"zero length", std::string(4, '\0'), false},
        {"garbage body", Frame("this is not a property list"), false},
        {"not a dictionary", Frame("<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>"), false},
        {"deeply nested", Frame("<?xml version=\"1.0\"?><plist version=\"1.0\">" + nested + "</plist>"), false},
        {"NUL bytes inside an XML string",
         Frame(std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Command</key><string>Vend") +
               std::string(2, '\0') + "Container</string></dict></plist>"),
         false},
        {"body cut short", HouseArrestRequest("VendContainer", kApp).substr(0, 20), true},
        {"length cut short", std::string("\x00\x00", 2), true},
    };
    for (const auto& c : cases) {
        Fd socket;
        Request(socket, c.bytes);
        // SHUT_WR sends end of stream to the server but keeps this side readable, so
        // ReadUntilClosed can still see the server close.
        if (c.halfClose) ::shutdown(socket.get(), SHUT_WR);
        // An empty string means the connection was closed without any reply, unlike a refusal,
        // which replies first.
        EXPECT_EQ(ReadUntilClosed(socket.get()), "") << c.desc;
    }

    // A binary request whose identifier holds U+0000 names no app (and must not take the phone down).
    {
        Fd socket;
        // A binary plist built directly from bytes.
        Request(socket, Frame(FromHex("62706c6973743030d20102030457436f6d6d616e645a4964656e7469666965725d56656e64436f6e"
                                      "7461696e65726f10130063006f006d002e006500780061006d0070006c0065002e0074006f006e00"
                                      "650073000000e9080d15202e000000000000010100000000000000050000000000000000000000"
                                      "0000000057")));
        const auto reply = ReadReply(socket.get());
        ASSERT_TRUE(reply);
        // The service is still running and answers this request with a lookup failure.
        EXPECT_EQ(*reply, (std::map<std::string, std::string>{{"Error", "InstallationLookupFailed"}}));
    }
    // The AFC connection opened before the bad requests still works.
    EXPECT_EQ(AfcList(afc.get(), "/").count("iTunes_Control"), 1u);
    Fd good;
    // A well-formed request made after all the bad ones is still served with a Status reply.
    Request(good, HouseArrestRequest("VendDocuments", kApp));
    const auto reply = ReadReply(good.get());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->count("Status"), 1u);
}

}  // namespace
