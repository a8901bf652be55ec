/* goal_floor exec ENGINE ARG...: replaces itself with ENGINE ARG..., the
 * least a front end can do that gives way to its engine (wendle's one
 * run).
 *
 * goal_floor wait ENGINE ARG...: starts ENGINE ARG... by vfork and exec,
 * waits for it and exits with its status, the least a front end can do
 * that waits for its engine (as wendle does, to check the program after a
 * failed run).
 *
 * goal_floor memfd PROGRAM ENGINE ARG...: copies PROGRAM into a memory
 * file in writes of 1 MB, then starts "ENGINE -f /dev/fd/N ARG..." as wait
 * does: the least a front end can do that hands its engine a program
 * written into memory.
 *
 * No shell, no allocation beyond the argument vector; build it
 * statically, as wendle is. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

static int run_and_wait(char **argv) {
  pid_t child = vfork();
  if (child == 0) {
    execve(argv[0], argv, environ);
    _exit(127);
  }
  if (child < 0) {
    perror("goal_floor: vfork");
    return 2;
  }
  int status;
  while (waitpid(child, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/* The copy of PROGRAM in a memory file the engine inherits, or -1. */
static int memory_copy(const char *program) {
  int in = open(program, O_RDONLY | O_CLOEXEC);
  int out = memfd_create("program", 0);
  if (in < 0 || out < 0) return -1;
  enum { piece = 1 << 20 };
  static char buffer[piece];
  ssize_t got;
  while ((got = read(in, buffer, piece)) > 0)
    if (write(out, buffer, (size_t)got) != got) return -1;
  close(in);
  return got == 0 ? out : -1;
}

int main(int argc, char **argv) {
  if (argc >= 3 && strcmp(argv[1], "exec") == 0) {
    execve(argv[2], argv + 2, environ);
    perror(argv[2]);
    return 127;
  }
  if (argc >= 3 && strcmp(argv[1], "wait") == 0) return run_and_wait(argv + 2);
  if (argc >= 4 && strcmp(argv[1], "memfd") == 0) {
    int fd = memory_copy(argv[2]);
    if (fd < 0) {
      perror("goal_floor: memory file");
      return 2;
    }
    char name[32];
    snprintf(name, sizeof name, "/dev/fd/%d", fd);
    /* ENGINE -f /dev/fd/N ARG... NULL */
    char **engine = calloc((size_t)argc, sizeof *engine);
    if (!engine) return 2;
    engine[0] = argv[3];
    engine[1] = "-f";
    engine[2] = name;
    for (int i = 4; i < argc; i++) engine[i - 1] = argv[i];
    return run_and_wait(engine);
  }
  fprintf(stderr,
          "usage: goal_floor exec|wait ENGINE [ARG...]\n"
          "       goal_floor memfd PROGRAM ENGINE [ARG...]\n");
  return 2;
}
