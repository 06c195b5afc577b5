// The ringtone operations through the phone's ringtone registry, end to end: the device link's
// AddRingtone and DeleteRingtones against a virtual phone through the loaded libraries, with the
// registries a phone may hold (written and read back with Python's plistlib, types and all), the
// sync lock held by another client or by the phone's own sync session in another process, the
// host copies, and the choice of route per attachment.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AFCStandarFileSystem.h"
#include "DeviceLink.h"
#include "DeviceManager.h"
#include "DeviceTestSupport.h"
#include "RingtoneRegistry.h"

namespace fs = std::filesystem;
using device_test::EventLog;
using device_test::FileBytes;
using device_test::PhoneHub;
using device_test::Quote;
using device_test::Shell;

namespace {

void WriteBytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Python that prints a registry as typed text: every value with its type, so that 1, 1.0 and True,
// or a text and bytes, never read the same. "--all" prints it whole, "--without NAME" without one
// tone, "--entry NAME" that tone's entry alone.
constexpr const char* kTyped = R"(import plistlib, sys, datetime
def typed(v):
    if isinstance(v, bool): return "bool:%r" % v
    if isinstance(v, int): return "int:%d" % v
    if isinstance(v, float): return "real:%r" % v
    if isinstance(v, str): return "str:%r" % v
    if isinstance(v, bytes): return "data:%s" % v.hex()
    if isinstance(v, datetime.datetime): return "date:%s" % v.isoformat()
    if isinstance(v, list): return "[" + ",".join(typed(x) for x in v) + "]"
    if isinstance(v, dict): return "{" + ",".join("%r=%s" % (k, typed(v[k])) for k in sorted(v)) + "}"
    return "?"
d = plistlib.load(open(sys.argv[1], "rb"))
if sys.argv[2] == "--all":
    print(typed(d))
elif sys.argv[2] == "--without":
    del d["Ringtones"][sys.argv[3]]
    print(typed(d))
else:
    print(typed(d["Ringtones"][sys.argv[3]]))
)";

// Writes a registry made by Python: KIND is "binary" or "xml", the value a Python expression.
void WriteRegistry(const fs::path& file, const std::string& kind, const std::string& value) {
    int status = -1;
    Shell("python3 -c " +
              Quote("import plistlib, sys, datetime\nv = " + value +
                    "\nopen(sys.argv[1], 'wb').write(plistlib.dumps(v, fmt=plistlib.FMT_" +
                    (kind == "xml" ? "XML" : "BINARY") + "))") +
              " " + Quote(file.string()),
          &status);
    ASSERT_EQ(status, 0) << value;
}

