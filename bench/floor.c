/* floor DORV ARG...: runs DORV ARG... twice, one run after the other, the
 * first with its output thrown away, and exits with the second's status.
 * That is the least any front end can do that expands a program in one
 * engine run and runs it in another: the benchmark compares wendle with it.
 * No shell, no temporary files; build it statically, as wendle is. */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

static int run(char **argv, int quiet) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t child;
  int error = posix_spawn(&child, argv[0], &actions, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    fprintf(stderr, "floor: cannot start %s\n", argv[0]);
    return 127;
  }
  int status;
  while (waitpid(child, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: floor DORV [ARG...]\n");
    return 2;
  }
  run(argv + 1, 1);
  return run(argv + 1, 0);
}
