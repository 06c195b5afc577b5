// The device layer on virtual phones: AFC file transfer against a plain socket-and-file copy of
// the same bytes, on a phone served in this process and on one reached through the USB driver
// and the usbmux stand-in (`ruvo-phone serve-usbmux`, a child process), a ringtone's addition
// and deletion with their sync sessions, and a ringtone's addition through the phone's ringtone
// registry against one through its sync agent, on the phone reached through the stand-in. The
// phones, the phones' turns and the registry copies live in a private folder with a hub of their
// own (one for each driver), removed at exit.
#include <benchmark/benchmark.h>
#include <plist/plist.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>

#include "AFCStandarFileSystem.h"
#include "ByteBuffer.h"
#include "DeviceLink.h"
#include "DeviceManager.h"
#include "UniqueFd.h"
#include "VirtualPhone.h"

extern char** environ;

namespace fs = std::filesystem;
using ruvo::UniqueFd;

namespace {

// The size of one transfer: a large ringtone upload, several of the AFC client's 1 MiB pieces.
constexpr int kTransferBytes = 8 << 20;
// The pieces the plain copy moves at a time: the AFC client's piece size.
constexpr size_t kPieceBytes = 1 << 20;
// The size of the ringtone added and deleted.
constexpr int kRingtoneBytes = 1000000;
// The drivers look at their hubs every 200 or 250 ms; a phone that is not served within this is
// an error.
constexpr auto kPlugWait = std::chrono::seconds(20);

int IgnoreEvent(int, const char*, int, void*, int) { return 0; }

template <typename Condition>
bool WaitUntil(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + kPlugWait;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool Fail(const std::string& why) {
    std::fprintf(stderr, "bench_device: %s\n", why.c_str());
    return false;
}

// The link serving the phone with this unique id, when one is ready.
DeviceLink* LinkFor(const std::string& id) {
    // The manager keeps a link per phone seen at once: two here.
    for (int index = 0; index < 16; ++index) {
        DeviceLink* link = GetDeviceLink(index);
        if (!link) break;
        if (link->IsReady() && link->DeviceIdentifier() == id) return link;
    }
    return nullptr;
}

// The private folder and the device manager, with both drivers: the virtual one serves the hub of
// Phones, the USB one whatever the stand-in of UsbPhone serves on its socket (nothing until it runs).
class World {
public:
    static World& Instance() {
        static World world;
        return world;
    }
    const std::string& Root() const { return m_root; }
    std::string UsbmuxSocket() const { return m_root + "/usbmuxd"; }

private:
    World() {
        std::string pattern = (fs::temp_directory_path() / "ruvo-bench-device-XXXXXX").string();
        if (::mkdtemp(pattern.data())) m_root = pattern;
        // Read by the device manager's drivers: set before they start.
        ::setenv("RUVO_PHONE_HUB", (m_root + "/hub").c_str(), 1);
        ::setenv("RUVO_SUPPORT_DIR", RUVO_BENCH_SUPPORT_DIR, 1);
        ::setenv("RUVO_DEVICE_DRIVER", "both", 1);
        ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + UsbmuxSocket()).c_str(), 1);
        // The phones' turns and the registry route's host copies stay in the private folder.
        ::mkdir((m_root + "/run").c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", (m_root + "/run").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (m_root + "/state").c_str(), 1);
        // Read at each ringtone operation; set now so that the route rows change its value in place
        // (no new entry in the environment while the manager's threads may read it). "auto": the
        // phone's choice, which is the sync agent for these phones.
        ::setenv("RUVO_RINGTONE_ROUTE", "auto", 1);
        StartDeviceManager(&IgnoreEvent, nullptr);
    }
    ~World() {
        std::error_code error;
        if (!m_root.empty()) fs::remove_all(m_root, error);
    }

    std::string m_root;
};

// Starts argv[0] with argv, this process's environment with the changes given ("NAME=value"), its
// standard output on /dev/null and, when given, the two descriptors as 3 and 4; it ends when this
// process does. -1 when it could not be started.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& changes, int fd3 = -1,
            int fd4 = -1) {
    // Everything the child needs is made before the fork: it only places descriptors and execs.
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        bool replaced = false;
        for (const auto& change : changes)
            replaced = replaced || text.compare(0, change.find('=') + 1, change, 0, change.find('=') + 1) == 0;
        if (!replaced) entries.push_back(text);
    }
    entries.insert(entries.end(), changes.begin(), changes.end());
    std::vector<char*> env, args;
    for (auto& entry : entries) env.push_back(entry.data());
    env.push_back(nullptr);
    std::vector<std::string> argCopy = argv;
    for (auto& arg : argCopy) args.push_back(arg.data());
    args.push_back(nullptr);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        // Copied above 4 first (closed at exec), so that placing one cannot close the other.
        const int high3 = fd3 >= 0 ? ::fcntl(fd3, F_DUPFD_CLOEXEC, 10) : -1;
        const int high4 = fd4 >= 0 ? ::fcntl(fd4, F_DUPFD_CLOEXEC, 10) : -1;
        if ((fd3 >= 0 && (high3 < 0 || ::dup2(high3, 3) != 3)) || (fd4 >= 0 && (high4 < 0 || ::dup2(high4, 4) != 4)) ||
            null < 0 || ::dup2(null, 1) != 1)
            ::_exit(127);
        ::execve(args[0], args.data(), env.data());
        ::_exit(127);
    }
    if (null >= 0) ::close(null);
    return pid;
}

