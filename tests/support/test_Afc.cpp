// Tests of AFC: the packet codec, the AFC* client calls against the phone-side server over real
// socket pairs, path confinement beneath the root, and both sides facing a misbehaving peer.
#include "AfcProtocol.h"
#include "AfcServer.h"
#include "MobileDevice.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ruvo::afc::IoResult;
using ruvo::afc::Op;
using ruvo::afc::Packet;
using ruvo::afc::Resolution;

// The client reports a device status s as MDERR_AFC_BASE - s; status 8 comes back as
// MDERR_AFC_BASE - 8 and 16 as MDERR_AFC_BASE - 16, as
// DeviceStatusKeepsTheConnectionAndPacketNumbersRise checks. So each constant is the return value
// the tests expect when the server answers one particular status.
constexpr int kAfcNotFound = MDERR_AFC_BASE - 8;
constexpr int kAfcIsDir = MDERR_AFC_BASE - 9;
constexpr int kAfcPermDenied = MDERR_AFC_BASE - 10;
constexpr int kAfcExists = MDERR_AFC_BASE - 16;
constexpr int kAfcInvalidArg = MDERR_AFC_BASE - 7;
constexpr int kAfcUnknownError = MDERR_AFC_BASE - 1;
constexpr int kAfcNoResources = MDERR_AFC_BASE - 3;

// ---------------------------------------------------------------------------------------------
// Local helpers

std::string MakeTempDir() {
    // mkdtemp replaces the trailing six X's inside the buffer it is given and creates the
    // directory. That is why the string's own writable storage is passed and the same string is
    // returned afterwards, now holding the unique name.
    std::string pattern = (fs::temp_directory_path() / "afc_test_XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// Opens in binary mode with truncation, so rewriting a file with shorter content leaves no tail of
// the old bytes. An empty string leaves an existing, empty file.
void WriteLocal(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Returns nullopt only when the file cannot be opened, so a missing file stays distinct from an
// empty one. An empty file yields "", and tests compare against the two cases separately.
std::optional<std::string> ReadLocal(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every entry beneath dir, with a file's content, a link's target or "<dir>".
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
    std::map<std::string, std::string> entries;
    // By default recursive_directory_iterator does not descend through links to folders. A link to
    // base/outside is therefore recorded once by its target text, and the folder's contents are
    // never listed a second time through it.
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        std::string rel = entry.path().lexically_relative(dir).string();
        // The link test must come first: is_directory follows the link, so a link to a folder
        // would otherwise be entered as "<dir>" and its target would be lost from the snapshot.
        if (entry.is_symlink())
            entries[rel] = "-> " + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            entries[rel] = "<dir>";
        else
            entries[rel] = ReadLocal(entry.path()).value_or("<unreadable>");
    }
    return entries;
}

// Deterministic pseudo-random bytes: each byte advances a linear congruential state and keeps only
// its top 8 bits, whose period is longer than that of the low bits. The same size and seed always
// rebuild the same bytes, and different seeds make neighbouring writes tell apart.
std::string Pattern(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    uint32_t x = seed;
    for (char& c : bytes) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

// Encodes one 64-bit field with the protocol's own AppendU64. Hand-built requests therefore carry
// handles, modes, whence values and lengths in the same byte order the server decodes.
std::string U64(uint64_t value) {
    std::string out;
    ruvo::afc::AppendU64(out, value);
    return out;
}

// A whole packet as raw bytes, with any header values a test wants to forge.
std::string RawPacket(uint64_t entire, uint64_t thisLength, uint64_t num, uint64_t op, const std::string& body = {},
                      const char* magic = "CFA6LPAA") {
    // The header is encoded normally, and then its first 8 bytes are overwritten with magic, so a
    // caller can forge a wrong magic as well as lengths. Nothing checks entire or thisLength
    // against body.size(), which lets tests send headers that lie about what follows.
    ruvo::afc::Header h{entire, thisLength, num, op};
    unsigned char raw[ruvo::afc::kHeaderSize];
    ruvo::afc::EncodeHeader(h, raw);
    std::memcpy(raw, magic, 8);
    return std::string(reinterpret_cast<char*>(raw), sizeof raw) + body;
}

// Builds a well-formed packet: this_length covers the header plus the inline data, and
// entire_length adds the payload. Example: 4 bytes of data and 3 of payload give this_length 44
// and entire_length 47.
std::string Frame(uint64_t num, Op op, const std::string& data, const std::string& payload = {}) {
    uint64_t thisLength = ruvo::afc::kHeaderSize + data.size();
    return RawPacket(thisLength + payload.size(), thisLength, num, static_cast<uint64_t>(op), data + payload);
}

// Loops because send on a stream socket may take only part of the buffer. MSG_NOSIGNAL turns a
// write to a closed peer into an error return instead of SIGPIPE, which would end the test
// process; on that error the function just stops sending.
void SendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// True when the peer closed fd within timeoutMs (anything it sends first is drained).
bool PeerClosesWithin(int fd, int timeoutMs) {
    // Polls in 50 ms slices so the deadline is rechecked even when nothing arrives. Data that does
    // arrive is discarded, and a recv result of 0 (orderly close) or below counts as closed. A
    // peer that stays open and silent makes this return false after timeoutMs.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return true;
    }
    return false;
}

// Records a failure unless the reply is a Status, then reads its first 64-bit field. A reply too
// short to hold one yields ~0, which no expected status equals, so the caller's comparison fails
// instead of passing by accident.
uint64_t StatusOf(const Packet& reply) {
    EXPECT_EQ(reply.operation, static_cast<uint64_t>(Op::Status));
    return ruvo::afc::ReadU64(reply.data, 0).value_or(~0ull);
}

// Splits NUL-terminated tokens. A final NUL adds no empty token because the loop ends once start
// passes the end, but two NULs in a row do produce one. Example: "a\0b\0" gives {"a","b"}, while
// "a\0\0b" gives {"a","","b"}.
std::vector<std::string> SplitNul(const std::string& bytes) {
    std::vector<std::string> tokens;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\0', start);
        if (end == std::string::npos) end = bytes.size();
        tokens.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return tokens;
}

// ---------------------------------------------------------------------------------------------
// Client-side helpers built from the AFC* calls, as the file service above uses them.

int PutFile(AFCConnectionRef c, const char* path, const std::string& bytes) {
    // Open, one write of every byte, then close. The close runs even after a failed write, so the
    // server's reference is released either way, and the write's error takes precedence over the
    // close's.
    AFCFileRef ref = 0;
    int rc = AFCFileRefOpen(c, path, AFC_MODE_WRITE, &ref);
    if (rc != MDERR_OK) return rc;
    rc = AFCFileRefWrite(c, ref, bytes.data(), static_cast<uint32_t>(bytes.size()));
    int closed = AFCFileRefClose(c, ref);
    return rc != MDERR_OK ? rc : closed;
}

struct ReadResult {
    int rc;
    std::string bytes;
};

// Reads with a single AFCFileRefRead of at most bufferSize bytes, and length comes back as the
// count actually read. The buffer is cut to that count on success and emptied on failure, so rc
// and bytes can be checked independently.
ReadResult GetFile(AFCConnectionRef c, const char* path, uint32_t bufferSize = 64 * 1024) {
    AFCFileRef ref = 0;
    int rc = AFCFileRefOpen(c, path, AFC_MODE_READ, &ref);
    if (rc != MDERR_OK) return {rc, {}};
    std::string buffer(bufferSize, '\0');
    uint32_t length = bufferSize;
    rc = AFCFileRefRead(c, ref, buffer.data(), &length);
    AFCFileRefClose(c, ref);
    buffer.resize(rc == MDERR_OK ? length : 0);
    return {rc, buffer};
}

// Collects pairs until AFCKeyValueRead fails or returns a null key or value, which is how the
// list's end shows. *rc holds the open's result only, and the map stays empty when the open fails.
std::map<std::string, std::string> FileInfo(AFCConnectionRef c, const char* path, int* rc) {
    std::map<std::string, std::string> pairs;
    AFCKeyValueRef info = nullptr;
    *rc = AFCFileInfoOpen(c, path, &info);
    if (*rc != MDERR_OK) return pairs;
    const char* key = nullptr;
    const char* value = nullptr;
    while (AFCKeyValueRead(info, &key, &value) == MDERR_OK && key && value) pairs[key] = value;
    AFCKeyValueClose(info);
    return pairs;
}

// Reads names until AFCDirectoryRead fails or returns a null name, then closes the listing. "."
// and ".." come through as the server reports them, and *rc is the open's result alone.
std::vector<std::string> ListDir(AFCConnectionRef c, const char* path, int* rc) {
    std::vector<std::string> names;
    AFCDirectoryRef dir = nullptr;
    *rc = AFCDirectoryOpen(c, path, &dir);
    if (*rc != MDERR_OK) return names;
    char* name = nullptr;
    while (AFCDirectoryRead(c, dir, &name) == MDERR_OK && name) names.push_back(name);
    AFCDirectoryClose(c, dir);
    return names;
}

// ---------------------------------------------------------------------------------------------
// A phone-side server on one end of a socket pair, running on its own thread.

class ServedConnection {
public:
    // The client side keeps fds[0], and fds[1] belongs to the server thread running ServeAfc. The
    // lambda captures root and resolution by value, so the thread does not depend on the caller's
    // arguments outliving the constructor.
    ServedConnection(const std::string& root, Resolution resolution) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        fd_ = fds[0];
        server_ = std::thread([serverFd = fds[1], root, resolution] {
            ruvo::afc::ServeOptions options;
            options.resolution = resolution;
            ruvo::afc::ServeAfc(serverFd, root, options);
        });
    }
    // Order matters. AFCConnectionClose leaves the socket open (CloseLeavesTheSocketToItsHolder
    // shows this), so fd_ is closed explicitly afterwards to end the server's stream. Only then
    // can join return, once ServeAfc sees the end of its connection.
    ~ServedConnection() {
        if (connection_) AFCConnectionClose(connection_);
        if (fd_ >= 0) close(fd_);
        server_.join();
    }

    int Fd() const { return fd_; }

    // Opens the AFC connection lazily, the first time only; later calls return the same connection
    // whatever timeout they pass. A failed open is recorded as a test failure and leaves the
    // result null.
    AFCConnectionRef Connection(unsigned int timeout = 5) {
        if (!connection_) {
            EXPECT_EQ(AFCConnectionOpen(fd_, timeout, &connection_), MDERR_OK);
        }
        return connection_;
    }

    // One raw request and its reply, for operations the AFC* calls do not offer.
    Packet Call(Op op, const std::string& data, const std::string& payload = {}) {
        Packet reply;
        // Each raw call takes the next number above 1000, and the reply must carry that same
        // number. A reply belonging to another request, or one left over from an earlier call,
        // therefore shows as a mismatch.
        uint64_t num = ++rawPacketNum_;
        // Both the write and the read are bounded at 5000 ms, so a server that never answers fails
        // the test instead of hanging it.
        EXPECT_EQ(ruvo::afc::WritePacket(fd_, num, op, data, payload, 5000), IoResult::Ok);
        EXPECT_EQ(ruvo::afc::ReadPacket(fd_, reply, 5000, 5000), IoResult::Ok);
        EXPECT_EQ(reply.packetNum, num);
        return reply;
    }

private:
    int fd_ = -1;
    std::thread server_;
    AFCConnectionRef connection_ = nullptr;
    uint64_t rawPacketNum_ = 1000;
};

// A temporary phone: base/phone/root is served; the rest of base must never be touched through it.
class AfcPhone : public ::testing::TestWithParam<Resolution> {
protected:
    // Layout: base/phone/root is served, and base/outside holds a file and a folder that nothing
    // reached through the server may change. The root sits two levels below base, so
    // "../../outside" from the root would name base/outside on the host.
    void SetUp() override {
        base_ = MakeTempDir();
        root_ = base_ / "phone" / "root";
        outside_ = base_ / "outside";
        fs::create_directories(root_);
        fs::create_directories(outside_ / "keep");
        WriteLocal(outside_ / "secret.txt", "TOP SECRET");
        WriteLocal(outside_ / "keep" / "k.txt", "kept");
        phone_ = std::make_unique<ServedConnection>(root_.string(), GetParam());
        // c_ is opened once here and shared by the test body; tests that need raw packets start a
        // second ServedConnection on the same root instead.
        c_ = phone_->Connection();
    }
    void TearDown() override {
        // The server is stopped first (reset runs the destructor, which joins its thread), so no
        // request is still touching files while remove_all deletes them.
        phone_.reset();
        fs::remove_all(base_);
    }

    // Everything in the temporary area except the served root: two levels up from the root,
    // so a lookup that escaped through ".." or a link would land in what this covers.
    std::map<std::string, std::string> OutsideRoot() const {
        std::map<std::string, std::string> entries = Snapshot(base_);
        // rfind with position 0 acts as a prefix test. It drops phone/root and everything beneath
        // it, while the phone folder itself and everything under outside stay in the snapshot.
        std::erase_if(entries, [](const auto& e) { return e.first.rfind("phone/root", 0) == 0; });
        return entries;
    }

    fs::path base_;
    fs::path root_;
    fs::path outside_;
    std::unique_ptr<ServedConnection> phone_;
    AFCConnectionRef c_ = nullptr;
};

std::string ResolutionName(const ::testing::TestParamInfo<Resolution>& info) {
    // Gives each parameter a readable suffix for the generated test names; every value other than
    // Auto is named Walk.
    return info.param == Resolution::Auto ? "Kernel" : "Walk";
}

// Every TEST_P on AfcPhone runs twice, once for each resolution mode, so both modes must give the
// same results.
INSTANTIATE_TEST_SUITE_P(Resolutions, AfcPhone, ::testing::Values(Resolution::Auto, Resolution::Walk), ResolutionName);

// ---------------------------------------------------------------------------------------------
// The packet codec

TEST(AfcCodec, HeaderIsLittleEndianAfterMagic) {
    // Header fields in order are entire length, this length, packet number and operation, each 8
    // bytes little-endian after the 8-byte magic: 40 bytes in all. The value 0x0102030405060708
    // shows up as 08 07 … 01, which makes the byte order visible.
    ruvo::afc::Header h{0x0102030405060708ull, 0x30, 7, 0x0A};
    unsigned char raw[40];
    ruvo::afc::EncodeHeader(h, raw);
    const unsigned char expected[40] = {'C', 'F', 'A',  '6', 'L',  'P', 'A', 'A', 8, 7, 6, 5, 4, 3,
                                        2,   1,   0x30, 0,   0,    0,   0,   0,   0, 0, 7, 0, 0, 0,
                                        0,   0,   0,    0,   0x0A, 0,   0,   0,   0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(raw, expected, 40), 0);
}

TEST(AfcCodec, DecodeChecksMagicLengthsAndBounds) {
    using ruvo::afc::kMaxDataLength;
    using ruvo::afc::kMaxPayloadLength;
    // most is the largest this_length the decoder accepts: the 40-byte header plus the most inline
    // data. Beyond that, entire_length may add up to kMaxPayloadLength. The limit cases sit
    // exactly on these bounds and the failing ones one past them.
    const uint64_t most = 40 + kMaxDataLength;
    struct Case {
        const char* desc;
        const char* magic;
        uint64_t entire;
        uint64_t thisLength;
        IoResult expected;
    } cases[] = {
        {"header only", "CFA6LPAA", 40, 40, IoResult::Ok},
        {"largest allowed parts", "CFA6LPAA", most + kMaxPayloadLength, most, IoResult::Ok},
        {"wrong magic", "CFA6LPAB", 40, 40, IoResult::Malformed},
        {"this_length below the header", "CFA6LPAA", 40, 39, IoResult::Malformed},
        {"entire_length below this_length", "CFA6LPAA", 48, 56, IoResult::Malformed},
        {"inline part over its bound", "CFA6LPAA", most + 1, most + 1, IoResult::Malformed},
        {"payload over its bound", "CFA6LPAA", most + kMaxPayloadLength + 1, most, IoResult::Malformed},
        {"lengths near 2^64", "CFA6LPAA", ~0ull, ~0ull, IoResult::Malformed},
    };
    // Each header is built with no body, since DecodeHeader reads only the 40 header bytes. The ~0
    // case checks that lengths near 2^64 are refused rather than accepted after a sum wraps
    // around. Fields are compared only when decoding succeeds.
    for (const Case& c : cases) {
        std::string raw = RawPacket(c.entire, c.thisLength, 3, 1, {}, c.magic);
        ruvo::afc::Header decoded;
        IoResult r = ruvo::afc::DecodeHeader(reinterpret_cast<const unsigned char*>(raw.data()), decoded);
        EXPECT_EQ(r, c.expected) << c.desc;
        if (r == IoResult::Ok) {
            EXPECT_EQ(decoded.entireLength, c.entire) << c.desc;
            EXPECT_EQ(decoded.thisLength, c.thisLength) << c.desc;
            EXPECT_EQ(decoded.packetNum, 3u) << c.desc;
        }
    }
}

class AfcSocketPair : public ::testing::Test {
protected:
    // Each test gets a fresh connected pair; TearDown closes both ends so a failed assertion leaks
    // no descriptors.
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0); }
    void TearDown() override {
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }
    int fds_[2] = {-1, -1};
};

