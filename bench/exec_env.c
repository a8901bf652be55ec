/* exec_env NAME=VALUE PROGRAM ARG...: sets one environment variable and
 * replaces itself with PROGRAM.  hyperfine gives every command the same
 * environment; the benchmark runs wendle with and without a setting
 * through this helper alike, so both sides pay its one start. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: exec_env NAME=VALUE PROGRAM [ARG...]\n");
    return 2;
  }
  if (putenv(argv[1]) != 0) {
    perror("putenv");
    return 2;
  }
  execv(argv[2], argv + 2);
  perror(argv[2]);
  return 127;
}
