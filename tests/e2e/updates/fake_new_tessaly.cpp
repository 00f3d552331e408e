// Stands in for a newly installed tessaly: `--tessaly-token-helper` alone exits 2 as the real one
// does; any other start appends "<pid> <args...>" to $TESSALY_FAKE_NEW_MARKER and exits 0.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--tessaly-token-helper") == 0) {
    std::fputs("Missing Tessaly state path\n", stderr);
    return 2;
  }
  const char* marker = std::getenv("TESSALY_FAKE_NEW_MARKER");
  if (!marker) return 3;
  std::FILE* out = std::fopen(marker, "a");
  if (!out) return 4;
  std::fprintf(out, "%d", static_cast<int>(getpid()));
  for (int i = 1; i < argc; ++i) std::fprintf(out, " %s", argv[i]);
  std::fputc('\n', out);
  std::fclose(out);
  return 0;
}
