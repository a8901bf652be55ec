/* peak_rss LOG PROGRAM ARGV0 [ARG...]: runs PROGRAM with the argument
 * vector ARGV0 ARG..., waits, appends the peak resident set in kilobytes
 * of it and the children it waited for to LOG, and exits as PROGRAM did.
 * Built with -DSHIM_PROGRAM=... -DSHIM_LOG=... it stands in for that
 * program instead and passes its own argument vector on unchanged.
 * A small C program, so the memory its child holds before the exec stays
 * far below what is measured (a child forked from a script would count
 * the script's own). */
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv) {
#ifdef SHIM_PROGRAM
  const char *log_name = SHIM_LOG;
  const char *program = SHIM_PROGRAM;
  char **child_argv = argv;
  (void)argc;
  /* dorv.exe ends itself when its parent is not the wendle named here;
   * the shim stands between them, so it names itself. */
  if (getenv("WENDLE_DORV_PARENT")) {
    char pid[32];
    snprintf(pid, sizeof pid, "%ld", (long)getpid());
    setenv("WENDLE_DORV_PARENT", pid, 1);
  }
#else
  if (argc < 4) {
    fprintf(stderr, "usage: peak_rss LOG PROGRAM ARGV0 [ARG...]\n");
    return 2;
  }
  const char *log_name = argv[1];
  const char *program = argv[2];
  char **child_argv = argv + 3;
#endif
  pid_t child = fork();
  if (child < 0) {
    perror("fork");
    return 2;
  }
  if (child == 0) {
    execv(program, child_argv);
    perror(program);
    _exit(127);
  }
  int status;
  struct rusage usage;
  if (wait4(child, &status, 0, &usage) < 0) {
    perror("wait4");
    return 2;
  }
  FILE *log = fopen(log_name, "a");
  if (!log) {
    perror(log_name);
    return 2;
  }
  fprintf(log, "%ld\n", usage.ru_maxrss);
  if (fclose(log) != 0) return 2;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
