// ruvo-phone: makes and controls virtual phones (plug, trust, sync faults, files, app requests) beside an assistant.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CJson.h"
#include "CompanionRequest.h"
#include "ControlEscapes.h"
#include "MediaArea.h"
#include "NotificationLog.h"
#include "PhonePairing.h"
#include "ReplaceFile.h"
#include "RingtoneCatalogue.h"
#include "RingtoneLibraryCheck.h"
#include "RuvoVersion.h"
#include "SyncFault.h"
#include "TextEncoding.h"
#include "UsbmuxServer.h"
#include "VirtualPhone.h"
#include "WaitBound.h"

namespace {

// The text printed for --help, -h or help: main and the command functions below parse exactly the
// commands and options it names, and it is printed to standard output with exit status 0.
const char kUsage[] =
    "usage: ruvo-phone COMMAND DIR [OPTIONS]\n"
    "\n"
    "A virtual phone lives in the directory DIR: DIR/media/ is its media area and\n"
    "DIR/containers/<bundle id>/ the container of each of its apps.\n"
    "\n"
    "  init DIR [--name TEXT] [--app BUNDLE_ID]... [--untrusted] [--no-afc2]\n"
    "                 create a phone (unplugged); without --app it has the companion\n"
    "                 app com.mrz4.ringtone.pid40ch1\n"
    "  plug DIR       plug the phone in\n"
    "  unplug DIR     pull the phone's cable\n"
    "  trust DIR      let the phone trust this computer\n"
    "  untrust DIR    make the phone stop trusting this computer\n"
    "  lock DIR       lock the phone with its passcode: untrusted, it cannot ask its\n"
    "                 user to trust this computer until it is unlocked\n"
    "  unlock DIR     unlock the phone\n"
    "  status DIR     print the phone's state (with the library id of the last sync request\n"
    "                 and whether its sync agent is open)\n"
    "  ringtones DIR  print the ringtones the phone's Settings list (the registry's entries\n"
    "                 whose tone file is there), one a line: persistent id, title, file\n"
    "                 name and total time in ms, separated by tabs, by file name\n"
    "  check DIR      print each disagreement of the phone's ringtone library, one a line\n"
    "                 (an entry without its file, a tone file without an entry, a key of\n"
    "                 a wrong type, a registry that is not a binary property list); exit\n"
    "                 status 1 when there is one, 0 when there is none\n"
    "  notifications DIR\n"
    "                 print the notifications posted on the phone, one a line: the UTC\n"
    "                 time with milliseconds, a tab and the name\n"
    "  prefs DIR absent|short|WORD20 WORD96\n"
    "                 remove the phone's iTunesPrefs, write one of 60 bytes, or one of\n"
    "                 128 bytes whose 32-bit little-endian words at byte offsets 20 and 96\n"
    "                 are the two 8-digit hexadecimal words\n"
    "  fault DIR STEP ACTION\n"
    "                 make the phone's next sync session act out a fault instead of\n"
    "                 sending STEP's message: STEP is allowed (SyncAllowed), ready\n"
    "                 (ReadyForSync), manifest (AssetManifest) or finished (SyncFinished,\n"
    "                 nothing applied); ACTION is sync-failed (send SyncFailed), drop (close\n"
    "                 the connection) or silent (send nothing)\n"
    "  fault DIR clear\n"
    "                 remove a fault that no session has taken yet\n"
    "  sync-agent DIR open|closed\n"
    "                 open the phone's sync agent (as new phones have it), or close it:\n"
    "                 closed, it refuses every sync session at its start with SyncFailed\n"
    "                 (error code -11, this computer is not authorised)\n"
    "  request DIR [--app BUNDLE_ID] getring\n"
    "  request DIR [--app BUNDLE_ID] addring AUDIO_FILE TITLE SECONDS\n"
    "  request DIR [--app BUNDLE_ID] delring PID...\n"
    "                 act as the companion app (default com.mrz4.ringtone.pid40ch1): write\n"
    "                 its request file Documents/PCConnection/Request, wait up to 60 s for\n"
    "                 the assistant's Respone file with the request's Sign and print it;\n"
    "                 addring first copies AUDIO_FILE into the app's Documents folder\n"
    "  serve-usbmux SOCKET_PATH\n"
    "                 serve the hub's plugged phones over the usbmux protocol on the Unix\n"
    "                 socket SOCKET_PATH, as usbmuxd serves USB phones (for libimobiledevice:\n"
    "                 USBMUXD_SOCKET_ADDRESS=UNIX:SOCKET_PATH); runs until SIGINT or SIGTERM,\n"
    "                 then removes the socket\n"
    "  --help         print this help\n"
    "  --version      print the program's name and version\n"
    "\n"
    "Phones are listed in the hub directory named by RUVO_PHONE_HUB\n"
    "(default: $XDG_STATE_HOME/ruvo/phones), which a running assistant watches.\n"
    "RUVO_REQUEST_TIMEOUT_MS may shorten the wait of request (in milliseconds).\n";

// Runtime failures (no phone, unreadable or unwritable files) exit with status 1. Usage, below,
// exits with 2 for bad command lines, so callers can tell the two apart.
int Fail(const std::string& message) {
    std::fprintf(stderr, "ruvo-phone: %s\n", message.c_str());
    return 1;
}

int Usage(const std::string& message) {
    std::fprintf(stderr, "ruvo-phone: %s (try --help)\n", message.c_str());
    return 2;
}

// Options are read left to right, and --name and --app each take the next option as their value.
// --app may repeat, adding one user app each time; a later --name replaces an earlier one.
int Init(const std::string& dir, const std::vector<std::string>& options) {
    ruvo::phone::PhoneConfig config;
    config.systemApps = ruvo::phone::kDefaultSystemApps;
    for (size_t i = 0; i < options.size(); ++i) {
        const std::string& option = options[i];
        if (option == "--name" || option == "--app") {
            // A trailing --name or --app with no value after it is a usage error, not an empty
            // value.
            if (i + 1 >= options.size()) return Usage(option + " needs a value");
            const std::string& value = options[++i];
            if (option == "--name")
                config.deviceName = value;
            else
                config.userApps.push_back(value);
        } else if (option == "--untrusted") {
            config.trusted = false;
        } else if (option == "--no-afc2") {
            config.offersAfc2 = false;
        } else {
            return Usage("unknown option '" + option + "'");
        }
    }
    // The companion app is added only when no --app was given, so "--app X" makes a phone whose
    // only user app is X.
    if (config.userApps.empty()) config.userApps.push_back(ruvo::phone::kDefaultCompanionApp);
    std::string error;
    // The phone's folder is created first; its identity is made only after that succeeds, and a
    // failure there still leaves the created phone in place.
    if (!ruvo::phone::CreatePhone(dir, config, &error)) return Fail(error);
    // The phone's own key and certificate, which lockdown's pairing and TLS use.
    if (!ruvo::phone::LoadOrMakeIdentity(dir)) return Fail(dir + ": cannot make the phone's key");
    return 0;
}

// Prints one "key: value" line per field, in a fixed order, so scripts can match lines by their
// key.
int Status(const std::string& dir) {
    auto config = ruvo::phone::LoadPhone(dir);
    if (!config) return Fail(dir + " holds no phone");
    auto join = [](const std::vector<std::string>& items) {
        std::string text;
        // Joins with single spaces and no trailing space. For example, {"a", "b"} gives "a b", and
        // an empty list gives an empty string.
        for (const auto& item : items) text += (text.empty() ? "" : " ") + item;
        return text;
    };
    std::printf(
        "name: %s\nudid: %s\nproduct: %s %s (baseband %s)\nplugged: %s\ntrusted: %s\nlocked: %s\nafc2: %s\n"
        "user apps: %s\nsystem apps: %s\n",
        config->deviceName.c_str(), config->uniqueDeviceId.c_str(), config->productType.c_str(),
        config->productVersion.c_str(), config->basebandVersion.c_str(), config->plugged ? "yes" : "no",
        config->trusted ? "yes" : "no", config->passcodeLocked ? "yes" : "no", config->offersAfc2 ? "yes" : "no", join(config->userApps).c_str(),
        join(config->systemApps).c_str());
    const auto& library = config->lastSyncLibraryId;
    // Three cases: no sync request seen yet prints "none", a request with an empty library id
    // prints "(empty)", and any other id prints as it is.
    std::printf("last sync library: %s\n", !library ? "none" : library->empty() ? "(empty)" : library->c_str());
    std::printf("sync agent: %s\n", config->syncAgentOpen ? "open" : "closed");
    return 0;
}

int SetSyncAgent(const std::string& dir, const std::vector<std::string>& options) {
    // Exactly one word, open or closed, is accepted; anything else, including no word, exits with
    // 2 before the phone is touched.
    if (options.size() != 1 || (options[0] != "open" && options[0] != "closed"))
        return Usage("sync-agent: expected open or closed");
    std::string error;
    return ruvo::phone::SetSyncAgentOpen(dir, options[0] == "open", &error) ? 0 : Fail(error);
}

int Ringtones(const std::string& dir) {
    if (!ruvo::phone::LoadPhone(dir)) return Fail(dir + " holds no phone");
    ruvo::phone::MediaArea media(dir);
    // The catalogue is read from the phone's media area; a catalogue that cannot be read is a
    // failure (1), not an empty list.
    const auto catalogue = ruvo::phone::RingtoneCatalogue::Load(media);
    if (!catalogue) return Fail("cannot read the ringtone catalogue of " + dir);
    // Integers as a binary property list holds them: 64-bit and signed. Titles and names are
    // the phone's text: their control characters are escaped, so that each tone stays one line.
    const auto number = [](const std::optional<uint64_t>& value) {
        // The stored unsigned value is reinterpreted as signed, so 0xFFFFFFFFFFFFFFFF prints as
        // -1. A missing value prints as an empty field, so each line still has four tab-separated
        // fields.
        return value ? std::to_string(static_cast<int64_t>(*value)) : std::string();
    };
    // ShownEntries is given the media area so that it can keep only the entries whose tone file is
    // present.
    for (const auto& entry : catalogue->ShownEntries(media))
        std::printf("%s\t%s\t%s\t%s\n", number(entry.pid).c_str(), ruvo::EscapeControls(entry.name).c_str(),
                    ruvo::EscapeControls(entry.file).c_str(), number(entry.totalTimeMs).c_str());
    return 0;
}

// `check`: the library's disagreements on standard output; 1 when there is one. A folder that
// holds no phone is a usage error here (2), since 1 already tells of a disagreement.
int Check(const std::string& dir) {
    if (!ruvo::phone::LoadPhone(dir)) return Usage("check: " + dir + " holds no phone");
    ruvo::phone::MediaArea media(dir);
    const auto lines = ruvo::phone::CheckRingtoneLibrary(media);
    for (const auto& line : lines) std::printf("%s\n", line.c_str());
    // Exit status 0 means no disagreement at all; each disagreement has already been printed as
    // its own line.
    return lines.empty() ? 0 : 1;
}

int Notifications(const std::string& dir) {
    if (!ruvo::phone::LoadPhone(dir)) return Fail(dir + " holds no phone");
    // An unreadable log is a failure, while a log with no posts prints nothing and exits 0.
    const auto posts = ruvo::phone::NotificationLog::ReadAll(dir);
    if (!posts) return Fail("cannot read the notifications log of " + dir);
    // Names are the clients' text: control characters escaped, so that each post stays one line.
    for (const auto& post : *posts)
        std::printf("%s\t%s\n", ruvo::EscapeControls(post.time).c_str(), ruvo::EscapeControls(post.name).c_str());
    return 0;
}

// An 8-digit hexadecimal word, in either case.
std::optional<uint32_t> HexWord(const std::string& text) {
    // The length and digit checks run first, so stoul never sees a sign, spaces or extra digits,
    // and it can neither throw nor exceed 32 bits. For example, "0000001f" gives 31.
    if (text.size() != 8 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return std::nullopt;
    return static_cast<uint32_t>(std::stoul(text, nullptr, 16));
}

// The words are checked before the phone is loaded, so a bad word exits with 2 even when DIR holds
// no phone.
int Prefs(const std::string& dir, const std::vector<std::string>& options) {
    // The prefs file of a phone's media library; the assistant derives its library id from it.
    const std::vector<std::string> path{"iTunes_Control", "iTunes", "iTunesPrefs"};
    constexpr size_t kShortSize = 60;
    constexpr size_t kFullSize = 128;
    std::string bytes;
    bool remove = false;
    if (options.size() == 1 && options[0] == "absent") {
        remove = true;
    } else if (options.size() == 1 && options[0] == "short") {
        bytes.assign(kShortSize, '\0');
    } else if (options.size() == 2 && HexWord(options[0]) && HexWord(options[1])) {
        bytes.assign(kFullSize, '\0');
        const auto put = [&bytes](size_t offset, uint32_t word) {
            // Writes the low byte first. For example, the word 12345678 at offset 20 puts the
            // bytes 78 56 34 12 at offsets 20 to 23; all other bytes stay zero.
            for (size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>((word >> (8 * i)) & 0xFF);
        };
        put(20, *HexWord(options[0]));
        put(96, *HexWord(options[1]));
    } else {
        return Usage("prefs: expected absent, short or two 8-digit hexadecimal words");
    }
    if (!ruvo::phone::LoadPhone(dir)) return Fail(dir + " holds no phone");
    ruvo::phone::MediaArea media(dir);
    // "absent" removes the file; the other two forms replace its whole content through the media
    // area.
    const bool done = remove ? media.RemoveFile(path) : media.ReplaceFile(path, bytes);
    if (!done) return Fail("cannot " + std::string(remove ? "remove" : "write") + " the iTunesPrefs of " + dir);
    return 0;
}

int Fault(const std::string& dir, const std::vector<std::string>& options) {
    std::optional<ruvo::phone::SyncFault> fault;
    // "clear" counts only as the single option. Any other form needs exactly two options, which
    // Parse turns into a fault or rejects.
    const bool clear = options.size() == 1 && options[0] == "clear";
    if (!clear) {
        if (options.size() == 2) fault = ruvo::phone::SyncFault::Parse(options[0], options[1]);
        if (!fault) return Usage("fault: expected clear, or a STEP and an ACTION");
    }
    if (!ruvo::phone::LoadPhone(dir)) return Fail(dir + " holds no phone");
    std::string error;
    // Only one of the two paths runs: clearing needs no parsed fault, and storing uses the fault
    // parsed above.
    const bool done = clear ? ruvo::phone::SyncFault::Clear(dir, &error) : fault->Store(dir, &error);
    return done ? 0 : Fail(error);
}

// The whole content of a file; nothing when it cannot be opened or read (a folder cannot).
std::optional<std::string> ReadWholeFile(const std::string& path) {
    // O_CLOEXEC keeps the descriptor out of any program a thread might start while the file is
    // open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried rather than taken as a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return bytes;
}

// Makes one level, with mode 0755 before the umask. A path that already exists counts as made, so
// repeated requests reuse the same folders.
bool MakeFolder(const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

// How long `request` waits for the assistant's response: 60 s, shortened by the variable.
constexpr int kResponseWaitMs = 60000;
// Read by WaitBoundMs together with the 60 s default to give the wait in milliseconds.
constexpr const char* kResponseWaitVariable = "RUVO_REQUEST_TIMEOUT_MS";

// Polls the response file until it holds the answer with our Sign, then prints it. Any other
// content (an older answer, a file being written) is not yet the answer.
int AwaitResponse(const std::string& responsePath, const std::string& sign) {
    using Clock = std::chrono::steady_clock;
    // The file is read again every 100 ms. The deadline is fixed once, before the first read, so
    // the time spent reading counts against it.
    constexpr auto kPollInterval = std::chrono::milliseconds(100);
    const int boundMs = ruvo::WaitBoundMs(kResponseWaitVariable, kResponseWaitMs);
    const auto deadline = Clock::now() + std::chrono::milliseconds(boundMs);
    for (;;) {
        const auto bytes = ReadWholeFile(responsePath);
        // Only content whose Sign equals ours is the answer. A file that is missing, unreadable or
        // has no Sign keeps the loop polling.
        if (bytes && ruvo::phone::FileSign(*bytes) == sign) {
            std::fwrite(bytes->data(), 1, bytes->size(), stdout);
            std::fputc('\n', stdout);
            // A failed write to standard output, such as a closed pipe, ends with status 1 even
            // though the answer arrived.
            if (std::fflush(stdout) != 0 || std::ferror(stdout)) return Fail("cannot write the response");
            return 0;
        }
        const auto now = Clock::now();
        if (now >= deadline) break;
        // The last sleep is cut to the time left: with 30 ms before the deadline it sleeps 30 ms,
        // then makes one more read before giving up.
        std::this_thread::sleep_for(std::min<Clock::duration>(kPollInterval, deadline - now));
    }
    // Rounds up to whole seconds for the message: 1500 ms reports 2 s, and the default 60000 ms
    // reports 60 s.
    const int seconds = (boundMs + 999) / 1000;
    return Fail("no response to request " + sign + " within " + std::to_string(seconds) + " s");
}

// `request`: plays the companion app by hand. Writes the app's Request file as the app does
// (atomically, since the assistant may read it at any moment) and waits for the Respone.
int Request(const std::string& dir, const std::vector<std::string>& options) {
    std::string app = ruvo::phone::kDefaultCompanionApp;
    size_t next = 0;
    // --app is recognised only directly after DIR. Anywhere later, it is taken as the request word
    // or as one of its arguments.
    if (next < options.size() && options[next] == "--app") {
        if (next + 1 >= options.size()) return Usage("--app needs a value");
        app = options[next + 1];
        next += 2;
    }
    if (next >= options.size()) return Usage("request: expected getring, addring or delring");
    ruvo::phone::CompanionRequest request;
    request.command = options[next++];
    // Whatever follows the request word; each request checks its own count below.
    const std::vector<std::string> args(options.begin() + static_cast<std::ptrdiff_t>(next), options.end());
    std::string audioPath;
    if (request.command == "getring") {
        if (!args.empty()) return Usage("request getring: expected no arguments");
    } else if (request.command == "addring") {
        if (args.size() != 3) return Usage("request addring: expected AUDIO_FILE TITLE SECONDS");
        audioPath = args[0];
        request.title = args[1];
        request.seconds = args[2];
    } else if (request.command == "delring") {
        if (args.empty()) return Usage("request delring: expected one PID or more");
        request.pids = args;
    } else {
        return Usage("request: unknown request '" + request.command + "'");
    }

    // A bundle id is one plain name under containers/; anything else names no app.
    const bool plainName = !app.empty() && app != "." && app != ".." && app.find('/') == std::string::npos;
    const std::string container = ruvo::phone::ContainerRoot(dir, app);
    std::error_code ec;
    if (!plainName || !std::filesystem::is_directory(container, ec))
        return Fail("no app " + app + " on the phone in " + dir);

    std::optional<std::string> audio;
    std::string audioName;
    if (request.command == "addring") {
        // Only the file name is kept; a path ending in a slash has an empty name and is refused.
        audioName = std::filesystem::path(audioPath).filename().string();
        if (audioName.empty() || audioName == "." || audioName == "..") return Fail("cannot read " + audioPath);
        audio = ReadWholeFile(audioPath);
        if (!audio) return Fail("cannot read " + audioPath);
        // The file is named from the app's container, where the audio is copied below.
        request.file = "/Documents/" + audioName;
    }

    const std::string documents = container + "/Documents";
    const std::string connection = documents + "/PCConnection";
    const std::string requestPath = connection + "/Request";
    const std::string responsePath = connection + "/Respone";
    // The new Sign differs from the request in place, so that the assistant sees a new request,
    // and from the response in place, so that an old answer is never taken for ours.
    std::vector<std::string> taken;
    // A file that is absent or unreadable adds no Sign; a file whose content has no Sign adds none
    // either.
    for (const auto& path : {requestPath, responsePath}) {
        const auto bytes = ReadWholeFile(path);
        if (!bytes) continue;
        if (auto sign = ruvo::phone::FileSign(*bytes)) taken.push_back(*sign);
    }
    // FreshSign is given both taken Signs so the new one differs from each.
    const std::string sign = ruvo::phone::FreshSign(taken);
    const std::string text = ruvo::phone::RequestText(request, sign);
    // The assistant takes a request only when its brackets balance outside strings, counting
    // every '"' as a string's start or end, escaped or not: an unpaired '"' in a title, file name
    // or value makes a request it can never take, so it is refused here rather than waited on.
    if (!CJson::CheckJson(Utf8ToText(text)))
        return Usage("request: the quotes in a value leave the request unbalanced; the assistant would never read it");
    // Checked before anything is written, so an oversized request leaves the phone's folders
    // unchanged.
    if (text.size() > ruvo::phone::kMaxRequestBytes)
        return Fail("the request would be longer than the " + std::to_string(ruvo::phone::kMaxRequestBytes) +
                    " bytes the assistant reads");

    // The order matters: Documents and the audio copy come before the request file, so the
    // assistant never sees an addring whose audio is not there yet. The Request file is written
    // last.
    if (!MakeFolder(documents)) return Fail("cannot write " + documents);
    if (audio && !ruvo::ReplaceFileAt(AT_FDCWD, documents + "/" + audioName, *audio))
        return Fail("cannot write " + documents + "/" + audioName);
    if (!MakeFolder(connection)) return Fail("cannot write " + connection);
    // AT_FDCWD resolves a relative DIR against the current directory, the same way the reads above
    // do.
    if (!ruvo::ReplaceFileAt(AT_FDCWD, requestPath, text)) return Fail("cannot write " + requestPath);
    return AwaitResponse(responsePath, sign);
}

// Serves the hub's phones over usbmux until SIGINT or SIGTERM.
int ServeUsbmux(const std::string& path) {
    // Blocked before any thread starts: one thread takes them and ends the serving.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    // The mask is set in this thread, so the thread started below inherits it and can take the
    // signals with sigwait.
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    // A client that closes its socket mid-write becomes a failed write instead of ending the
    // server.
    signal(SIGPIPE, SIG_IGN);
    ruvo::phone::UsbmuxServer server;
    std::string error;
    // A TooLong outcome exits with 2 like a usage error, but without the help hint. Every other
    // failure exits with 1.
    switch (server.Open(path, &error)) {
        case ruvo::phone::UsbmuxServer::OpenResult::Ok:
            break;
        case ruvo::phone::UsbmuxServer::OpenResult::TooLong:
            std::fprintf(stderr, "ruvo-phone: serve-usbmux: %s\n", error.c_str());
            return 2;
        default:
            return Fail("serve-usbmux: " + error);
    }
    std::atomic<bool> stop{false};
    // The thread only sets stop; Run is expected to watch the flag and return, after which main
    // exits.
    std::thread([&stop, stops] {
        int signal = 0;
        while (sigwait(&stops, &signal) != 0) {}
        stop = true;
    }).detach();
    server.Run(stop);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The first argument is always the command; help and version need no DIR.
    if (argc < 2) return Usage("missing command");
    const std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (command == "--version") {
        std::printf("ruvo-phone %s\n", kRuvoVersion);
        return 0;
    }
    // serve-usbmux takes a socket path instead of DIR, so it is handled before the DIR check.
    if (command == "serve-usbmux") {
        if (argc != 3) return Usage("serve-usbmux: expected SOCKET_PATH");
        return ServeUsbmux(argv[2]);
    }
    if (argc < 3) return Usage(command + ": missing DIR");
    const std::string dir = argv[2];
    std::vector<std::string> options(argv + 3, argv + argc);

    // These commands take options of their own. Every command below accepts none, so any extra
    // argument is a usage error.
    if (command == "init") return Init(dir, options);
    if (command == "prefs") return Prefs(dir, options);
    if (command == "fault") return Fault(dir, options);
    if (command == "sync-agent") return SetSyncAgent(dir, options);
    if (command == "request") return Request(dir, options);
    if (!options.empty()) return Usage("unexpected argument '" + options[0] + "'");

    std::string error;
    bool ok = false;
    // The state changes share one error string; the printing commands return their own status
    // directly.
    if (command == "plug")
        ok = ruvo::phone::SetPlugged(dir, true, &error);
    else if (command == "unplug")
        ok = ruvo::phone::SetPlugged(dir, false, &error);
    else if (command == "trust")
        ok = ruvo::phone::SetTrusted(dir, true, &error);
    else if (command == "untrust")
        ok = ruvo::phone::SetTrusted(dir, false, &error);
    else if (command == "lock")
        ok = ruvo::phone::SetPasscodeLocked(dir, true, &error);
    else if (command == "unlock")
        ok = ruvo::phone::SetPasscodeLocked(dir, false, &error);
    else if (command == "status")
        return Status(dir);
    else if (command == "ringtones")
        return Ringtones(dir);
    else if (command == "check")
        return Check(dir);
    else if (command == "notifications")
        return Notifications(dir);
    else
        return Usage("unknown command '" + command + "'");
    // A failed state change prints the message its setter left in error and exits with 1.
    return ok ? 0 : Fail(error);
}
