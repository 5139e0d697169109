// Putting a request's parameters over the starting environment.
#include "tools/fcgi/request_environment.h"

#include <unordered_map>

namespace {

bool usableParameter(const std::string& name, const std::string& value) {
  return !name.empty() && name.find('=') == std::string::npos &&
         name.find('\0') == std::string::npos && value.find('\0') == std::string::npos;
}

}  // namespace

std::vector<std::string> requestEnvironment(
    const std::vector<std::string>& startEnvironment,
    const std::vector<std::pair<std::string, std::string>>& parameters) {
  std::vector<std::string> entries;
  entries.reserve(startEnvironment.size() + parameters.size());
  std::unordered_map<std::string, std::size_t> byName;
  auto put = [&](std::string name, std::string entry) {
    const auto [at, added] = byName.emplace(std::move(name), entries.size());
    if (added) {
      entries.push_back(std::move(entry));
    } else {
      entries[at->second] = std::move(entry);
    }
  };
  for (const std::string& entry : startEnvironment) {
    put(entry.substr(0, entry.find('=')), entry);
  }
  for (const auto& [name, value] : parameters) {
    if (usableParameter(name, value)) put(name, name + "=" + value);
  }
  return entries;
}