// Waits for the child; true when it exited with 0.
bool Reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The phones served in this process; the device manager serves the phone plugged last.
class Phones {
public:
    static Phones& Instance() {
        static Phones phones;
        return phones;
    }

    // The phone being served, made and plugged on first use; empty when it could not be.
    const std::string& Current() {
        if (m_current.empty()) PlugFresh();
        return m_current;
    }
    DeviceLink* Link() { return Current().empty() ? nullptr : LinkFor(m_currentId); }

    // Unplugs the phone served so far and plugs a new, empty one in its place; false when the
    // device manager did not serve the new phone in time.
    bool PlugFresh() {
        if (!m_current.empty()) {
            ruvo::phone::SetPlugged(m_current, false, nullptr);
            if (!WaitUntil([&] { return LinkFor(m_currentId) == nullptr; })) return Fail("the old phone was not released");
            std::error_code error;
            fs::remove_all(m_current, error);
            m_current.clear();
        }
        ruvo::phone::PhoneConfig config;
        config.deviceName = "Bench " + std::to_string(m_made);
        config.userApps = {ruvo::phone::kDefaultCompanionApp};
        config.systemApps = ruvo::phone::kDefaultSystemApps;
        const std::string dir = World::Instance().Root() + "/phone" + std::to_string(m_made++);
        std::string error;
        if (!ruvo::phone::CreatePhone(dir, config, &error)) return Fail("no phone: " + error);
        const std::string id = ruvo::phone::LoadPhone(dir)->uniqueDeviceId;
        if (!ruvo::phone::SetPlugged(dir, true, &error)) return Fail("not plugged: " + error);
        if (!WaitUntil([&] { return LinkFor(id) != nullptr; })) return Fail("the new phone was not served");
        m_current = dir;
        m_currentId = id;
        return true;
    }

    std::string Media() { return ruvo::phone::MediaRoot(Current()); }

private:
    Phones() { World::Instance(); }
    ~Phones() {
        if (!m_current.empty()) ruvo::phone::SetPlugged(m_current, false, nullptr);
    }

    std::string m_current;
    std::string m_currentId;
    int m_made = 0;
};

// A phone reached only through the USB driver: it lives in a hub of its own, which the stand-in
// (`ruvo-phone serve-usbmux`, a child process) serves on the socket the driver was pointed at; the
// driver reaches it as it would a real phone (usbmux, a lockdown session in TLS, then the service
// stream relayed by the stand-in).
class UsbPhone {
public:
    static UsbPhone& Instance() {
        static UsbPhone phone;
        return phone;
    }