TEST_F(AfcSocketPair, LargePacketSurvivesPartialSendsAndReads) {
    // The data keeps its NUL (length 5), so it must be carried by length, not as a C string. 3 MiB
    // of payload is far more than a socket buffer holds, so the writer blocks until the reader
    // drains it. That is why the write runs on its own thread.
    const std::string data("path\0", 5);
    const std::string payload = Pattern(3 * 1024 * 1024, 1);
    IoResult written = IoResult::SocketError;
    // written starts as SocketError, so a writer that never assigns a result cannot pass the
    // check.
    std::thread writer([&] { written = ruvo::afc::WritePacket(fds_[0], 42, Op::FileWrite, data, payload, 5000); });
    Packet p;
    EXPECT_EQ(ruvo::afc::ReadPacket(fds_[1], p, 5000, 5000), IoResult::Ok);
    writer.join();
    EXPECT_EQ(written, IoResult::Ok);
    EXPECT_EQ(p.packetNum, 42u);
    EXPECT_EQ(p.operation, static_cast<uint64_t>(Op::FileWrite));
    EXPECT_EQ(p.data, data);
    EXPECT_TRUE(p.payload == payload);
}

// Heap in use by the whole process, all arenas and mapped blocks; 0 where the allocator is not
// glibc's (the sanitizers replace it and report nothing here).
size_t HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    // uordblks counts bytes in use inside the arenas, and hblkhd counts blocks mapped on their
    // own. Very large requests land in the latter, so both are summed to see a big buffer however
    // it was obtained.
    return info.uordblks + info.hblkhd;
}

