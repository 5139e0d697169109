// Opening, finding and checking quillmere-fcgi's listening sockets.
#include "tools/fcgi/listen_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

// Queue length asked for every socket made here; a socket that was handed over keeps the queue its
// maker gave it.
constexpr int kBacklog = 1024;

bool parseAddress(const std::string& text, in6_addr& address) {
  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    std::memset(&address, 0, sizeof address);
    address.s6_addr[10] = 0xff;
    address.s6_addr[11] = 0xff;
    std::memcpy(&address.s6_addr[12], &v4, 4);
    return true;
  }
  return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// Whether `socket` is a listening socket, and of which family.
bool listeningFamily(int socket, int& family) {
  int accepting = 0;
  socklen_t size = sizeof accepting;
  // Fails for a descriptor that is closed or no socket; a socket that is connected or merely bound
  // reads as 0. `family` is then left untouched.
  if (getsockopt(socket, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) != 0 || !accepting) {
    return false;
  }
  sockaddr_storage address;
  socklen_t length = sizeof address;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  family = address.ss_family;
  return true;
}

// The present status flags are read first, so that O_NONBLOCK is added to them instead of
// replacing them. Close-on-exec belongs to the descriptor and needs its own call.
bool prepare(int socket) {
  const int flags = fcntl(socket, F_GETFL);
  return flags >= 0 && fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0 &&
         fcntl(socket, F_SETFD, FD_CLOEXEC) == 0;
}

// Takes ownership of `socket` only once both checks pass; after that the Listener's Descriptor
// holds it. `madeSocket` stays empty, since this program made no file for it.
bool handedOver(int socket, std::vector<Listener>& listeners, std::string& error) {
  int family = AF_UNSPEC;
  if (!listeningFamily(socket, family) || !prepare(socket)) {
    error = "descriptor " + std::to_string(socket) + " is no listening socket";
    return false;
  }
  Listener listener;
  listener.socket = Descriptor(socket);
  listener.tcp = family == AF_INET || family == AF_INET6;
  listeners.push_back(std::move(listener));
  return true;
}

// A unix socket file at `path` that no process listens on any more.
bool staleSocket(const std::string& path) {
  struct stat status;
  // lstat does not follow a symbolic link, so a link or an ordinary file at `path` is never
  // reported stale and never unlinked.
  if (lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) return false;
  Descriptor probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe.valid()) return false;
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // Relies on listenUnix having checked that the path and its zero byte fit in sun_path.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // ECONNREFUSED is the one answer that counts as stale. A connection that succeeds means a live
  // listener, and any other error leaves the file in place.
  return connect(probe.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
         errno == ECONNREFUSED;
}

bool listenUnix(const std::string& path, int mode, std::vector<Listener>& listeners,
                std::string& error) {
  sockaddr_un address = {};
  // `>=` keeps room for the terminating zero, which the memcpy below copies too.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    error = "the socket path \"" + path + "\" is empty or too long";
    return false;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  Descriptor socketFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socketFd.valid()) {
    error = std::string("cannot make a unix socket: ") + std::strerror(errno);
    return false;
  }
  // bind fails on a path that exists, even when its listener is gone, so a stale file has to go
  // first. Whatever else stands there stays and makes bind fail.
  if (staleSocket(path)) unlink(path.c_str());
  // Made with no permission for others from the start, then given its mode.
  const mode_t before = umask(0177);
  const int bound = bind(socketFd.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // Kept before the umask is put back, so that the message reports bind's own error.
  const int bindError = errno;
  umask(before);
  if (bound != 0) {
    error = "cannot bind " + path + ": " + std::strerror(bindError);
    return false;
  }
  Listener listener;
  listener.madeSocket = path;
  // The mode is set before listen, so nobody can connect until the file has its final permissions.
  // On failure the file bind made is removed here, because no Listener will carry its path.
  if (chmod(path.c_str(), static_cast<mode_t>(mode)) != 0 || listen(socketFd.fd, kBacklog) != 0) {
    error = "cannot listen on " + path + ": " + std::strerror(errno);
    unlink(path.c_str());
    return false;
  }
  listener.socket = std::move(socketFd);
  listeners.push_back(std::move(listener));
  return true;
}