class RingtoneRegistryRoute : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_hub = new PhoneHub;
        s_phone = s_hub->MakePhone("Registrar");
        s_log = std::tmpfile();
        DeviceLink::SetRouteLog(s_log);
        StartDeviceManager(&EventLog::Callback, nullptr);
        PhoneHub::Plug(s_phone, true);
        WaitReady();
    }
    static void TearDownTestSuite() {
        DeviceLink::SetRouteLog(nullptr);
        delete s_hub;
        s_hub = nullptr;
    }
    static void WaitReady() {
        const auto deadline = std::chrono::steady_clock::now() + device_test::kEventWait;
        while (!(GetDeviceLink(-1) && GetDeviceLink(-1)->IsReady()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    void SetUp() override {
        ::setenv("RUVO_RINGTONE_ROUTE", "registry", 1);
        m_link = GetDeviceLink(-1);
        ASSERT_TRUE(m_link && m_link->IsReady());
        fs::remove(Registry());
        for (const auto& entry : fs::directory_iterator(Tones())) fs::remove_all(entry.path());
        fs::remove(fs::path(s_phone) / "notifications.log");
    }
    void TearDown() override { ::unsetenv("RUVO_RINGTONE_ROUTE"); }

    static fs::path Media() { return ruvo::phone::MediaRoot(s_phone); }
    static fs::path Registry() { return Media() / "iTunes_Control" / "iTunes" / "Ringtones.plist"; }
    static fs::path Tones() { return Media() / "iTunes_Control" / "Ringtones"; }
    static std::string Phone(const std::string& args, int* status = nullptr) {
        return Shell(std::string(RUVO_TEST_PHONE_TOOL) + " " + args + " 2>&1", status);
    }
    static std::string Typed(const std::string& args, const fs::path& file = Registry()) {
        return Shell("python3 -c " + Quote(kTyped) + " " + Quote(file.string()) + " " + args + " 2>&1");
    }
    // The tone files of the folder, names only.
    static std::set<std::string> ToneFiles() {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(Tones()))
            if (entry.is_regular_file()) names.insert(entry.path().filename().string());
        return names;
    }
    // The names posted on the phone, in order.
    static std::vector<std::string> Posted() {
        std::vector<std::string> names;
        std::istringstream lines(Phone("notifications " + Quote(s_phone)));
        std::string line;
        while (std::getline(lines, line))
            if (const size_t tab = line.find('\t'); tab != std::string::npos) names.push_back(line.substr(tab + 1));
        return names;
    }
    static std::vector<std::string> Bracket(bool granted) {
        std::vector<std::string> names = {"com.apple.itunes-mobdev.syncWillStart",
                                          "com.apple.itunes-mobdev.syncLockRequest"};
        if (granted) names.push_back("com.apple.itunes-mobdev.syncDidStart");
        names.push_back("com.apple.itunes-mobdev.syncDidFinish");
        return names;
    }

    int Add(const std::string& audio, const char* title, int seconds, RingtoneFailure* why = nullptr) {
        return m_link->AddRingtone(reinterpret_cast<const unsigned char*>(audio.data()), static_cast<int>(audio.size()),
                                   title, seconds, nullptr, why);
    }
    int Delete(const std::vector<long long>& pids, RingtoneFailure* why = nullptr) {
        std::string json = "{\"PID\":[";
        for (size_t i = 0; i < pids.size(); ++i) json += (i ? ",\"" : "\"") + std::to_string(pids[i]) + "\"";
        json += "]}";
        return m_link->DeleteRingtones(std::u16string(json.begin(), json.end()), why);
    }
    // The file name of the tone with this title, from the registry; empty when none.
    static std::string FileOf(const std::string& title) {
        return Shell("python3 -c " + Quote(R"(import plistlib, sys
d = plistlib.load(open(sys.argv[1], "rb"))["Ringtones"]
print("".join(k for k, v in d.items() if v.get("Name") == sys.argv[2]), end="")
)") + " " + Quote(Registry().string()) + " " + Quote(title));
    }
    static long long PidOf(const std::string& title) {
        const std::string text = Shell("python3 -c " + Quote(R"(import plistlib, sys
d = plistlib.load(open(sys.argv[1], "rb"))["Ringtones"]
print("".join(str(v["PID"]) for v in d.values() if v.get("Name") == sys.argv[2]), end="")
)") + " " + Quote(Registry().string()) + " " + Quote(title));
        return text.empty() ? 0 : std::stoll(text);
    }

    static inline PhoneHub* s_hub = nullptr;
    static inline std::string s_phone;
    static inline FILE* s_log = nullptr;
    DeviceLink* m_link = nullptr;
};

// Another software's entries, with every type a registry may hold.
constexpr const char* kForeign =
    R"({"Ringtones": {"OTHR.m4r": {"Name": "Other \"one\" & <two>", "GUID": "0123456789ABCDEF", "PID": 12345678901234,
        "Total Time": 30000, "Protected Content": True, "Media Kind": "tone", "Purchased": False, "Rating": 3.5,
        "Added": datetime.datetime(2020, 5, 6, 7, 8, 9), "Art": b"\x00\x01\xff", "Tags": ["a", 1, 2.0, False]},
     "OLDX.m4r": {"Name": "Old", "GUID": "FEDCBA9876543210"}},
 "Version": 7, "Library": {"Nested": [1, 2.5, True, {"deep": b""}]}, "Note": "kept"})";