TEST_F(AfcSocketPair, AnnouncedPayloadCostsOnlyWhatHasArrived) {
    // A 1 MiB block held through a volatile pointer, so the allocation is not optimised away, must
    // push the total to at least 1 MiB if the allocator reports anything. Under an allocator that
    // reports 0 the test is skipped instead of passing without measuring.
    void* volatile probe = malloc(1 << 20);
    const bool measurable = HeapInUse() >= (1 << 20);
    free(probe);
    if (!measurable) GTEST_SKIP() << "the allocator does not report its use here";

    // A header that announces the largest payload, then a few bytes of it and silence.
    const std::string announced = RawPacket(ruvo::afc::kHeaderSize + ruvo::afc::kMaxPayloadLength,
                                            ruvo::afc::kHeaderSize, 1, static_cast<uint64_t>(Op::FileWrite));
    const size_t before = HeapInUse();
    IoResult result = IoResult::Ok;
    std::thread reader([&] {
        Packet p;
        result = ruvo::afc::ReadPacket(fds_[1], p, 5000, 5000);
    });
    SendAll(fds_[0], announced + std::string(1000, 'x'));
    // Once the reader has taken every byte sent, it is waiting for the rest of the payload.
    int queued = 1;
    // FIONREAD gives the bytes still queued on the reader's end. Waiting, in 1 ms steps for up to
    // about 5 seconds, until it reaches 0 shows the reader has taken the header and the 1000 bytes
    // and is now waiting for the rest.
    for (int i = 0; i < 5000 && queued > 0; ++i) {
        ASSERT_EQ(ioctl(fds_[1], FIONREAD, &queued), 0);
        if (queued > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(queued, 0);
    // A short extra pause lets any allocation the reader makes right after its last recv happen
    // before the heap is measured.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const size_t during = HeapInUse();
    // Shutting the write side ends the stream mid-payload. The reader then returns Closed at once
    // instead of waiting out its 5-second limits, and join can proceed.
    shutdown(fds_[0], SHUT_WR);
    reader.join();
    EXPECT_EQ(result, IoResult::Closed);
    // The 4 MiB margin allows for small buffers and thread overhead, but not for a buffer the size
    // the header announced.
    EXPECT_LT(during, before + 4 * 1024 * 1024) << "a 32 MiB announcement was allocated before its bytes came";
}

TEST_F(AfcSocketPair, PacketDrippedBytewiseIsReassembled) {
    // Every byte of the 47-byte packet is sent alone with a 200 µs gap. The reader must carry
    // partial header, data and payload across many reads; the whole drip takes roughly ten
    // milliseconds, well inside the 2000 ms limits.
    std::string bytes = Frame(9, Op::GetFileInfo, std::string("a/b\0", 4), "xyz");
    std::thread writer([&] {
        for (char ch : bytes) {
            SendAll(fds_[0], std::string(1, ch));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    Packet p;
    EXPECT_EQ(ruvo::afc::ReadPacket(fds_[1], p, 2000, 2000), IoResult::Ok);
    writer.join();
    EXPECT_EQ(p.data, std::string("a/b\0", 4));
    EXPECT_EQ(p.payload, "xyz");
}

TEST(AfcCodec, ReadFailuresAreTold) {
    // frame is 48 bytes: a 40-byte header and an 8-byte status. Cutting at 20 stops inside the
    // header, and cutting at 43 stops three bytes into the data.
    const std::string frame = Frame(1, Op::Status, U64(0));
    struct Case {
        const char* desc;
        std::string sent;
        bool closeAfter;
        IoResult expected;
    } cases[] = {
        {"nothing sent", "", false, IoResult::Timeout},
        {"half a header, then silence", frame.substr(0, 20), false, IoResult::Timeout},
        {"header and part of its data, then silence", frame.substr(0, 43), false, IoResult::Timeout},
        {"closed before a packet", "", true, IoResult::Closed},
        {"closed inside the header", frame.substr(0, 20), true, IoResult::Closed},
        {"closed inside the data", frame.substr(0, 43), true, IoResult::Closed},
        {"malformed header", RawPacket(40, 39, 1, 1), false, IoResult::Malformed},
    };
    // A fresh pair per case keeps one case's leftover bytes from feeding the next. The 100 ms
    // limits end the silent cases quickly as Timeout, and shutdown turns the same cuts into
    // Closed.
    for (const Case& c : cases) {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        SendAll(fds[0], c.sent);
        if (c.closeAfter) shutdown(fds[0], SHUT_WR);
        Packet p;
        EXPECT_EQ(ruvo::afc::ReadPacket(fds[1], p, 100, 100), c.expected) << c.desc;
        close(fds[0]);
        close(fds[1]);
    }
}

// ---------------------------------------------------------------------------------------------
// The AFC* calls against the server

TEST_P(AfcPhone, WrittenFileReadsBackWithItsInfo) {
    // The file is written with a leading slash and its info read without one, so both spellings
    // name the same file beneath the root.
    ASSERT_EQ(PutFile(c_, "/notes.txt", "hello phone"), MDERR_OK);
    EXPECT_EQ(ReadLocal(root_ / "notes.txt"), "hello phone");

    ReadResult got = GetFile(c_, "/notes.txt");
    EXPECT_EQ(got.rc, MDERR_OK);
    EXPECT_EQ(got.bytes, "hello phone");

    int rc = 0;
    auto info = FileInfo(c_, "notes.txt", &rc);
    ASSERT_EQ(rc, MDERR_OK);
    // Values come back as decimal text; "hello phone" is 11 bytes, so st_size is "11".
    EXPECT_EQ(info["st_size"], "11");
    EXPECT_EQ(info["st_ifmt"], "S_IFREG");
    EXPECT_EQ(info["st_nlink"], "1");
    EXPECT_TRUE(info.count("st_blocks"));
    EXPECT_TRUE(info.count("st_birthtime"));
    struct stat st;
    ASSERT_EQ(stat((root_ / "notes.txt").c_str(), &st), 0);
    // st_mtime is nanoseconds since the epoch in decimal: seconds times 10^9 plus the nanosecond
    // part, computed here from the host's own stat of the same file for comparison.
    EXPECT_EQ(info["st_mtime"], std::to_string(uint64_t(st.st_mtim.tv_sec) * 1000000000ull + st.st_mtim.tv_nsec));

    // Writing again truncates: no tail of the longer old content stays behind.
    ASSERT_EQ(PutFile(c_, "/notes.txt", "bye"), MDERR_OK);
    EXPECT_EQ(GetFile(c_, "/notes.txt").bytes, "bye");
}

// key and value start non-null, so the test can see the read at the end actually set them to null
// rather than leave them as they were.
TEST_P(AfcPhone, KeyValueReadEndsWithNullKeyAndValue) {
    WriteLocal(root_ / "f", "x");
    AFCKeyValueRef info = nullptr;
    ASSERT_EQ(AFCFileInfoOpen(c_, "/f", &info), MDERR_OK);
    const char* key = "unset";
    const char* value = "unset";
    int pairs = 0;
    while (AFCKeyValueRead(info, &key, &value) == MDERR_OK && key) ++pairs;
    // Six pairs: st_size, st_ifmt, st_nlink, st_blocks, st_mtime and st_birthtime, all seen in
    // WrittenFileReadsBackWithItsInfo.
    EXPECT_EQ(pairs, 6);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(AFCKeyValueClose(info), MDERR_OK);
}

TEST_P(AfcPhone, BigFileCrossesChunksBothWays) {
    // Over five million bytes span many transfer pieces, so the write and the read must both split
    // the file and join it again in order.
    const std::string content = Pattern(5 * 1000 * 1000 + 123, 7);
    ASSERT_EQ(PutFile(c_, "/big.bin", content), MDERR_OK);
    EXPECT_TRUE(ReadLocal(root_ / "big.bin") == content);

    int rc = 0;
    auto info = FileInfo(c_, "/big.bin", &rc);
    ASSERT_EQ(rc, MDERR_OK);
    // st_size arrives as text; it is parsed and narrowed to the 32-bit length AFCFileRefRead
    // takes, which is enough for this file.
    const uint32_t size = static_cast<uint32_t>(std::stoul(info["st_size"]));
    ASSERT_EQ(size, content.size());

    // One read call of st_size bytes, as whole-file reads do it.
    ReadResult exact = GetFile(c_, "/big.bin", size);
    EXPECT_EQ(exact.rc, MDERR_OK);
    EXPECT_TRUE(exact.bytes == content);

    // A buffer larger than the file stops at its end.
    ReadResult larger = GetFile(c_, "/big.bin", size + 4096);
    EXPECT_EQ(larger.rc, MDERR_OK);
    EXPECT_EQ(larger.bytes.size(), content.size());
}

TEST_P(AfcPhone, EmptyFileReadsZeroBytes) {
    WriteLocal(root_ / "empty", "");
    AFCFileRef ref = 0;
    ASSERT_EQ(AFCFileRefOpen(c_, "/empty", AFC_MODE_READ, &ref), MDERR_OK);
    // A zero reference is refused by the client (NullArgumentsAreRefused), so an open that
    // succeeds must hand out a nonzero one.
    EXPECT_NE(ref, 0u);
    char buffer[16];
    uint32_t length = sizeof buffer;
    EXPECT_EQ(AFCFileRefRead(c_, ref, buffer, &length), MDERR_OK);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(AFCFileRefClose(c_, ref), MDERR_OK);
}

TEST_P(AfcPhone, DirectoryListingHasDotsAndEntries) {
    fs::create_directories(root_ / "Sync" / "sub");
    WriteLocal(root_ / "Sync" / "a.plist", "a");
    WriteLocal(root_ / "Sync" / "b.plist", "b");
    int rc = 0;
    // Whole vectors are compared in order, so the server must list "." and ".." first and then the
    // names in sorted order. A trailing slash, "/" and an empty path are all accepted, the last
    // two both naming the root.
    EXPECT_EQ(ListDir(c_, "/Sync/", &rc), (std::vector<std::string>{".", "..", "a.plist", "b.plist", "sub"}));
    EXPECT_EQ(rc, MDERR_OK);
    EXPECT_EQ(ListDir(c_, "/Sync/sub", &rc), (std::vector<std::string>{".", ".."}));
    EXPECT_EQ(ListDir(c_, "/", &rc), (std::vector<std::string>{".", "..", "Sync"}));
    EXPECT_EQ(ListDir(c_, "", &rc), (std::vector<std::string>{".", "..", "Sync"}));
}

TEST_P(AfcPhone, EntriesRemovedWhileListingIsOpen) {
    fs::create_directories(root_ / "Sync");
    for (const char* name : {"1.plist", "2.plist", "3.plist"}) WriteLocal(root_ / "Sync" / name, name);
    AFCDirectoryRef dir = nullptr;
    ASSERT_EQ(AFCDirectoryOpen(c_, "/Sync/", &dir), MDERR_OK);
    char* name = nullptr;
    int removed = 0;
    // Each name is removed while the listing is still open. A repeated name would fail its
    // removal, and a skipped one would leave a file behind, so removed == 3 together with an empty
    // folder shows every entry came through exactly once.
    while (AFCDirectoryRead(c_, dir, &name) == MDERR_OK && name) {
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        EXPECT_EQ(AFCRemovePath(c_, ("/Sync/" + std::string(name)).c_str()), MDERR_OK) << name;
        ++removed;
    }
    EXPECT_EQ(AFCDirectoryClose(c_, dir), MDERR_OK);
    EXPECT_EQ(removed, 3);
    EXPECT_TRUE(fs::is_empty(root_ / "Sync"));
}

TEST_P(AfcPhone, MakeRenameAndRemove) {
    ASSERT_EQ(AFCDirectoryCreate(c_, "/Documents"), MDERR_OK);
    ASSERT_EQ(AFCDirectoryCreate(c_, "/Documents/PCConnection"), MDERR_OK);
    EXPECT_TRUE(fs::is_directory(root_ / "Documents" / "PCConnection"));
    ASSERT_EQ(PutFile(c_, "/Documents/PCConnection/Request", "req"), MDERR_OK);

    // One rename moves a file into another folder (the name "Respone" is used as written), and the
    // next moves a whole folder to the root. After both removals only the emptied Documents folder
    // remains.
    EXPECT_EQ(AFCRenamePath(c_, "/Documents/PCConnection/Request", "/Documents/Respone"), MDERR_OK);
    EXPECT_FALSE(fs::exists(root_ / "Documents" / "PCConnection" / "Request"));
    EXPECT_EQ(ReadLocal(root_ / "Documents" / "Respone"), "req");

    EXPECT_EQ(AFCRenamePath(c_, "/Documents/PCConnection", "/Moved"), MDERR_OK);
    EXPECT_TRUE(fs::is_directory(root_ / "Moved"));

    EXPECT_EQ(AFCRemovePath(c_, "/Documents/Respone"), MDERR_OK);
    EXPECT_EQ(AFCRemovePath(c_, "/Moved"), MDERR_OK);
    EXPECT_EQ(Snapshot(root_), (std::map<std::string, std::string>{{"Documents", "<dir>"}}));
}

TEST_P(AfcPhone, FailuresGiveTheDeviceStatus) {
    WriteLocal(root_ / "file.txt", "hello");
    fs::create_directories(root_ / "dir");
    fs::create_directories(root_ / "full");
    WriteLocal(root_ / "full" / "x", "x");
    // Two references stay open through all the cases, so the table can test reading a write-only
    // reference and writing a read-only one.
    AFCFileRef readOnly = 0;
    AFCFileRef writeOnly = 0;
    ASSERT_EQ(AFCFileRefOpen(c_, "/file.txt", AFC_MODE_READ, &readOnly), MDERR_OK);
    ASSERT_EQ(AFCFileRefOpen(c_, "/w.txt", AFC_MODE_WRITE, &writeOnly), MDERR_OK);

    AFCConnectionRef c = c_;
    // The lambdas capture the connection by value, so the case table can be built before any case
    // runs. open closes any reference it gets, keeping the per-connection bound of 64 from filling
    // up across cases.
    auto open = [c](const char* path, uint64_t mode) {
        AFCFileRef ref = 0;
        int rc = AFCFileRefOpen(c, path, mode, &ref);
        if (rc == MDERR_OK) AFCFileRefClose(c, ref);
        return rc;
    };
    auto info = [c](const char* path) {
        int rc = 0;
        FileInfo(c, path, &rc);
        return rc;
    };
    auto list = [c](const char* path) {
        int rc = 0;
        ListDir(c, path, &rc);
        return rc;
    };
    auto read = [c](AFCFileRef ref) {
        char buffer[8];
        uint32_t length = sizeof buffer;
        return AFCFileRefRead(c, ref, buffer, &length);
    };
    struct Case {
        const char* desc;
        std::function<int()> call;
        int expected;
    } cases[] = {
        {"info of a missing file", [&] { return info("/missing"); }, kAfcNotFound},
        {"info below a file", [&] { return info("/file.txt/x"); }, kAfcNotFound},
        {"open a missing file for reading", [&] { return open("/missing", AFC_MODE_READ); }, kAfcNotFound},
        {"create in a missing folder", [&] { return open("/nodir/f", AFC_MODE_WRITE); }, kAfcNotFound},
        {"open a folder for reading", [&] { return open("/dir", AFC_MODE_READ); }, kAfcIsDir},
        {"open a folder for writing", [&] { return open("/dir", AFC_MODE_WRITE); }, kAfcIsDir},
        {"open the root", [&] { return open("/", AFC_MODE_READ); }, kAfcIsDir},
        {"open with an unknown mode", [&] { return open("/file.txt", 9); }, kAfcInvalidArg},
        {"list a missing folder", [&] { return list("/missing"); }, kAfcNotFound},
        {"list a file", [&] { return list("/file.txt"); }, kAfcNotFound},
        {"make an existing folder", [&] { return AFCDirectoryCreate(c, "/dir"); }, kAfcExists},
        {"make over an existing file", [&] { return AFCDirectoryCreate(c, "/file.txt"); }, kAfcExists},
        {"make in a missing folder", [&] { return AFCDirectoryCreate(c, "/nodir/sub"); }, kAfcNotFound},
        {"remove a folder with entries", [&] { return AFCRemovePath(c, "/full"); }, kAfcUnknownError},
        {"remove a missing path", [&] { return AFCRemovePath(c, "/missing"); }, kAfcNotFound},
        {"remove the root", [&] { return AFCRemovePath(c, "/"); }, kAfcPermDenied},
        {"remove a path ending in ..", [&] { return AFCRemovePath(c, "/dir/.."); }, kAfcInvalidArg},
        {"rename a missing path", [&] { return AFCRenamePath(c, "/missing", "/other"); }, kAfcNotFound},
        {"rename into a missing folder", [&] { return AFCRenamePath(c, "/file.txt", "/nodir/f"); }, kAfcNotFound},
        {"rename the root", [&] { return AFCRenamePath(c, "/", "/r"); }, kAfcPermDenied},
        {"read an unknown reference", [&] { return read(12345); }, kAfcInvalidArg},
        {"write an unknown reference", [&] { return AFCFileRefWrite(c, 12345, "x", 1); }, kAfcInvalidArg},
        {"close an unknown reference", [&] { return AFCFileRefClose(c, 12345); }, kAfcInvalidArg},
        {"read a write-only reference", [&] { return read(writeOnly); }, kAfcPermDenied},
        {"write a read-only reference", [&] { return AFCFileRefWrite(c, readOnly, "x", 1); }, kAfcPermDenied},
    };
    // Cases run in table order on the one connection. Each failure must come back as a status and
    // leave the connection usable for the next case.
    for (const Case& k : cases) EXPECT_EQ(k.call(), k.expected) << k.desc;

    // Device statuses do not break the connection, and nothing was changed by the failures.
    EXPECT_EQ(GetFile(c_, "/file.txt").bytes, "hello");
    EXPECT_TRUE(fs::exists(root_ / "full" / "x"));
    EXPECT_FALSE(fs::exists(root_ / "other"));
    EXPECT_EQ(AFCFileRefClose(c_, readOnly), MDERR_OK);
    EXPECT_EQ(AFCFileRefClose(c_, writeOnly), MDERR_OK);
    // Closing the write-only reference a second time answers kAfcInvalidArg, the same as a number
    // that was never handed out.
    EXPECT_EQ(AFCFileRefClose(c_, writeOnly), kAfcInvalidArg) << "a closed reference is gone";
}

TEST_P(AfcPhone, OpenReferencesAreBoundedPerConnection) {
    WriteLocal(root_ / "f", "x");
    std::vector<AFCFileRef> refs;
    // 64 opens of the same file all succeed; the 65th answers kAfcNoResources until one reference
    // is closed, and then one more open succeeds.
    for (int i = 0; i < 64; ++i) {
        AFCFileRef ref = 0;
        ASSERT_EQ(AFCFileRefOpen(c_, "/f", AFC_MODE_READ, &ref), MDERR_OK) << i;
        refs.push_back(ref);
    }
    AFCFileRef extra = 0;
    EXPECT_EQ(AFCFileRefOpen(c_, "/f", AFC_MODE_READ, &extra), kAfcNoResources);
    EXPECT_EQ(AFCFileRefClose(c_, refs.back()), MDERR_OK);
    EXPECT_EQ(AFCFileRefOpen(c_, "/f", AFC_MODE_READ, &extra), MDERR_OK);
    // References are the server's own numbers, each distinct.
    refs.back() = extra;
    std::sort(refs.begin(), refs.end());
    EXPECT_EQ(std::adjacent_find(refs.begin(), refs.end()), refs.end());
}

TEST_P(AfcPhone, SpecialFilesAreNotOpened) {
    ASSERT_EQ(mkfifo((root_ / "fifo").c_str(), 0644), 0);
    AFCFileRef ref = 0;
    // Opening a FIFO would block the server forever if it were attempted as a file.
    EXPECT_EQ(AFCFileRefOpen(c_, "/fifo", AFC_MODE_READ, &ref), kAfcPermDenied);
    EXPECT_EQ(AFCFileRefOpen(c_, "/fifo", AFC_MODE_WRITE, &ref), kAfcPermDenied);
    int rc = 0;
    // A FIFO cannot be opened, but its info is still given, with st_ifmt S_IFIFO.
    EXPECT_EQ(FileInfo(c_, "/fifo", &rc)["st_ifmt"], "S_IFIFO");
}

// Operations that the AFC* calls do not offer, spoken as raw packets.
TEST_P(AfcPhone, SeekTellAndSetSize) {
    // A second server on the same root is spoken to in raw packets. Opening with
    // AFC_MODE_READ_WRITE_TRUNC creates or empties /f for both reading and writing, and the
    // FileOpenRes data (the handle's 8 bytes) becomes the prefix of every later request.
    ServedConnection raw(root_.string(), GetParam());
    Packet opened = raw.Call(Op::FileOpen, U64(AFC_MODE_READ_WRITE_TRUNC) + std::string("/f\0", 3));
    ASSERT_EQ(opened.operation, static_cast<uint64_t>(Op::FileOpenRes));
    const std::string handle = opened.data;
    ASSERT_EQ(StatusOf(raw.Call(Op::FileWrite, handle, "0123456789")), 0u);

    auto tell = [&] {
        Packet p = raw.Call(Op::FileTell, handle);
        EXPECT_EQ(p.operation, static_cast<uint64_t>(Op::FileTellRes));
        return ruvo::afc::ReadU64(p.data, 0).value_or(~0ull);
    };
    // FileRead data is the handle followed by the length wanted, here 2; the bytes come back in
    // the payload.
    auto readTwo = [&] { return raw.Call(Op::FileRead, handle + U64(2)).payload; };
    EXPECT_EQ(tell(), 10u);
    // Seek data is handle, whence, offset. After writing 10 bytes the position is 10; whence 0
    // with offset 3 sets it to 3, and reading two gives "34" and leaves 5. Whence 1 with offset 1
    // moves to 6 and gives "67". Whence 2 with offset -2 (two's complement) gives 8 and "89".
    EXPECT_EQ(StatusOf(raw.Call(Op::FileSeek, handle + U64(0) + U64(3))), 0u);
    EXPECT_EQ(tell(), 3u);
    EXPECT_EQ(readTwo(), "34");
    EXPECT_EQ(StatusOf(raw.Call(Op::FileSeek, handle + U64(1) + U64(1))), 0u);
    EXPECT_EQ(readTwo(), "67");
    EXPECT_EQ(StatusOf(raw.Call(Op::FileSeek, handle + U64(2) + U64(uint64_t(-2)))), 0u);
    EXPECT_EQ(readTwo(), "89");
    // An unknown whence and a result before the start both answer status 7, the status the client
    // reports as kAfcInvalidArg.
    EXPECT_EQ(StatusOf(raw.Call(Op::FileSeek, handle + U64(3) + U64(0))), 7u) << "unknown whence";
    EXPECT_EQ(StatusOf(raw.Call(Op::FileSeek, handle + U64(0) + U64(uint64_t(-5)))), 7u) << "before the start";

    // SetSize changes the file on disk while it stays open: truncating to 4 leaves "0123". An
    // unknown handle gets status 7.
    EXPECT_EQ(StatusOf(raw.Call(Op::FileSetSize, handle + U64(4))), 0u);
    EXPECT_EQ(ReadLocal(root_ / "f"), "0123");
    EXPECT_EQ(StatusOf(raw.Call(Op::FileSetSize, U64(999) + U64(4))), 7u) << "unknown handle";
    EXPECT_EQ(StatusOf(raw.Call(Op::FileClose, handle)), 0u);
}

// The server receives a write of up to one transfer piece into a block it keeps for the session
// and larger ones into the packet: writes on either side of that size, in turns, land whole and
// in order, and a short write after a long one carries none of the earlier bytes.
TEST_P(AfcPhone, WritesOfEverySizeLandInOrder) {
    const size_t piece = ruvo::afc::kClientChunkSize;
    ServedConnection raw(root_.string(), GetParam());
    Packet opened = raw.Call(Op::FileOpen, U64(AFC_MODE_WRITE) + std::string("/w\0", 3));
    ASSERT_EQ(opened.operation, static_cast<uint64_t>(Op::FileOpenRes));
    std::string expected;
    uint32_t seed = 10;
    // The sizes alternate around one piece: exactly one, one less, one more, two pieces and more,
    // plus 0 and a short write right after a long one. Each write has its own seed, so any stale
    // bytes from an earlier write would make the file differ from expected.
    for (size_t size : {piece, size_t{3}, piece + 1, size_t{1}, 2 * piece + 5, piece - 1, size_t{0}, size_t{7}}) {
        const std::string bytes = Pattern(size, seed++);
        ASSERT_EQ(StatusOf(raw.Call(Op::FileWrite, opened.data, bytes)), 0u) << size;
        expected += bytes;
    }
    EXPECT_EQ(StatusOf(raw.Call(Op::FileClose, opened.data)), 0u);
    EXPECT_TRUE(ReadLocal(root_ / "w") == expected) << "the file differs from the writes";
}

TEST_P(AfcPhone, ServerBoundsOneRead) {
    const std::string content = Pattern(ruvo::afc::kMaxServerReadSize + 1000, 3);
    WriteLocal(root_ / "big", content);
    ServedConnection raw(root_.string(), GetParam());
    Packet opened = raw.Call(Op::FileOpen, U64(AFC_MODE_READ) + std::string("big\0", 4));
    ASSERT_EQ(opened.operation, static_cast<uint64_t>(Op::FileOpenRes));
    // The request asks for 2^40 bytes; one reply carries exactly kMaxServerReadSize, and the next
    // carries the remaining 1000.
    Packet first = raw.Call(Op::FileRead, opened.data + U64(1ull << 40));
    EXPECT_EQ(first.operation, static_cast<uint64_t>(Op::Data));
    EXPECT_EQ(first.payload.size(), ruvo::afc::kMaxServerReadSize);
    Packet rest = raw.Call(Op::FileRead, opened.data + U64(1ull << 40));
    EXPECT_TRUE(first.payload + rest.payload == content);
    // A read at end of file returns an empty payload rather than an error status.
    EXPECT_TRUE(raw.Call(Op::FileRead, opened.data + U64(10)).payload.empty()) << "end of file";
}

TEST_P(AfcPhone, RemoveWithContentsKeepsLinkTargets) {
    fs::create_directories(root_ / "tree" / "a" / "b");
    WriteLocal(root_ / "tree" / "a" / "b" / "f", "f");
    WriteLocal(root_ / "tree" / "top", "t");
    // Two links sit in the tree: one to a folder outside the root and one to a file inside it.
    // Removing with contents must delete links themselves and never their targets.
    fs::create_directory_symlink(outside_, root_ / "tree" / "a" / "to_outside");
    fs::create_symlink(root_ / "keepme", root_ / "tree" / "to_keepme");
    WriteLocal(root_ / "keepme", "still here");
    const auto outsideBefore = OutsideRoot();

    ServedConnection raw(root_.string(), GetParam());
    // A link named directly goes itself; the folder it points to keeps its entries.
    EXPECT_EQ(StatusOf(raw.Call(Op::RemovePathAndContents, std::string("/tree/a/to_outside\0", 19))), 0u);
    EXPECT_EQ(OutsideRoot(), outsideBefore);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "tree" / "a" / "to_outside")));
    // Re-created so that the second removal, of the whole tree, also meets a link leading outside.
    fs::create_directory_symlink(outside_, root_ / "tree" / "a" / "to_outside");

    EXPECT_EQ(StatusOf(raw.Call(Op::RemovePathAndContents, std::string("/tree\0", 6))), 0u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "tree")));
    EXPECT_EQ(ReadLocal(root_ / "keepme"), "still here");
    EXPECT_EQ(OutsideRoot(), outsideBefore);
    // Removing the vanished tree again answers status 8 (kAfcNotFound on the client), and removing
    // the root answers 10 (kAfcPermDenied).
    EXPECT_EQ(StatusOf(raw.Call(Op::RemovePathAndContents, std::string("/tree\0", 6))), 8u);
    EXPECT_EQ(StatusOf(raw.Call(Op::RemovePathAndContents, std::string("/\0", 2))), 10u);
    EXPECT_TRUE(fs::exists(root_ / "keepme")) << "the root survives";
}

