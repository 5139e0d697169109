// The sockets quillmere-fcgi accepts connections on, and the peers a TCP socket lets in.
#ifndef QUILLMERE_TOOLS_FCGI_LISTEN_SOCKET_H_
#define QUILLMERE_TOOLS_FCGI_LISTEN_SOCKET_H_

#include <netinet/in.h>

#include <string>
#include <string_view>
#include <vector>

#include "exec/descriptor.h"

struct Listener {
  Descriptor socket;       // listening, non-blocking, not inherited by a request's processes
  bool tcp = false;        // an IPv4 or IPv6 socket: its peers are checked against the allow list
  std::string madeSocket;  // the unix socket path this program made, removed when it ends
};

// Addresses as IPv6 (an IPv4 address mapped into it), so that one comparison serves both.
using AllowList = std::vector<in6_addr>;

// Parses each of `addresses` (IPv4 or IPv6, numeric). False, with `error` set, for one that is not.
bool parseAllowList(const std::vector<std::string>& addresses, AllowList& allow,
                    std::string& error);

// The comma-separated list of FCGI_WEB_SERVER_ADDRS, split. Empty names are dropped.
std::vector<std::string> splitAddressList(std::string_view list);

// The sockets to accept on, in this order of choice: each --listen (unix:PATH made with `mode`,
// replacing a stale socket file that nobody listens on; HOST:PORT bound with SO_REUSEADDR), else
// the sockets systemd handed over (LISTEN_PID naming this process, LISTEN_FDS of them from
// descriptor 3), else descriptor 0 when it is a listening socket. Removes LISTEN_PID, LISTEN_FDS
// and LISTEN_FDNAMES from the environment. False, with `error` set, when none can be had.
bool openListeners(const std::vector<std::string>& listen, int mode,
                   std::vector<Listener>& listeners, std::string& error);

// Whether the peer of the accepted connection `connection` is in `allow`.
bool peerAllowed(int connection, const AllowList& allow);

#endif  // QUILLMERE_TOOLS_FCGI_LISTEN_SOCKET_H_
