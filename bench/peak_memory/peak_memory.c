/* Runs a command and prints the most memory its own process held at once, counting what it keeps in
 * anonymous temporary files (memory files, and files without a name in a directory) as memory:
 * "resident KB total KB files KB", where resident is the peak resident set, total the peak of the
 * resident set plus the bytes of the temporary files it had open at that moment (a mapped
 * temporary file is counted once, as a file), and files the peak of those bytes alone. The
 * processes the command starts are not counted. The command's standard input and output are this
 * program's.
 *
 * The command runs traced and stops at the start of every system call, where its memory is read:
 * the resident set and the files shrink only by a system call (unmapping, closing, truncating,
 * exiting), so the largest reading is the peak. Exit status: the command's, or 125 when it could
 * not be run or measured. */
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

/* Reads the fields of /proc/PID/status that count the process's memory, in kilobytes. */
static int readStatus(pid_t pid, long *anonymous, long *fileBacked, long *highWater) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
  FILE *status = fopen(path, "r");
  if (status == NULL) return 0;
  char line[256];
  int found = 0;
  while (fgets(line, sizeof line, status) != NULL) {
    if (sscanf(line, "RssAnon: %ld", anonymous) == 1) found |= 1;
    if (sscanf(line, "RssFile: %ld", fileBacked) == 1) found |= 2;
    if (sscanf(line, "VmHWM: %ld", highWater) == 1) found |= 4;
  }
  fclose(status);
  return found == 7;
}

/* The bytes of the anonymous files the process holds open, each file once, in kilobytes. */
static long temporaryKilobytes(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/fd", (int)pid);
  DIR *descriptors = opendir(path);
  if (descriptors == NULL) return 0;
  struct {
    dev_t device;
    ino_t inode;
  } seen[256];
  int seenCount = 0;
  long long bytes = 0;
  struct dirent *entry;
  while ((entry = readdir(descriptors)) != NULL) {
    if (entry->d_name[0] == '.') continue;
    char link[320];
    char target[512];
    snprintf(link, sizeof link, "/proc/%d/fd/%s", (int)pid, entry->d_name);
    ssize_t length = readlink(link, target, sizeof target - 1);
    if (length <= 0) continue;
    target[length] = '\0';
    const char *deleted = " (deleted)";
    size_t deletedLength = strlen(deleted);
    int anonymous = strncmp(target, "/memfd:", 7) == 0 ||
                    ((size_t)length > deletedLength &&
                     strcmp(target + length - deletedLength, deleted) == 0);
    struct stat file;
    if (!anonymous || stat(link, &file) != 0 || !S_ISREG(file.st_mode)) continue;
    int again = 0;
    for (int i = 0; i < seenCount; ++i) {
      if (seen[i].device == file.st_dev && seen[i].inode == file.st_ino) again = 1;
    }
    if (again) continue;
    if (seenCount < (int)(sizeof seen / sizeof seen[0])) {
      seen[seenCount].device = file.st_dev;
      seen[seenCount].inode = file.st_ino;
      ++seenCount;
    }
    bytes += file.st_size;
  }
  closedir(descriptors);
  return (long)((bytes + 1023) / 1024);
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: peak_memory COMMAND [ARGUMENT...]\n");
    return 125;
  }
  pid_t child = fork();
  if (child < 0) return 125;
  if (child == 0) {
    if (ptrace(PTRACE_TRACEME, 0, NULL, NULL) != 0) _exit(126);
    raise(SIGSTOP);
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) return 125;
  /* System-call stops are told apart from signals, and the command dies with this program. */
  if (ptrace(PTRACE_SETOPTIONS, child, NULL,
             (void *)(long)(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL)) != 0) {
    return 125;
  }
  long peakResident = 0, peakTotal = 0, peakFiles = 0;
  int entering = 1;
  int signal = 0;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, child, NULL, (void *)(long)signal) != 0) return 125;
    signal = 0;
    if (waitpid(child, &status, __WALL) != child) return 125;
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (!WIFSTOPPED(status)) continue;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      /* A signal for the command, handed on; the stop after execve is the kernel's own. */
      if (WSTOPSIG(status) != SIGTRAP) signal = WSTOPSIG(status);
      continue;
    }
    if (entering) {
      long anonymous = 0, fileBacked = 0, highWater = 0;
      if (readStatus(child, &anonymous, &fileBacked, &highWater)) {
        long files = temporaryKilobytes(child);
        if (highWater > peakResident) peakResident = highWater;
        if (files > peakFiles) peakFiles = files;
        if (anonymous + fileBacked + files > peakTotal) peakTotal = anonymous + fileBacked + files;
      }
    }
    entering = !entering;
  }
  if (peakTotal < peakResident) peakTotal = peakResident;
  fprintf(stderr, "resident %ld total %ld files %ld\n", peakResident, peakTotal, peakFiles);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 125;
}
