// CommandJournal: the journal file (a header line, then one escaped, tab-separated line per entry), its bounds and its atomic replacement.
#include "CommandJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <sstream>

#include "ReplaceFile.h"
#include "UniqueFd.h"
#include "UserFolders.h"

namespace {

constexpr char kHeader[] = "ruvo command journal 1";
constexpr size_t kFields = 7;

std::mutex g_clockLock;
std::function<int64_t()> g_clock;  // under g_clockLock; null: the system's

int64_t Now() {
    {
        std::scoped_lock lock(g_clockLock);
        if (g_clock) return g_clock();
    }
    return static_cast<int64_t>(std::time(nullptr));
}

// Control characters, '%' and DEL as %XX, so that every field is one line without tabs.
std::string Escape(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || c == '%') {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> Unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) return std::nullopt;
        if (c != '%') {
            out += static_cast<char>(c);
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = HexValue(text[i + 1]);
        const int low = HexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

template <typename Number>
bool ReadNumber(std::string_view text, Number& value) {
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// One entry from its line; nothing when the line is not one.
std::optional<CommandJournal::Entry> ParseLine(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    if (fields.size() != kFields) return std::nullopt;
    CommandJournal::Entry entry;
    if (!ReadNumber(fields[0], entry.time) || !ReadNumber(fields[5], entry.pid) || entry.pid < 0) return std::nullopt;
    std::string* texts[] = {&entry.device, &entry.app, &entry.sign, &entry.command};
    const size_t at[] = {1, 2, 3, 4};
    for (size_t i = 0; i < 4; ++i) {
        auto text = Unescape(fields[at[i]]);
        if (!text) return std::nullopt;
        *texts[i] = std::move(*text);
    }
    auto fileName = Unescape(fields[6]);
    if (!fileName) return std::nullopt;
    entry.fileName = std::move(*fileName);
    if (entry.command != "addring" && entry.command != "delring") return std::nullopt;
    return entry;
}

bool SameRequest(const CommandJournal::Entry& entry, const std::string& device, const std::string& app,
                 const std::string& sign) {
    return entry.device == device && entry.app == app && entry.sign == sign;
}

// The journal file's bytes, at most limit + 1 of them; nothing when it is missing. A file that
// is not a regular one (a FIFO, a folder, a device) is never opened for reading nor waited on.
enum class Read { Missing, Bytes, Unusable };
Read ReadJournalFile(int dirFd, std::string& bytes, size_t limit) {
    ruvo::UniqueFd fd(::openat(dirFd, CommandJournal::kFileName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd.Valid()) return errno == ENOENT ? Read::Missing : Read::Unusable;
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > limit)
        return Read::Unusable;
    bytes.resize(limit + 1);
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd.Get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Read::Unusable;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    return got > limit ? Read::Unusable : Read::Bytes;
}

}  // namespace

CommandJournal::CommandJournal(std::string folder) : m_folder(std::move(folder)) {}

CommandJournal& CommandJournal::Assistant() {
    // Never destroyed: a command thread may still use it while the process ends.
    static auto* journal = new CommandJournal(ruvo::StateFolder());
    return *journal;
}

void CommandJournal::SetClockForTest(std::function<int64_t()> clock) {
    std::scoped_lock lock(g_clockLock);
    g_clock = std::move(clock);
}

void CommandJournal::Load() {
    std::scoped_lock lock(m_lock);
    LoadLocked();
}

std::vector<CommandJournal::Entry> CommandJournal::Entries() {
    std::scoped_lock lock(m_lock);
    LoadLocked();
    return m_entries;
}

bool CommandJournal::Enter(Entry entry) {
    std::scoped_lock lock(m_lock);
    LoadLocked();
    entry.time = Now();
    std::erase_if(m_entries, [&](const Entry& e) { return SameRequest(e, entry.device, entry.app, entry.sign); });
    m_entries.push_back(std::move(entry));
    DropExpiredLocked();
    return SaveLocked();
}

std::optional<CommandJournal::Entry> CommandJournal::Find(const std::string& device, const std::string& app,
                                                           const std::string& sign) {
    std::scoped_lock lock(m_lock);
    LoadLocked();
    for (const Entry& entry : m_entries)
        if (SameRequest(entry, device, app, sign)) return entry;
    return std::nullopt;
}

void CommandJournal::Remove(const std::string& device, const std::string& app, const std::string& sign) {
    std::scoped_lock lock(m_lock);
    LoadLocked();
    if (std::erase_if(m_entries, [&](const Entry& e) { return SameRequest(e, device, app, sign); }) == 0) return;
    DropExpiredLocked();
    SaveLocked();
}

void CommandJournal::DropExpiredLocked() {
    const int64_t now = Now();
    // An entry from the future (a clock set back) is kept no longer than one from now would be.
    std::erase_if(m_entries, [now](const Entry& e) {
        return e.time < now - kMaxAgeSeconds || e.time > now + kMaxAgeSeconds;
    });
    std::stable_sort(m_entries.begin(), m_entries.end(), [](const Entry& a, const Entry& b) { return a.time < b.time; });
    if (m_entries.size() > kMaxEntries)
        m_entries.erase(m_entries.begin(), m_entries.end() - static_cast<std::ptrdiff_t>(kMaxEntries));
}

void CommandJournal::LoadLocked() {
    if (m_loaded) return;
    m_loaded = true;
    if (m_folder.empty() || !ruvo::MakePrivateFolder(m_folder)) return;
    ruvo::UniqueFd dir(::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.Valid()) return;
    std::string bytes;
    const Read read = ReadJournalFile(dir.Get(), bytes, kMaxFileBytes);
    if (read == Read::Missing) return;
    bool whole = read == Read::Bytes;
    if (whole) {
        std::istringstream lines(bytes);
        std::string line;
        whole = std::getline(lines, line) && line == kHeader;
        while (whole && std::getline(lines, line)) {
            auto entry = ParseLine(line);
            if (!entry) whole = false;
            else m_entries.push_back(std::move(*entry));
        }
        // Every line ends with a newline: a file cut short in the middle of a line is damaged.
        whole = whole && !bytes.empty() && bytes.back() == '\n';
    }
    if (!whole) {
        // Kept for a look, never read again; the journal starts empty.
        m_entries.clear();
        if (::renameat(dir.Get(), kFileName, dir.Get(), kDamagedName) != 0) ::unlinkat(dir.Get(), kFileName, 0);
        return;
    }
    DropExpiredLocked();
}

bool CommandJournal::SaveLocked() {
    if (m_folder.empty() || !ruvo::MakePrivateFolder(m_folder)) return false;
    std::string text = std::string(kHeader) + "\n";
    for (const Entry& e : m_entries) {
        text += std::to_string(e.time) + '\t' + Escape(e.device) + '\t' + Escape(e.app) + '\t' + Escape(e.sign) + '\t' +
                Escape(e.command) + '\t' + std::to_string(e.pid) + '\t' + Escape(e.fileName) + '\n';
    }
    ruvo::UniqueFd dir(::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.Valid()) return false;
    if (!ruvo::ReplaceFileAt(dir.Get(), kFileName, text, 0600)) return false;
    // The rename itself must reach the disk before the phone is changed.
    return ::fsync(dir.Get()) == 0;
}