TEST_P(AfcPhone, DeviceInfoAndRequestErrors) {
    ServedConnection raw(root_.string(), GetParam());
    Packet devinfo = raw.Call(Op::GetDevInfo, "");
    ASSERT_EQ(devinfo.operation, static_cast<uint64_t>(Op::Data));
    std::vector<std::string> tokens = SplitNul(devinfo.payload);
    // The GetDevInfo payload alternates key and value tokens, so the count must be even. Only
    // Model and the two filesystem sizes are checked, with free space never above the total.
    ASSERT_EQ(tokens.size() % 2, 0u);
    std::map<std::string, std::string> pairs;
    for (size_t i = 0; i + 1 < tokens.size(); i += 2) pairs[tokens[i]] = tokens[i + 1];
    EXPECT_FALSE(pairs["Model"].empty());
    EXPECT_GT(std::stoull(pairs["FSTotalBytes"]), 0u);
    EXPECT_LE(std::stoull(pairs["FSFreeBytes"]), std::stoull(pairs["FSTotalBytes"]));

    struct Case {
        const char* desc;
        uint64_t op;
        std::string data;
        uint64_t status;
    } cases[] = {
        {"unknown opcode", 0x50, "", 6},
        {"a reply opcode sent as a request", static_cast<uint64_t>(Op::Status), U64(0), 6},
        {"no path at all", static_cast<uint64_t>(Op::GetFileInfo), "", 7},
        {"rename with one path", static_cast<uint64_t>(Op::RenamePath), std::string("a\0", 2), 7},
        {"rename with one unterminated path", static_cast<uint64_t>(Op::RenamePath), "a", 7},
        {"open without a path", static_cast<uint64_t>(Op::FileOpen), U64(1), 7},
        {"read without a length", static_cast<uint64_t>(Op::FileRead), U64(1), 7},
    };
    // Each request is framed by hand with packet number 77 and must be answered with a status
    // carrying 77. Status 6 means an operation the server does not take as a request; status 7
    // means missing or short arguments.
    for (const Case& c : cases) {
        SendAll(raw.Fd(), Frame(77, static_cast<Op>(c.op), c.data));
        Packet reply;
        ASSERT_EQ(ruvo::afc::ReadPacket(raw.Fd(), reply, 5000, 5000), IoResult::Ok) << c.desc;
        EXPECT_EQ(reply.packetNum, 77u) << c.desc;
        EXPECT_EQ(StatusOf(reply), c.status) << c.desc;
    }
    // The session goes on after each refusal.
    EXPECT_EQ(raw.Call(Op::ReadDir, std::string("/\0", 2)).operation, static_cast<uint64_t>(Op::Data));
}

// Clients written for real phones send paths without their NUL; the phone reads such a path to
// the end of the request's data. The same steps, once with every NUL and once without, in two
// folders of their own, must be answered alike and leave the same files behind.
TEST_P(AfcPhone, PathsWithoutTheirNulActAsWithIt) {
    struct Step {
        const char* desc;
        Op op;
        uint64_t mode;                   // FILE_OPEN's mode; 0 for the others
        std::vector<std::string> paths;  // beneath the run's folder
    };
    // The steps build on each other in order: each acts on what an earlier one made, moved or
    // removed. Both runs therefore pass through the same states and should end with their folders
    // alike.
    const Step steps[] = {
        {"make a folder", Op::MakeDir, 0, {""}},
        {"make one inside", Op::MakeDir, 0, {"/sub"}},
        {"create a file", Op::FileOpen, 3, {"/sub/f"}},
        {"open it for reading", Op::FileOpen, 1, {"/sub/f"}},
        {"info of the file", Op::GetFileInfo, 0, {"/sub/f"}},
        {"list the folder", Op::ReadDir, 0, {"/sub"}},
        {"rename", Op::RenamePath, 0, {"/sub/f", "/sub/g"}},
        {"rename the folder", Op::RenamePath, 0, {"/sub", "/moved"}},
        {"info of what is gone", Op::GetFileInfo, 0, {"/sub/g"}},
        {"make a second file", Op::FileOpen, 2, {"/moved/h"}},
        {"remove a file", Op::RemovePath, 0, {"/moved/g"}},
        {"remove a folder that has entries", Op::RemovePath, 0, {"/moved"}},
        {"make a folder to remove", Op::MakeDir, 0, {"/empty"}},
        {"remove it", Op::RemovePath, 0, {"/empty"}},
        {"remove with contents", Op::RemovePathAndContents, 0, {"/moved"}},
        {"list what is left", Op::ReadDir, 0, {""}},
    };
    ServedConnection raw(root_.string(), GetParam());
    // A reply as the two runs should share it: the operation, a status, or the data's shape.
    const auto describe = [](const Packet& reply) {
        std::string text = std::to_string(reply.operation);
        if (reply.operation == static_cast<uint64_t>(Op::Status)) text += " status " + std::to_string(StatusOf(reply));
        if (reply.operation == static_cast<uint64_t>(Op::Data)) {
            std::vector<std::string> tokens = SplitNul(reply.payload);
            // File info differs in its times; a listing is compared whole.
            if (tokens.size() > 1 && tokens[0] == "st_size") tokens = {tokens[0], tokens[1]};
            for (const std::string& token : tokens) text += " " + token;
        }
        return text;
    };
    std::vector<std::string> answers[2];
    // terminated counts down from 1 to 0, so answers[1] is the run with NULs under /with and
    // answers[0] the run without under /without. A step path of "" names the run's folder itself.
    for (int terminated = 1; terminated >= 0; --terminated) {
        const std::string folder = terminated ? "/with" : "/without";
        for (const Step& step : steps) {
            // FileOpen's data starts with the 8-byte mode before the path; the other operations
            // carry paths only.
            std::string data = step.op == Op::FileOpen ? U64(step.mode) : std::string();
            for (size_t i = 0; i < step.paths.size(); ++i) {
                data += folder + step.paths[i];
                // Without: no NUL after the last path; a second path still follows its NUL.
                if (terminated || i + 1 < step.paths.size()) data += '\0';
            }
            const Packet reply = raw.Call(step.op, data);
            answers[terminated].push_back(std::string(step.desc) + ": " + describe(reply));
        }
    }
    EXPECT_EQ(answers[0], answers[1]);
    // The runs did what they say, not merely the same thing: both folders hold only what was made.
    EXPECT_EQ(Snapshot(root_ / "with"), (std::map<std::string, std::string>{}));
    EXPECT_EQ(Snapshot(root_ / "without"), Snapshot(root_ / "with"));
    // The answer strings start with the operation number: Status is 1 and Data is 2. Spot checks
    // tie the runs to meaning: 0 for the rename, 8 for info of the moved-away file, 1
    // (kAfcUnknownError) for removing a non-empty folder, and a final listing of only "." and
    // "..".
    EXPECT_EQ(answers[1][6], "rename: 1 status 0");
    EXPECT_EQ(answers[1][8], "info of what is gone: 1 status 8");
    EXPECT_EQ(answers[1][11], "remove a folder that has entries: 1 status 1");
    EXPECT_EQ(answers[1][15], "list what is left: 2 . ..");
    // A NUL still ends a path: what follows it is not read as part of it.
    WriteLocal(root_ / "f", "x");
    // Bytes after the NUL are ignored: "/f\0/junk" names /f, which exists, so its info comes back
    // as Data.
    EXPECT_EQ(raw.Call(Op::GetFileInfo, std::string("/f\0/junk", 8)).operation, static_cast<uint64_t>(Op::Data));
}

