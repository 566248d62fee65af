/* A native stand-in updater: writes its arguments, one a line, to "args" in
   the folder it was started in. */
#include <stdio.h>

int main(int argc, char** argv) {
  FILE* out = fopen("args.part", "w");
  if (out == NULL) return 1;
  for (int i = 1; i < argc; ++i) fprintf(out, "%s\n", argv[i]);
  if (fclose(out) != 0) return 1;
  return rename("args.part", "args") == 0 ? 0 : 1;
}
