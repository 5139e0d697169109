// Putting a request's parameters over the starting environment.
#include "tools/fcgi/request_environment.h"

#include <string_view>
#include <unordered_map>

namespace {

// Lays the parameters over the starting entries in three passes. The first notes the index of each
// usable name's last parameter and the order in which names first came. The second copies the
// starting entries, putting in the parameter's entry where the names match and then erasing that
// name from the map. The third appends the names the map still holds, so a replaced entry is not
// added again.
bool usableParameter(const std::string& name, const std::string& value) {
  return !name.empty() && name.find('=') == std::string::npos &&
         name.find('\0') == std::string::npos && value.find('\0') == std::string::npos;
}

}  // namespace

std::vector<std::string> requestEnvironment(
    const std::vector<std::string>& startEnvironment,
    const std::vector<std::pair<std::string, std::string>>& parameters) {
  // Each name's last usable parameter, and the names in the order they first came.
  std::unordered_map<std::string_view, std::size_t> lastOf;
  std::vector<std::size_t> firstCame;
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    const auto& [name, value] = parameters[i];
    if (!usableParameter(name, value)) continue;
    const auto [at, added] = lastOf.emplace(name, i);
    if (added) {
      firstCame.push_back(i);
    } else {
      at->second = i;
    }
  }
  auto entryOf = [&](std::size_t i) { return parameters[i].first + "=" + parameters[i].second; };
  std::vector<std::string> entries;
  entries.reserve(startEnvironment.size() + firstCame.size());
  for (const std::string& entry : startEnvironment) {
    // An entry without "=" counts as a name in full, since substr with npos runs to the end.
    const auto replaced = lastOf.find(std::string_view(entry).substr(0, entry.find('=')));
    if (replaced == lastOf.end()) {
      entries.push_back(entry);
    } else {
      entries.push_back(entryOf(replaced->second));
      lastOf.erase(replaced);
    }
  }
  for (std::size_t first : firstCame) {
    const auto added = lastOf.find(parameters[first].first);
    if (added != lastOf.end()) entries.push_back(entryOf(added->second));
  }
  return entries;
}