// ---------------------------------------------------------------------------------------------
// FILE_LOCK: a lock on an open handle, as hosts take the media area's sync lock

constexpr uint64_t kShared = ruvo::afc::kLockShared;
constexpr uint64_t kExclusive = ruvo::afc::kLockExclusive;
constexpr uint64_t kUnlock = ruvo::afc::kLockUnlock;
constexpr uint64_t kNoWait = ruvo::afc::kLockNonBlocking;
// The status for a lock held elsewhere, answered either at once with kNoWait or when a bounded
// wait runs out.
constexpr uint64_t kWouldBlock = 19;

// Opens path on a raw connection (mode 2: read-write, created when missing); 0 when refused.
uint64_t OpenHandle(ServedConnection& c, const std::string& path) {
    // The path is followed by its NUL; mode 2 opens read-write and creates the file if missing.
    const Packet reply = c.Call(Op::FileOpen, U64(2) + path + '\0');
    if (reply.operation != static_cast<uint64_t>(Op::FileOpenRes)) return 0;
    // 0 can stand for a refusal because the client treats an open result of handle 0 as a protocol
    // error, so a server handle is never 0.
    return ruvo::afc::ReadU64(reply.data, 0).value_or(0);
}

// Sends the handle and then the operation flags. The raw call waits for the answer, so a lock
// without kNoWait returns only once it is granted or refused.
uint64_t Lock(ServedConnection& c, uint64_t handle, uint64_t operation) {
    return StatusOf(c.Call(Op::FileLock, U64(handle) + U64(operation)));
}

TEST_P(AfcPhone, LocksOfHandlesExcludeEachOtherByKind) {
    struct Case {
        uint64_t first;
        uint64_t second;
        uint64_t status;  // of the second, while the first holds
    } cases[] = {
        {kExclusive, kExclusive, kWouldBlock},
        {kExclusive, kShared, kWouldBlock},
        {kShared, kExclusive, kWouldBlock},
        {kShared, kShared, 0},
    };
    ServedConnection a(root_.string(), GetParam());
    ServedConnection b(root_.string(), GetParam());
    for (const Case& c : cases) {
        // Handles exclude each other on other connections and on the same one.
        for (ServedConnection* other : {&b, &a}) {
            const std::string desc = std::to_string(c.first) + " then " + std::to_string(c.second) +
                                     (other == &a ? " on one connection" : " on two");
            // Fresh handles are opened each round and closed at its end, so no lock carries over
            // from one case to the next.
            const uint64_t first = OpenHandle(a, "/lock");
            const uint64_t second = OpenHandle(*other, "/lock");
            ASSERT_NE(first, 0u);
            ASSERT_NE(second, 0u);
            EXPECT_EQ(Lock(a, first, c.first | kNoWait), 0u) << desc;
            EXPECT_EQ(Lock(*other, second, c.second | kNoWait), c.status) << desc;
            // Unlocking frees the file for the other handle.
            EXPECT_EQ(Lock(a, first, kUnlock | kNoWait), 0u) << desc;
            // Once the first handle unlocks, the second gets its lock, and now the first is
            // refused in the same way, so exclusion holds in both directions.
            EXPECT_EQ(Lock(*other, second, c.second | kNoWait), 0u) << desc;
            EXPECT_EQ(Lock(a, first, c.first | kNoWait), c.status) << desc;
            // An unlock without kNoWait returns at once, since releasing never waits.
            EXPECT_EQ(Lock(*other, second, kUnlock), 0u) << desc;
            EXPECT_EQ(StatusOf(a.Call(Op::FileClose, U64(first))), 0u) << desc;
            EXPECT_EQ(StatusOf(other->Call(Op::FileClose, U64(second))), 0u) << desc;
        }
    }
    // The lock is an advisory one: the file itself stays as it was, empty.
    EXPECT_EQ(ReadLocal(root_ / "lock"), "");
}

TEST_P(AfcPhone, ClosingAHandleOrItsConnectionEndsItsLock) {
    ServedConnection holder(root_.string(), GetParam());
    ServedConnection waiter(root_.string(), GetParam());
    const uint64_t waiting = OpenHandle(waiter, "/lock");
    ASSERT_NE(waiting, 0u);

    uint64_t held = OpenHandle(holder, "/lock");
    ASSERT_EQ(Lock(holder, held, kExclusive | kNoWait), 0u);
    EXPECT_EQ(Lock(waiter, waiting, kShared | kNoWait), kWouldBlock);
    ASSERT_EQ(StatusOf(holder.Call(Op::FileClose, U64(held))), 0u);
    // The holder's FileClose ended its exclusive lock, so the waiter's shared lock is now granted
    // without waiting.
    EXPECT_EQ(Lock(waiter, waiting, kShared | kNoWait), 0u);
    EXPECT_EQ(Lock(waiter, waiting, kUnlock), 0u);

    {
        ServedConnection leaving(root_.string(), GetParam());
        held = OpenHandle(leaving, "/lock");
        ASSERT_EQ(Lock(leaving, held, kExclusive | kNoWait), 0u);
        EXPECT_EQ(Lock(waiter, waiting, kExclusive | kNoWait), kWouldBlock);
    }  // the client closes its end and the phone ends the session
    // leaving's destructor closed its client end and joined its server thread, so that session,
    // with its handle and lock, is over before the waiter asks again.
    EXPECT_EQ(Lock(waiter, waiting, kExclusive | kNoWait), 0u);
}

TEST_P(AfcPhone, ALockThatMayWaitIsGrantedOnceTheHolderLetsGo) {
    ServedConnection holder(root_.string(), GetParam());
    ServedConnection waiter(root_.string(), GetParam());
    const uint64_t held = OpenHandle(holder, "/lock");
    const uint64_t waiting = OpenHandle(waiter, "/lock");
    ASSERT_EQ(Lock(holder, held, kExclusive), 0u);
    // The waiter's ask (without kNoWait) is out before the holder lets go; its answer comes after.
    ASSERT_EQ(ruvo::afc::WritePacket(waiter.Fd(), 5, Op::FileLock, U64(waiting) + U64(kExclusive), {}, 5000),
              IoResult::Ok);
    EXPECT_EQ(Lock(holder, held, kUnlock), 0u);
    Packet reply;
    // 30 seconds allows for the server holding this answer until the lock is free; the reply must
    // still carry number 5.
    ASSERT_EQ(ruvo::afc::ReadPacket(waiter.Fd(), reply, 30000, 5000), IoResult::Ok);
    EXPECT_EQ(reply.packetNum, 5u);
    EXPECT_EQ(StatusOf(reply), 0u);
    // The waiter now holds it exclusively, so the holder is refused even a shared lock.
    EXPECT_EQ(Lock(holder, held, kShared | kNoWait), kWouldBlock);
}

TEST_P(AfcPhone, LockRequestsThatNameNoLockOrHandleAreRefused) {
    ServedConnection raw(root_.string(), GetParam());
    const uint64_t handle = OpenHandle(raw, "/lock");
    ASSERT_NE(handle, 0u);
    struct Case {
        const char* desc;
        std::string data;
    } cases[] = {
        {"no operation", U64(handle)},
        {"nothing", ""},
        {"a handle never opened", U64(handle + 1) + U64(kExclusive | kNoWait)},
        {"no kind, only do-not-block", U64(handle) + U64(kNoWait)},
        {"zero", U64(handle) + U64(0)},
        {"shared and exclusive at once", U64(handle) + U64(kShared | kExclusive)},
        {"unlock and exclusive at once", U64(handle) + U64(kUnlock | kExclusive)},
        {"an unknown bit", U64(handle) + U64(16 | kExclusive)},
    };
    // All of these answer status 7. Afterwards a closed handle is refused the same way as a handle
    // that was never opened.
    for (const Case& c : cases) EXPECT_EQ(StatusOf(raw.Call(Op::FileLock, c.data)), 7u) << c.desc;
    ASSERT_EQ(StatusOf(raw.Call(Op::FileClose, U64(handle))), 0u);
    EXPECT_EQ(StatusOf(raw.Call(Op::FileLock, U64(handle) + U64(kExclusive))), 7u) << "a closed handle";
}

// Another process serving the same folder (a forked child with a short wait bound of its own):
// the locks of its handles and ours exclude each other, its bounded wait ends in OP_WOULD_BLOCK,
// and the end of its connection frees its lock.
TEST_P(AfcPhone, LocksHoldAcrossProcessesServingTheSameFolder) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const std::string root = root_.string();
    const Resolution resolution = GetParam();
    // fork copies this process. The child serves one connection with its own short wait bound, so
    // a lock there is held by a different process from ours.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only the serving end stays open in the child, so the parent's connections end when
        // the parent closes them.
        if (dup2(fds[1], 3) != 3 || close_range(4, ~0U, 0) != 0) _exit(2);
        // Set in the child alone, after the fork, so it affects only the child's server; the
        // blocking lock below expects kWouldBlock from the child once its bound runs out.
        setenv("RUVO_RECEIVE_TIMEOUT_MS", "300", 1);
        ruvo::afc::ServeOptions options;
        options.resolution = resolution;
        ruvo::afc::ServeAfc(3, root, options);
        // _exit rather than exit, so the forked copy of the test framework runs no exit handlers
        // and flushes none of the parent's buffered state.
        _exit(0);
    }
    // The parent drops the child's end, so closing childFd later leaves the child's server with an
    // ended stream.
    close(fds[1]);
    const int childFd = fds[0];
    uint64_t num = 0;
    // Packet numbers count up from 1 on this connection; the 30-second read allows for a lock
    // request the child holds until its bound.
    const auto callChild = [&](Op op, const std::string& data) {
        Packet reply;
        EXPECT_EQ(ruvo::afc::WritePacket(childFd, ++num, op, data, {}, 5000), IoResult::Ok);
        EXPECT_EQ(ruvo::afc::ReadPacket(childFd, reply, 30000, 5000), IoResult::Ok);
        return reply;
    };
    const Packet opened = callChild(Op::FileOpen, U64(2) + "/lock" + '\0');
    ASSERT_EQ(opened.operation, static_cast<uint64_t>(Op::FileOpenRes));
    const uint64_t theirs = ruvo::afc::ReadU64(opened.data, 0).value_or(0);
    const auto lockChild = [&](uint64_t operation) {
        return StatusOf(callChild(Op::FileLock, U64(theirs) + U64(operation)));
    };

    ServedConnection ours(root, resolution);
    const uint64_t mine = OpenHandle(ours, "/lock");
    ASSERT_EQ(Lock(ours, mine, kExclusive | kNoWait), 0u);
    EXPECT_EQ(lockChild(kShared | kNoWait), kWouldBlock);
    // Without kNoWait the child waits until its bound ends, then answers kWouldBlock, since our
    // exclusive lock is still held.
    EXPECT_EQ(lockChild(kExclusive), kWouldBlock) << "a wait past the bound";
    EXPECT_EQ(Lock(ours, mine, kUnlock), 0u);
    EXPECT_EQ(lockChild(kExclusive | kNoWait), 0u);
    EXPECT_EQ(Lock(ours, mine, kShared | kNoWait), kWouldBlock);

    close(childFd);
    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Closing childFd ends the child's session; the loop polls every 5 ms for up to 30 s for it to
    // exit. If it has not exited it is killed and reaped, and the assertion requires exit status
    // 0.
    while (waitpid(child, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!WIFEXITED(status)) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // With the child process gone, its exclusive lock is released, so ours can take one.
    EXPECT_EQ(Lock(ours, mine, kExclusive | kNoWait), 0u);
}

// ---------------------------------------------------------------------------------------------
// Paths never leave the root

