// AFCService: the AFC primitives on the object's connection, whole-file reads and writes, folder clearing.
#include "AFCService.h"

#include <algorithm>
#include <cstring>

#include "AppleApi.h"
#include "CopyCFStringUtf8.h"
#include "TextEncoding.h"

using namespace apple;

namespace {

// A null path is sent as the empty string; every primitive below passes its path through here, so
// the library only ever sees UTF-8.
std::string DevicePath(const char* path) { return AnsiToUtf8(path ? path : ""); }

// The leading decimal digits of text as a signed 32-bit number (0 when there are none).
int LeadingNumber(const char* text) {
    // The value is accumulated in 64 bits so it can pass the 32-bit range before the clamp:
    // "3000000000" gives 2147483647 and "-3000000000" gives -2147483648, while "-2147483648" also
    // lands on the clamp and comes out exact.
    long long value = 0;
    const char* p = text;
    bool negative = false;
    // One optional sign is taken, so "+12" gives 12 and "-x" gives 0.
    if (*p == '-' || *p == '+') negative = *p++ == '-';
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > 0x7FFFFFFFLL) return negative ? -0x7FFFFFFF - 1 : 0x7FFFFFFF;
    }
    return static_cast<int>(negative ? -value : value);
}

}  // namespace

// The result is StartService's: a socket, 0 when no session could be made, or the library's
// failure code.
int AFCService::Open() { return StartService("com.apple.afc"); }

bool AFCService::EnsureConnected() {
    if (m_afc) return true;
    // Anything not positive counts as failure, and m_socket is only replaced when the service did
    // start.
    if (Open() <= 0) return false;
    if (AppleApi.AFCConnectionOpen(m_socket, kIoTimeoutSeconds, &m_afc) != 0) {
        m_afc = nullptr;
        return false;
    }
    return true;
}

// The socket is left to the base class; a later EnsureConnected starts a fresh service, and
// StartService closes the old socket before keeping the new one.
void AFCService::CloseConnection() {
    if (!m_afc) return;
    AppleApi.AFCConnectionClose(m_afc);
    m_afc = nullptr;
}

bool AFCService::GetFileInfo(const char* path, CFMutableDictionaryRef* info) {
    // Cleared first so that every false return leaves the caller with a null dictionary.
    if (info) *info = nullptr;
    AFCKeyValueRef pairs = nullptr;
    if (!m_afc || AppleApi.AFCFileInfoOpen(m_afc, DevicePath(path).c_str(), &pairs) != 0) return false;
    if (info) {
        // The dictionary retains its strings, so it owns what it holds.
        *info = AppleApi.CFDictionaryCreateMutable(nullptr, 0, AppleApi.kCFTypeDictionaryKeyCallBacks,
                                                   AppleApi.kCFTypeDictionaryValueCallBacks);
        for (;;) {
            const char* key = nullptr;
            const char* value = nullptr;
            // Reading stops at the first failed read or missing half of a pair.
            if (AppleApi.AFCKeyValueRead(pairs, &key, &value) != 0 || !key || !value) break;
            // When the dictionary could not be made, the pairs are still read to the end and true
            // is returned with a null dictionary, which GetFileSize checks for.
            if (!*info) continue;
            CFStringRef keyString = AppleApi.CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
            CFStringRef valueString = AppleApi.CFStringCreateWithCString(nullptr, value, kCFStringEncodingUTF8);
            // A pair whose text cannot be made into a string is left out.
            if (keyString && valueString) AppleApi.CFDictionarySetValue(*info, keyString, valueString);
            if (keyString) AppleApi.CFRelease(keyString);
            if (valueString) AppleApi.CFRelease(valueString);
        }
    }
    AppleApi.AFCKeyValueClose(pairs);
    return true;
}

// Any failure of the info call counts as absent here, a lost connection included, unlike
// StatedSize.
bool AFCService::FileExists(const char* path) { return GetFileInfo(path, nullptr); }

