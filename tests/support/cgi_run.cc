// Running the program as a web server would.
#include "tests/support/cgi_run.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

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

constexpr const char* kHelperFlag = "--quillmere-cgi-helper";
constexpr int kPeakDescriptor = 3;  // where the helper reports the program's peak memory

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Runs in a fresh copy of the test binary that runCgi starts with the arguments
//   quillmere-cgi-helper --quillmere-cgi-helper NOFILE AS FSIZE XFSZ OPEN PROGRAM ARGUMENT...
// before anything else of the binary runs (NOFILE, AS and FSIZE are limits, 0 for none; XFSZ is 1
// to start the program with SIGXFSZ ignored; OPEN lists the descriptors to leave open on /dev/null,
// joined by ",", or is "-"). It forks the program from this small process, waits
// for it, writes its peak resident memory in kilobytes to descriptor 3, and ends as the program
// ended. A process forked straight from a test would count the test's own memory as the
// program's, since the kernel carries the larger peak across exec.
__attribute__((constructor)) void startThroughHelper(int argc, char** argv, char** envp) {
  constexpr int kProgramArgument = 7;
  if (argc <= kProgramArgument || std::strcmp(argv[1], kHelperFlag) != 0) return;
  pid_t program = fork();
  if (program == 0) {
    close(kPeakDescriptor);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (const char* number = argv[6]; *number >= '0' && *number <= '9';) {
      char* end = nullptr;
      const int descriptor = static_cast<int>(std::strtol(number, &end, 10));
      const int opened =
          open("/dev/null", O_RDWR);  // inherited across exec, as a server's would be
      if (opened < 0 || (opened != descriptor && dup2(opened, descriptor) != descriptor))
        _exit(126);
      if (opened != descriptor) close(opened);
      number = *end == ',' ? end + 1 : end;
    }
    const int resources[] = {RLIMIT_NOFILE, RLIMIT_AS, RLIMIT_FSIZE};
    for (int i = 0; i < 3; ++i) {
      const long value = std::atol(argv[2 + i]);
      if (value <= 0) continue;
      rlimit limit = {static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
      if (setrlimit(resources[i], &limit) != 0) _exit(126);
    }
    if (std::strcmp(argv[5], "1") == 0) signal(SIGXFSZ, SIG_IGN);
    execvpe(argv[kProgramArgument], argv + kProgramArgument, envp);
    _exit(127);
  }
  int status = 0;
  rusage usage;
  std::memset(&usage, 0, sizeof usage);
  while (program > 0 && wait4(program, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  std::string peak = std::to_string(usage.ru_maxrss);
  if (write(kPeakDescriptor, peak.data(), peak.size()) < 0) _exit(124);
  close(kPeakDescriptor);
  if (program < 0) _exit(127);
  if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
  signal(WTERMSIG(status), SIG_DFL);
  raise(WTERMSIG(status));
  _exit(128 + WTERMSIG(status));
}

// Whether every directory above `path` lets other users through, so that nobody can start it.
bool othersCanReach(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    struct stat status;
    if (stat(path.substr(0, slash).c_str(), &status) != 0 || (status.st_mode & S_IXOTH) == 0) {
      return false;
    }
  }
  return true;
}

// `program`, or a copy of it in a directory every user can reach when the build lives where
// nobody cannot go (a checkout under a private home directory, say). Copies are made once.
struct ProgramCopies {
  ~ProgramCopies() {
    std::error_code ignored;
    for (const auto& [program, copy] : byProgram) {
      std::filesystem::remove_all(std::filesystem::path(copy).parent_path(), ignored);
    }
  }
  std::map<std::string, std::string> byProgram;
};

std::string reachableByNobody(const std::string& program) {
  static ProgramCopies programCopies;
  std::map<std::string, std::string>& copies = programCopies.byProgram;
  if (othersCanReach(program)) return program;
  auto known = copies.find(program);
  if (known != copies.end()) return known->second;
  std::string directory = "/tmp/quillmere-program-XXXXXX";
  if (mkdtemp(directory.data()) == nullptr) return program;
  chmod(directory.c_str(), 0755);
  std::string copy = directory + "/" + program.substr(program.rfind('/') + 1);
  std::error_code failed;
  std::filesystem::copy_file(program, copy, failed);
  if (failed) return program;
  chmod(copy.c_str(), 0755);
  copies[program] = copy;
  return copy;
}

}  // namespace

std::vector<std::string> testWrapper() {
  std::vector<std::string> words;
  const char* wrapper = getenv("QUILLMERE_TEST_WRAPPER");
  if (wrapper == nullptr) return words;
  std::string text = wrapper;
  std::size_t first = 0;
  while (first < text.size()) {
    std::size_t space = text.find(' ', first);
    if (space == std::string::npos) space = text.size();
    if (space > first) words.push_back(text.substr(first, space - first));
    first = space + 1;
  }
  return words;
}

CgiResult runTool(const std::string& program, const std::string& directory,
                  const std::vector<std::string>& arguments,
                  const std::vector<std::string>& environment) {
  CgiRun run;
  run.program = program;
  run.directory = directory;
  run.arguments = arguments;
  run.environment = environment;
  return runCgi(run);
}

std::string bodyOf(const std::string& response) {
  const std::size_t blank = response.find("\n\n");
  return blank == std::string::npos ? "" : response.substr(blank + 2);
}

CgiResult runCgi(const CgiRun& run) {
  CgiResult result;
  std::string program = run.program.empty() ? quillmereBinary() : run.program;
  if (run.asNobody && geteuid() == 0) program = reachableByNobody(program);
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
  std::vector<std::string> words = testWrapper();
  words.push_back(program);
  words.insert(words.end(), run.arguments.begin(), run.arguments.end());

  int input = fileHolding(run.body);
  int errors = memfd_create("cgi-stderr", MFD_CLOEXEC);
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return result;

  // The program is started by a fresh copy of this binary (see startThroughHelper), so that its
  // peak memory is its own and not the memory this process held when it forked.
  int peak = memfd_create("cgi-peak", MFD_CLOEXEC);
  std::string descriptors;
  for (int descriptor : run.openDescriptors) {
    descriptors += (descriptors.empty() ? "" : ",") + std::to_string(descriptor);
  }
  std::vector<std::string> helperWords = {"quillmere-cgi-helper",
                                          kHelperFlag,
                                          std::to_string(run.descriptorLimit),
                                          std::to_string(run.addressSpaceLimit),
                                          std::to_string(run.fileSizeLimit),
                                          run.fileSizeSignalIgnored ? "1" : "0",
                                          descriptors.empty() ? "-" : descriptors};
  helperWords.insert(helperWords.end(), words.begin(), words.end());
  std::vector<char*> helperArgv;
  for (std::string& word : helperWords) helperArgv.push_back(word.data());
  helperArgv.push_back(nullptr);

  double started = now();
  pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);  // so that a timeout ends the program and every command it started
    dup2(input, 0);
    dup2(pipeFds[1], 1);
    dup2(errors, 2);
    dup2(peak, kPeakDescriptor);
    closefrom(kPeakDescriptor + 1);  // the helper opens what the case hands down
    if (!run.directory.empty() && chdir(run.directory.c_str()) != 0) _exit(126);
    if (run.asNobody && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(125);
    execve("/proc/self/exe", helperArgv.data(), envp.data());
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
      kill(-child, SIGKILL);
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
  result.elapsedSeconds = now() - started;
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::string peakText = contentOf(peak);
  result.peakKilobytes = peakText.empty() ? usage.ru_maxrss : std::atol(peakText.c_str());
  result.errorOutput = contentOf(errors);
  close(errors);
  close(peak);
  return result;
}

CgiProcess startCgi(const CgiRun& run) {
  CgiProcess process;
  std::vector<std::string> environment = run.environment;
  environment.push_back(std::string("PATH=") + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"));
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = run.program.empty() ? quillmereBinary() : run.program;
  std::vector<char*> argv = {program.data(), nullptr};
  int input = fileHolding(run.body);
  process.output = memfd_create("cgi-output", MFD_CLOEXEC);
  process.pid = fork();
  if (process.pid == 0) {
    setpgid(0, 0);  // so that the test can end everything the program started if it fails
    dup2(input, 0);
    dup2(process.output, 1);
    closefrom(3);
    if (!run.directory.empty() && chdir(run.directory.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(input);
  return process;
}

CgiResult finishCgi(CgiProcess& process, double seconds) {
  CgiResult result;
  const double deadline = now() + seconds;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(process.pid, &status, WNOHANG);
    if (done == process.pid) break;
    if (done < 0 && errno != EINTR) return result;
    if (now() >= deadline) {
      result.timedOut = true;
      kill(-process.pid, SIGKILL);
      while (waitpid(process.pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    usleep(5000);
  }
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.output = contentOf(process.output);
  close(process.output);
  process.output = -1;
  return result;
}

bool waitUntilGone(pid_t pid, double seconds) {
  const double deadline = now() + seconds;
  for (;;) {
    std::string stat;
    int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      stat = contentOf(fd);
      close(fd);
    }
    // A zombie has ended; only its parent's wait is missing.
    const std::size_t paren = stat.rfind(')');
    if (stat.empty() || (paren != std::string::npos && stat.compare(paren + 2, 1, "Z") == 0)) {
      return true;
    }
    if (now() >= deadline) return false;
    usleep(5000);
  }
}
