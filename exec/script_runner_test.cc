// Tests for running one script command.
#include "exec/script_runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "exec/file_stream.h"
#include "tests/support/temp_dir.h"

// The quotes, semicolon and $ in the first command make plainCommandWords refuse it, so it runs
// through /bin/sh although the default start is the direct one. HOME shows as "none" because
// nothing of the test's own environment is added to the entries given.
TEST(ScriptRunner, CommandGetsTheScriptAndExactlyTheEnvironmentGiven) {
  FilePointer output = createTemporaryFile();
  ASSERT_NE(output, nullptr);
  // These seven bytes may still sit in the stream's buffer here. runScript flushes them before it
  // takes its starting offset, so they come before the command's output and are not counted in
  // `appended`.
  std::fputs("before|", output.get());
  // The length is given because the text holds a null byte, where a string built from the bare
  // literal would end. The two lines are 9 bytes each, 18 together.
  const std::string script("line one\nline\0two\n", 18);
  ScriptOutput ran = runScript(script, output.get(), "cat; echo \"[$QM_GIVEN][${HOME:-none}]\"",
                               {"QM_GIVEN=yes", "PATH=/usr/bin:/bin"});
  // This lands behind the command's output because runScript moves the stream to the end of the
  // file after the command wrote through its own descriptor.
  std::fputs("|after", output.get());
  EXPECT_TRUE(ran.started);
  EXPECT_TRUE(ran.whole);
  EXPECT_TRUE(WIFEXITED(ran.waitStatus) && WEXITSTATUS(ran.waitStatus) == 0);
  // cat copies the 18 script bytes and echo adds "[yes][none]" with its newline, 5 + 6 + 1 = 12,
  // so 30 bytes are appended.
  EXPECT_EQ(ran.appended, static_cast<std::int64_t>(script.size() + 12));
  EXPECT_EQ(contentOf(output.get()), "before|" + script + "[yes][none]\n|after");

  // The words are plain, but `exit` is a shell builtin, so this also goes through the shell. An
  // empty script and an empty environment are valid input, and a nonzero exit still counts as
  // started.
  ran = runScript("", output.get(), "exit 3", {});
  EXPECT_TRUE(ran.started);
  EXPECT_TRUE(WIFEXITED(ran.waitStatus) && WEXITSTATUS(ran.waitStatus) == 3);
  EXPECT_EQ(ran.appended, 0);
}

namespace {

// A program that prints what it sees: its arguments as the system handed them (argument 0
// included), its environment block sorted, its working directory, its descriptors, its blocked and
// ignored signals, then its standard input; it ends with the status its first argument gives.
constexpr char kProbe[] = R"(#!/usr/bin/perl
sub slurp { local $/; open(my $f, "<", $_[0]) or return "?"; binmode($f); my $t = <$f>; $t }
my @environment = sort split(/\0/, slurp("/proc/self/environ"));
print "arguments: ", join("|", split(/\0/, slurp("/proc/self/cmdline"))), "\n";
print "environment: $_\n" for @environment;
print "directory: ", readlink("/proc/self/cwd"), "\n";
opendir(my $fds, "/proc/self/fd") or die;
my $own = fileno($fds);
for my $fd (sort { $a <=> $b } grep { /^\d+$/ && $_ != $own } readdir($fds)) {
  print "descriptor $fd: ", readlink("/proc/self/fd/$fd"), "\n";
}
print grep { /^Sig(Blk|Ign):/ } split(/^/m, slurp("/proc/self/status"));
binmode(STDIN);
print "input: ", join("", <STDIN>), "\n";
exit($ARGV[0] // 0);
)";

// What one run of a command came to, as a script and the program see it.
struct Seen {
  std::string output;  // what the command wrote to its standard output
  std::string errors;  // what it (or the shell) wrote to standard error
  // Kept as the raw wait status, not the exit code, so that an exit and an end by a signal stay
  // distinct.
  int waitStatus = 0;
  // False as well when a direct start was tried and fell back to the shell.
  bool direct = false;
};

// Runs `command` with `environment` and `script` on its standard input, standard error caught.
Seen seenThrough(ScriptStart start, const std::string& command,
                 const std::vector<std::string>& environment, const std::string& script) {
  // The pointers refer to the strings of `environment`, which outlive the call. No closing null
  // pointer is added, since runScript appends its own.
  std::vector<const char*> entries;
  for (const std::string& entry : environment) entries.push_back(entry.c_str());
  FilePointer output = createTemporaryFile();
  FilePointer errors = createTemporaryFile();
  std::fflush(stderr);
  const int savedErrors = dup(2);
  // runScript is called below with its default error descriptor, 2, so the test process's own
  // descriptor 2 has to lead to the file during the run. Anything the test itself wrote to
  // standard error in that time would be caught too.
  dup2(fileno(errors.get()), 2);
  const ScriptOutput ran = runScript(script, output.get(), command, entries, start);
  // Restored before the results are handed back, so that a failing check reports to the real
  // standard error.
  dup2(savedErrors, 2);
  close(savedErrors);
  return {contentOf(output.get()), contentOf(errors.get()), ran.waitStatus, ran.direct};
}

// Replaces each `from`, left to right: "@/first:@/bin" with "@" turned into "/t" gives
// "/t/first:/t/bin". `from` must not be empty, because an empty text is found at every position
// and the loop would not end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    // Skips the text just put in, so a replacement that itself contains `from` is not replaced
    // again without end.
    at += to.size();
  }
  return text;
}

