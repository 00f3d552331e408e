// Prints "accept" or "refuse" for each file named, as the strict JSON reader decides.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "core/json.hpp"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::printf("%s\n", tessaly::core::parse_json(bytes).ok() ? "accept" : "refuse");
  }
  return 0;
}
