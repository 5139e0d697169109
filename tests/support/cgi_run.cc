// Running the program as a web server would.
#include "tests/support/cgi_run.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

std::string quillmereBinary() { return QUILLMERE_BINARY; }
std::string sourceDirectory() { return QUILLMERE_SOURCE_DIR; }

namespace {

int fileHolding(const std::string& bytes) {
  int fd = memfd_create("cgi-body", MFD_CLOEXEC);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string contentOf(int fd) {
  std::string out;
  lseek(fd, 0, SEEK_SET);
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

CgiResult runCgi(const CgiRun& run) {
  CgiResult result;
  std::string program = run.program.empty() ? quillmereBinary() : run.program;
  std::vector<std::string> environment = run.environment;
  bool hasPath = false;
  for (const std::string& entry : environment) hasPath = hasPath || entry.rfind("PATH=", 0) == 0;
  if (!hasPath)
    environment.push_back(std::string("PATH=") +
                          (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"));
  // Sanitizer builds report through these; they are no part of the request.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (getenv(name) != nullptr) environment.push_back(std::string(name) + "=" + getenv(name));
  }

  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> words = {program};
  words.insert(words.end(), run.arguments.begin(), run.arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  int input = fileHolding(run.body);
  int errors = memfd_create("cgi-stderr", MFD_CLOEXEC);
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return result;

  pid_t child = fork();
  if (child == 0) {
    dup2(input, 0);
    dup2(pipeFds[1], 1);
    dup2(errors, 2);
    closefrom(3);  // a web server hands over nothing else
    if (!run.directory.empty() && chdir(run.directory.c_str()) != 0) _exit(126);
    if (run.descriptorLimit > 0) {
      rlimit limit = {static_cast<rlim_t>(run.descriptorLimit),
                      static_cast<rlim_t>(run.descriptorLimit)};
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (run.asNobody && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(125);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(pipeFds[1]);
  close(input);

  double deadline = now() + run.timeoutSeconds;
  char buffer[65536];
  for (;;) {
    int left = static_cast<int>((deadline - now()) * 1000);
    if (left <= 0) {
      result.timedOut = true;
      kill(child, SIGKILL);
      break;
    }
    pollfd p = {pipeFds[0], POLLIN, 0};
    int ready = poll(&p, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  close(pipeFds[0]);
  int status = 0;
  rusage usage;
  std::memset(&usage, 0, sizeof usage);
  while (wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.peakKilobytes = usage.ru_maxrss;
  result.errorOutput = contentOf(errors);
  close(errors);
  return result;
}