    // The phone's link, or null when it is not served.
    DeviceLink* Link() { return m_id.empty() ? nullptr : LinkFor(m_id); }
    std::string Media() const { return ruvo::phone::MediaRoot(m_dir); }
    const std::string& Dir() const { return m_dir; }

private:
    UsbPhone() {
        const std::string& root = World::Instance().Root();
        const std::vector<std::string> hub = {"RUVO_PHONE_HUB=" + root + "/usb-hub"};
        m_dir = root + "/usb-phone";
        // Made and plugged by ruvo-phone in the USB hub: a phone is listed in the hub of whoever
        // makes it, and this process's virtual driver must not find it (it would serve it first).
        for (const std::vector<std::string>& argv :
             {std::vector<std::string>{RUVO_BENCH_PHONE_TOOL, "init", m_dir, "--name", "Bench USB"},
              std::vector<std::string>{RUVO_BENCH_PHONE_TOOL, "plug", m_dir}}) {
            const pid_t step = Spawn(argv, hub);
            if (step < 0 || !Reap(step)) {
                Fail("the USB phone was not made and plugged: " + argv[1]);
                return;
            }
        }
        m_server = Spawn({RUVO_BENCH_PHONE_TOOL, "serve-usbmux", World::Instance().UsbmuxSocket()}, hub);
        const auto config = ruvo::phone::LoadPhone(m_dir);
        const std::string id = config ? config->uniqueDeviceId : "";
        if (m_server < 0 || id.empty() || !WaitUntil([&] { return LinkFor(id) != nullptr; })) {
            Fail("the USB phone was not served");
            return;
        }
        m_id = id;
    }
    ~UsbPhone() {
        if (m_server > 0) {
            ::kill(m_server, SIGTERM);
            Reap(m_server);
        }
    }

    std::string m_dir;
    std::string m_id;
    pid_t m_server = -1;
};

std::string Pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) >> 3);
    return bytes;
}

// The media area of the phone on the link, connected; null (and the benchmark skipped) when the
// phone is not served.
std::unique_ptr<AFCStandarFileSystem> ConnectMedia(benchmark::State& state, DeviceLink* link) {
    if (!link) {
        state.SkipWithError("no phone");
        return nullptr;
    }
    auto media = std::make_unique<AFCStandarFileSystem>(link->Snapshot().device);
    if (!media->EnsureConnected()) {
        state.SkipWithError("no AFC connection");
        return nullptr;
    }
    return media;
}

