// Stands in for tessaly-app.so beside this build's tessaly and tessaly-window.so: its entry
// appends "<TESSALY_STAND_IN_VERSION> <pid> <args...>" to $TESSALY_FAKE_NEW_MARKER and returns 0.
// Built with TESSALY_STAND_IN_NEEDS_MISSING it also needs a library that is nowhere to be found.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#ifdef TESSALY_STAND_IN_NEEDS_MISSING
extern "C" int tessaly_missing_library_function();
#endif

extern "C" __attribute__((visibility("default"))) int tessaly_app_main(int argc, char** argv) {
#ifdef TESSALY_STAND_IN_NEEDS_MISSING
  if (tessaly_missing_library_function() != 0) return 5;
#endif
  const char* marker = std::getenv("TESSALY_FAKE_NEW_MARKER");
  if (!marker) return 3;
  std::FILE* out = std::fopen(marker, "a");
  if (!out) return 4;
  std::fprintf(out, "%s %d", TESSALY_STAND_IN_VERSION, static_cast<int>(getpid()));
  for (int i = 1; i < argc; ++i) std::fprintf(out, " %s", argv[i]);
  std::fputc('\n', out);
  std::fclose(out);
  return 0;
}