std::optional<long long> AFCService::StatedSize(const char* path) {
    if (!m_afc) return std::nullopt;
    AFCKeyValueRef pairs = nullptr;
    const int result = AppleApi.AFCFileInfoOpen(m_afc, DevicePath(path).c_str(), &pairs);
    // The phone's OBJECT_NOT_FOUND.
    if (result == MDERR_AFC_BASE - 8) return kMissing;
    if (result != 0) return std::nullopt;
    std::optional<long long> size;
    const char* key = nullptr;
    const char* value = nullptr;
    // An empty st_size is skipped, and when the key comes more than once the last whole number
    // wins.
    while (AppleApi.AFCKeyValueRead(pairs, &key, &value) == 0 && key && value) {
        if (std::strcmp(key, "st_size") != 0 || !*value) continue;
        long long number = 0;
        const char* p = value;
        // The loop stops before the next digit could overflow, which leaves p on an unread digit,
        // so the value is refused; "12a" is refused the same way because p stops on 'a'.
        for (; *p >= '0' && *p <= '9' && number <= (0x7FFFFFFFFFFFFFFFLL - 9) / 10; ++p) number = number * 10 + (*p - '0');
        if (*p == '\0') size = number;
    }
    AppleApi.AFCKeyValueClose(pairs);
    return size;
}

int AFCService::GetFileSize(const char* path) {
    CFMutableDictionaryRef info = nullptr;
    // A missing path, a lost connection and an unreadable size all give 0.
    if (!GetFileInfo(path, &info) || !info) return 0;
    int size = 0;
    if (CFStringRef key = AppleApi.CFStringCreateWithCString(nullptr, "st_size", kCFStringEncodingUTF8)) {
        const void* value = AppleApi.CFDictionaryGetValue(info, key);
        if (value && AppleApi.CFGetTypeID(value) == AppleApi.CFStringGetTypeID()) {
            if (auto text = CopyCFStringUtf8(static_cast<CFStringRef>(value))) size = LeadingNumber(text->c_str());
        }
        AppleApi.CFRelease(key);
    }
    AppleApi.CFRelease(info);
    return size;
}

bool AFCService::ReadFile(const char* path, ByteBuffer& bytes, int limit) {
    // The stated size, capped by limit, sets the one allocation; the single read may bring fewer
    // bytes, and the buffer is then shrunk to what came.
    const int size = std::min(GetFileSize(path), limit);
    if (size <= 0) return false;
    const uint64_t reference = OpenFile(path, kModeRead);
    if (reference == 0) return false;
    ByteBuffer buffer(static_cast<size_t>(size));
    int got = 0;
    const bool read = ReadChunk(reference, buffer.data(), size, got);
    // Closed before the result is looked at, so a failed read does not keep the handle open.
    CloseFile(reference);
    if (!read) {
        buffer.Wipe();
        return false;
    }
    buffer.Shrink(static_cast<size_t>(got));
    bytes = std::move(buffer);
    return true;
}

bool AFCService::WriteFile(const char* path, const char* bytes, int length) {
    if (!path || length < 0) return false;
    // Folders are only checked when the stated size is 0, which is also the answer for a missing
    // file.
    if (GetFileSize(path) == 0) {
        // The folder part of the path, without leading "/": "a/b/" of "/a/b/c".
        std::string dir(path);
        const size_t slash = dir.rfind('/');
        dir = slash == std::string::npos ? std::string() : dir.substr(0, slash + 1);
        // Leading slashes go: "/a/b/c" gives "/a/b/" and then "a/b/".
        const size_t first = dir.find_first_not_of('/');
        dir.erase(0, first == std::string::npos ? dir.size() : first);
        AFCDirectoryRef handle = nullptr;
        if (OpenDirectory(dir.c_str(), &handle)) {
            CloseDirectory(handle);
        } else {
            std::string built;
            // "a/b/" builds "/a" and then "/a/b", opening each and creating it only when it will
            // not open; an empty segment, as in "a//b/", ends the loop at the empty part.
            for (size_t next = dir.find('/'); next != std::string::npos && next > 0; next = dir.find('/')) {
                built += "/" + dir.substr(0, next);
                dir.erase(0, next + 1);
                if (OpenDirectory(built.c_str(), &handle)) {
                    CloseDirectory(handle);
                } else if (!MakeDirectory(built.c_str())) {
                    return false;
                }
            }
        }
    }
    // Write mode truncates, so an existing file is fully replaced.
    const uint64_t reference = OpenFile(path, kModeWrite);
    if (reference == 0) return false;
    const bool written = WriteChunk(reference, bytes, length);
    CloseFile(reference);
    return written;
}