TEST_F(RingtoneRegistryRoute, RegistriesMetOnThePhoneAreChangedByOneEntryOrRefused) {
    struct Case {
        const char* name;
        const char* kind;   // "none", "bytes", "binary", "xml"
        const char* value;  // the bytes, or a Python expression
        bool changed;
    };
    const Case cases[] = {
        {"missing", "none", "", true},
        {"empty", "bytes", "", true},
        {"binary with other software's keys and entries", "binary", kForeign, true},
        {"XML with other software's keys and entries", "xml", kForeign, true},
        {"an empty dictionary of tones", "binary", R"({"Ringtones": {}})", true},
        {"garbage", "bytes", "this is no property list\n", false},
        {"a binary list cut short", "bytes", "bplist00\xd1\x01\x02", false},
        {"no Ringtones key", "binary", R"({"Other": {}})", false},
        {"Ringtones not a dictionary", "binary", R"({"Ringtones": ["A.m4r"]})", false},
        {"an entry not a dictionary", "binary", R"({"Ringtones": {"A.m4r": "text"}})", false},
        {"a root that is no dictionary", "binary", R"(["Ringtones"])", false},
    };
    for (const Case& c : cases) {
        SetUp();
        const std::string kind = c.kind;
        if (kind == "bytes") WriteBytes(Registry(), c.value);
        if (kind == "binary" || kind == "xml") WriteRegistry(Registry(), kind, c.value);
        // The tones other software's entries name are on the phone too.
        for (const char* file : {"OTHR.m4r", "OLDX.m4r"})
            if (std::string(c.value).find(file) != std::string::npos) WriteBytes(Tones() / file, "other");
        const bool existed = fs::exists(Registry());
        const std::string before = existed ? FileBytes(Registry()) : std::string();
        const std::set<std::string> filesBefore = ToneFiles();

        RingtoneFailure why;
        const std::string audio(4096, '\x5a');
        const int result = Add(audio, "New \"tone\" & <more>", 7, &why);
        if (!c.changed) {
            EXPECT_EQ(result, 0) << c.name;
            EXPECT_EQ(why.kind, RingtoneFailure::Kind::RegistryDamaged) << c.name;
            EXPECT_EQ(FileBytes(Registry()), before) << c.name << ": the registry changed";
            EXPECT_EQ(ToneFiles(), filesBefore) << c.name << ": the tone folder changed";
            // The damaged registry is kept on this computer, where the failure names it.
            EXPECT_EQ(FileBytes(why.path), before) << c.name << ": " << why.path;
            EXPECT_EQ(Posted(), Bracket(true)) << c.name;
            continue;
        }
        ASSERT_EQ(result, 1) << c.name;
        EXPECT_EQ(why.kind, RingtoneFailure::Kind::None);
        EXPECT_EQ(FileBytes(Registry()).substr(0, 8), "bplist00") << c.name;
        const std::string file = FileOf("New \"tone\" & <more>");
        ASSERT_EQ(file.size(), 8u) << c.name;
        EXPECT_EQ(FileBytes(Tones() / file), audio) << c.name;
        EXPECT_EQ(ToneFiles().size(), filesBefore.size() + 1) << c.name;
        const std::string entry = Typed("--entry " + Quote(file));
        const long long pid = PidOf("New \"tone\" & <more>");
        EXPECT_GT(pid, 0);
        char guid[17] = {};
        ASSERT_EQ(std::sscanf(entry.c_str(), "{'GUID'=str:'%16[0-9A-F]'", guid), 1) << entry;
        EXPECT_EQ(entry, "{'GUID'=str:'" + std::string(guid) + "','Name'=str:'New \"tone\" & <more>','PID'=int:" +
                             std::to_string(pid) + ",'Protected Content'=bool:False,'Total Time'=int:7000}\n")
            << c.name;
        // Everything else as it was, value and type, in whatever form it came.
        if (kind == "binary" || kind == "xml") {
            const fs::path original = Media() / "before.plist";
            WriteRegistry(original, kind, c.value);
            EXPECT_EQ(Typed("--without " + Quote(file)), Typed("--all", original)) << c.name;
            fs::remove(original);
        }
        int status = -1;
        const std::string problems = Phone("check " + Quote(s_phone), &status);
        EXPECT_EQ(status, 0) << c.name << ": " << problems;
        EXPECT_EQ(Posted(), Bracket(true)) << c.name;
        // The registry as it was before the change is kept on this computer.
        if (!before.empty()) {
            const std::string folder = RingtoneRegistry::HostCopyFolder(*m_link->DeviceIdentifier());
            std::vector<fs::path> copies;
            for (const auto& copy : fs::directory_iterator(folder)) copies.push_back(copy.path());
            std::sort(copies.begin(), copies.end());
            ASSERT_FALSE(copies.empty()) << c.name;
            EXPECT_EQ(FileBytes(copies.back()), before) << c.name;
        }
    }
}

