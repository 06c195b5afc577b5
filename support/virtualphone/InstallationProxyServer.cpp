// InstallationProxyServer: Browse answered in pages and Lookup in one message, from the phone's state.
#include "InstallationProxyServer.h"

#include <plist/plist.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "PlistInput.h"
#include "WireStream.h"
#include "UniqueFd.h"
#include "VirtualPhone.h"

namespace ruvo::phone {

using namespace ruvo::wire;
namespace {

constexpr uint32_t kMaxRequest = 64 * 1024;
constexpr int kRequestTimeoutMs = 60000;
// Applications per page, as a phone sends them.
constexpr size_t kPageSize = 20;

struct App {
    std::string id;
    const char* type;  // "System" or "User"
};

using NameSet = std::unordered_set<std::string>;

// What a request's "ClientOptions" ask for.
struct Options {
    std::string type = "Any";
    std::optional<NameSet> attributes;  // nothing: every attribute the phone keeps
    std::optional<NameSet> bundleIds;   // nothing: every app of the type
};

std::vector<App> AppsOfType(const std::string& phoneDir, std::string_view type) {
    std::vector<App> apps;
    if (const auto config = LoadPhone(phoneDir)) {
        if (type == "System" || type == "Any")
            for (const auto& id : config->systemApps) apps.push_back({id, "System"});
        if (type == "User" || type == "Any")
            for (const auto& id : config->userApps) apps.push_back({id, "User"});
    }
    return apps;
}

// The strings of an array; nothing when node is not an array or holds anything but strings.
std::optional<NameSet> StringSet(plist_t node) {
    if (plist_get_node_type(node) != PLIST_ARRAY) return std::nullopt;
    NameSet names;
    const uint32_t count = plist_array_get_size(node);
    for (uint32_t i = 0; i < count; ++i) {
        auto name = PlistString(plist_array_get_item(node, i));
        if (!name) return std::nullopt;
        names.insert(std::move(*name));
    }
    return names;
}

// Reads the options of a request into options; false when "ReturnAttributes" or "BundleIDs" is
// there but not an array of strings (that list is then left as not asked for).
bool ReadOptions(plist_t request, Options* options) {
    plist_t client = DictMember(request, "ClientOptions");
    if (auto type = StringMember(client, "ApplicationType")) options->type = std::move(*type);
    bool wellFormed = true;
    if (plist_t attributes = DictMember(client, "ReturnAttributes")) {
        options->attributes = StringSet(attributes);
        wellFormed = wellFormed && options->attributes.has_value();
    }
    if (plist_t ids = DictMember(client, "BundleIDs")) {
        options->bundleIds = StringSet(ids);
        wellFormed = wellFormed && options->bundleIds.has_value();
    }
    return wellFormed;
}

// An app's attributes among those asked for; a phone answers CFBundleIdentifier whatever is asked.
PlistHolder Attributes(const App& app, const std::optional<NameSet>& wanted) {
    PlistHolder attributes(plist_new_dict());
    plist_dict_set_item(attributes.get(), "CFBundleIdentifier", plist_new_string(app.id.c_str()));
    if (!wanted || wanted->contains("ApplicationType"))
        plist_dict_set_item(attributes.get(), "ApplicationType", plist_new_string(app.type));
    return attributes;
}

void Browse(int fd, const std::string& phoneDir, plist_t request) {
    // Browse is lenient, as it was before it read ReturnAttributes: a list it cannot read asks for
    // every attribute.
    Options options;
    ReadOptions(request, &options);
    const std::vector<App> apps = AppsOfType(phoneDir, options.type);
    for (size_t index = 0; index < apps.size(); index += kPageSize) {
        const size_t amount = std::min(kPageSize, apps.size() - index);
        PlistHolder page(plist_new_dict());
        plist_t list = plist_new_array();
        plist_dict_set_item(page.get(), "CurrentList", list);
        for (size_t i = index; i < index + amount; ++i)
            plist_array_append_item(list, Attributes(apps[i], options.attributes).release());
        plist_dict_set_item(page.get(), "CurrentIndex", plist_new_uint(index));
        plist_dict_set_item(page.get(), "CurrentAmount", plist_new_uint(amount));
        plist_dict_set_item(page.get(), "Total", plist_new_uint(apps.size()));
        plist_dict_set_item(page.get(), "Status", plist_new_string("BrowsingApplications"));
        if (!SendFramedPlist(fd, page.get())) return;
    }
    PlistHolder done(plist_new_dict());
    plist_dict_set_item(done.get(), "Status", plist_new_string("Complete"));
    SendFramedPlist(fd, done.get());
}

bool Lookup(int fd, const std::string& phoneDir, plist_t request) {
    Options options;
    PlistHolder reply(plist_new_dict());
    if (!ReadOptions(request, &options)) {
        plist_dict_set_item(reply.get(), "Error", plist_new_string("LookupFailed"));
        plist_dict_set_item(reply.get(), "ErrorDescription",
                            plist_new_string("BundleIDs and ReturnAttributes must be arrays of strings"));
        return SendFramedPlist(fd, reply.get());
    }
    plist_t result = plist_new_dict();
    plist_dict_set_item(reply.get(), "LookupResult", result);
    for (const App& app : AppsOfType(phoneDir, options.type)) {
        if (options.bundleIds && !options.bundleIds->contains(app.id)) continue;
        plist_dict_set_item(result, app.id.c_str(), Attributes(app, options.attributes).release());
    }
    plist_dict_set_item(reply.get(), "Status", plist_new_string("Complete"));
    return SendFramedPlist(fd, reply.get());
}

}  // namespace

void ServeInstallationProxy(int fd, const std::string& phoneDir) {
    UniqueFd connection(fd);
    try {
        for (;;) {
            PlistHolder request;
            if (ReadFramedPlist(connection.Get(), kMaxRequest, kRequestTimeoutMs, request) != FrameRead::Message) return;
            const auto command = StringMember(request.get(), "Command");
            if (command == "Browse") {
                Browse(connection.Get(), phoneDir, request.get());
                continue;
            }
            if (command == "Lookup") {
                if (!Lookup(connection.Get(), phoneDir, request.get())) return;
                continue;
            }
            PlistHolder error(plist_new_dict());
            plist_dict_set_item(error.get(), "Error", plist_new_string("UnknownCommand"));
            if (!SendFramedPlist(connection.Get(), error.get())) return;
        }
    } catch (...) {
        // Out of memory: only this connection ends.
    }
}

}  // namespace ruvo::phone
