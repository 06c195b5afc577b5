// RingtoneLibraryCheck: the registry read as the phone reads it, its entries' keys checked, and the tones folder listed.
#include "RingtoneLibraryCheck.h"

#include <dirent.h>
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <string_view>
#include <utility>

#include "ControlEscapes.h"
#include "PlistHolder.h"
#include "PlistInput.h"
#include "RingtoneCatalogue.h"

namespace ruvo::phone {

using namespace ruvo::wire;
namespace {

// The type the phone reads for each key of an entry it knows, and whether every entry has it.
struct KeyRule {
    // Only Name and GUID are required. The other keys are checked only when present, and keys
    // missing from the table are not checked at all.
    const char* key;
    plist_type type;
    bool required;
};
constexpr KeyRule kKeyRules[] = {
    {"Name", PLIST_STRING, true},        {"GUID", PLIST_STRING, true},
    {"PID", PLIST_UINT, false},          {"Total Time", PLIST_UINT, false},
    {"Protected Content", PLIST_BOOLEAN, false}, {"Media Kind", PLIST_STRING, false},
    {"Album", PLIST_STRING, false},      {"Artist", PLIST_STRING, false},
    {"Genre", PLIST_STRING, false},      {"Purchased", PLIST_BOOLEAN, false},
};

// The tone files of the tones folder: regular files named *.m4r that are not hidden (a client's
// temporary file begins with a dot).
std::vector<std::string> ToneFiles(int tonesFolder) {
    std::vector<std::string> files;
    // The folder is opened again with O_RDONLY, because readdir needs a descriptor that can be
    // read. fdopendir takes over fd when it succeeds, so closedir closes it; when it fails, fd is
    // closed by hand.
    const int fd = ::openat(tonesFolder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return files;
    DIR* folder = ::fdopendir(fd);
    if (!folder) {
        ::close(fd);
        return files;
    }
    while (const dirent* item = ::readdir(folder)) {
        const std::string_view name(item->d_name);
        // The match is case-sensitive. For example, "a.m4r" is kept if it is a regular file, while
        // ".a.m4r" and "a.M4R" are skipped.
        if (name.starts_with(".") || !name.ends_with(".m4r")) continue;
        if (RingtoneCatalogue::IsToneFile(tonesFolder, std::string(name))) files.emplace_back(name);
    }
    ::closedir(folder);
    return files;
}

}  // namespace

std::vector<std::string> CheckRingtoneLibrary(MediaArea& media) {
    // Registry-wide lines come first, followed by the lines for each file, grouped by file name.
    std::vector<std::string> lines;
    // The lines of each file name, in byte order of the names.
    std::map<std::string, std::vector<std::string>> byFile;
    // Each line reads "what: file" or "what: file: key", with control characters in the name
    // escaped. For example, note("a.m4r", "missing key", "GUID") gives "missing key: a.m4r: GUID".
    const auto note = [&byFile](const std::string& file, std::string what, std::string_view key = {}) {
        std::string line = std::move(what) + ": " + EscapeControls(file);
        if (!key.empty()) line += ": " + std::string(key);
        byFile[file].push_back(std::move(line));
    };

    std::string bytes;
    PlistHolder root;
    switch (media.ReadFile(RingtoneCatalogue::FilePath(), RingtoneCatalogue::kMaxBytes, bytes)) {
    // A missing registry is not reported. tones stays null, so every tone file in the folder is
    // then reported as "no entry".
    case FileRead::Missing: break;
    case FileRead::Failed: lines.push_back("registry: unreadable"); break;
    case FileRead::Ok:
        // The phone reads only binary, so XML is reported first and then still parsed, which lets
        // its entries be checked too.
        root = ParsePlistInput(bytes, PlistFormats::BinaryOnly);
        if (!root) {
            lines.push_back("registry: not a binary property list");
            root = ParsePlistInput(bytes, PlistFormats::XmlOrBinary);
        }
        break;
    }
    plist_t tones = nullptr;
    if (root) {
        tones = plist_get_node_type(root.get()) == PLIST_DICT ? plist_dict_get_item(root.get(), "Ringtones") : nullptr;
        // A root that is a dictionary but lacks "Ringtones" gives no line, and no entries are
        // checked.
        const bool noRoot = plist_get_node_type(root.get()) != PLIST_DICT;
        if (noRoot || (tones && plist_get_node_type(tones) != PLIST_DICT)) {
            lines.push_back("registry: no Ringtones dictionary");
            tones = nullptr;
        }
    }

    const UniqueFd folder = media.OpenFolder(RingtoneCatalogue::TonesFolder());
    std::map<std::string, bool> listed;
    if (tones) {
        for (const auto& [file, entry] : ruvo::PlistMembers(tones)) {
            // Every listed name is recorded here, so the pass over the folder can find tone files
            // that have no entry.
            listed[file] = true;
            if (plist_get_node_type(entry) != PLIST_DICT) {
                note(file, "not a dictionary");
            } else {
                for (const KeyRule& rule : kKeyRules) {
                    const plist_t value = plist_dict_get_item(entry, rule.key);
                    if (!value && rule.required) note(file, "missing key", rule.key);
                    if (value && plist_get_node_type(value) != rule.type) note(file, "wrong type", rule.key);
                }
            }
            // When the tones folder cannot be opened, every entry is reported as "missing file".
            if (!folder.Valid() || !RingtoneCatalogue::IsToneFile(folder.Get(), file)) note(file, "missing file");
        }
    }
    // This pass runs even when the registry is missing or unreadable.
    if (folder.Valid())
        for (const std::string& file : ToneFiles(folder.Get()))
            if (!listed.count(file)) note(file, "no entry");

    // std::map iterates in key order, so files come out in byte order of their names, each with
    // its lines in the order they were noted.
    for (auto& [file, fileLines] : byFile)
        for (std::string& line : fileLines) lines.push_back(std::move(line));
    return lines;
}

}  // namespace ruvo::phone