TEST_F(RingtoneRegistryRoute, DeleteTakesTheEntriesThenTheirFilesAndLeavesTheRestAlone) {
    WriteRegistry(Registry(), "binary", kForeign);
    WriteBytes(Tones() / "OTHR.m4r", "other");
    WriteBytes(Tones() / "OLDX.m4r", "old");
    // A tone file no entry names is no business of a deletion.
    WriteBytes(Tones() / "LOST.m4r", "lost");
    ASSERT_EQ(Add("one", "First", 1), 1);
    ASSERT_EQ(Add("two", "Second", 2), 1);
    const std::string first = FileOf("First"), second = FileOf("Second");
    const long long firstPid = PidOf("First");
    ASSERT_GT(firstPid, 0);
    fs::remove(fs::path(s_phone) / "notifications.log");

    RingtoneFailure why;
    // An id without an entry is done already; the other software's tone is not asked for.
    ASSERT_EQ(Delete({firstPid, 424242}, &why), 1);
    EXPECT_EQ(why.kind, RingtoneFailure::Kind::None);
    EXPECT_EQ(FileOf("First"), "");
    EXPECT_EQ(FileOf("Second"), second);
    EXPECT_FALSE(fs::exists(Tones() / first));
    EXPECT_EQ(ToneFiles(), (std::set<std::string>{"LOST.m4r", "OLDX.m4r", "OTHR.m4r", second}));
    EXPECT_NE(Typed("--entry OTHR.m4r").find("'PID'=int:12345678901234"), std::string::npos);
    EXPECT_EQ(Posted(), Bracket(true));

    // The other software's tone goes by its id like any other.
    ASSERT_EQ(Delete({12345678901234LL}), 1);
    EXPECT_FALSE(fs::exists(Tones() / "OTHR.m4r"));
    EXPECT_EQ(ToneFiles(), (std::set<std::string>{"LOST.m4r", "OLDX.m4r", second}));

    // Nothing to delete changes nothing, and a damaged registry is refused.
    const std::string kept = FileBytes(Registry());
    ASSERT_EQ(Delete({777}), 1);
    EXPECT_EQ(FileBytes(Registry()), kept);
    const long long secondPid = PidOf("Second");
    WriteBytes(Registry(), "garbage");
    EXPECT_EQ(Delete({secondPid}, &why), 0);
    EXPECT_EQ(why.kind, RingtoneFailure::Kind::RegistryDamaged);
    EXPECT_TRUE(fs::exists(Tones() / second));
}

TEST_F(RingtoneRegistryRoute, TheLockHeldByAnotherClientMakesThePhoneBusyUntilItIsReleased) {
    ::setenv("RUVO_SYNC_LOCK_TIMEOUT_MS", "1200", 1);
    struct Unset {
        ~Unset() { ::unsetenv("RUVO_SYNC_LOCK_TIMEOUT_MS"); }
    } unset;
    // Another AFC client of the phone holds the sync lock.
    AFCStandarFileSystem other(m_link->Device());
    ASSERT_TRUE(other.EnsureConnected());
    const uint64_t file = other.OpenFile(RingtoneRegistry::kLockPath, AFCService::kModeReadWrite);
    ASSERT_NE(file, 0u);
    ASSERT_EQ(other.LockFile(file, apple::AFC_LOCK_EX | apple::AFC_LOCK_NB), 0);

    RingtoneFailure why;
    EXPECT_EQ(Add("busy", "Busy", 1, &why), 0);
    EXPECT_EQ(why.kind, RingtoneFailure::Kind::PhoneBusy);
    EXPECT_FALSE(fs::exists(Registry()));
    EXPECT_TRUE(ToneFiles().empty());
    EXPECT_EQ(Posted(), Bracket(false));
    EXPECT_EQ(Delete({1}, &why), 0);
    EXPECT_EQ(why.kind, RingtoneFailure::Kind::PhoneBusy);

    // Released while an addition waits for it: the addition goes through.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        other.LockFile(file, apple::AFC_LOCK_UN | apple::AFC_LOCK_NB);
    });
    const int added = Add("later", "Later", 1, &why);
    release.join();
    EXPECT_EQ(added, 1);
    EXPECT_EQ(FileOf("Later").size(), 8u);
    other.CloseFile(file);
    other.Close();
}

