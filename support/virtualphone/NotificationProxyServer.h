// NotificationProxyServer: the virtual phone's notification_proxy service: posting notifications phone-wide and relaying the observed ones.
#pragma once

#include <string>

namespace ruvo::phone {

// Serves one connection (and closes fd). Messages are property lists (XML or binary) framed by a
// 4-byte big-endian length:
//   {"Command": "PostNotification", "Name": name}     posts name phone-wide (NotificationLog)
//   {"Command": "ObserveNotification", "Name": name}  from now on, each post of name, by any
//       connection of this phone in any process, is relayed as {"Command": "RelayNotification",
//       "Name": name}
//   {"Command": "Shutdown"}                          answered {"Command": "ProxyDeath"}, then closed
// Other commands are passed over, as a phone passes over what it does not know. A message that is
// not a dictionary, too large, or a post or observation without a valid name (NotificationLog::
// ValidName) ends the connection, as does observing more than a bounded number of names. The
// connection has no idle time limit (an observer waits as long as the phone stays attached); a
// message once begun must arrive whole within a minute, and a relay the client does not take
// within seconds ends the connection.
void ServeNotificationProxy(int fd, const std::string& phoneDir);

}  // namespace ruvo::phone