bool listenTcp(const std::string& hostPort, std::vector<Listener>& listeners, std::string& error) {
  // The last colon separates the port, so an IPv6 host keeps its own: "[::1]:9000" gives "[::1]"
  // and "9000", and the brackets are then taken off. ":9000" leaves the host empty, which becomes
  // a null node and, with AI_PASSIVE, the wildcard address.
  const std::size_t colon = hostPort.rfind(':');
  std::string host = hostPort.substr(0, colon);
  const std::string port = hostPort.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // An address is read as it stands, without the name service, which a statically linked program
  // can reach only through the libraries of the C library it was built with; only a name asks it.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV | AI_NUMERICHOST;
  addrinfo* found = nullptr;
  const char* node = host.empty() ? nullptr : host.c_str();
  int lookup = getaddrinfo(node, port.c_str(), &hints, &found);
  // EAI_NONAME is how a numeric-only lookup refuses a name; only then is the lookup repeated
  // without that flag.
  if (lookup == EAI_NONAME && node != nullptr) {
    hints.ai_flags &= ~AI_NUMERICHOST;
    lookup = getaddrinfo(node, port.c_str(), &hints, &found);
  }
  if (lookup != 0) {
    error = "cannot listen on " + hostPort + ": " + gai_strerror(lookup);
    return false;
  }
  std::string problem = "no address";
  // The first address that can be bound and listened on wins, so one HOST:PORT adds one Listener
  // even when the name has several addresses. An address that fails is closed by its Descriptor,
  // and the last bind or listen error is reported if none works.
  for (addrinfo* at = found; at != nullptr; at = at->ai_next) {
    Descriptor socketFd(
        socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, at->ai_protocol));
    if (!socketFd.valid()) continue;
    const int on = 1;
    // Lets a restarted program bind its port while old connections still linger in TIME_WAIT.
    setsockopt(socketFd.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(socketFd.fd, at->ai_addr, at->ai_addrlen) != 0 || listen(socketFd.fd, kBacklog) != 0) {
      problem = std::strerror(errno);
      continue;
    }
    Listener listener;
    listener.socket = std::move(socketFd);
    listener.tcp = true;
    listeners.push_back(std::move(listener));
    freeaddrinfo(found);
    return true;
  }
  freeaddrinfo(found);
  error = "cannot listen on " + hostPort + ": " + problem;
  return false;
}

}  // namespace

bool parseAllowList(const std::vector<std::string>& addresses, AllowList& allow,
                    std::string& error) {
  for (const std::string& text : addresses) {
    in6_addr address;
    if (!parseAddress(text, address)) {
      error = "\"" + text + "\" is no IPv4 or IPv6 address";
      return false;
    }
    // Appended to what `allow` already holds; entries before a bad one remain there when this
    // returns false.
    allow.push_back(address);
  }
  return true;
}

std::vector<std::string> splitAddressList(std::string_view list) {
  std::vector<std::string> names;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view name = list.substr(0, comma);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (!name.empty()) names.emplace_back(name);
    // Must come before the removal below: npos + 1 wraps to 0, which would remove nothing and loop
    // for ever.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return names;
}

bool openListeners(const std::vector<std::string>& listen, int mode,
                   std::vector<Listener>& listeners, std::string& error) {
  const char* pid = std::getenv("LISTEN_PID");
  const char* count = std::getenv("LISTEN_FDS");
  // The variables count only when LISTEN_PID names this very process; ones inherited from a parent
  // give `handed` 0.
  const bool activated = pid != nullptr && count != nullptr && std::atol(pid) == getpid();
  const long handed = activated ? std::atol(count) : 0;
  // Removed after their values are used and whichever source is chosen, so that processes started
  // later do not inherit them.
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  if (!listen.empty()) {
    for (const std::string& name : listen) {
      const bool made = name.rfind("unix:", 0) == 0
                            ? listenUnix(name.substr(5), mode, listeners, error)
                            : listenTcp(name, listeners, error);
      if (!made) return false;
    }
    return true;
  }
  if (handed > 0) {
    // Descriptors are numbered from 3: LISTEN_FDS=2 gives 3 and 4. One that is not listening fails
    // the whole start.
    for (long socket = 3; socket < 3 + handed; ++socket) {
      if (!handedOver(static_cast<int>(socket), listeners, error)) return false;
    }
    return true;
  }
  int family = AF_UNSPEC;
  if (listeningFamily(0, family)) {
    // Descriptor 0 becomes a socket descriptor of its own; 0 itself is put on /dev/null, so that
    // nothing later takes a listening socket for standard input.
    const int socketFd = fcntl(0, F_DUPFD_CLOEXEC, 3);
    const int null = open("/dev/null", O_RDONLY);
    if (socketFd < 0 || null < 0 || dup2(null, 0) < 0) {
      error = std::string("cannot take over descriptor 0: ") + std::strerror(errno);
      return false;
    }
    if (null != 0) close(null);
    return handedOver(socketFd, listeners, error);
  }
  error =
      "no socket to listen on: give --listen, or start with a listening socket as "
      "descriptor 0 or by systemd socket activation";
  return false;
}

bool peerAllowed(int connection, const AllowList& allow) {
  sockaddr_storage address;
  socklen_t length = sizeof address;
  // A peer whose address cannot be read is refused.
  if (getpeername(connection, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  in6_addr peer;
  if (address.ss_family == AF_INET) {
    std::memset(&peer, 0, sizeof peer);
    peer.s6_addr[10] = 0xff;
    peer.s6_addr[11] = 0xff;
    std::memcpy(&peer.s6_addr[12], &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, 4);
  } else if (address.ss_family == AF_INET6) {
    peer = reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr;
  } else {
    return true;  // a unix socket: its file's permissions decide who connects
  }
  // The whole address is compared, with no ranges or prefixes and without the port. An empty list
  // refuses every IPv4 and IPv6 peer.
  for (const in6_addr& allowed : allow) {
    if (std::memcmp(&allowed, &peer, sizeof peer) == 0) return true;
  }
  return false;
}
