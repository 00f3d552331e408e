#pragma once

// A temporary home with the four managed files in a known "before" state, and one change of
// them that rewrites, deletes and creates files the way a setup run does.

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transaction/config_transaction.hpp"
#include "transaction/managed_files.hpp"
#include "transaction/managed_write.hpp"
#include "transaction/read_guard.hpp"
#include "transaction/test_support.hpp"

namespace tessaly::transaction::testing {

class ManagedFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    old_mask_ = ::umask(022);
    paths_.runtime = dir_ / "home/Library/Application Support/Tessaly/runtime";
    paths_.codex_config = dir_ / "home/.codex/config.toml";
    // config.toml without an undo: restored whole like the others. A test that means the undo of its
    // text gives files_[0] one.
    files_ = managed_configuration_files(paths_, nullptr);
  }
  void TearDown() override { ::umask(old_mask_); }

  const std::filesystem::path& root() const { return paths_.runtime; }
  std::filesystem::path path_of(int index) const { return files_[static_cast<std::size_t>(index)].path; }

  // Before: config.toml 0600, config.json 0644, router-key.secret 0600; models.json absent.
  void seed() {
    put_file(path_of(0), "model = \"before\"\n", 0600);
    put_file(path_of(1), "{\"state\":1}\n", 0644);
    put_file(path_of(3), "sk-before\n", 0600);
  }

  // Rewrites config.toml and the key, deletes config.json, creates models.json.
  core::Status change() {
    TESSALY_TRY(managed_write(path_of(0), "model = \"after\"\n", {.follow_link = true}));
    if (int e = fsops::remove_file(path_of(1))) return core::err("remove failed " + std::to_string(e));
    TESSALY_TRY(sync_parent(path_of(1).parent_path()));
    TESSALY_TRY(managed_write(path_of(2), "{\"models\":[]}\n"));
    TESSALY_TRY(managed_write(path_of(3), "sk-after\n", {.owner_only = true}));
    return {};
  }

  std::vector<FileState> states() const {
    std::vector<FileState> out;
    for (const auto& f : files_) out.push_back(state_of(f.path));
    return out;
  }

  core::Result<ConfigTransaction> begin(const std::string& id = "tx-1",
                                        const std::string& created_at = "2024-05-01T10:00:00Z") {
    return ConfigTransaction::begin(root(), id, "configure", created_at, "0.9.16", files_);
  }

  std::filesystem::path manifest_of(const std::string& id) const { return root() / "snapshots" / id / "manifest.json"; }

  TempDir dir_;
  core::InstallerPaths paths_;
  std::vector<ManagedFile> files_;
  mode_t old_mask_ = 0;
};

}  // namespace tessaly::transaction::testing
