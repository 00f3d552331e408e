#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::fputs("Tessaly: the window is not built yet\n", stderr);
  return 1;
}