void AFCService::ClearDirectory(const char* directory) {
    AFCDirectoryRef handle = nullptr;
    if (!directory || !OpenDirectory(directory, &handle)) return;
    char* name = nullptr;
    while (ReadDirectory(handle, &name) && name) {
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        // The name is appended straight to directory, so the folder path must end in "/"; it goes
        // back to ANSI because RemovePath expects ANSI paths.
        const std::string path = std::string(directory) + TextToAnsi(Utf8OrAnsiToText(name));
        RemovePath(path.c_str());
    }
    CloseDirectory(handle);
}

uint64_t AFCService::OpenFile(const char* path, uint64_t mode) {
    AFCFileRef reference = 0;
    if (!m_afc || AppleApi.AFCFileRefOpen(m_afc, DevicePath(path).c_str(), mode, &reference) != 0) return 0;
    return reference;
}

bool AFCService::CloseFile(uint64_t reference) { return m_afc && AppleApi.AFCFileRefClose(m_afc, reference) == 0; }

int AFCService::LockFile(uint64_t reference, uint64_t operation) {
    if (!m_afc) return -1;
    return AppleApi.AFCFileRefLock(m_afc, reference, operation);
}

bool AFCService::ReadChunk(uint64_t reference, char* buffer, int length, int& got) {
    got = 0;
    if (!m_afc || length < 0) return false;
    uint32_t size = static_cast<uint32_t>(length);
    if (AppleApi.AFCFileRefRead(m_afc, reference, buffer, &size) != 0) return false;
    // The count is capped at the length asked for, so got never claims more than the buffer holds.
    got = static_cast<int>(std::min<uint32_t>(size, static_cast<uint32_t>(length)));
    return true;
}

bool AFCService::ReadExact(uint64_t reference, std::string& destination, int total) {
    constexpr int kPiece = 1024;
    if (total < 0) return false;
    // A scratch piece of at most 1024 bytes is reused for each read; destination is appended to,
    // so what it already held stays in front.
    std::string work(static_cast<size_t>(std::min(total, kPiece)), '\0');
    int received = 0;
    bool complete = true;
    while (received < total) {
        int got = 0;
        // A read that brings nothing counts as failure, so a file shorter than total ends the loop
        // instead of spinning.
        if (!ReadChunk(reference, work.data(), std::min(kPiece, total - received), got) || got == 0) {
            complete = false;
            break;
        }
        destination.append(work.data(), static_cast<size_t>(got));
        received += got;
    }
    // The scratch copy is zeroed before it is freed; pieces already appended stay in destination
    // even when false is returned.
    std::memset(work.data(), 0, work.size());
    return complete;
}

bool AFCService::WriteChunk(uint64_t reference, const char* bytes, int length) {
    if (!m_afc || length < 0) return false;
    // The whole block goes in one library call; a negative length is refused before the cast to
    // unsigned.
    return AppleApi.AFCFileRefWrite(m_afc, reference, bytes, static_cast<uint32_t>(length)) == 0;
}

bool AFCService::RemovePath(const char* path) {
    return m_afc && AppleApi.AFCRemovePath(m_afc, DevicePath(path).c_str()) == 0;
}

bool AFCService::MakeDirectory(const char* path) {
    return m_afc && AppleApi.AFCDirectoryCreate(m_afc, DevicePath(path).c_str()) == 0;
}

bool AFCService::OpenDirectory(const char* path, AFCDirectoryRef* handle) {
    *handle = nullptr;
    // The handle is nulled on failure as well, so a caller never holds a stale value after a false
    // return.
    if (!m_afc || AppleApi.AFCDirectoryOpen(m_afc, DevicePath(path).c_str(), handle) != 0) {
        *handle = nullptr;
        return false;
    }
    return true;
}

bool AFCService::ReadDirectory(AFCDirectoryRef handle, char** name) {
    *name = nullptr;
    return m_afc && AppleApi.AFCDirectoryRead(m_afc, handle, name) == 0;
}

bool AFCService::CloseDirectory(AFCDirectoryRef handle) {
    return m_afc && AppleApi.AFCDirectoryClose(m_afc, handle) == 0;
}

bool AFCService::RenamePath(const char* from, const char* to) {
    return m_afc && AppleApi.AFCRenamePath(m_afc, DevicePath(from).c_str(), DevicePath(to).c_str()) == 0;
}
