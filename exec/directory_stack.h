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

// The process-wide stack; the top is the last element.
struct DirectoryStack {
  std::vector<DirectoryEntry> entries;
};

DirectoryStack& processDirectoryStack();

// Reads the working directory, at any length, into `directory`. False when it cannot be read.
bool readWorkingDirectory(std::string& directory);

// Makes the stack hold exactly one entry, the current working directory; leaves it empty when the
// directory cannot be read.
void recordStartDirectory();

// Saves the working directory, changes into the directory part of `path` (the text before its last
// '/'; a backslash is an ordinary byte) and leaves `path` viewing the last component, inside the
// same text. A path without '/' changes no directory. A directory part that cannot be entered
// leaves the directory as it was and still reduces the path. Yields whether an entry was saved:
// when the working directory cannot be read, nothing is done at all, the path stays whole, and the
// caller must not call leaveFileDirectory for this enter.
bool enterFileDirectory(std::string_view& path);

// Takes the top entry off and changes back into its directory. Does nothing on an empty stack.
void leaveFileDirectory();

// Pushes a copy of `name` as the new top.
void pushDirectory(std::string_view name);

// Takes the top entry off and hands it over; nothing when the stack is empty.
std::optional<DirectoryEntry> popDirectory();

#endif  // QUILLMERE_EXEC_DIRECTORY_STACK_H_
