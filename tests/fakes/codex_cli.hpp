#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace tessaly::fakes {

// The real Codex CLI installed for the tests in tests/node, or none when the test peers are not
// installed (scripts/install-test-peers.sh). Inline: TESSALY_SOURCE_DIR is the test's own setting.
inline std::optional<std::filesystem::path> real_codex_cli() {
  std::filesystem::path cli = std::filesystem::path(TESSALY_SOURCE_DIR) / "tests/node/node_modules/.bin/codex";
  if (::access(cli.c_str(), X_OK) != 0) return std::nullopt;
  return cli;
}

// A PATH as a user with the CLI alone has it: the CLI's folder, then the system's (node included).
inline std::string path_with_codex_cli(const std::filesystem::path& cli) {
  return cli.parent_path().string() + ":/usr/local/bin:/usr/bin:/bin";
}

// Waits until `file`'s times lie more than two whole seconds back (the coarsest file time step the
// program assumes), so that what is asked of it may be kept; false after a minute or without it.
inline bool wait_settled(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  const std::time_t newest = std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::time(nullptr) <= newest + 3) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The platform package's program in npm_codex_layout(prefix).
inline std::filesystem::path npm_platform_program(const std::filesystem::path& prefix) {
  return prefix / "lib/node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex";
}

// The Codex CLI as `npm install -g @openai/codex` lays it out under `prefix` (say ~/.npm-global):
// bin/codex a link to lib/node_modules/@openai/codex/bin/codex.js (the real script, copied), and
// the platform package @openai/codex-linux-x64 beside it, whose program is the real one (linked)
// or, with `program_body`, a shell script of that body. Answers bin/codex, or none without the
// test peers.
inline std::optional<std::filesystem::path> npm_codex_layout(const std::filesystem::path& prefix,
                                                             const std::optional<std::string>& program_body = {}) {
  namespace fs = std::filesystem;
  const fs::path peers = fs::path(TESSALY_SOURCE_DIR) / "tests/node/node_modules/@openai";
  const fs::path real_program = peers / "codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex";
  if (::access((peers / "codex/bin/codex.js").c_str(), R_OK) != 0 || ::access(real_program.c_str(), X_OK) != 0)
    return std::nullopt;
  const fs::path modules = prefix / "lib/node_modules/@openai";
  fs::create_directories(modules / "codex/bin");
  fs::copy_file(peers / "codex/package.json", modules / "codex/package.json", fs::copy_options::overwrite_existing);
  fs::copy_file(peers / "codex/bin/codex.js", modules / "codex/bin/codex.js", fs::copy_options::overwrite_existing);
  fs::permissions(modules / "codex/bin/codex.js",
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  const fs::path program = npm_platform_program(prefix);
  fs::create_directories(program.parent_path());
  fs::copy_file(peers / "codex-linux-x64/package.json", modules / "codex-linux-x64/package.json",
                fs::copy_options::overwrite_existing);
  fs::remove(program);
  if (program_body) {
    std::ofstream(program) << "#!/bin/sh\n" << *program_body << "\n";
    fs::permissions(program, fs::perms::owner_all);
  } else {
    fs::create_symlink(real_program, program);
  }
  fs::create_directories(prefix / "bin");
  fs::remove(prefix / "bin/codex");
  fs::create_symlink("../lib/node_modules/@openai/codex/bin/codex.js", prefix / "bin/codex");
  return prefix / "bin/codex";
}

}  // namespace tessaly::fakes
