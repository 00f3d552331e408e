// The last-run version file of the window's start when it is no regular file.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/window_mode.hpp"
#include "fakes/bounded_call.hpp"
#include "fakes/saved_environment.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/test_files.hpp"

namespace tessaly::app {
namespace {

namespace fs = std::filesystem;

// A FIFO, a link to /dev/zero or an oversized file counts as a changed version, at once; the
// version step then puts the running version in its place (a link itself, not what it points at).
TEST(LastRunVersionFile, AnOddFileCountsAsChangedAndIsReplaced) {
  fakes::SavedEnvironment saved;
  fakes::TempDir home("tessaly-last-run");
  ::setenv("HOME", home.path().c_str(), 1);
  const fs::path marker = home / "Library" / "Application Support" / "Tessaly" / "runtime" / "last-run-version";
  struct Case {
    const char* name;
    void (*plant)(const fs::path& file);
  };
  const Case cases[] = {
      {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }},
      {"a file past the cap", [](const fs::path& f) { fakes::write_file(f, "0.9.16\n" + std::string(1 << 20, ' ')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(marker.parent_path());
    fs::remove(marker);
    ASSERT_NO_FATAL_FAILURE(c.plant(marker));
    std::optional<bool> answered = fakes::call_within([&] {
      if (!last_run_version_changed(marker, "0.9.16")) return false;
      clear_webview_cache_on_version_change(nullptr, "0.9.16");
      return true;
    });
    ASSERT_TRUE(answered.has_value()) << "the version step did not end";
    EXPECT_TRUE(*answered);
    EXPECT_FALSE(fs::is_symlink(marker));
    EXPECT_EQ(fakes::read_file(marker), "0.9.16\n");
  }
  EXPECT_TRUE(fs::is_character_file("/dev/zero"));
}

}  // namespace
}  // namespace tessaly::app