TEST_F(RingtoneRegistryRoute, StaleTemporariesGoAtTheNextLockAndOthersStay) {
    WriteBytes(Tones() / ".ruvo-abc123.part", "half a tone");
    WriteBytes(Media() / "iTunes_Control" / "iTunes" / ".ruvo-def456.part", "half a registry");
    WriteBytes(Tones() / ".hidden.part", "someone else's");
    ASSERT_EQ(Add("x", "Fresh", 1), 1);
    EXPECT_FALSE(fs::exists(Tones() / ".ruvo-abc123.part"));
    EXPECT_FALSE(fs::exists(Media() / "iTunes_Control" / "iTunes" / ".ruvo-def456.part"));
    EXPECT_TRUE(fs::exists(Tones() / ".hidden.part"));
}

TEST_F(RingtoneRegistryRoute, TonesAStopLeftWithoutAnEntryGoAtTheNextLock) {
    ASSERT_EQ(Add("kept", "Kept", 1), 1);
    const std::string kept = FileOf("Kept");
    // What a stopped operation leaves: its pending names, one of them without an entry; beside
    // them a tone file without an entry that no operation of this computer named.
    WriteBytes(Tones() / "LEFT.m4r", "left by a stop");
    WriteBytes(Tones() / "ELSE.m4r", "another program's");
    const fs::path pending =
        fs::path(RingtoneRegistry::HostCopyFolder(*m_link->DeviceIdentifier())) / RingtoneRegistry::kPendingFile;
    WriteBytes(pending, "LEFT.m4r\n" + kept + "\n../escape.m4r\n");
    WriteBytes(Media() / "iTunes_Control" / "escape.m4r", "outside the tone folder");
    ASSERT_EQ(Add("next", "Next", 1), 1);
    EXPECT_FALSE(fs::exists(Tones() / "LEFT.m4r"));
    EXPECT_TRUE(fs::exists(Tones() / kept));
    EXPECT_TRUE(fs::exists(Tones() / "ELSE.m4r"));
    EXPECT_TRUE(fs::exists(Media() / "iTunes_Control" / "escape.m4r"));
    EXPECT_FALSE(fs::exists(pending)) << "settled, and nothing pending after a whole operation";
}

