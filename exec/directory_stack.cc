// The directory stack over the process's working directory.
#include "exec/directory_stack.h"

#include <errno.h>
#include <unistd.h>

bool readWorkingDirectory(std::string& directory) {
  std::string buffer(1024, '\0');
  for (;;) {
    if (getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::char_traits<char>::length(buffer.c_str()));
      directory = std::move(buffer);
      return true;
    }
    if (errno != ERANGE || buffer.size() > (1u << 24)) return false;
    buffer.resize(buffer.size() * 2);
  }
}

void recordStartDirectory(DirectoryStack& stack) {
  stack.entries.clear();
  std::string directory;
  if (readWorkingDirectory(directory)) stack.entries.push_back({std::move(directory)});
}

bool enterFileDirectory(DirectoryStack& stack, std::string_view& path) {
  std::string current;
  if (!readWorkingDirectory(current)) return false;
  pushDirectory(stack, current);
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return true;
  // The directory part needs its own zero-terminated copy; the caller's text stays as it was.
  std::string directoryPart(path.substr(0, slash));
  if (chdir(directoryPart.c_str()) != 0) {
    // An unenterable directory leaves the working directory as it was; the name is still reduced.
  }
  path = path.substr(slash + 1);
  return true;
}

void leaveFileDirectory(DirectoryStack& stack) {
  std::optional<DirectoryEntry> top = popDirectory(stack);
  if (!top) return;
  if (chdir(top->directory.c_str()) != 0) {
    // Nothing better to do than stay: the directory saved on entry has gone.
  }
}

void pushDirectory(DirectoryStack& stack, std::string_view name) {
  stack.entries.push_back({std::string(name)});
}

std::optional<DirectoryEntry> popDirectory(DirectoryStack& stack) {
  if (stack.entries.empty()) return std::nullopt;
  DirectoryEntry top = std::move(stack.entries.back());
  stack.entries.pop_back();
  return top;
}
