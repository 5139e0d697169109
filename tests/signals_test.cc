// End-to-end cases for a request that is ended while a script runs, as a web server ends a CGI that
// runs too long: no script outlives its request.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/end_to_end.h"
#include "tests/support/requests.h"

namespace {

// How a script takes SIGTERM.
enum class OnTerm {
  Ends,     // the default: it ends at once
  Ignores,  // only SIGKILL ends it
  Tidies,   // it takes a third of a second to tidy up, notes that in the file "tidied", and ends
};

// A script that records its own process and its parent, then sleeps far longer than any case.
std::string sleepingScript(OnTerm onTerm) {
  const char* handler = "";
  if (onTerm == OnTerm::Ignores) handler = "$SIG{TERM} = 'IGNORE';\n";
  if (onTerm == OnTerm::Tidies) {
    handler =
        "$SIG{TERM} = sub { select(undef, undef, undef, 0.3); open(my $t, '>', 'tidied'); "
        "exit 1 };\n";
  }
  return std::string("<SCRIPT RUNON=SERVER><!--\n") + handler +
         "open(my $f, '>', 'pids.part') or die; print $f $$, ' ', getppid(); close $f;\n"
         "rename('pids.part', 'pids') or die; sleep 300;\n"
         "--></SCRIPT>";
}

// The processes the script recorded: itself and its parent (the shell, or the program when the
// script took the shell's place). Waits up to `seconds` for the record.
std::vector<pid_t> scriptProcesses(const std::string& site, pid_t program, double seconds) {
  for (double waited = 0; waited < seconds; waited += 0.01) {
    const std::string pids = readFile(site + "/pids");
    if (!pids.empty()) {
      std::vector<pid_t> found = {static_cast<pid_t>(std::atol(pids.c_str()))};
      const pid_t parent = static_cast<pid_t>(std::atol(pids.c_str() + pids.find(' ') + 1));
      if (parent != program) found.push_back(parent);
      return found;
    }
    usleep(10000);
  }
  return {};
}

struct EndCase {
  std::string name;
  std::string command;  // SCRIPT_PERL
  int signal;
  OnTerm onTerm = OnTerm::Ends;
};

}  // namespace

TEST(Signals, EndingTheProgramEndsItsScript) {
  // SIGTERM, SIGINT and SIGHUP end the script's process group (SIGTERM, then SIGKILL after a grace
  // of a second, which holds for the whole group, not only for the shell that leads it) and the
  // program exits with 128 + the signal's number; SIGKILL, which the program cannot see, ends the
  // command it started through the parent-death signal.
  const std::vector<EndCase> cases = {
      {.name = "SIGTERM, perl started by the shell", .command = "perl", .signal = SIGTERM},
      {.name = "SIGTERM, perl in the shell's place", .command = "exec perl", .signal = SIGTERM},
      {.name = "SIGINT", .command = "perl", .signal = SIGINT},
      {.name = "SIGHUP", .command = "perl", .signal = SIGHUP},
      {.name = "SIGTERM, a script under the shell that ignores it",
       .command = "perl",
       .signal = SIGTERM,
       .onTerm = OnTerm::Ignores},
      {.name = "SIGTERM, a script in the shell's place that ignores it",
       .command = "exec perl",
       .signal = SIGTERM,
       .onTerm = OnTerm::Ignores},
      {.name = "SIGTERM, a script under the shell that tidies up",
       .command = "perl",
       .signal = SIGTERM,
       .onTerm = OnTerm::Tidies},
      {.name = "SIGKILL, perl in the shell's place", .command = "exec perl", .signal = SIGKILL},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    Site layout(site("SCRIPT_PERL \"" + c.command + "\"\n", "[" + sleepingScript(c.onTerm) + "]"));
    CgiRun run;
    run.directory = layout.path();
    run.environment = kGet;
    CgiProcess program = startCgi(run);
    const std::vector<pid_t> script = scriptProcesses(layout.path(), program.pid, 30);
    ASSERT_FALSE(script.empty()) << "the script did not start";
    kill(program.pid, c.signal);
    const CgiResult result = finishCgi(program, 30);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, c.signal == SIGKILL ? -1 : 128 + c.signal);
    EXPECT_EQ(result.output, pageResponse(""));
    for (pid_t pid : script) {
      const bool gone = waitUntilGone(pid, 20);
      EXPECT_TRUE(gone) << "process " << pid << " of the script outlived its request";
      if (!gone) kill(pid, SIGKILL);
    }
    if (c.onTerm == OnTerm::Tidies) {
      EXPECT_TRUE(std::filesystem::exists(layout.path() + "/tidied")) << "no time to tidy up";
    }
  }
}
