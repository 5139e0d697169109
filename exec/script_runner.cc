// The script runner: one child process per script region, waited for.
#include "exec/script_runner.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "common/text.h"
#include "exec/child_process.h"
#include "exec/file_stream.h"
#include "store/variable_store.h"

extern char** environ;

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

std::vector<std::string>& launchEntries() {
  static std::vector<std::string> entries;
  return entries;
}

bool& launchRecorded() {
  static bool recorded = false;
  return recorded;
}

// The last environment handed to a script, and what it was made from: a page's regions reuse it
// while the variables stay as they were, so that each variable costs once per request, not once
// per region.
struct FittedEnvironment {
  bool valid = false;
  bool launchRecorded = false;
  std::uint64_t generation = 0;
  std::vector<StoredEntry> stored;  // the store's entries it was made from
  std::vector<const char*> fitted;
};

FittedEnvironment& lastEnvironment() {
  static FittedEnvironment last;
  return last;
}

// Whether the environment still holds exactly the entry texts `stored` names, in that order.
bool environmentHolds(const std::vector<StoredEntry>& stored) {
  std::size_t i = 0;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry, ++i) {
    if (i == stored.size() || stored[i].text != *entry) return false;
  }
  return i == stored.size();
}

std::string_view nameOfEntry(std::string_view entry) {
  std::size_t equals = entry.find('=');
  return equals == std::string_view::npos ? entry : entry.substr(0, equals);
}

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
  // Most names begin with a letter that no launch name begins with: only the suffix can match.
  static const std::array<bool, 256> kFirstBytes = [] {
    std::array<bool, 256> first{};
    for (std::string_view launch : kLaunchVariables)
      first[static_cast<unsigned char>(launch[0])] = true;
    for (std::string_view prefix : kLaunchPrefixes)
      first[static_cast<unsigned char>(prefix[0])] = true;
    return first;
  }();
  if (!kFirstBytes[upcaseByte(static_cast<unsigned char>(name[0]))]) {
    return endsWithUpcased(name, kLaunchSuffix);
  }
  for (std::string_view launch : kLaunchVariables) {
    if (equalsUpcased(name, launch)) return true;
  }
  for (std::string_view prefix : kLaunchPrefixes) {
    if (startsWithUpcased(name, prefix)) return true;
  }
  return endsWithUpcased(name, kLaunchSuffix);
}

void recordLaunchEnvironment() {
  std::vector<std::string>& entries = launchEntries();
  entries.clear();
  for (std::string& entry : environmentEntries()) {
    if (isLaunchVariable(nameOfEntry(entry))) entries.push_back(std::move(entry));
  }
  launchRecorded() = true;
  lastEnvironment().valid = false;
}

std::size_t environmentBudget(long argumentSpace) {
  if (argumentSpace <= 0) return kMaxEnvironmentBytes;
  return std::min(kMaxEnvironmentBytes, static_cast<std::size_t>(argumentSpace) / 2);
}

std::vector<const char*> scriptEnvironment() {
  FittedEnvironment& last = lastEnvironment();
  const std::uint64_t generation = environmentGeneration();
  if (last.valid && last.generation == generation && last.launchRecorded == launchRecorded()) {
    // Only the pointers are compared: the texts they point at are the store's own while the
    // generation stands, and a text replaced in place from outside the store has a new address.
    if (environmentHolds(last.stored)) return last.fitted;
  }
  std::vector<StoredEntry> stored = storedEntries();
  std::vector<EnvironmentEntry> entries;
  entries.reserve(stored.size() + launchEntries().size());
  for (const StoredEntry& entry : stored) {
    const std::string_view text(entry.text);
    const bool launch = isLaunchVariable(nameOfEntry(text));
    if (launch && launchRecorded()) continue;
    EntryRank rank = EntryRank::Launch;
    if (!launch) {
      switch (entry.origin) {
        case VariableOrigin::Site:
          rank = EntryRank::Site;
          break;
        case VariableOrigin::Outside:
          rank = EntryRank::Outside;
          break;
        case VariableOrigin::Request:
          rank = EntryRank::Request;
          break;
      }
    }
    entries.push_back({entry.text, text.size(), rank});
  }
  if (launchRecorded()) {
    for (const std::string& entry : launchEntries()) {
      entries.push_back({entry.c_str(), entry.size(), EntryRank::Launch});
    }
  }
  last.fitted = fitEnvironment(entries, environmentBudget(sysconf(_SC_ARG_MAX)));
  last.stored = std::move(stored);
  last.generation = generation;
  last.launchRecorded = launchRecorded();
  last.valid = true;
  return last.fitted;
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

ScriptOutput runScript(const DocumentBuffer& document, const Segment& segment, std::FILE* output,
                       const std::string& command) {
  int script = memfd_create("quillmere-script", MFD_CLOEXEC);
  if (script < 0) return {};
  // The bytes go into the file first, so that a command that never reads its input cannot block.
  // A command never runs with part of its script: a cut script could do anything.
  const unsigned char* bytes = document.bytes.get() + segment.first;
  std::size_t remaining = static_cast<std::size_t>(segment.last - segment.first + 1);
  while (remaining > 0) {
    ssize_t written = write(script, bytes, remaining);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    bytes += written;
    remaining -= static_cast<std::size_t>(written);
  }
  if (remaining > 0 || lseek(script, 0, SEEK_SET) != 0 || std::fflush(output) != 0) {
    close(script);
    return {0, false};
  }

  int outputDescriptor = fileno(output);
  off_t before = lseek(outputDescriptor, 0, SEEK_CUR);

  // Points into the variable store and the launch entries, which nothing changes until the
  // command has started.
  std::vector<const char*> environment = scriptEnvironment();
  environment.push_back(nullptr);

  std::string commandLine = command;
  char shell[] = "/bin/sh";
  char dashC[] = "-c";
  char* arguments[] = {shell, dashC, commandLine.data(), nullptr};

  // The child gets the redirections; the program's own descriptors 0 and 1 never change.
  std::optional<int> status = runChild(
      shell, arguments, const_cast<char* const*>(environment.data()), script, outputDescriptor);
  close(script);

  ScriptOutput result;
  off_t after = lseek(outputDescriptor, 0, SEEK_END);
  if (status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGXFSZ) result.whole = false;
  if (after >= 0 && reachesFileSizeLimit(after)) result.whole = false;
  if (before < 0 || after < before) return result;
  // The command wrote through its own descriptor; move the stream to the end of what it wrote.
  std::fseek(output, 0, SEEK_END);
  result.appended = static_cast<std::int64_t>(after - before);
  return result;
}
