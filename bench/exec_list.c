/* exec_list LIST PROGRAM ARG...: replaces itself with PROGRAM, giving it
 * ARG... followed by one argument per line of LIST.  The benchmark uses it
 * to hand the engine more operands than fit in one command string; it
 * execs in place, so the only cost it adds is one start of itself. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: exec_list LIST PROGRAM [ARG...]\n");
    return 2;
  }
  FILE *list = fopen(argv[1], "r");
  if (!list) {
    perror(argv[1]);
    return 2;
  }
  size_t count = 0, room = (size_t)argc + 1024;
  char **args = malloc(room * sizeof *args);
  if (!args) return 2;
  for (int i = 2; i < argc; i++) args[count++] = argv[i];
  char *line = NULL;
  size_t size = 0;
  ssize_t length;
  while ((length = getline(&line, &size, list)) >= 0) {
    if (length > 0 && line[length - 1] == '\n') line[--length] = '\0';
    if (count + 2 > room) {
      room *= 2;
      args = realloc(args, room * sizeof *args);
      if (!args) return 2;
    }
    args[count++] = strdup(line);
  }
  args[count] = NULL;
  execv(argv[2], args);
  perror(argv[2]);
  return 127;
}
