// The files a request reads and writes: templates and included files opened for reading, the
// anonymous temporary files that hold each pass's output, and the copy of a finished page to
// standard output.
#ifndef QUILLMERE_EXEC_FILE_STREAM_H_
#define QUILLMERE_EXEC_FILE_STREAM_H_

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct FileCloser {
  void operator()(std::FILE* file) const {
    if (file != nullptr) std::fclose(file);
  }
};
using FilePointer = std::unique_ptr<std::FILE, FileCloser>;

// Makes sure descriptors 0, 1 and 2 are open (on /dev/null where the web server left one closed),
// so that no file the request opens later takes their place, and gives standard output a large
// buffer.
void openStandardDescriptors();

// Opens `name` for reading bytes as they are. Only a regular file opens: a directory, a device or a
// pipe yields nullptr (opening them would fail later, or block the request). nullptr too when the
// file is missing or unreadable. The descriptor is not inherited by child processes.
FilePointer openFileForReading(const char* name);

// Why openFileForReading(name) yielded nullptr, looked at afterwards, so for a report only: the
// file may have changed in between.
enum class OpenFailure : std::uint8_t {
  Missing = 0,         // nothing of that name (or a directory on its path is missing)
  NotRegularFile = 1,  // a directory, a device, a pipe or a socket
  Unreadable = 2,      // there, but it may not be read (or cannot be looked at)
};
OpenFailure openFailureOf(const char* name);

// Creates an anonymous file open for reading and writing, without a name in any directory, so the
// system removes it when it is closed on every path: in memory, or where the system has no
// anonymous memory files, createAnonymousFileIn(fallbackDirectory). nullptr when none can be made.
FilePointer createTemporaryFile(const std::string& fallbackDirectory = P_tmpdir);

// TMPDIR as it stands now, or "/tmp" when it is unset or empty: where the request's temporary files
// go when the system has no anonymous memory files. The main flow reads it once, after the
// configuration file and before the request's parameters, so that nothing assigned later in the
// request moves them.
std::string recordTemporaryDirectory();

// Creates a file open for reading and writing in `directory` that has no name there (O_TMPFILE),
// so the system removes it when it is closed. nullptr when the directory cannot hold one.
FilePointer createAnonymousFileIn(const std::string& directory);

// Reads the whole of `file` from its first byte into `bytes`, which it allocates; yields the number
// of bytes read, 0 for an empty file, or -1 when the size cannot be found, memory cannot be had or
// no byte of a non-empty file can be read. A file longer than `limit` bytes yields -1 too. The
// memory of a file of several megabytes is asked to be held in huge pages where the system has them.
std::int64_t readWholeFile(std::FILE* file, std::unique_ptr<unsigned char[]>& bytes,
                           std::int64_t limit);

// Gives the memory of the whole pages within bytes[first..last-1] back to the system, for a reader
// that is done with them: reading them afterwards yields zero bytes. `bytes` is memory the program
// allocated for itself (such as what readWholeFile allocates), which it may still free as usual.
// False when the system kept them; the bytes are then as they were.
bool releasePages(unsigned char* bytes, std::int64_t first, std::int64_t last);

// The size of `file` in bytes after flushing it; -1 when it cannot be found.
std::int64_t fileSize(std::FILE* file);

// Whether a file of `size` bytes has reached the process's file-size limit, so that no further
// byte could be written to it: what was meant to go there may have been cut short.
bool reachesFileSizeLimit(std::int64_t size);

// Copies the whole content of `file`, from its first byte, to `to`: every byte exactly once, in
// order, zero bytes included, through `to`'s descriptor after flushing it. False when a write
// failed.
bool copyFile(std::FILE* file, std::FILE* to);

// Appends size bytes at `data` to `to`: straight through its descriptor, in one system call where
// the system takes them at once, when the stream holds nothing unwritten, and through the stream
// otherwise. False when a write failed; what was written before stays.
bool appendToStream(std::FILE* to, const void* data, std::size_t size);

// Writes `bytes` to `directory`/`fileName` through a new file renamed into place, so that a link of
// that name is replaced rather than followed and no half-written file is ever left there; the new
// file's mode follows the umask. False, with the system's reason in `error`, when it cannot.
bool replaceFile(const std::string& directory, const std::string& fileName, std::string_view bytes,
                 std::string& error);

// Seals `file`, one of the program's own memory files (createTemporaryFile), against any change of
// its size or bytes, so that it can be looked through in a mapping: no command, and no process one
// leaves behind holding it, can then write to it or cut it short. Once sealed it is only read.
// False when it cannot be sealed (a file made in a directory, a site's file); it is then as it was.
bool sealOwnFile(std::FILE* file);

// Whether `file`, read from its first byte in pieces (or in a mapping when it is sealed against
// change), holds one of `upperWords` (upper case, none
// longer than 64 bytes) in some letter case; stops at the first found. Nothing when the file cannot
// be read whole. For the pass loop's check that a further pass would only copy its input.
std::optional<bool> fileHoldsUpcasedWord(std::FILE* file,
                                         std::span<const std::string_view> upperWords);
// The same for a caller that has just found the file's size (fileSize): `size`.
std::optional<bool> fileHoldsUpcasedWord(std::FILE* file,
                                         std::span<const std::string_view> upperWords,
                                         std::int64_t size);

#endif  // QUILLMERE_EXEC_FILE_STREAM_H_