class AfcConfinement : public AfcPhone {
protected:
    void SetUp() override {
        AfcPhone::SetUp();
        fs::create_directories(root_ / "etc");
        fs::create_directories(root_ / "sub" / "deeper");
        WriteLocal(root_ / "etc" / "passwd", "phone passwd");
        WriteLocal(root_ / "file.txt", "hello");
        fs::create_directory_symlink("/etc", root_ / "link_etc");
        fs::create_directory_symlink("/etc", root_ / "sub" / "deeper" / "abs_etc");
        // Link targets cover the host's /etc, "../../" (which from the root would reach base on
        // the host), base/outside absolutely and relatively, and two links to a not-yet-existing
        // outside file that writing through would create.
        fs::create_directory_symlink("../../", root_ / "link_up");
        fs::create_directory_symlink(outside_, root_ / "link_abs");
        fs::create_directory_symlink("../../outside", root_ / "link_rel_out");
        fs::create_symlink(outside_ / "created.txt", root_ / "dangle_abs");
        fs::create_symlink("../../outside/created.txt", root_ / "dangle_rel");
        // Taken after every link is made; the links sit inside the root and so are outside the
        // snapshot anyway.
        outsideBefore_ = OutsideRoot();
    }
    void TearDown() override {
        // Checked before base is removed, so any case in any test that changed something outside
        // the root fails here.
        EXPECT_EQ(OutsideRoot(), outsideBefore_) << "something outside the root changed";
        AfcPhone::TearDown();
    }
    std::map<std::string, std::string> outsideBefore_;
};

INSTANTIATE_TEST_SUITE_P(Resolutions, AfcConfinement, ::testing::Values(Resolution::Auto, Resolution::Walk),
                         ResolutionName);

TEST_P(AfcConfinement, ReadsResolveInsideTheRoot) {
    // ".." stops at the root and links are looked up as if the root were "/", so the phone's
    // own /etc/passwd is what these names reach, never the computer's.
    struct Case {
        const char* path;
        int rc;
        const char* content;
    } cases[] = {
        {"/../../etc/passwd", MDERR_OK, "phone passwd"},
        {"sub/../../../etc/passwd", MDERR_OK, "phone passwd"},
        {"link_etc/passwd", MDERR_OK, "phone passwd"},
        {"link_up/etc/passwd", MDERR_OK, "phone passwd"},
        {"sub/deeper/abs_etc/passwd", MDERR_OK, "phone passwd"},
        {"link_up/link_up/file.txt", MDERR_OK, "hello"},
        {"../../outside/secret.txt", kAfcNotFound, ""},
        {"sub/deeper/../../../../outside/secret.txt", kAfcNotFound, ""},
        {"link_up/outside/secret.txt", kAfcNotFound, ""},
        {"link_abs/secret.txt", kAfcNotFound, ""},
        {"link_rel_out/secret.txt", kAfcNotFound, ""},
        {"dangle_abs", kAfcNotFound, ""},
    };
    // ".." stops at the root ("/../../etc/passwd" reaches root/etc/passwd), and "link_up/link_up"
    // stays at the root each time. Any name that would land outside comes back kAfcNotFound with
    // no bytes.
    for (const auto& c : cases) {
        ReadResult got = GetFile(c_, c.path);
        EXPECT_EQ(got.rc, c.rc) << c.path;
        EXPECT_EQ(got.bytes, c.content) << c.path;
    }
    int rc = 0;
    // link_abs's target is the host's absolute path to base/outside; looked up beneath the root,
    // that path does not exist, so the listing fails as not found.
    EXPECT_EQ(ListDir(c_, "link_abs", &rc).size(), 0u);
    EXPECT_EQ(rc, kAfcNotFound);
    // link_up resolves to the root and ".." stops there, so the listing is the root's own.
    auto listing = ListDir(c_, "/link_up/..", &rc);
    EXPECT_EQ(rc, MDERR_OK);
    EXPECT_NE(std::find(listing.begin(), listing.end(), "file.txt"), listing.end()) << "the root's own listing";
}

TEST_P(AfcConfinement, LinksAreReportedNotFollowed) {
    int rc = 0;
    // Info of a link describes the link itself (S_IFLNK) and gives its stored target text
    // unchanged as LinkTarget.
    auto info = FileInfo(c_, "/link_abs", &rc);
    ASSERT_EQ(rc, MDERR_OK);
    EXPECT_EQ(info["st_ifmt"], "S_IFLNK");
    EXPECT_EQ(info["LinkTarget"], outside_.string());
    // A path that passes through a link and ends in ".." resolves to a folder, reported as S_IFDIR
    // with no LinkTarget.
    info = FileInfo(c_, "/link_up/..", &rc);
    EXPECT_EQ(rc, MDERR_OK);
    EXPECT_EQ(info["st_ifmt"], "S_IFDIR");
    EXPECT_EQ(info.count("LinkTarget"), 0u);
}

TEST_P(AfcConfinement, ChangesStayInsideTheRoot) {
    AFCConnectionRef c = c_;
    struct Case {
        const char* desc;
        std::function<int()> call;
        int expected;
    } cases[] = {
        {"write beside the root", [&] { return PutFile(c, "../../outside/new.txt", "x"); }, kAfcNotFound},
        {"write through an absolute link", [&] { return PutFile(c, "link_abs/new.txt", "x"); }, kAfcNotFound},
        {"write through a relative link", [&] { return PutFile(c, "link_rel_out/new.txt", "x"); }, kAfcNotFound},
        {"write through link_up", [&] { return PutFile(c, "link_up/outside/new.txt", "x"); }, kAfcNotFound},
        {"write a dangling absolute link", [&] { return PutFile(c, "dangle_abs", "x"); }, kAfcNotFound},
        {"write a dangling relative link", [&] { return PutFile(c, "dangle_rel", "x"); }, kAfcNotFound},
        {"write with .. past the root", [&] { return PutFile(c, "sub/../../clamped.txt", "in"); }, MDERR_OK},
        {"make a folder beside the root", [&] { return AFCDirectoryCreate(c, "../../outside/newdir"); }, kAfcNotFound},
        {"make a folder through a link", [&] { return AFCDirectoryCreate(c, "link_abs/newdir"); }, kAfcNotFound},
        {"make a folder through link_up", [&] { return AFCDirectoryCreate(c, "link_up/made"); }, MDERR_OK},
        {"rename out of the root", [&] { return AFCRenamePath(c, "file.txt", "../../outside/stolen.txt"); },
         kAfcNotFound},
        {"rename through a link", [&] { return AFCRenamePath(c, "file.txt", "link_abs/stolen.txt"); }, kAfcNotFound},
        {"rename in from outside", [&] { return AFCRenamePath(c, "../../outside/secret.txt", "got.txt"); },
         kAfcNotFound},
        {"rename from through a link", [&] { return AFCRenamePath(c, "link_abs/secret.txt", "got.txt"); },
         kAfcNotFound},
        {"remove beside the root", [&] { return AFCRemovePath(c, "../../outside/secret.txt"); }, kAfcNotFound},
        {"remove through a link", [&] { return AFCRemovePath(c, "link_abs/secret.txt"); }, kAfcNotFound},
        {"remove inside a linked folder", [&] { return AFCRemovePath(c, "link_abs/keep/k.txt"); }, kAfcNotFound},
        {"remove through link_up", [&] { return AFCRemovePath(c, "link_up/outside/keep/k.txt"); }, kAfcNotFound},
        {"rename a link itself", [&] { return AFCRenamePath(c, "link_rel_out", "renamed_link"); }, MDERR_OK},
        {"remove a link to a folder", [&] { return AFCRemovePath(c, "link_abs"); }, MDERR_OK},
        {"remove a link to the phone's /etc", [&] { return AFCRemovePath(c, "link_etc"); }, MDERR_OK},
    };
    // Each change is refused as not found when it would reach outside, and succeeds when ".." or
    // link_up clamps it inside. Links themselves can be renamed and removed.
    for (const Case& k : cases) EXPECT_EQ(k.call(), k.expected) << k.desc;

    // "sub/../../clamped.txt" stops at the root, so the file lands at root/clamped.txt.
    EXPECT_EQ(ReadLocal(root_ / "clamped.txt"), "in");
    // link_up resolves to the root, so "link_up/made" creates root/made.
    EXPECT_TRUE(fs::is_directory(root_ / "made"));
    EXPECT_EQ(ReadLocal(root_ / "file.txt"), "hello");
    EXPECT_TRUE(fs::is_symlink(root_ / "renamed_link"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "link_abs")));
    EXPECT_EQ(ReadLocal(root_ / "etc" / "passwd"), "phone passwd") << "removing a link keeps its target";
    // TearDown checks that nothing beside the root changed.
}

// ---------------------------------------------------------------------------------------------
// The server facing malformed packets

TEST_P(AfcPhone, MalformedPacketClosesOnlyItsConnection) {
    WriteLocal(root_ / "f", "x");
    int rc = 0;
    // c_ works before the cases and is checked after each one, showing the server keeps serving
    // other connections while one is dropped.
    ASSERT_EQ(FileInfo(c_, "/f", &rc)["st_size"], "1");

    const uint64_t kInfo = static_cast<uint64_t>(Op::GetFileInfo);
    struct Case {
        const char* desc;
        std::string bytes;
        bool closeAfter;
    } cases[] = {
        {"wrong magic", RawPacket(42, 42, 1, kInfo, std::string("f\0", 2), "XXXXXXXX"), false},
        {"this_length below 40", RawPacket(40, 39, 1, kInfo), false},
        {"entire_length below this_length", RawPacket(42, 50, 1, kInfo, std::string(10, 'a')), false},
        {"huge length", RawPacket(1ull << 62, 40, 1, kInfo), false},
        {"inline part over the bound", RawPacket(40 + (1 << 20), 40 + (1 << 20), 1, kInfo), false},
        {"truncated then closed", Frame(1, Op::GetFileInfo, std::string("/f\0", 3)).substr(0, 30), true},
    };
    for (const Case& c : cases) {
        // Each case gets its own server on the same root. The only answer to a malformed packet is
        // closing that connection, seen as end of stream within 3 s.
        ServedConnection victim(root_.string(), GetParam());
        SendAll(victim.Fd(), c.bytes);
        if (c.closeAfter) shutdown(victim.Fd(), SHUT_WR);
        EXPECT_TRUE(PeerClosesWithin(victim.Fd(), 3000)) << c.desc;
        // The other connection to the same phone keeps working.
        EXPECT_EQ(FileInfo(c_, "/f", &rc)["st_size"], "1") << c.desc;
        EXPECT_EQ(rc, MDERR_OK) << c.desc;
    }
}

// ---------------------------------------------------------------------------------------------
// The client facing a misbehaving phone

// Answers each request with what its script gives, then reads on without answering until the
// client goes away, recording every request.
class FakePhone {
public:
    struct Answer {
        std::string bytes;
        bool closeAfter = false;
    };
    using Step = std::function<Answer(const Packet&)>;

    // Script steps answer requests one each, in order. Once the script is used up, later requests
    // are recorded but not answered, so a test can see whether a failed client sent more. The
    // thread stops on any read failure, including its 10-second timeout, or after an answer marked
    // closeAfter.
    explicit FakePhone(std::vector<Step> script) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        clientFd_ = fds[0];
        thread_ = std::thread([this, serverFd = fds[1], script = std::move(script)] {
            size_t next = 0;
            for (;;) {
                Packet request;
                if (ruvo::afc::ReadPacket(serverFd, request, 10000, 10000) != IoResult::Ok) break;
                {
                    // The lock pairs with Finish, which reads requests_ from the test's thread.
                    std::scoped_lock lock(mutex_);
                    requests_.push_back(request);
                }
                // An unanswered request is still recorded above; the loop goes on reading until
                // the client goes away.
                if (next >= script.size()) continue;
                Answer answer = script[next++](request);
                SendAll(serverFd, answer.bytes);
                if (answer.closeAfter) break;
            }
            close(serverFd);
        });
    }
    // Finish clears clientFd_ and joins only while joinable, so calling it both from a test and
    // from the destructor does no harm.
    ~FakePhone() { Finish(); }

    int Fd() const { return clientFd_; }

    // Closes the client's end, waits for the phone thread, and returns what it received.
    std::vector<Packet> Finish() {
        if (clientFd_ >= 0) {
            close(clientFd_);
            clientFd_ = -1;
        }
        // Join must follow the close: the thread ends only when its read fails, and the client's
        // end closing is what makes it fail.
        if (thread_.joinable()) thread_.join();
        std::scoped_lock lock(mutex_);
        return requests_;
    }

private:
    int clientFd_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Packet> requests_;
};

// Answers with the request's own packet number, so the reply is in step unless a test forges the
// number.
FakePhone::Answer Reply(const Packet& request, Op op, const std::string& data, const std::string& payload = {}) {
    return {Frame(request.packetNum, op, data, payload)};
}

