// The stack of saved working directories that keeps each template's relative paths relative to the
// template's own directory. Entering a file's directory saves the current one; leaving restores it.
#ifndef QUILLMERE_EXEC_DIRECTORY_STACK_H_
#define QUILLMERE_EXEC_DIRECTORY_STACK_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct DirectoryEntry {
  std::string directory;  // a working directory as the system reported it
};

// A request's stack; the top is the last element. The request owns it and hands it to the
// operations that change directory.
struct DirectoryStack {
  std::vector<DirectoryEntry> entries;
};

// Reads the working directory, at any length, into `directory`. False when it cannot be read.
bool readWorkingDirectory(std::string& directory);

// Makes the stack hold exactly one entry, the current working directory; leaves it empty when the
// directory cannot be read.
void recordStartDirectory(DirectoryStack& stack);

// Saves the working directory, changes into the directory part of `path` (the text before its last
// '/'; a backslash is an ordinary byte) and leaves `path` viewing the last component, inside the
// same text. A path without '/' changes no directory. A directory part that cannot be entered
// leaves the directory as it was and still reduces the path. Yields whether an entry was saved:
// when the working directory cannot be read, nothing is done at all, the path stays whole, and the
// caller must not call leaveFileDirectory for this enter.
bool enterFileDirectory(DirectoryStack& stack, std::string_view& path);

// Takes the top entry off and changes back into its directory. Does nothing on an empty stack.
void leaveFileDirectory(DirectoryStack& stack);

// Pushes a copy of `name` as the new top.
void pushDirectory(DirectoryStack& stack, std::string_view name);

// Takes the top entry off and hands it over; nothing when the stack is empty.
std::optional<DirectoryEntry> popDirectory(DirectoryStack& stack);

// Enters a file's directory for as long as it lives (enterFileDirectory), and leaves it again when
// it goes, on every path, only when the enter saved an entry.
struct ScopedFileDirectory {
  ScopedFileDirectory(DirectoryStack& onStack, std::string_view& path)
      : stack(onStack), saved(enterFileDirectory(onStack, path)) {}
  ScopedFileDirectory(const ScopedFileDirectory&) = delete;
  ScopedFileDirectory& operator=(const ScopedFileDirectory&) = delete;
  ~ScopedFileDirectory() {
    if (saved) leaveFileDirectory(stack);
  }

  DirectoryStack& stack;
  const bool saved;
};

#endif  // QUILLMERE_EXEC_DIRECTORY_STACK_H_
