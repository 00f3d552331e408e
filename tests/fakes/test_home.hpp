#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tessaly::fakes {

// A home of a test's own: a fresh root under /tmp holding `home/` (HOME) and an empty `Applications/`
// (the system's Applications folder for the official app's detection), the proxy variables,
// USERPROFILE and CODEX_HOME unset, and umask 022. Everything it changed is put back at the end of
// the scope, and the root removed with all in it.
class TestHome {
 public:
  explicit TestHome(const std::string& tag = "tessaly-home");
  ~TestHome();
  TestHome(const TestHome&) = delete;
  TestHome& operator=(const TestHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& home() const { return home_; }
  // Sets `name` for the rest of the scope; put back with the rest.
  void set_env(const char* name, const std::string& value);

 private:
  void save(const char* name);

  std::filesystem::path root_;
  std::filesystem::path home_;
  mode_t old_umask_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A test fixture with a TestHome made before each case.
class TestHomeTest : public ::testing::Test {
 protected:
  explicit TestHomeTest(std::string tag = "tessaly-home") : tag_(std::move(tag)) {}
  void SetUp() override { test_home_.emplace(tag_); }
  void TearDown() override { test_home_.reset(); }

  const std::filesystem::path& root() const { return test_home_->root(); }
  const std::filesystem::path& home() const { return test_home_->home(); }
  TestHome& test_home() { return *test_home_; }

 private:
  std::string tag_;
  std::optional<TestHome> test_home_;
};

}  // namespace tessaly::fakes
