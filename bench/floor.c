/* floor [-o] DORV SCRIPT TEXT PROGRAM: runs "DORV -f SCRIPT TEXT" with its
 * output and error streams thrown away, then "DORV -f PROGRAM", and exits
 * with the second's status. SCRIPT and TEXT are the include-expansion script and program text
 * that wendle hands its first run, so this is the least any front end can
 * do that expands a program in one engine run and runs it in another: the
 * benchmark compares wendle with it. No shell, no temporary files; build
 * it statically, as wendle is.
 *
 * With -o the second run starts while the first runs and reads PROGRAM's
 * bytes from a pipe, /dev/fd/N, that floor fills once the first has ended
 * with status 0: the least a front end can do that runs both at once. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

static pid_t start(char **argv, int quiet, int keep) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    /* The expansion's records on its error stream are wendle's to read. */
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (keep >= 0) posix_spawn_file_actions_adddup2(&actions, keep, keep);
  pid_t child;
  int error = posix_spawn(&child, argv[0], &actions, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    fprintf(stderr, "floor: cannot start %s\n", argv[0]);
    return -1;
  }
  return child;
}

static int finish(pid_t child) {
  int status;
  if (child < 0) return 127;
  while (waitpid(child, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int main(int argc, char **argv) {
  int overlap = argc > 1 && strcmp(argv[1], "-o") == 0;
  if (argc != 5 + overlap) {
    fprintf(stderr, "usage: floor [-o] DORV SCRIPT TEXT PROGRAM\n");
    return 2;
  }
  argv += overlap;
  char *expand[] = {argv[1], "-f", argv[2], argv[3], NULL};
  if (!overlap) {
    char *final[] = {argv[1], "-f", argv[4], NULL};
    if (finish(start(expand, 1, -1)) != 0) {
      fprintf(stderr, "floor: the expansion run failed\n");
      return 1;
    }
    return finish(start(final, 0, -1));
  }
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return 2;
  char name[32];
  snprintf(name, sizeof name, "/dev/fd/%d", ends[0]);
  char *final[] = {argv[1], "-f", name, NULL};
  pid_t first = start(expand, 1, -1);
  pid_t second = start(final, 0, ends[0]);
  close(ends[0]);
  if (finish(first) != 0) {
    fprintf(stderr, "floor: the expansion run failed\n");
    return 1;
  }
  int program = open(argv[4], O_RDONLY);
  char buffer[65536];
  ssize_t got;
  while (program >= 0 && (got = read(program, buffer, sizeof buffer)) > 0)
    if (write(ends[1], buffer, (size_t)got) != got) break;
  close(ends[1]);
  return finish(second);
}
