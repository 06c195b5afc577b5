// AfcSession: the phone side of one AFC connection, answering each request on files beneath its root.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "AfcProtocol.h"
#include "PathResolver.h"
#include "UniqueFd.h"

namespace ruvo::afc {

// Where a path-level operation acts: the entry `name` of the directory `dir`, so that the
// final component is never followed; or, when name is empty, the directory itself (the
// path named the root or ended in "..", which has no entry name of its own).
struct Location {
    UniqueFd dir;
    std::string name;
    bool isRoot = false;
    bool IsSelf() const { return name.empty(); }
};

struct Reply {
    Op op = Op::Status;
    std::string data;
    std::string payload;
};

// Serves requests one after another until the peer closes the connection, sends a malformed
// packet or stops answering in the middle of a packet. A path is taken up to its NUL, or up to
// the end of the request's data when the client sent none, as phones take it. FILE_LOCK locks
// an open handle with flock() on the handle's own open file: handles exclude each other whether
// they belong to this connection, another one or another process serving the same folder, and
// closing a handle (or ending the connection, which closes them all) lets its lock go.
class AfcSession {
public:
    // fd is borrowed: whoever made the session closes it. With a subtree, the resolver's root
    // is what the client calls "/<subtree>", and nothing outside it is reachable.
    AfcSession(int fd, PathResolver resolver, std::string subtree = {});

    void Run();

private:
    // A client may keep this many files open at once; further opens get NO_RESOURCES.
    static constexpr size_t kMaxOpenFiles = 64;

    struct OpenFile {
        UniqueFd fd;
        int accessMode = 0;  // O_RDONLY, O_WRONLY or O_RDWR
    };

    Reply Dispatch(const Packet& request, std::string_view payload);
    Reply WithPath(std::string_view data, Reply (AfcSession::*handler)(std::string_view));
    // The components of a client path beneath the resolver's root; nothing when the path lies
    // outside the session's subtree.
    std::optional<std::vector<std::string>> Parts(std::string_view path) const;
    // Resolves everything but the final component; see Location.
    std::optional<Status> Locate(std::string_view path, Location& out);
    // The root cannot be removed or renamed; a path ending in ".." has no entry to act on.
    static Status SelfStatus(const Location& at);
    OpenFile* FindFile(std::string_view data);

    Reply ReadDir(std::string_view path);
    Reply GetFileInfo(std::string_view path);
    Reply MakeDir(std::string_view path);
    Reply RemovePath(std::string_view path);
    Reply RemovePathAndContents(std::string_view path);
    Reply RenamePath(std::string_view data);
    Reply GetDevInfo();
    Reply FileOpen(std::string_view data);
    Reply FileRead(std::string_view data);
    Reply FileWrite(std::string_view data, std::string_view bytes);
    Reply FileSeek(std::string_view data);
    Reply FileTell(std::string_view data);
    Reply FileSetSize(std::string_view data);
    Reply FileClose(std::string_view data);
    Reply FileLock(std::string_view data);

    const int m_fd;
    // A FILE_READ reply's block, kept for the next read of the session.
    std::string m_readBlock;
    // A request's payload of up to a transfer piece (a FILE_WRITE's bytes) is received straight
    // into this block, which serves the whole session; larger ones go into the packet. Made when
    // serving starts and left uninitialised: no zero-filling, and its pages cost memory only once
    // written.
    std::unique_ptr<char[]> m_payloadBlock;
    PathResolver m_resolver;
    const std::string m_subtree;
    std::map<uint64_t, OpenFile> m_files;
    uint64_t m_nextHandle = 1;
    // How long a FILE_LOCK that may block waits for a conflicting lock to go (see FileLock).
    const int m_lockWaitMs;
};

}  // namespace ruvo::afc
