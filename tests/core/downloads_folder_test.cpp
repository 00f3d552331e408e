/*
 * Plants odd files where user-dirs.dirs is looked up under a temporary HOME and checks that
 * downloads_folder still answers, with ~/Downloads. A regular file with the same line then shows
 * that the line itself is valid.
 */
#include "core/downloads_folder.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "fakes/bounded_call.hpp"
#include "fakes/saved_environment.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/test_files.hpp"

namespace tessaly::core {
namespace {

namespace fs = std::filesystem;

// A user-dirs.dirs that is no readable file: the folder is ~/Downloads, as without one, at once.
TEST(DownloadsFolder, AnOddUserDirsFileCountsAsNone) {
  fakes::SavedEnvironment saved;
  fakes::TempDir home("tessaly-downloads");
  ::setenv("HOME", home.path().c_str(), 1);
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  // Copied before the unset, which may invalidate the pointer from getenv.
  const std::optional<std::string> kept_config_home =
      config_home ? std::optional<std::string>(config_home) : std::nullopt;
  ::unsetenv("XDG_CONFIG_HOME");
  const fs::path file = home / ".config" / "user-dirs.dirs";
  const std::string line = "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
  struct Case {
    const char* name;
    void (*plant)(const fs::path& file, const std::string& line);
  };
  // Opening a FIFO to read can block for want of a writer, and /dev/zero never ends. The large
  // file starts with the valid line, so finding that line is not enough: 1 MiB of filler rules out
  // the whole file.
  const Case cases[] = {
      {"a FIFO", [](const fs::path& f, const std::string&) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const fs::path& f, const std::string&) { fs::create_symlink("/dev/zero", f); }},
      {"a file past the cap",
       [](const fs::path& f, const std::string& l) { fakes::write_file(f, l + std::string(1 << 20, '#') + "\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(file.parent_path());
    // mkfifo and create_symlink fail on an existing name, so the previous case's file goes first.
    fs::remove(file);
    // An ASSERT inside the lambda leaves only the lambda; this wrapper ends the test as well.
    ASSERT_NO_FATAL_FAILURE(c.plant(file, line));
    std::optional<bool> answered = fakes::call_within([&] {
      auto folder = downloads_folder();
      return folder.ok() && *folder == home / "Downloads";
    });
    ASSERT_TRUE(answered.has_value()) << "downloads_folder did not answer";
    EXPECT_TRUE(*answered);
  }
  // The same line in a regular file is followed.
  fs::remove(file);
  fakes::write_file(file, line);
  auto folder = downloads_folder();
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(*folder, home / "Fetched");
  if (kept_config_home) ::setenv("XDG_CONFIG_HOME", kept_config_home->c_str(), 1);
}

}  // namespace
}  // namespace tessaly::core
