// Building a script's environment from the variable store.
#include "store/script_environment.h"

#include <unistd.h>

#include <string_view>

#include "exec/program_environment.h"

extern char** environ;

namespace {

std::string_view nameOfEntry(std::string_view entry) {
  std::size_t equals = entry.find('=');
  return equals == std::string_view::npos ? entry : entry.substr(0, equals);
}

// Whether the environment still holds exactly the entry texts `stored` names, in that order.
bool environmentHolds(const std::vector<StoredEntry>& stored) {
  std::size_t i = 0;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry, ++i) {
    if (i == stored.size() || stored[i].text != *entry) return false;
  }
  return i == stored.size();
}

EntryRank rankOf(VariableOrigin origin) {
  switch (origin) {
    case VariableOrigin::Site:
      return EntryRank::Site;
    case VariableOrigin::Outside:
      return EntryRank::Outside;
    case VariableOrigin::Request:
      return EntryRank::Request;
  }
  return EntryRank::Outside;
}

}  // namespace

LaunchEnvironment recordLaunchEnvironment() {
  LaunchEnvironment launch;
  // Only the launch variables are copied: a request may bring a hundred thousand others. The
  // entries are read where they stand, without the store's list of them and their origins, which
  // recording does not need.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (isLaunchVariable(nameOfEntry(text))) launch.entries.emplace_back(text);
  }
  launch.recorded = true;
  return launch;
}

std::vector<const char*> scriptEnvironment(LaunchEnvironment& launch) {
  const std::uint64_t generation = environmentGeneration();
  // Only the pointers are compared: the texts they point at are the store's own while the
  // generation stands, and a text replaced in place from outside the store has a new address.
  if (launch.fittedValid && launch.fittedGeneration == generation &&
      environmentHolds(launch.fittedFrom)) {
    return launch.fitted;
  }
  std::vector<StoredEntry> stored = storedEntries();
  std::vector<EnvironmentEntry> entries;
  entries.reserve(stored.size() + launch.entries.size());
  for (const StoredEntry& entry : stored) {
    const std::string_view text(entry.text);
    const bool held = isLaunchVariable(nameOfEntry(text));
    if (held && launch.recorded) continue;
    entries.push_back({entry.text, text.size(), held ? EntryRank::Launch : rankOf(entry.origin)});
  }
  for (const std::string& entry : launch.entries) {
    entries.push_back({entry.c_str(), entry.size(), EntryRank::Launch});
  }
  launch.fitted = fitEnvironment(entries, environmentBudget(sysconf(_SC_ARG_MAX)));
  launch.fittedFrom = std::move(stored);
  launch.fittedGeneration = generation;
  launch.fittedValid = true;
  return launch.fitted;
}
