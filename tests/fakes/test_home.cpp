/*
 * Gives a test a private home by changing process-wide state: environment variables, the umask and
 * the official app's system folder. Each variable passes through save() before it changes, and the
 * destructor replays saved_ to undo that. Because the state is shared by the whole process,
 * overlapping instances would disturb each other.
 */
#include "fakes/test_home.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "official_app/official_app.hpp"

namespace tessaly::fakes {

namespace fs = std::filesystem;

// The umask changes before the first directory is made, so home/ and Applications/ get mode 0755
// whatever the caller's umask.
TestHome::TestHome(const std::string& tag) : old_umask_(::umask(022)) {
  std::string pattern = "/tmp/" + tag + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  root_ = pattern;
  home_ = root_ / "home";
  fs::create_directories(home_);
  fs::create_directories(root_ / "Applications");
  save("HOME");
  ::setenv("HOME", home_.c_str(), 1);
  for (const char* name : {"USERPROFILE", "CODEX_HOME", "ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy",
                           "HTTP_PROXY", "http_proxy"}) {
    save(name);
    ::unsetenv(name);
  }
  official_app::set_system_applications_dir(root_ / "Applications");
}

TestHome::~TestHome() {
  official_app::set_system_applications_dir(std::nullopt);
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second)
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else
      ::unsetenv(it->first.c_str());
  }
  std::error_code ignored;
  fs::remove_all(root_, ignored);
  ::umask(old_umask_);
}

void TestHome::set_env(const char* name, const std::string& value) {
  save(name);
  ::setenv(name, value.c_str(), 1);
}

// Must run before the variable changes. A set_env("CODEX_HOME", ...) finds the constructor's entry
// and keeps it.
void TestHome::save(const char* name) {
  for (const auto& [saved, value] : saved_)
    if (saved == name) return;  // the first value is the one to put back
  const char* value = std::getenv(name);
  saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
}

}  // namespace tessaly::fakes
