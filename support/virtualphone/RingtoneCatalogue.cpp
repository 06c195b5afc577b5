// RingtoneCatalogue: reading, changing and atomically rewriting the phone's ringtone catalogue.
#include "RingtoneCatalogue.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "PlistHolder.h"
#include "PlistInput.h"

namespace ruvo::phone {

using namespace ruvo::wire;
namespace {

// The key of the inner dictionary that maps tone file names to entries. Load makes sure it holds a
// dictionary, so Tones() finds one on every catalogue Load returns.
constexpr const char* kTonesKey = "Ringtones";

}  // namespace

// The path is a function-local static, built once on its first call and returned by reference, so
// callers pass it on without making a copy.
const std::vector<std::string>& RingtoneCatalogue::FilePath() {
    static const std::vector<std::string> path{"iTunes_Control", "iTunes", "Ringtones.plist"};
    return path;
}

const std::vector<std::string>& RingtoneCatalogue::TonesFolder() {
    static const std::vector<std::string> path{"iTunes_Control", "Ringtones"};
    return path;
}

RingtoneCatalogue::RingtoneCatalogue(PlistHolder root) : m_root(std::move(root)) {}

// Each read result has its own outcome: a missing file gives a fresh {"Ringtones": {}}, a failed
// read gives nothing, and read bytes are parsed as XML or binary.
std::optional<RingtoneCatalogue> RingtoneCatalogue::Load(MediaArea& media) {
    std::string bytes;
    switch (media.ReadFile(FilePath(), kMaxBytes, bytes)) {
    case FileRead::Missing: {
        PlistHolder root(plist_new_dict());
        plist_dict_set_item(root.get(), kTonesKey, plist_new_dict());
        return RingtoneCatalogue(std::move(root));
    }
    case FileRead::Failed: return std::nullopt;
    case FileRead::Ok: break;
    }
    PlistHolder root = ParsePlistInput(bytes, PlistFormats::XmlOrBinary);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
    plist_t tones = plist_dict_get_item(root.get(), kTonesKey);
    // A root dictionary without "Ringtones" gets an empty one, and its other keys are kept. A
    // "Ringtones" of any other type rejects the whole file, so Save never writes over it.
    if (!tones) {
        plist_dict_set_item(root.get(), kTonesKey, plist_new_dict());
    } else if (plist_get_node_type(tones) != PLIST_DICT) {
        return std::nullopt;
    }
    return RingtoneCatalogue(std::move(root));
}

plist_t RingtoneCatalogue::Tones() const { return plist_dict_get_item(m_root.get(), kTonesKey); }

// An entry without a "Name" string lists as an empty name. The pid and total time are whatever
// IntegerMember reports for "PID" and "Total Time".
std::vector<RingtoneCatalogue::Entry> RingtoneCatalogue::Entries() const {
    std::vector<Entry> entries;
    for (const auto& [file, value] : ruvo::PlistMembers(Tones())) {
        Entry entry;
        entry.file = file;
        entry.name = StringMember(value, "Name").value_or("");
        entry.pid = IntegerMember(value, "PID");
        entry.totalTimeMs = IntegerMember(value, "Total Time");
        entries.push_back(std::move(entry));
    }
    // std::string compares as unsigned bytes (char_traits<char>::lt), so this is byte order.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.file < b.file; });
    return entries;
}

// When the tones folder cannot be opened, nothing is shown, even if the catalogue has entries.
std::vector<RingtoneCatalogue::Entry> RingtoneCatalogue::ShownEntries(MediaArea& media) const {
    std::vector<Entry> shown;
    const UniqueFd tones = media.OpenFolder(TonesFolder());
    if (!tones.Valid()) return shown;
    for (Entry& entry : Entries())
        if (IsToneFile(tones.Get(), entry.file)) shown.push_back(std::move(entry));
    return shown;
}

bool RingtoneCatalogue::IsToneFile(int tonesFolder, const std::string& file) {
    // Names that are empty, "." or "..", or that hold a slash, are refused, so fstatat only looks
    // at a direct child of the folder. AT_SYMLINK_NOFOLLOW means a link, even one to a regular
    // file, does not count.
    if (file.empty() || file == "." || file == ".." || file.find('/') != std::string::npos) return false;
    struct stat st {};
    return ::fstatat(tonesFolder, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

bool RingtoneCatalogue::HasFile(const std::string& file) const {
    return plist_dict_get_item(Tones(), file.c_str()) != nullptr;
}

// The matching names are collected first and removed afterwards, so the dictionary is not changed
// while its members are walked. A pid shared by two entries removes both.
std::vector<std::string> RingtoneCatalogue::RemovePid(uint64_t pid) {
    std::vector<std::string> removed;
    for (const auto& [file, value] : ruvo::PlistMembers(Tones()))
        if (IntegerMember(value, "PID") == pid) removed.push_back(file);
    for (const std::string& file : removed) plist_dict_remove_item(Tones(), file.c_str());
    return removed;
}

void RingtoneCatalogue::Add(const std::string& file, const std::string& name, const std::string& guid, uint64_t pid,
                            uint64_t totalTimeMs) {
    // The entry is always marked as not protected. Setting it under an existing file name replaces
    // the old entry, along with any extra keys that entry had.
    plist_t entry = plist_new_dict();
    plist_dict_set_item(entry, "Name", plist_new_string(name.c_str()));
    plist_dict_set_item(entry, "GUID", plist_new_string(guid.c_str()));
    plist_dict_set_item(entry, "PID", plist_new_uint(pid));
    plist_dict_set_item(entry, "Total Time", plist_new_uint(totalTimeMs));
    plist_dict_set_item(entry, "Protected Content", plist_new_bool(0));
    plist_dict_set_item(Tones(), file.c_str(), entry);
}

bool RingtoneCatalogue::Save(MediaArea& media) const {
    // An empty result means the catalogue could not be written as binary. Nothing is written then,
    // and the old file stays as it was.
    const std::string bytes = ToBinary(m_root.get());
    return !bytes.empty() && media.ReplaceFile(FilePath(), bytes);
}

}  // namespace ruvo::phone
