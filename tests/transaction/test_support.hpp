#pragma once

// Small helpers shared by the transaction tests: a temporary directory and file access.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>

namespace tessaly::transaction::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tessaly-tx-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    path_ = made ? std::filesystem::path(made) : std::filesystem::path();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

inline std::optional<std::string> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0xFFFF;
  return static_cast<unsigned>(st.st_mode) & 0777u;
}

// Names in `dir` that look like leftover temporary files.
inline int temp_files_in(const std::filesystem::path& dir) {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (name.size() > 4 && name.front() == '.' && name.ends_with(".tmp")) ++count;
  }
  return count;
}

// What a managed file looks like on disk: absent, or its bytes and permission bits.
struct FileState {
  bool present = false;
  std::string bytes;
  unsigned mode = 0;
  bool operator==(const FileState&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const FileState& s) {
  if (!s.present) return os << "(absent)";
  return os << "mode " << std::oct << s.mode << std::dec << " \"" << s.bytes << "\"";
}

inline FileState state_of(const std::filesystem::path& p) {
  auto bytes = read_bytes(p);
  if (!bytes) return {};
  return {true, *bytes, mode_of(p)};
}

inline void put_file(const std::filesystem::path& p, const std::string& bytes, unsigned mode) {
  write_bytes(p, bytes);
  std::filesystem::permissions(p, static_cast<std::filesystem::perms>(mode));
}

}  // namespace tessaly::transaction::testing
