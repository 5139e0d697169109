// The rules for a new program's environment.
#include "exec/program_environment.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "common/text.h"

namespace {

// Variables that choose the interpreter, where commands are found, the locale and time zone, or
// code and settings the shell, perl, the C library and the usual HTTP and TLS libraries load at
// start. A request must not be able to set any of them for a script.
constexpr std::string_view kLaunchVariables[] = {"PATH",
                                                 "COMSPEC",
                                                 "IFS",
                                                 "ENV",
                                                 "BASH_ENV",
                                                 "SHELLOPTS",
                                                 "BASHOPTS",
                                                 "PS4",
                                                 "CDPATH",
                                                 "GCONV_PATH",
                                                 "GETCONF_DIR",
                                                 "HOSTALIASES",
                                                 "LOCALDOMAIN",
                                                 "LOCPATH",
                                                 "NIS_PATH",
                                                 "NLSPATH",
                                                 "RESOLV_HOST_CONF",
                                                 "RES_OPTIONS",
                                                 "TMPDIR",
                                                 "TZDIR",
                                                 "GLIBC_TUNABLES",
                                                 "TZ",
                                                 "LANG",
                                                 "LANGUAGE",
                                                 "LC_ALL",
                                                 "LC_CTYPE",
                                                 "LC_COLLATE",
                                                 "LC_MESSAGES",
                                                 "LC_MONETARY",
                                                 "LC_NUMERIC",
                                                 "LC_TIME",
                                                 "LC_ADDRESS",
                                                 "LC_IDENTIFICATION",
                                                 "LC_MEASUREMENT",
                                                 "LC_NAME",
                                                 "LC_PAPER",
                                                 "LC_TELEPHONE",
                                                 "NO_PROXY",
                                                 "OPENSSL_CONF",
                                                 "OPENSSL_ENGINES",
                                                 "OPENSSL_MODULES",
                                                 "SSL_CERT_FILE",
                                                 "SSL_CERT_DIR"};
constexpr std::string_view kLaunchPrefixes[] = {"LD_",    "BASH_FUNC_", "PERL5",  "PERL_",
                                                "PERLIO", "PERLLIB",    "PERLDB", "MALLOC_"};
// Proxy settings that HTTP clients read, in any spelling: HTTP_PROXY, https_proxy, ALL_PROXY, ...
constexpr std::string_view kLaunchSuffix = "_PROXY";

// The kernel refuses to start a program whose environment holds an entry this long (its limit
// counts the terminating zero byte too).
constexpr std::size_t kMaxEntryBytes = 128 * 1024 - 1;
constexpr std::size_t kMaxEnvironmentBytes = 1024 * 1024;

bool startsWithUpcased(std::string_view name, std::string_view upperPrefix) {
  return name.size() >= upperPrefix.size() &&
         equalsUpcased(name.substr(0, upperPrefix.size()), upperPrefix);
}

bool endsWithUpcased(std::string_view name, std::string_view upperSuffix) {
  return name.size() >= upperSuffix.size() &&
         equalsUpcased(name.substr(name.size() - upperSuffix.size()), upperSuffix);
}

// What one entry takes of the budget: its bytes, its terminating zero byte and the pointer to it.
std::size_t entryCost(std::size_t size) { return size + 1 + sizeof(char*); }

}  // namespace

bool isLaunchVariable(std::string_view name) {
  if (name.empty()) return false;
  // The launch names and prefixes by their first byte: a name is compared only with those that
  // begin as it does (most begin with none; a request brings a hundred names or more, and every
  // one is looked at).
  struct Candidates {
    std::vector<std::string_view> names;
    std::vector<std::string_view> prefixes;
  };
  static const std::array<Candidates, 256> kByFirstByte = [] {
    std::array<Candidates, 256> by{};
    for (std::string_view launch : kLaunchVariables)
      by[static_cast<unsigned char>(launch[0])].names.push_back(launch);
    for (std::string_view prefix : kLaunchPrefixes)
      by[static_cast<unsigned char>(prefix[0])].prefixes.push_back(prefix);
    return by;
  }();
  const Candidates& candidates = kByFirstByte[upcaseByte(static_cast<unsigned char>(name[0]))];
  for (std::string_view launch : candidates.names) {
    if (equalsUpcased(name, launch)) return true;
  }
  for (std::string_view prefix : candidates.prefixes) {
    if (startsWithUpcased(name, prefix)) return true;
  }
  return endsWithUpcased(name, kLaunchSuffix);
}

std::size_t environmentBudget(long argumentSpace) {
  if (argumentSpace <= 0) return kMaxEnvironmentBytes;
  return std::min(kMaxEnvironmentBytes, static_cast<std::size_t>(argumentSpace) / 2);
}

std::vector<const char*> fitEnvironment(const std::vector<EnvironmentEntry>& entries,
                                        std::size_t budget) {
  std::vector<bool> kept(entries.size(), false);
  std::size_t total = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].size > kMaxEntryBytes) continue;
    kept[i] = true;
    total += entryCost(entries[i].size);
  }
  // Leave out the longest entries of the most readily dropped rank first, until the rest fits.
  // For each rank that must give up entries, one count of its entries by size finds the shortest
  // size that goes (the threshold), and one walk in order drops what is longer and the earliest of
  // that size: linear in the entries, never a search per entry dropped.
  constexpr EntryRank kDropOrder[] = {EntryRank::Request, EntryRank::Outside, EntryRank::Site,
                                      EntryRank::Launch};
  for (EntryRank rank : kDropOrder) {
    if (total <= budget) break;
    std::size_t longest = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (kept[i] && entries[i].rank == rank) longest = std::max(longest, entries[i].size);
    }
    std::vector<std::uint32_t> countBySize(longest + 1, 0);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (kept[i] && entries[i].rank == rank) ++countBySize[entries[i].size];
    }
    std::size_t excess = total - budget;
    std::size_t threshold = longest + 1;  // every entry longer than this goes
    std::size_t atThreshold = 0;          // and this many of exactly this size
    for (std::size_t size = longest + 1; size-- > 0 && excess > 0;) {
      const std::size_t count = countBySize[size];
      if (count == 0) continue;
      const std::size_t cost = entryCost(size);
      threshold = size;
      if (count * cost >= excess) {
        atThreshold = (excess + cost - 1) / cost;
        excess = 0;
      } else {
        atThreshold = count;
        excess -= count * cost;
      }
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!kept[i] || entries[i].rank != rank || entries[i].size < threshold) continue;
      if (entries[i].size == threshold) {
        if (atThreshold == 0) continue;
        --atThreshold;
      }
      kept[i] = false;
      total -= entryCost(entries[i].size);
    }
  }
  std::vector<const char*> fitting;
  fitting.reserve(entries.size() + 1);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (kept[i]) fitting.push_back(entries[i].text);
  }
  return fitting;
}
