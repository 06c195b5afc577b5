// InstallationProxyServer: the virtual phone's installation_proxy service: browsing and looking up the installed applications.
#pragma once

#include <string>

namespace ruvo::phone {

// Serves one connection (and closes fd): each request is a property list framed by a 4-byte
// big-endian length. An application has the attributes "CFBundleIdentifier" and
// "ApplicationType" ("System" or "User"); "ClientOptions" may hold "ApplicationType" ("User",
// "System" or "Any", the default; another type has no apps) and "ReturnAttributes" (an array
// of names: only those attributes are answered, CFBundleIdentifier always).
// "Browse" answers pages {"Status": "BrowsingApplications", "CurrentList": [{attributes}...],
// "CurrentIndex", "CurrentAmount", "Total"} and then {"Status": "Complete"}.
// "Lookup" answers {"LookupResult": {bundle id: {attributes}}, "Status": "Complete"} in one
// message: the apps of the type named in "BundleIDs" (an array; ids the phone does not have are
// absent), or every app of the type without it; a "BundleIDs" or "ReturnAttributes" that is not
// an array of strings answers {"Error": "LookupFailed"}.
// Another command answers {"Error": "UnknownCommand"}. A malformed or oversized request (over
// 64 KiB, which also bounds the lists it carries) ends the connection.
void ServeInstallationProxy(int fd, const std::string& phoneDir);

}  // namespace ruvo::phone
