/* Runs a command and prints the CPU time that the command's own process used, without the
 * processes it started: "user SECONDS system SECONDS". The command's standard input and output are
 * this program's. The times are read from the finished process before it is reaped, while the
 * kernel still holds them apart from its children's. Exit status: the command's, or 125 when it
 * could not be run or measured. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: own_cpu COMMAND [ARGUMENT...]\n");
    return 125;
  }
  pid_t child = fork();
  if (child < 0) return 125;
  if (child == 0) {
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  siginfo_t info;
  if (waitid(P_PID, (id_t)child, &info, WEXITED | WNOWAIT) != 0) return 125;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)child);
  FILE *stat = fopen(path, "r");
  char line[4096];
  size_t got = stat != NULL ? fread(line, 1, sizeof line - 1, stat) : 0;
  if (stat != NULL) fclose(stat);
  line[got] = '\0';
  int status = 0;
  waitpid(child, &status, 0);
  /* Fields after the command name, which ends at the last ')': state is field 3, utime 14, stime 15. */
  char *rest = strrchr(line, ')');
  unsigned long user = 0, system = 0;
  if (rest == NULL || sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                             &user, &system) != 2) {
    return 125;
  }
  double tick = (double)sysconf(_SC_CLK_TCK);
  fprintf(stderr, "user %.2f system %.2f\n", user / tick, system / tick);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 125;
}