TEST(AfcClient, BadRepliesAreErrorsThatBreakTheConnection) {
    using Step = FakePhone::Step;
    auto infoCall = [](AFCConnectionRef c) {
        AFCKeyValueRef info = nullptr;
        int rc = AFCFileInfoOpen(c, "/f", &info);
        if (info) AFCKeyValueClose(info);
        return rc;
    };
    auto openCall = [](AFCConnectionRef c) {
        AFCFileRef ref = 0;
        return AFCFileRefOpen(c, "/f", AFC_MODE_READ, &ref);
    };
    auto readCall = [](AFCConnectionRef c) {
        char buffer[4];
        uint32_t length = sizeof buffer;
        // Reference 5 was never opened; the fake phone answers whatever it is sent, so the
        // client's checks of the reply are all that is tested.
        return AFCFileRefRead(c, 5, buffer, &length);
    };
    const uint64_t kData = static_cast<uint64_t>(Op::Data);
    struct Case {
        const char* desc;
        std::function<int(AFCConnectionRef)> call;
        Step step;
        int expected;
    } cases[] = {
        {"wrong packet number", infoCall,
         [](const Packet& r) { return FakePhone::Answer{Frame(r.packetNum + 1, Op::Data, "")}; }, MDERR_PROTOCOL},
        {"wrong magic", infoCall,
         [=](const Packet& r) { return FakePhone::Answer{RawPacket(40, 40, r.packetNum, kData, {}, "CFA6LPAB")}; },
         MDERR_PROTOCOL},
        {"huge length", infoCall,
         [=](const Packet& r) { return FakePhone::Answer{RawPacket(1ull << 40, 40, r.packetNum, kData)}; },
         MDERR_PROTOCOL},
        {"entire_length below this_length", infoCall,
         [=](const Packet& r) { return FakePhone::Answer{RawPacket(40, 48, r.packetNum, kData, U64(0))}; },
         MDERR_PROTOCOL},
        {"closes mid-reply", infoCall,
         [=](const Packet& r) {
             // Announces 140 bytes but sends 45 (header plus "short") and closes, so the client
             // sees the stream end mid-packet, which it reports as MDERR_SOCKET.
             return FakePhone::Answer{RawPacket(140, 40, r.packetNum, kData, "short"), true};
         },
         MDERR_SOCKET},
        {"closes instead of replying", infoCall,
         [](const Packet&) {
             return FakePhone::Answer{"", true};
         },
         MDERR_SOCKET},
        {"unexpected operation", infoCall, [](const Packet& r) { return Reply(r, Op::FileOpenRes, U64(3)); },
         MDERR_PROTOCOL},
        {"status without its code", infoCall, [](const Packet& r) { return Reply(r, Op::Status, "abc"); },
         MDERR_PROTOCOL},
        {"open result of 4 bytes", openCall, [](const Packet& r) { return Reply(r, Op::FileOpenRes, "abcd"); },
         MDERR_PROTOCOL},
        {"open result of handle 0", openCall, [](const Packet& r) { return Reply(r, Op::FileOpenRes, U64(0)); },
         MDERR_PROTOCOL},
        {"open answered with data", openCall, [](const Packet& r) { return Reply(r, Op::Data, "", "x"); },
         MDERR_PROTOCOL},
        {"read returns more than asked", readCall,
         [](const Packet& r) { return Reply(r, Op::Data, "", "too many bytes"); }, MDERR_PROTOCOL},
        {"read returns more than asked, inline and payload together", readCall,
         [](const Packet& r) { return Reply(r, Op::Data, "abc", "de"); }, MDERR_PROTOCOL},
        {"read returns more than asked, all inline", readCall,
         [](const Packet& r) { return Reply(r, Op::Data, "abcde"); }, MDERR_PROTOCOL},
    };
    for (const Case& c : cases) {
        // The phone would answer a second request correctly; a broken connection must not send one.
        FakePhone phone({c.step, [](const Packet& r) { return Reply(r, Op::Status, U64(0)); }});
        AFCConnectionRef conn = nullptr;
        ASSERT_EQ(AFCConnectionOpen(phone.Fd(), 5, &conn), MDERR_OK);
        EXPECT_EQ(c.call(conn), c.expected) << c.desc;
        // The connection must stay failed. With the request count checked at 1, this call is shown
        // to fail without anything reaching the phone.
        EXPECT_NE(AFCDirectoryCreate(conn, "/later"), MDERR_OK) << c.desc;
        AFCConnectionClose(conn);
        EXPECT_EQ(phone.Finish().size(), 1u) << c.desc << ": the failed connection sent again";
    }
}

// File contents come in the inline part, the payload or both (in that order); the bytes are read
// into the caller's buffer in that order, and a success status or an empty reply ends the file.
TEST(AfcClient, ReadRepliesFillTheBufferInOrder) {
    struct Case {
        const char* desc;
        const char* inlinePart;
        const char* payload;
        std::string expected;
    } cases[] = {
        {"payload only", "", "abcd", "abcd"},
        {"inline only", "abcd", "", "abcd"},
        {"inline then payload", "ab", "cd", "abcd"},
        {"fewer bytes than asked, then the end", "", "ab", "ab"},
    };
    for (const Case& c : cases) {
        // The second step's success status is what ends the read in the short case: 2 bytes
        // arrive, the client asks again, and status 0 means end of file.
        FakePhone phone({[&](const Packet& r) { return Reply(r, Op::Data, c.inlinePart, c.payload); },
                         [](const Packet& r) { return Reply(r, Op::Status, U64(0)); }});
        AFCConnectionRef conn = nullptr;
        ASSERT_EQ(AFCConnectionOpen(phone.Fd(), 5, &conn), MDERR_OK);
        // The buffer holds 4 bytes. In the first three cases one reply fills it, so the second
        // step is never used.
        char buffer[4] = {'.', '.', '.', '.'};
        uint32_t length = sizeof buffer;
        EXPECT_EQ(AFCFileRefRead(conn, 5, buffer, &length), MDERR_OK) << c.desc;
        EXPECT_EQ(std::string(buffer, length), c.expected) << c.desc;
        AFCConnectionClose(conn);
        phone.Finish();
    }
}

// A read of several pieces has the next FILE_READ out before the last is answered. The phone here
// answers each in turn from a file, at most cap bytes at a time (short reads), or with READ_ERROR
// at the read numbered failAt. The bytes that came are the file's, in order; nothing is asked for
// beyond the buffer (a second read goes on right after the first one's bytes); and the stream stays
// in step: the request after the reads gets its own reply.
TEST(AfcClient, ReadsInPiecesKeepTheFileInOrderAndTheStreamInStep) {
    constexpr uint32_t kPiece = ruvo::afc::kClientChunkSize;
    struct Case {
        const char* desc;
        size_t fileSize;
        uint32_t wanted;
        size_t cap;    // most bytes a reply carries (0: as many as asked and left)
        int failAt;    // the FILE_READ answered with a device error (0: none)
        int expected;
        uint32_t length;  // the bytes read
    } cases[] = {
        {"whole pieces", 2 * kPiece + 5, 2 * kPiece + 5, 0, 0, MDERR_OK, 2 * kPiece + 5},
        {"a file longer than the buffer", 3 * kPiece, 2 * kPiece + 5, 0, 0, MDERR_OK, 2 * kPiece + 5},
        {"the file ends with reads out", 2 * kPiece + 5, 4 * kPiece, 0, 0, MDERR_OK, 2 * kPiece + 5},
        {"short replies", 3 * kPiece, 3 * kPiece, 700000, 0, MDERR_OK, 3 * kPiece},
        {"short replies, then the end", kPiece + kPiece / 2, 3 * kPiece, 300000, 0, MDERR_OK, kPiece + kPiece / 2},
        {"a device error with a read out", 3 * kPiece, 3 * kPiece, 0, 2, MDERR_AFC_BASE - 4, kPiece},
    };
    for (const Case& c : cases) {
        struct File {
            std::string bytes;
            size_t position = 0;
            int reads = 0;
        };
        auto file = std::make_shared<File>();
        // The bytes vary with position and with each 4096-byte block, so a piece placed at the
        // wrong offset would not match.
        for (size_t i = 0; i < c.fileSize; ++i) file->bytes.push_back(static_cast<char>((i * 7 + i / 4096) & 0xFF));
        // Requests other than FILE_READ get status 0. The length asked for sits at offset 8, after
        // the handle, and each reply is capped by what is left in the file and by cap.
        FakePhone::Step serve = [file, &c](const Packet& r) {
            if (r.operation != static_cast<uint64_t>(Op::FileRead)) return Reply(r, Op::Status, U64(0));
            // FILE_READ requests are counted from 1, so failAt 2 answers the second read with
            // status 4. The client then returns MDERR_AFC_BASE - 4 with only the first piece
            // counted.
            if (++file->reads == c.failAt) return Reply(r, Op::Status, U64(4));
            size_t n = std::min<size_t>(ruvo::afc::ReadU64(r.data, 8).value_or(0), file->bytes.size() - file->position);
            if (c.cap) n = std::min(n, c.cap);
            const std::string piece = file->bytes.substr(file->position, n);
            file->position += n;
            return Reply(r, Op::Data, "", piece);
        };
        // All 64 copies share one File through the shared_ptr, so position advances across steps
        // as on a real file.
        FakePhone phone(std::vector<FakePhone::Step>(64, serve));
        AFCConnectionRef conn = nullptr;
        ASSERT_EQ(AFCConnectionOpen(phone.Fd(), 5, &conn), MDERR_OK);
        std::vector<char> buffer(c.wanted);
        uint32_t length = c.wanted;
        EXPECT_EQ(AFCFileRefRead(conn, 5, buffer.data(), &length), c.expected) << c.desc;
        ASSERT_EQ(length, c.length) << c.desc;
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + length, file->bytes.begin())) << c.desc;
        // After a successful read, the next read must go on from exactly where length ended. This
        // shows no piece beyond the buffer was consumed or left in the phone's position.
        if (c.expected == MDERR_OK) {
            // The file's position is where the bytes read end: the next read goes on from there.
            char next[8];
            uint32_t more = sizeof next;
            EXPECT_EQ(AFCFileRefRead(conn, 5, next, &more), MDERR_OK) << c.desc;
            EXPECT_EQ(std::string(next, more), file->bytes.substr(length, sizeof next)) << c.desc;
        }
        // The MakeDir must get its own status 0. A reply left over from an outstanding read would
        // be taken in its place and break the connection.
        EXPECT_EQ(AFCDirectoryCreate(conn, "/after"), MDERR_OK) << c.desc;
        AFCConnectionClose(conn);
        const std::vector<Packet> requests = phone.Finish();
        ASSERT_FALSE(requests.empty()) << c.desc;
        EXPECT_EQ(requests.back().operation, static_cast<uint64_t>(Op::MakeDir)) << c.desc;
        for (const Packet& r : requests) {
            if (r.operation != static_cast<uint64_t>(Op::FileRead)) continue;
            // No FILE_READ asks for more than one piece, whatever the buffer size.
            EXPECT_LE(ruvo::afc::ReadU64(r.data, 8).value_or(~0ull), kPiece) << c.desc;
        }
    }
}

TEST(AfcClient, DeviceStatusKeepsTheConnectionAndPacketNumbersRise) {
    FakePhone phone({
        [](const Packet& r) { return Reply(r, Op::Status, U64(8)); },
        [](const Packet& r) { return Reply(r, Op::Status, U64(16)); },
        [](const Packet& r) {
            return Reply(r, Op::Data, "",
                         std::string("st_size\0"
                                     "12\0",
                                     11));
        },
        // A success status where data is expected is an empty answer.
        [](const Packet& r) { return Reply(r, Op::Status, U64(0)); },
    });
    AFCConnectionRef conn = nullptr;
    ASSERT_EQ(AFCConnectionOpen(phone.Fd(), 5, &conn), MDERR_OK);
    int rc = 0;
    // Status 8 comes back as MDERR_AFC_BASE - 8 and 16 as MDERR_AFC_BASE - 16, and each call after
    // a device status still goes out and succeeds.
    FileInfo(conn, "/missing", &rc);
    EXPECT_EQ(rc, MDERR_AFC_BASE - 8);
    EXPECT_EQ(AFCDirectoryCreate(conn, "/exists"), MDERR_AFC_BASE - 16);
    EXPECT_EQ(FileInfo(conn, "/f", &rc)["st_size"], "12");
    EXPECT_EQ(rc, MDERR_OK);
    // A success status in place of data opens an empty list with MDERR_OK.
    EXPECT_TRUE(FileInfo(conn, "/f", &rc).empty());
    EXPECT_EQ(rc, MDERR_OK);
    AFCConnectionClose(conn);

    std::vector<Packet> requests = phone.Finish();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].operation, static_cast<uint64_t>(Op::GetFileInfo));
    EXPECT_EQ(requests[0].data, std::string("/missing\0", 9));
    EXPECT_EQ(requests[1].operation, static_cast<uint64_t>(Op::MakeDir));
    // Packet numbers rise by exactly one per request, including after failed calls.
    for (size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].packetNum, requests[i - 1].packetNum + 1);
}