TEST_F(RingtoneRegistryRoute, TheNewestHostCopiesAreKeptPrivately) {
    const std::string folder = RingtoneRegistry::HostCopyFolder(*m_link->DeviceIdentifier());
    ASSERT_FALSE(folder.empty());
    fs::remove_all(folder);
    WriteRegistry(Registry(), "binary", R"({"Ringtones": {}})");
    std::string last;
    for (int i = 0; i < 23; ++i) {
        last = FileBytes(Registry());
        ASSERT_EQ(Add("t", ("Tone " + std::to_string(i)).c_str(), 1), 1);
    }
    std::vector<fs::path> copies;
    for (const auto& copy : fs::directory_iterator(folder)) copies.push_back(copy.path());
    std::sort(copies.begin(), copies.end());
    ASSERT_EQ(copies.size(), RingtoneRegistry::kHostCopiesKept);
    EXPECT_EQ(FileBytes(copies.back()), last) << "the newest copy is the registry before the last change";
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const fs::path& copy : copies) {
        ASSERT_EQ(::stat(copy.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << copy;
    }
    // Copies are put back with ruvo-tool device put: each is a registry as it was.
    EXPECT_NE(FileBytes(copies.front()).find("bplist00"), std::string::npos);
}

TEST_F(RingtoneRegistryRoute, ThePhonesOwnSyncSessionsAndRegistryChangesNeverOverlap) {
    // Another computer (its own runtime and state folders, so none of this process's locks)
    // adds through the phone's sync agent while this one adds through the registry: had any two
    // changes overlapped, one would have written its catalogue over the other's entry.
    const fs::path other = fs::path(s_phone).parent_path() / "other-computer";
    fs::create_directories(other / "run");
    fs::permissions(other / "run", fs::perms::owner_all);
    // Tones of some size, so that each change holds the phone for a while.
    WriteBytes(other / "tone.m4r", std::string(2 << 20, 'o'));
    const std::string tone(2 << 20, 'r');
    constexpr int kRounds = 12;
    const std::string command = "RUVO_RINGTONE_ROUTE=sync RUVO_DEVICE_DRIVER=virtual XDG_RUNTIME_DIR=" +
                                Quote((other / "run").string()) + " XDG_STATE_HOME=" + Quote(other.string()) +
                                " sh -c 'i=0; while [ $i -lt " + std::to_string(kRounds) + " ]; do " +
                                std::string(RUVO_TEST_TOOL) + " addring " + Quote((other / "tone.m4r").string()) +
                                " Synced$i 1 || exit 1; i=$((i+1)); done' 2>&1";
    int status = -1;
    std::string otherOutput;
    std::thread syncing([&] { otherOutput = Shell(command, &status); });
    for (int i = 0; i < kRounds; ++i) EXPECT_EQ(Add(tone, ("Registered" + std::to_string(i)).c_str(), 1), 1) << i;
    syncing.join();
    EXPECT_EQ(status, 0) << otherOutput;
    int checked = -1;
    const std::string problems = Phone("check " + Quote(s_phone), &checked);
    EXPECT_EQ(checked, 0) << problems;
    for (int i = 0; i < kRounds; ++i) {
        EXPECT_EQ(FileOf("Registered" + std::to_string(i)).size(), 8u) << i;
        EXPECT_EQ(FileOf("Synced" + std::to_string(i)).size(), 8u) << i;
    }
}

TEST_F(RingtoneRegistryRoute, ARefusingSyncAgentSendsThisAttachmentThroughTheRegistry) {
    ::unsetenv("RUVO_RINGTONE_ROUTE");
    const auto logged = [] {
        std::fflush(s_log);
        std::rewind(s_log);
        std::string text;
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, s_log)) text += buffer;
        size_t lines = 0;
        for (size_t at = 0; (at = text.find("ringtones: the phone's sync agent refused this computer", at)) !=
                            std::string::npos;
             ++at)
            ++lines;
        return lines;
    };
    const size_t linesBefore = logged();

    // An open agent syncs: nothing is posted.
    ASSERT_EQ(Add("s", "BySync", 1), 1);
    EXPECT_TRUE(Posted().empty());
    // A busy agent is busy, not refusing: the next operation still syncs.
    {
        const fs::path lock = Media() / "com.apple.itunes.lock_sync";
        const int fd = ::open(lock.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        EXPECT_EQ(Add("b", "WhileBusy", 1), 0);
        ::close(fd);
        EXPECT_TRUE(Posted().empty());
        ASSERT_EQ(Add("s", "SyncedAgain", 1), 1);
        EXPECT_TRUE(Posted().empty());
    }
    EXPECT_EQ(logged(), linesBefore);

    // A closed agent refuses: this addition and every later one go through the registry, told once.
    int status = -1;
    Phone("sync-agent " + Quote(s_phone) + " closed", &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(Add("r", "ByRegistry", 1), 1);
    EXPECT_EQ(Posted(), Bracket(true));
    ASSERT_EQ(Delete({PidOf("BySync")}), 1);
    EXPECT_EQ(FileOf("BySync"), "");
    EXPECT_EQ(logged(), linesBefore + 1);
    // The route holds for the attachment even when the agent opens again ...
    Phone("sync-agent " + Quote(s_phone) + " open", &status);
    fs::remove(fs::path(s_phone) / "notifications.log");
    ASSERT_EQ(Add("r", "StillRegistry", 1), 1);
    EXPECT_EQ(Posted(), Bracket(true));
    // ... and ends with it: plugged again, the phone is asked to sync first.
    PhoneHub::Plug(s_phone, false);
    const auto deadline = std::chrono::steady_clock::now() + device_test::kEventWait;
    while (GetDeviceLink(-1) && GetDeviceLink(-1)->IsReady() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    PhoneHub::Plug(s_phone, true);
    WaitReady();
    m_link = GetDeviceLink(-1);
    ASSERT_TRUE(m_link && m_link->IsReady());
    fs::remove(fs::path(s_phone) / "notifications.log");
    ASSERT_EQ(Add("s", "SyncedAfterReplug", 1), 1);
    EXPECT_TRUE(Posted().empty());
    EXPECT_EQ(logged(), linesBefore + 1);
    int checked = -1;
    EXPECT_EQ((Phone("check " + Quote(s_phone), &checked), checked), 0);
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything reads them: short bounds for the host's waits and the agent's.
    ::setenv("RUVO_SYNC_TIMEOUT_MS", "2000", 1);
    ::setenv("RUVO_RECEIVE_TIMEOUT_MS", "4000", 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