class ScriptStartTest : public TempDirTest {};

}  // namespace

// Every command runs through the shell and directly (where it needs no shell); a script sees the
// same in both, and the program gets the same output, messages and exit status.
TEST_F(ScriptStartTest, AScriptSeesWhatItSeesThroughTheShell) {
  const std::string here = dir->path;
  writeFile(here + "/bin/probe", kProbe);
  chmod((here + "/bin/probe").c_str(), 0755);
  writeFile(here + "/probe", kProbe);
  chmod((here + "/probe").c_str(), 0755);
  writeFile(here + "/first/probe", kProbe);  // found first, but not executable
  writeFile(here + "/noexec", kProbe);
  // Executable but without a "#!" line, so the system cannot start it directly, while the shell
  // runs its lines itself.
  writeFile(here + "/plain/probe", "echo \"no #! line: $0 $1\"; exit 4\n");
  chmod((here + "/plain/probe").c_str(), 0755);
  writeFile(here + "/work/probe", kProbe);
  chmod((here + "/work/probe").c_str(), 0755);
  // The link and the directory are one file to stat, which is how environmentThroughShell decides
  // that a PWD of @/link may be kept.
  ASSERT_EQ(symlink((here + "/work").c_str(), (here + "/link").c_str()), 0);
  // From here on, "../probe" means the copy in the temporary directory, and an empty PATH entry
  // finds the copy in work.
  ASSERT_EQ(chdir("work"), 0);

  const std::string path = "PATH=/usr/bin:/bin";
  struct Case {
    std::string name;
    std::string command;                   // @ stands for the temporary directory
    std::vector<std::string> environment;  // so does @ here
    bool direct;                           // whether the command starts without the shell
    std::string seen;                      // a line the output must hold
  };
  // Cases marked false are of two kinds: the last has a quote and a $, so it is never tried
  // directly; the others are plain, but their start fails and falls back to the shell. For the
  // empty PATH directory, the candidates are /nonexistent/probe, probe and /usr/bin/probe; the
  // second exists in work, so the program sees the bare name "probe".
  const Case cases[] = {
      {"found along PATH", "perl @/bin/probe 0 a\tb", {path, "QM=1"}, true, "arguments: perl|"},
      {"the shell's default path", "perl @/bin/probe", {"QM=1"}, true, "environment: PWD=@/work"},
      {"a path", "@/bin/probe 3 x", {path}, true, "arguments: /usr/bin/perl|@/bin/probe|3|x"},
      {"a relative path", "../probe 0", {path}, true, "directory: @/work"},
      {"bytes beyond ASCII",
       "perl @/bin/probe 0 caf\xc3\xa9 \x81\x88",
       {path, "V=\x81\xff"},
       true,
       "environment: V=\x81\xff"},
      {"names the shell drops",
       "perl @/bin/probe",
       {path, "e-mail=x", "1A=x", "A.B=x", "caf\xc3\xa9=x", "noequals", "=x", "=", "_ok=1", "x="},
       true,
       "environment: _ok=1"},
      {"one entry a name",
       "perl @/bin/probe",
       {"A=1", path, "A=2", "a=3"},
       true,
       "environment: A=2"},
      {"PPID, OPTIND and IFS reset",
       "perl @/bin/probe",
       {path, "PPID=1", "OPTIND=7", "IFS=x", "OPTARG=o", "LINENO=9", "PS4=p"},
       true,
       "environment: OPTIND=1"},
      {"PWD that names the directory through a link",
       "perl @/bin/probe",
       {path, "PWD=@/link"},
       true,
       "environment: PWD=@/link"},
      {"PWD with a trailing slash and a dot",
       "perl @/bin/probe",
       {path, "PWD=@/link/./"},
       true,
       "environment: PWD=@/link/./"},
      {"PWD of another directory",
       "perl @/bin/probe",
       {path, "PWD=@"},
       true,
       "environment: PWD=@/work"},
      {"a relative PWD", "perl @/bin/probe", {path, "PWD=work"}, true, "environment: PWD=@/work"},
      {"an empty directory in PATH",
       "probe 0",
       {"PATH=/nonexistent::/usr/bin"},
       true,
       "arguments: /usr/bin/perl|probe|0"},
      {"the working directory in PATH",
       "probe 0",
       {"PATH=/nonexistent:@"},
       true,
       "arguments: /usr/bin/perl|@/probe|0"},
      {"a file found first that cannot run",
       "probe 0",
       {"PATH=@/first:@/bin"},
       false,
       "arguments: /usr/bin/perl|@/bin/probe|0"},
      {"no #! line", "probe 5", {"PATH=@/plain"}, false, "no #! line: @/plain/probe 5"},
      {"a command that does not exist", "no-such-command-17 x", {path}, false, "not found"},
      {"a path that does not exist", "@/none/probe x", {path}, false, "not found"},
      {"a path that cannot run", "@/noexec x", {path}, false, "Permission denied"},
      {"a command that needs the shell",
       "perl @/bin/probe 0 \"$QM\"",
       {path, "QM=1"},
       false,
       "arguments: perl|@/bin/probe|0|1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string command = replaceAll(c.command, "@", here);
    std::vector<std::string> environment;
    for (const std::string& entry : c.environment)
      environment.push_back(replaceAll(entry, "@", here));
    const std::string script = "print 1;\n\0<tail>";
    // The shell's run is the reference. Both runs start from this same process, so a reset PPID
    // has the same value in each.
    const Seen shell = seenThrough(ScriptStart::ThroughShell, command, environment, script);
    const Seen direct =
        seenThrough(ScriptStart::DirectWhereNoShellIsNeeded, command, environment, script);
    EXPECT_FALSE(shell.direct);
    EXPECT_EQ(direct.direct, c.direct);
    // The probe sorts its environment before printing, so the order of entries, which may differ
    // between the two ways, does not matter here.
    EXPECT_EQ(direct.output, shell.output);
    EXPECT_EQ(direct.errors, shell.errors);
    // Raw statuses can be compared only for commands that exit by themselves. After a signal, the
    // direct run would show the signal and the shell 128 plus its number.
    EXPECT_EQ(direct.waitStatus, shell.waitStatus);
    // Equal results could both be wrong, so one expected text is looked for as well. Both streams
    // are searched because "not found" and "Permission denied" come on standard error, the probe's
    // lines on standard output. The shell's run is enough, as the direct one was compared with it
    // above.
    EXPECT_NE((shell.output + shell.errors).find(replaceAll(c.seen, "@", here)), std::string::npos)
        << shell.output << shell.errors;
  }
}

// Here the descriptor is passed as an argument and the test's own descriptor 2 stays as it is.
// Descriptor 3 in the listings is the one ls opens to read the directory, so a descriptor leaked
// to the command would appear as an extra number.
TEST(ScriptRunner, StandardErrorGoesToTheDescriptorGiven) {
  struct Case {
    const char* command;
    ScriptStart start;
    bool direct;
    const char* output;
    const char* errors;
  } cases[] = {
      {"echo out; echo err >&2; ls /proc/self/fd", ScriptStart::ThroughShell, false,
       "out\n0\n1\n2\n3\n", "err\n"},
      {"ls /proc/self/fd /nonexistent", ScriptStart::DirectWhereNoShellIsNeeded, true,
       "/proc/self/fd:\n0\n1\n2\n3\n",
       "ls: cannot access '/nonexistent': No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    FilePointer output = createTemporaryFile();
    FilePointer errors = createTemporaryFile();
    ASSERT_NE(output, nullptr);
    ASSERT_NE(errors, nullptr);
    const ScriptOutput ran = runScript("", output.get(), c.command, {"PATH=/usr/bin:/bin"},
                                       c.start, fileno(errors.get()));
    // In the second case ls fails on the missing path, yet it was started and waited for, which is
    // what `started` reports.
    EXPECT_TRUE(ran.started);
    EXPECT_EQ(ran.direct, c.direct);
    // The descriptor given is standard error, and is not handed on a second time.
    EXPECT_EQ(contentOf(output.get()), c.output);
    EXPECT_EQ(contentOf(errors.get()), c.errors);
  }
}