// A write goes out in pieces, the next before the last is answered; the first failure is what the
// write returns, no piece goes out after it is known, and every answer is taken.
TEST(AfcClient, AWriteInPiecesStopsAtTheFirstFailureAndStaysInStep) {
    using Step = FakePhone::Step;
    const Step ok = [](const Packet& r) { return Reply(r, Op::Status, U64(0)); };
    const Step full = [](const Packet& r) { return Reply(r, Op::Status, U64(15)); };
    // The info step comes after the pieces' answers. Getting st_size 5 shows every outstanding
    // piece answer was taken first and the stream stayed in step.
    const Step info = [](const Packet& r) { return Reply(r, Op::Data, std::string("st_size\0" "5\0", 10)); };
    const size_t piece = ruvo::afc::kClientChunkSize;
    struct Case {
        const char* desc;
        std::vector<Step> answers;  // to the pieces, then to one GetFileInfo
        int written;
        size_t pieces;  // pieces the phone received
    } cases[] = {
        {"all answered", {ok, ok, ok, info}, MDERR_OK, 3},
        {"the first piece fails: the second is out already, the third never goes", {full, ok, info}, MDERR_AFC_BASE - 15,
         2},
        {"the last piece fails", {ok, ok, full, info}, MDERR_AFC_BASE - 15, 3},
    };
    // Three pieces of 'w'. When the first fails, the second is already out and its answer is
    // consumed, and the third is never sent: 2 pieces, then the info request.
    const std::string bytes(3 * piece, 'w');
    for (const Case& k : cases) {
        FakePhone phone(k.answers);
        AFCConnectionRef conn = nullptr;
        ASSERT_EQ(AFCConnectionOpen(phone.Fd(), 5, &conn), MDERR_OK);
        EXPECT_EQ(AFCFileRefWrite(conn, 9, bytes.data(), static_cast<uint32_t>(bytes.size())), k.written) << k.desc;
        int rc = -1;
        EXPECT_EQ(FileInfo(conn, "/f", &rc)["st_size"], "5") << k.desc;
        EXPECT_EQ(rc, MDERR_OK) << k.desc;
        AFCConnectionClose(conn);
        const std::vector<Packet> requests = phone.Finish();
        // One request per piece received plus the GetFileInfo; received must equal the first
        // pieces of the written bytes, in order.
        ASSERT_EQ(requests.size(), k.pieces + 1) << k.desc;
        std::string received;
        for (size_t i = 0; i < k.pieces; ++i) {
            EXPECT_EQ(requests[i].operation, static_cast<uint64_t>(Op::FileWrite)) << k.desc;
            EXPECT_EQ(requests[i].data, U64(9)) << k.desc;
            received += requests[i].payload;
        }
        EXPECT_EQ(received, bytes.substr(0, k.pieces * piece)) << k.desc;
    }
}

// A file opened for reading is closed without waiting for the answer, which is taken before the
// next reply; what the phone answers there decides only whether the connection stays in step.
TEST(AfcClient, AReadOnlyCloseIsAnsweredWithTheNextCall) {
    using Step = FakePhone::Step;
    const Step opened = [](const Packet& r) { return Reply(r, Op::FileOpenRes, U64(7)); };
    const Step info = [](const Packet& r) { return Reply(r, Op::Data, std::string("st_size\0" "5\0", 10)); };
    struct Case {
        const char* desc;
        uint64_t mode;
        Step closeAnswer;
        int closed;     // what AFCFileRefClose returns
        int next;       // what the call after it returns
        int afterThat;  // and the one after that
    } cases[] = {
        {"success", AFC_MODE_READ, [](const Packet& r) { return Reply(r, Op::Status, U64(0)); }, MDERR_OK, MDERR_OK,
         MDERR_OK},
        {"a device status, dropped: the file is closed either way", AFC_MODE_READ,
         [](const Packet& r) { return Reply(r, Op::Status, U64(7)); }, MDERR_OK, MDERR_OK, MDERR_OK},
        {"data instead of a status", AFC_MODE_READ, [](const Packet& r) { return Reply(r, Op::Data, "x"); }, MDERR_OK,
         MDERR_PROTOCOL, MDERR_SOCKET},
        {"another packet number", AFC_MODE_READ,
         [](const Packet& r) { return FakePhone::Answer{Frame(r.packetNum + 5, Op::Status, U64(0), {})}; }, MDERR_OK,
         MDERR_PROTOCOL, MDERR_SOCKET},
        {"the phone hangs up", AFC_MODE_READ, [](const Packet&) { return FakePhone::Answer{{}, true}; }, MDERR_OK,
         MDERR_SOCKET, MDERR_SOCKET},
        {"a written file's close waits and tells its status", AFC_MODE_WRITE,
         [](const Packet& r) { return Reply(r, Op::Status, U64(7)); }, MDERR_AFC_BASE - 7, MDERR_OK, MDERR_OK},
    };
    for (const Case& k : cases) {
        // The script is open, close answer, info, info. Cases where the connection breaks leave
        // later steps unused.
        FakePhone phone({opened, k.closeAnswer, info, info});
        AFCConnectionRef conn = nullptr;
        ASSERT_EQ(AFCConnectionOpen(phone.Fd(), 2, &conn), MDERR_OK);
        AFCFileRef ref = 0;
        ASSERT_EQ(AFCFileRefOpen(conn, "/f", k.mode, &ref), MDERR_OK) << k.desc;
        // A read-only close returns MDERR_OK before its answer arrives. A bad answer (data, a
        // wrong number) surfaces as MDERR_PROTOCOL on the next call, and later calls see
        // MDERR_SOCKET. A write close waits, so its status 7 becomes MDERR_AFC_BASE - 7.
        EXPECT_EQ(AFCFileRefClose(conn, ref), k.closed) << k.desc;
        int rc = -1;
        const auto got = FileInfo(conn, "/f", &rc);
        EXPECT_EQ(rc, k.next) << k.desc;
        if (k.next == MDERR_OK) {
            EXPECT_EQ(got.at("st_size"), "5") << k.desc;
        }
        FileInfo(conn, "/f", &rc);
        EXPECT_EQ(rc, k.afterThat) << k.desc;
        AFCConnectionClose(conn);
        // The close reached the phone before what was asked after it.
        const std::vector<Packet> requests = phone.Finish();
        // Open and close always arrive; when a third request arrived, it was the GetFileInfo, sent
        // after the close.
        ASSERT_GE(requests.size(), 2u) << k.desc;
        EXPECT_EQ(requests[1].operation, static_cast<uint64_t>(Op::FileClose)) << k.desc;
        if (requests.size() > 2) {
            EXPECT_EQ(requests[2].operation, static_cast<uint64_t>(Op::GetFileInfo)) << k.desc;
        }
    }
}

// More closes owed than the connection keeps: the oldest answers are taken before another goes out,
// and every answer is taken in order, whichever call comes next (a read here).
TEST(AfcClient, ManyReadOnlyClosesStayInStep) {
    using Step = FakePhone::Step;
    constexpr int kFiles = 40;
    std::vector<Step> script;
    for (int i = 0; i < kFiles; ++i)
        script.push_back([i](const Packet& r) { return Reply(r, Op::FileOpenRes, U64(100 + i)); });
    for (int i = 0; i < kFiles; ++i)
        script.push_back([i](const Packet& r) { return Reply(r, Op::Status, U64(i % 2 ? 0 : 9)); });
    script.push_back([](const Packet& r) { return Reply(r, Op::FileOpenRes, U64(1)); });
    script.push_back([](const Packet& r) { return Reply(r, Op::Data, "", "hello"); });
    FakePhone phone(std::move(script));
    AFCConnectionRef conn = nullptr;
    ASSERT_EQ(AFCConnectionOpen(phone.Fd(), 5, &conn), MDERR_OK);
    std::vector<AFCFileRef> refs(kFiles);
    for (auto& ref : refs) ASSERT_EQ(AFCFileRefOpen(conn, "/f", AFC_MODE_READ, &ref), MDERR_OK);
    for (AFCFileRef ref : refs) ASSERT_EQ(AFCFileRefClose(conn, ref), MDERR_OK);
    AFCFileRef last = 0;
    ASSERT_EQ(AFCFileRefOpen(conn, "/g", AFC_MODE_READ, &last), MDERR_OK);
    // The open for /g gets the answer meant for it (handle 1), which shows that all 40 close
    // answers were taken before it.
    EXPECT_EQ(last, 1u);
    char buffer[5];
    uint32_t length = sizeof buffer;
    EXPECT_EQ(AFCFileRefRead(conn, last, buffer, &length), MDERR_OK);
    EXPECT_EQ(std::string(buffer, length), "hello");
    AFCConnectionClose(conn);
    const std::vector<Packet> requests = phone.Finish();
    // 40 opens, 40 closes, one more open and one read: 82 requests, numbered consecutively.
    ASSERT_EQ(requests.size(), 2u * kFiles + 2);
    for (size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].packetNum, requests[i - 1].packetNum + 1);
}

TEST(AfcClient, SilentPhoneTimesOut) {
    // The one step sends nothing and keeps the socket open, so the client's only way out is its
    // timeout.
    FakePhone phone({[](const Packet&) { return FakePhone::Answer{}; }});
    AFCConnectionRef conn = nullptr;
    ASSERT_EQ(AFCConnectionOpen(phone.Fd(), 1, &conn), MDERR_OK);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(AFCDirectoryCreate(conn, "/d"), MDERR_TIMEOUT);
    // A 1-second timeout gives at least 900 ms of waiting, with the margin allowing for clock
    // granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    // A late reply would be out of step, so the connection stays failed: the next call is refused
    // as a broken connection at once instead of being sent and timing out again.
    EXPECT_EQ(AFCDirectoryCreate(conn, "/d"), MDERR_SOCKET);
    AFCConnectionClose(conn);
}

TEST(AfcClient, CloseLeavesTheSocketToItsHolder) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    AFCConnectionRef conn = nullptr;
    ASSERT_EQ(AFCConnectionOpen(fds[0], 5, &conn), MDERR_OK);
    ASSERT_EQ(AFCConnectionClose(conn), MDERR_OK);
    // fcntl F_GETFD returns -1 for a closed descriptor, and the send shows the socket still works
    // after the AFC connection is closed.
    EXPECT_NE(fcntl(fds[0], F_GETFD), -1) << "the socket must still be open";
    EXPECT_EQ(send(fds[0], "x", 1, MSG_NOSIGNAL), 1);
    close(fds[0]);
    close(fds[1]);
}

TEST(AfcClient, NullArgumentsAreRefused) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    AFCConnectionRef c = nullptr;
    ASSERT_EQ(AFCConnectionOpen(fds[0], 5, &c), MDERR_OK);
    AFCKeyValueRef info = nullptr;
    AFCDirectoryRef dir = nullptr;
    AFCFileRef ref = 0;
    const char* key = nullptr;
    const char* value = nullptr;
    char* name = nullptr;
    char buffer[4];
    uint32_t length = sizeof buffer;
    struct Case {
        const char* desc;
        std::function<int()> call;
    } cases[] = {
        {"open without out connection", [&] { return AFCConnectionOpen(fds[0], 5, nullptr); }},
        {"open with a negative socket", [&] { return AFCConnectionOpen(-1, 5, &c); }},
        {"close null", [&] { return AFCConnectionClose(nullptr); }},
        {"info without connection", [&] { return AFCFileInfoOpen(nullptr, "/", &info); }},
        {"info without path", [&] { return AFCFileInfoOpen(c, nullptr, &info); }},
        {"info without out", [&] { return AFCFileInfoOpen(c, "/", nullptr); }},
        {"key-value read null", [&] { return AFCKeyValueRead(nullptr, &key, &value); }},
        {"key-value close null", [&] { return AFCKeyValueClose(nullptr); }},
        {"file open without path", [&] { return AFCFileRefOpen(c, nullptr, 1, &ref); }},
        {"file open without out", [&] { return AFCFileRefOpen(c, "/f", 1, nullptr); }},
        {"read reference 0", [&] { return AFCFileRefRead(c, 0, buffer, &length); }},
        {"read without buffer", [&] { return AFCFileRefRead(c, 1, nullptr, &length); }},
        {"read without length", [&] { return AFCFileRefRead(c, 1, buffer, nullptr); }},
        {"write without data", [&] { return AFCFileRefWrite(c, 1, nullptr, 3); }},
        {"close reference 0", [&] { return AFCFileRefClose(c, 0); }},
        {"directory open without path", [&] { return AFCDirectoryOpen(c, nullptr, &dir); }},
        {"directory read null", [&] { return AFCDirectoryRead(c, nullptr, &name); }},
        {"directory close null", [&] { return AFCDirectoryClose(c, nullptr); }},
        {"create without path", [&] { return AFCDirectoryCreate(c, nullptr); }},
        {"remove without connection", [&] { return AFCRemovePath(nullptr, "/x"); }},
        {"rename without target", [&] { return AFCRenamePath(c, "/a", nullptr); }},
        {"path too long for a packet", [&] { return AFCDirectoryCreate(c, std::string(70000, 'a').c_str()); }},
    };
    // Each call returns MDERR_INVALID_ARGUMENT; the 70000-byte path is refused as too long for one
    // packet.
    for (const Case& k : cases) EXPECT_EQ(k.call(), MDERR_INVALID_ARGUMENT) << k.desc;
    // None of these reached the wire.
    pollfd p{fds[1], POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    AFCConnectionClose(c);
    close(fds[0]);
    close(fds[1]);
}

// ---------------------------------------------------------------------------------------------
// Threads sharing one connection

TEST_P(AfcPhone, ThreadsSharingAConnectionGetTheirOwnReplies) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 12;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string path = "/t" + std::to_string(t);
            for (int round = 0; round < kRounds; ++round) {
                // Sizes above one chunk make each call several request/reply pairs.
                const std::string content = Pattern(1000 + (round % 3) * 700000, t * 1000 + round);
                if (PutFile(c_, path.c_str(), content) != MDERR_OK) ++mismatches;
                // The 2 MiB buffer holds the largest content, so one read returns the whole file.
                ReadResult got = GetFile(c_, path.c_str(), 2 * 1024 * 1024);
                if (got.rc != MDERR_OK || got.bytes != content) ++mismatches;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // The threads count mismatches instead of asserting, and the atomic counter keeps the
    // increments from different threads from being lost.
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
