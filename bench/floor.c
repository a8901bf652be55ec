/* floor DORV SCRIPT TEXT PROGRAM: runs "DORV -f SCRIPT TEXT" with its
 * output and error streams thrown away, then "DORV -f PROGRAM", and exits
 * with the second's status. SCRIPT and TEXT are the include-expansion
 * script and program text that wendle hands its first run under
 * WENDLE_HANDOFF=files, so this is the least any front end can do that
 * expands a program in one engine run and runs it in another: the
 * benchmark compares that hand-off with it. No shell, no temporary files;
 * build it statically, as wendle is. */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

static pid_t start(char **argv, int quiet) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    /* The expansion's records on its error stream are wendle's to read. */
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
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
  if (argc != 5) {
    fprintf(stderr, "usage: floor DORV SCRIPT TEXT PROGRAM\n");
    return 2;
  }
  char *expand[] = {argv[1], "-f", argv[2], argv[3], NULL};
  char *final[] = {argv[1], "-f", argv[4], NULL};
  if (finish(start(expand, 1)) != 0) {
    fprintf(stderr, "floor: the expansion run failed\n");
    return 1;
  }
  return finish(start(final, 0));
}
