/*
 * Whole-file helpers for tests; binary mode passes the bytes through unchanged.
 */
#include "fakes/test_files.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace tessaly::fakes {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  // stat follows symbolic links, so the mode is the target's. 0xFFFF exceeds the 0777 mask and
  // cannot be mistaken for real permissions.
  return ::stat(p.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode) & 0777u : 0xFFFFu;
}

}  // namespace tessaly::fakes