bool SendAll(int fd, const char* bytes, size_t length) {
    while (length > 0) {
        const ssize_t sent = ::send(fd, bytes, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

// Up to length bytes, as many as one call brings; 0 at the end, -1 on an error.
ssize_t ReceiveSome(int fd, char* bytes, size_t length) {
    for (;;) {
        const ssize_t got = ::recv(fd, bytes, length, 0);
        if (got < 0 && errno == EINTR) continue;
        return got;
    }
}

bool WriteAll(int fd, const char* bytes, size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(fd, bytes, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

// The same bytes and the same file work without the device layer, on a stream from host to
// phone: this thread sends the block in 1 MiB pieces, a second thread receives exactly as many bytes
// and writes each piece to the file as it arrives. False when the copy failed.
bool CopyUp(int host, int phone, const std::string& bytes, const std::string& file, std::vector<char>& piece) {
    bool stored = false;
    std::thread receiver([&] {
        UniqueFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!out.Valid()) return;
        size_t total = 0;
        while (total < bytes.size()) {
            const ssize_t got = ReceiveSome(phone, piece.data(), std::min(piece.size(), bytes.size() - total));
            if (got <= 0 || !WriteAll(out.Get(), piece.data(), static_cast<size_t>(got))) return;
            total += static_cast<size_t>(got);
        }
        stored = true;
    });
    bool sent = true;
    for (size_t done = 0; sent && done < bytes.size(); done += kPieceBytes)
        sent = SendAll(host, bytes.data() + done, std::min(kPieceBytes, bytes.size() - done));
    // The receiver waits for bytes that will not come: the end wakes it.
    if (!sent) ::shutdown(host, SHUT_RDWR);
    receiver.join();
    return sent && stored;
}

// Gives the phone's end of a plain copy the send buffer the phone's AFC service takes, room for a
// whole piece, so both sides send a file's pieces alike.
void RoomForAPiece(int phone) {
    const int size = static_cast<int>(kPieceBytes + 40);
    ::setsockopt(phone, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// The reverse: a second thread reads the file in 1 MiB pieces and sends each to the host; this
// thread receives the whole block (size bytes) into a buffer made for it, as ReadFile does.
bool CopyDown(int host, int phone, const std::string& file, size_t size, std::vector<char>& piece) {
    std::thread sender([&] {
        UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        size_t total = 0;
        while (in.Valid() && total < size) {
            const ssize_t got = ::read(in.Get(), piece.data(), piece.size());
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0 || !SendAll(phone, piece.data(), static_cast<size_t>(got))) break;
            total += static_cast<size_t>(got);
        }
        // A short file or a failed send: the end tells the receiver.
        if (total != size) ::shutdown(phone, SHUT_WR);
    });
    ByteBuffer back(size);
    size_t total = 0;
    while (total < size) {
        const ssize_t got = ReceiveSome(host, back.data() + total, size - total);
        if (got <= 0) break;
        total += static_cast<size_t>(got);
    }
    sender.join();
    benchmark::DoNotOptimize(back.data());
    return total == size;
}

// Writes the block as the file the plain copies down read.
bool StoreFile(const std::string& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

// Two socket pairs with a relay process between them (bench's byte_relay, copying both ways
// through a bounded buffer per direction, as the usbmux stand-in relays a service): the host end of
// one and the phone end of the other, kept for a whole benchmark as the AFC rows keep their
// connection.
class RelayedPair {
public:
    RelayedPair() {
        int first[2], second[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, first) != 0) return;
        UniqueFd host(first[0]), relayHost(first[1]);
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, second) != 0) return;
        UniqueFd relayPhone(second[0]), phone(second[1]);
        RoomForAPiece(phone.Get());
        // The relay's own sending ends get the room the stand-in gives a relayed stream's sockets.
        RoomForAPiece(relayHost.Get());
        RoomForAPiece(relayPhone.Get());
        m_relay = Spawn({RUVO_BENCH_RELAY}, {}, relayHost.Get(), relayPhone.Get());
        if (m_relay < 0) return;
        m_host = std::move(host);
        m_phone = std::move(phone);
    }
    ~RelayedPair() {
        // Both ends gone, the relay ends.
        m_host.Reset();
        m_phone.Reset();
        if (m_relay > 0) Reap(m_relay);
    }
    bool Valid() const { return m_host.Valid(); }
    int Host() const { return m_host.Get(); }
    int Phone() const { return m_phone.Get(); }

private:
    UniqueFd m_host, m_phone;
    pid_t m_relay = -1;
};


// One transfer of ours and one of theirs in each iteration, each timed, the one that goes first
// taking turns. The counters are the medians of both times and of the per-pair ratio of
// throughputs (theirs' time over ours'): drift of the machine between runs, which on two shared
// cores is larger than the difference measured, falls on both sides of a pair alike.
template <typename Ours, typename Theirs>
void Paired(benchmark::State& state, Ours&& ours, Theirs&& theirs) {
    using Clock = std::chrono::steady_clock;
    std::vector<double> oursMs, theirsMs, ratios;
    bool oursFirst = true;
    for (auto _ : state) {
        double ms[2] = {0, 0};
        for (int turn = 0; turn < 2; ++turn) {
            const bool isOurs = (turn == 0) == oursFirst;
            const auto start = Clock::now();
            if (!(isOurs ? ours() : theirs())) {
                state.SkipWithError(isOurs ? "the transfer through the device layer failed" : "the plain copy failed");
                return;
            }
            ms[isOurs ? 0 : 1] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        }
        oursFirst = !oursFirst;
        oursMs.push_back(ms[0]);
        theirsMs.push_back(ms[1]);
        ratios.push_back(ms[1] / ms[0]);
    }
    const auto median = [](std::vector<double>& values) {
        std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
        return values[values.size() / 2];
    };
    if (ratios.empty()) return;
    state.counters["ours_ms"] = median(oursMs);
    state.counters["theirs_ms"] = median(theirsMs);
    state.counters["ratio"] = median(ratios);
}

// The block the up rows send, and the file both sides of the down rows read.
struct Transfer {
    explicit Transfer(const std::string& media)
        : bytes(Pattern(kTransferBytes)), file(media + "/bench-plain.bin"), piece(kPieceBytes) {}
    const std::string bytes;
    const std::string file;
    std::vector<char> piece;
};

// A socket pair per transfer, its ends in this process: the plain side of the in-process rows.
template <typename Copy>
bool OverASocketPair(Copy&& copy, bool roomForAPiece) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
    UniqueFd host(ends[0]), phone(ends[1]);
    if (roomForAPiece) RoomForAPiece(phone.Get());
    return copy(host.Get(), phone.Get());
}

// AFC up on the in-process phone (`AFCService::WriteFile`) against a socket-pair copy by two
// threads that writes the file.
void Up(benchmark::State& state) {
    auto media = ConnectMedia(state, Phones::Instance().Link());
    if (!media) return;
    Transfer t(Phones::Instance().Media());
    Paired(
        state, [&] { return media->WriteFile("/bench-afc.bin", t.bytes.data(), kTransferBytes); },
        [&] {
            return OverASocketPair([&](int host, int phone) { return CopyUp(host, phone, t.bytes, t.file, t.piece); },
                                   false);
        });
    media->CloseConnection();
    media->Close();
    state.SetBytesProcessed(state.iterations() * 2 * kTransferBytes);
}

// A file written through AFC reads back as written, and the file of the plain copies is there.
bool Prepared(benchmark::State& state, AFCStandarFileSystem& media, const Transfer& t) {
    ByteBuffer first;
    if (!media.WriteFile("/bench-afc.bin", t.bytes.data(), kTransferBytes) || !media.ReadFile("/bench-afc.bin", first) ||
        first.View() != t.bytes || !StoreFile(t.file, t.bytes)) {
        state.SkipWithError("the files were not written as they read back");
        return false;
    }
    return true;
}

bool ReadBack(AFCStandarFileSystem& media) {
    ByteBuffer back;
    const bool read = media.ReadFile("/bench-afc.bin", back) && back.size() == static_cast<size_t>(kTransferBytes);
    benchmark::DoNotOptimize(back.data());
    return read;
}

// AFC down on the in-process phone (`AFCService::ReadFile`) against reading the file and a
// socket-pair copy by two threads into a buffer.
void Down(benchmark::State& state) {
    auto media = ConnectMedia(state, Phones::Instance().Link());
    if (!media) return;
    Transfer t(Phones::Instance().Media());
    if (Prepared(state, *media, t))
        Paired(
            state, [&] { return ReadBack(*media); },
            [&] {
                return OverASocketPair(
                    [&](int host, int phone) { return CopyDown(host, phone, t.file, kTransferBytes, t.piece); }, true);
            });
    media->CloseConnection();
    media->Close();
    state.SetBytesProcessed(state.iterations() * 2 * kTransferBytes);
}

// AFC up through the stand-in and the USB driver against the same bytes through a relay process.
void UsbUp(benchmark::State& state) {
    auto media = ConnectMedia(state, UsbPhone::Instance().Link());
    if (!media) return;
    RelayedPair pair;
    if (!pair.Valid()) {
        state.SkipWithError("no relay");
        return;
    }
    Transfer t(UsbPhone::Instance().Media());
    Paired(
        state, [&] { return media->WriteFile("/bench-afc.bin", t.bytes.data(), kTransferBytes); },
        [&] { return CopyUp(pair.Host(), pair.Phone(), t.bytes, t.file, t.piece); });
    media->CloseConnection();
    media->Close();
    state.SetBytesProcessed(state.iterations() * 2 * kTransferBytes);
}

// AFC down through the stand-in and the USB driver against reading the file + the same bytes
// through the relay process.
void UsbDown(benchmark::State& state) {
    auto media = ConnectMedia(state, UsbPhone::Instance().Link());
    if (!media) return;
    RelayedPair pair;
    if (!pair.Valid()) {
        state.SkipWithError("no relay");
        return;
    }
    Transfer t(UsbPhone::Instance().Media());
    if (Prepared(state, *media, t))
        Paired(
            state, [&] { return ReadBack(*media); },
            [&] { return CopyDown(pair.Host(), pair.Phone(), t.file, kTransferBytes, t.piece); });
    media->CloseConnection();
    media->Close();
    state.SetBytesProcessed(state.iterations() * 2 * kTransferBytes);
}

// The persistent ids in the phone's catalogue, read from the file the sync agent keeps.
std::vector<uint64_t> CataloguePids(const std::string& phone) {
    std::vector<uint64_t> pids;
    std::ifstream in(ruvo::phone::MediaRoot(phone) + "/iTunes_Control/iTunes/Ringtones.plist", std::ios::binary);
    std::stringstream data;
    data << in.rdbuf();
    const std::string bytes = data.str();
    plist_t root = nullptr;
    plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    if (!root) return pids;
    if (plist_t tones = plist_dict_get_item(root, "Ringtones"); tones && plist_get_node_type(tones) == PLIST_DICT) {
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(tones, &it);
        for (;;) {
            char* key = nullptr;
            plist_t tone = nullptr;
            plist_dict_next_item(tones, it, &key, &tone);
            if (!tone) break;
            std::free(key);
            uint64_t pid = 0;
            if (plist_t item = plist_dict_get_item(tone, "PID"); item && plist_get_node_type(item) == PLIST_UINT) {
                plist_get_uint_val(item, &pid);
                pids.push_back(pid);
            }
        }
        std::free(it);
    }
    plist_free(root);
    return pids;
}

// One addition of a 1 MB ringtone and its deletion, each a whole ringtone operation with its
// sync session, on a phone plugged fresh for the pair: the phone change and the look at the
// catalogue between the two are not timed.
void AddAndDeleteRingtone(benchmark::State& state) {
    const std::string audio = Pattern(kRingtoneBytes);
    for (auto _ : state) {
        state.PauseTiming();
        const bool fresh = Phones::Instance().PlugFresh();
        DeviceLink* link = Phones::Instance().Link();
        state.ResumeTiming();
        if (!fresh) {
            state.SkipWithError("no fresh phone");
            break;
        }
        if (link->AddRingtone(reinterpret_cast<const unsigned char*>(audio.data()), kRingtoneBytes, "Bench Bell", 30) !=
            1) {
            state.SkipWithError("AddRingtone failed");
            break;
        }
        state.PauseTiming();
        const std::vector<uint64_t> pids = CataloguePids(Phones::Instance().Current());
        const std::string json = pids.size() == 1 ? "{\"PID\":[\"" + std::to_string(pids[0]) + "\"]}" : "";
        state.ResumeTiming();
        if (json.empty()) {
            state.SkipWithError("the added ringtone is not in the catalogue");
            break;
        }
        if (link->DeleteRingtones(std::u16string(json.begin(), json.end())) != 1) {
            state.SkipWithError("DeleteRingtones failed");
            break;
        }
    }
}

// The tone of the route rows: a typical 40 s AAC ringtone at 128 kbit/s.
constexpr int kRouteToneBytes = 650000;
// The tones the phone has before the route rows start, so that both routes read, and the
// registry route writes back, a catalogue of a size a user's phone holds.
constexpr int kSeedTones = 20;
constexpr int kSeedToneBytes = 20000;

// RUVO_RINGTONE_ROUTE while it lives ("sync" or "registry"), then the phone's choice again.
class ForcedRoute {
public:
    explicit ForcedRoute(const char* route) { ::setenv("RUVO_RINGTONE_ROUTE", route, 1); }
    ~ForcedRoute() { ::setenv("RUVO_RINGTONE_ROUTE", "auto", 1); }
    ForcedRoute(const ForcedRoute&) = delete;
    ForcedRoute& operator=(const ForcedRoute&) = delete;
};

// The notifications the phone in the folder was posted so far (its log's lines).
size_t PostedNotifications(const std::string& phone) {
    std::ifstream in(phone + "/notifications.log", std::ios::binary);
    size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
}

// One addition of the tone through the route, timed into ms, then its deletion through the same
// route (not timed), so that the phone in the folder holds the catalogue it had. The phone's
// notification log tells the routes apart: the registry route posts the sync lock's four
// notifications, the sync agent's session none. False when either failed or another route ran.
bool AddThenDelete(DeviceLink& link, const std::string& phone, const char* route, const std::string& tone,
                   double& ms) {
    ForcedRoute forced(route);
    const size_t posted = PostedNotifications(phone);
    long long pid = -1;
    const auto start = std::chrono::steady_clock::now();
    const int added = link.AddRingtone(reinterpret_cast<const unsigned char*>(tone.data()),
                                       static_cast<int>(tone.size()), "Bench Bell", 40,
                                       [&](long long chosen, const std::string&) { pid = chosen; });
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (added != 1 || pid < 0) return Fail(std::string("the addition through the ") + route + " route failed");
    const size_t expected = std::strcmp(route, "registry") == 0 ? 4 : 0;
    if (PostedNotifications(phone) - posted != expected)
        return Fail(std::string("the addition forced to the ") + route + " route posted " +
                    std::to_string(PostedNotifications(phone) - posted) + " notifications");
    const std::string json = "{\"PID\":[\"" + std::to_string(pid) + "\"]}";
    if (link.DeleteRingtones(std::u16string(json.begin(), json.end())) != 1)
        return Fail(std::string("the deletion through the ") + route + " route failed");
    return true;
}

// A ringtone's addition through the phone's ringtone registry (AFC inside the sync lock, with the
// notifications around it) against one through its sync agent's session, the same tone on the
// same phone reached through the stand-in and the USB driver, in turns (the first taking turns
// across repetitions); each addition is followed by its deletion, not timed, so every addition
// finds the seeded catalogue. The tone's upload alone (AFC WriteFile of the same bytes on an open
// connection) is timed in each iteration too, the allowance the registry route may take beyond
// the sync route's time.
void RingtoneRoutes(benchmark::State& state) {
    UsbPhone& phone = UsbPhone::Instance();
    DeviceLink* link = phone.Link();
    auto media = ConnectMedia(state, link);
    if (!media) return;
    static bool seeded = false;
    if (!seeded) {
        // The catalogue the phone holds throughout, and one unmeasured addition through each route.
        const std::string small = Pattern(kSeedToneBytes);
        ForcedRoute forced("registry");
        for (int i = 0; i < kSeedTones; ++i)
            if (link->AddRingtone(reinterpret_cast<const unsigned char*>(small.data()), kSeedToneBytes,
                                  ("Seed " + std::to_string(i)).c_str(), 30) != 1) {
                state.SkipWithError("the phone's catalogue could not be seeded");
                return;
            }
        seeded = true;
    }
    const std::string tone = Pattern(kRouteToneBytes);
    const size_t seedCount = CataloguePids(phone.Dir()).size();
    double warm = 0;
    if (seedCount != static_cast<size_t>(kSeedTones) ||
        !AddThenDelete(*link, phone.Dir(), "registry", tone, warm) ||
        !AddThenDelete(*link, phone.Dir(), "sync", tone, warm)) {
        state.SkipWithError("the routes did not run on the seeded phone");
        return;
    }
    static bool registryFirst = true;
    std::vector<double> registryMs, syncMs, uploadMs, ratios;
    for (auto _ : state) {
        double ms[2] = {0, 0};
        for (int turn = 0; turn < 2; ++turn) {
            const bool registry = (turn == 0) == registryFirst;
            if (!AddThenDelete(*link, phone.Dir(), registry ? "registry" : "sync", tone, ms[registry ? 0 : 1])) {
                state.SkipWithError(registry ? "the registry route failed" : "the sync route failed");
                return;
            }
        }
        registryFirst = !registryFirst;
        const auto start = std::chrono::steady_clock::now();
        if (!media->WriteFile("/bench-tone.bin", tone.data(), kRouteToneBytes)) {
            state.SkipWithError("the upload failed");
            return;
        }
        uploadMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (CataloguePids(phone.Dir()).size() != seedCount) {
            state.SkipWithError("the catalogue did not come back to its seeded size");
            return;
        }
        registryMs.push_back(ms[0]);
        syncMs.push_back(ms[1]);
        ratios.push_back(ms[0] / ms[1]);
    }
    media->RemovePath("/bench-tone.bin");
    media->CloseConnection();
    media->Close();
    const auto median = [](std::vector<double>& values) {
        std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
        return values[values.size() / 2];
    };
    if (ratios.empty()) return;
    state.counters["ours_ms"] = median(registryMs);
    state.counters["theirs_ms"] = median(syncMs);
    state.counters["upload_ms"] = median(uploadMs);
    state.counters["ratio"] = median(ratios);
}

}  // namespace

BENCHMARK(Up)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Down)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(UsbUp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(UsbDown)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(AddAndDeleteRingtone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(RingtoneRoutes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(9);
BENCHMARK_MAIN();
