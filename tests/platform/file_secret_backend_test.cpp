/*
 * Runs the file-backed secret store against a real temporary directory and checks both the
 * statuses it returns and what it leaves on disk. The fixture gives each of its tests a fresh root
 * but does not create the store, so the first successful add has to. Several tests go behind the
 * backend's back: they place links, pipes, oversized files or temporary files in the store, often
 * under the name item_file_name gives, and then watch how read, add and update treat them. The
 * default directory test stands apart, as it changes only environment variables and compares
 * paths.
 */
#include "platform/linux/file_secret_backend.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/bounded_call.hpp"
#include "files/file_ops.hpp"

namespace tessaly::platform {
namespace {

namespace fs = std::filesystem;

// Uses lstat so that a link would report its own mode, not its target's. The 07777 mask keeps the
// set-id and sticky bits, so comparing with 0700 also fails if one of those is set.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A file that cannot be opened gives an empty string, so comparing with non-empty text also proves
// that the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class FileSecretBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessaly-secrets-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Neither level exists yet. The extra "share" level lets one test delete the whole tree
    // between rounds and another block it with a regular file.
    store_ = root_ / "share" / "tessaly-keychain";
  }
  // The umask belongs to the whole process. It is reset here because a failed ASSERT returns early
  // from the mask test and would leave its mask in force for later tests.
  void TearDown() override {
    ::umask(022);
    fs::remove_all(root_);
  }

  // Includes dot files, so leftover temporary files are counted. The iterator throws when the
  // store does not exist, so call this only after something has created it.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(store_)) names.push_back(e.path().filename().string());
    return names;
  }

  fs::path root_;
  fs::path store_;
};

TEST_F(FileSecretBackendTest, AddsThenUpdatesAndNeverReplacesOnAdd) {
  FileSecretBackend store(store_);
  EXPECT_EQ(store.read("tessaly", "slot").status, SecretStatus::ItemNotFound);  // store not created yet
  EXPECT_EQ(store.update("tessaly", "slot", "x"), SecretStatus::ItemNotFound);

  ASSERT_EQ(store.add("tessaly", "slot", "first"), SecretStatus::Ok);
  EXPECT_EQ(store.add("tessaly", "slot", "second"), SecretStatus::DuplicateItem);
  EXPECT_EQ(store.read("tessaly", "slot").data, "first");

  ASSERT_EQ(store.update("tessaly", "slot", "second"), SecretStatus::Ok);
  SecretRead got = store.read("tessaly", "slot");
  EXPECT_EQ(got.status, SecretStatus::Ok);
  EXPECT_EQ(got.data, "second");

  // Items are told apart by service and account; binary data and empty data survive.
  ASSERT_EQ(store.add("other", "slot", std::string("\0\xff\n", 3)), SecretStatus::Ok);
  // With an empty value the data cannot tell a stored item from a missing one, so the read below
  // checks the status.
  ASSERT_EQ(store.add("tessaly", "", ""), SecretStatus::Ok);
  EXPECT_EQ(store.read("other", "slot").data, std::string("\0\xff\n", 3));
  EXPECT_EQ(store.read("tessaly", "").status, SecretStatus::Ok);
  EXPECT_EQ(store.read("tessaly", "slot").data, "second");
  EXPECT_EQ(entries().size(), 3u) << "no temporary file may stay behind";
}

TEST_F(FileSecretBackendTest, DirectoryIsOwnerOnlyAndItemsAre0600WhateverTheMask) {
  // Mask 0 strips nothing and would expose a creation mode that is too wide. Mask 0377 strips too
  // much: 0700 and 0600 both become 0400, so the expected modes hold only if they are set
  // regardless of the mask.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0377}}) {
    SCOPED_TRACE(mask);
    // Without this, later rounds would find the directory made in the first one and not test its
    // creation under their own mask.
    fs::remove_all(root_ / "share");
    ::umask(mask);
    FileSecretBackend store(store_);
    ASSERT_EQ(store.add("tessaly", "a", "1"), SecretStatus::Ok);
    ASSERT_EQ(store.update("tessaly", "a", "2"), SecretStatus::Ok);
    ::umask(022);
    EXPECT_EQ(mode_of(store_), 0700u);
    EXPECT_EQ(mode_of(store_ / FileSecretBackend::item_file_name("tessaly", "a")), 0600u);
  }
}

TEST_F(FileSecretBackendTest, ExistingWideDirectoryIsNarrowedOnWrite) {
  fs::create_directories(store_);
  ::chmod(store_.c_str(), 0755);
  FileSecretBackend store(store_);
  ASSERT_EQ(store.add("tessaly", "a", "1"), SecretStatus::Ok);
  EXPECT_EQ(mode_of(store_), 0700u);
}

TEST_F(FileSecretBackendTest, NamesCannotReachOutsideTheStore) {
  FileSecretBackend store(store_);
  const std::vector<std::pair<std::string, std::string>> names = {
      {"tessaly", "../x"}, {"tessaly", "/etc/passwd"}, {"..", ".."}, {"a/b", "c\\d"}, {"tessaly", "."}};
  for (const auto& [service, account] : names) {
    SCOPED_TRACE(service + " / " + account);
    const std::string name = FileSecretBackend::item_file_name(service, account);
    EXPECT_EQ(name.find('/'), std::string::npos);
    // A leading dot would allow "." and "..", and would mix items with the temporary files, whose
    // names start with a dot.
    EXPECT_NE(name[0], '.');
    ASSERT_EQ(store.add(service, account, service + account), SecretStatus::Ok);
    EXPECT_EQ(store.read(service, account).data, service + account);
  }
  // One file for each pair shows that no two of these names were mapped to the same file.
  EXPECT_EQ(entries().size(), names.size());
  EXPECT_FALSE(fs::exists(store_.parent_path() / "x"));
  // A file planted beside the store is not what a traversal name reads.
  std::ofstream(store_.parent_path() / "y") << "planted";
  EXPECT_EQ(store.read("tessaly", "../y").status, SecretStatus::ItemNotFound);
}

TEST_F(FileSecretBackendTest, ReadFollowsNoLinkAndRefusesOddFiles) {
  FileSecretBackend store(store_);
  // This add also creates the store directory, which the link, pipe and directory below are placed
  // in.
  ASSERT_EQ(store.add("tessaly", "real", "r"), SecretStatus::Ok);
  const fs::path outside = root_ / "outside";
  std::ofstream(outside) << "not a secret of ours";

  fs::create_symlink(outside, store_ / FileSecretBackend::item_file_name("tessaly", "link"));
  EXPECT_EQ(store.read("tessaly", "link").status, SecretStatus::Decode);

  const fs::path fifo = store_ / FileSecretBackend::item_file_name("tessaly", "fifo");
  // A plain blocking open of a pipe for reading waits until a writer appears, and none does here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(store.read("tessaly", "fifo").status, SecretStatus::Decode);  // and does not block

  fs::create_directory(store_ / FileSecretBackend::item_file_name("tessaly", "dir"));
  EXPECT_EQ(store.read("tessaly", "dir").status, SecretStatus::Decode);

  // An update replaces the link itself; the file it pointed at is untouched.
  ASSERT_EQ(store.update("tessaly", "link", "mine"), SecretStatus::Ok);
  EXPECT_EQ(slurp(outside), "not a secret of ours");
  EXPECT_EQ(store.read("tessaly", "link").data, "mine");
}

TEST_F(FileSecretBackendTest, SizeCapHoldsForWritesAndReads) {
  FileSecretBackend store(store_);
  const std::string at_cap(FileSecretBackend::kMaxSecretBytes, 'k');
  ASSERT_EQ(store.add("tessaly", "cap", at_cap), SecretStatus::Ok);
  EXPECT_EQ(store.read("tessaly", "cap").data.size(), at_cap.size());

  EXPECT_EQ(store.update("tessaly", "cap", at_cap + "k"), SecretStatus::Param);
  EXPECT_EQ(store.read("tessaly", "cap").data.size(), at_cap.size()) << "a refused write keeps the item";
  EXPECT_EQ(store.add("tessaly", "big", at_cap + "k"), SecretStatus::Param);
  EXPECT_EQ(store.read("tessaly", "big").status, SecretStatus::ItemNotFound);

  // Written directly, since add would refuse this size; the read has to apply the limit itself.
  std::ofstream(store_ / FileSecretBackend::item_file_name("tessaly", "grown")) << at_cap << "k";
  EXPECT_EQ(store.read("tessaly", "grown").status, SecretStatus::Decode);
}

TEST_F(FileSecretBackendTest, UpdateReplacesTheFileWholeByRename) {
  FileSecretBackend store(store_);
  ASSERT_EQ(store.add("tessaly", "s", "old-content"), SecretStatus::Ok);
  const fs::path item = store_ / FileSecretBackend::item_file_name("tessaly", "s");
  // The descriptor stays tied to the old file, while a rename makes the name point to a new one.
  int held = ::open(item.c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(store.update("tessaly", "s", "new"), SecretStatus::Ok);
  // A reader that opened the old item still sees it complete: nothing was truncated in place.
  char buf[32] = {};
  ssize_t n = ::pread(held, buf, sizeof buf, 0);
  ::close(held);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "old-content");
  EXPECT_EQ(slurp(item), "new");
}

TEST_F(FileSecretBackendTest, UnusableLocationsFailWithoutWriting) {
  // The store's parent is a regular file.
  std::ofstream(root_ / "share");
  FileSecretBackend blocked(store_);
  // A regular file in the path is an Io error, unlike a store that is merely absent, which reads
  // as ItemNotFound.
  EXPECT_EQ(blocked.add("tessaly", "a", "1"), SecretStatus::Io);
  EXPECT_EQ(blocked.read("tessaly", "a").status, SecretStatus::Io);

  // A name too long for the file system is refused before anything is created.
  FileSecretBackend store(root_ / "other");
  EXPECT_EQ(store.add("tessaly", std::string(200, 'a'), "1"), SecretStatus::Param);
  EXPECT_EQ(store.read("tessaly", std::string(200, 'a')).status, SecretStatus::ItemNotFound);
  EXPECT_FALSE(fs::exists(root_ / "other"));
}

TEST(DefaultSecretStoreDir, FollowsXdgDataHomeThenHome) {
  struct Case {
    const char* xdg;  // nullptr = unset
    const char* home;
    const char* want;
  };
  // An empty or relative XDG_DATA_HOME counts as unset, so the last two rows fall back to HOME as
  // the second does.
  const Case cases[] = {
      {"/data/x", "/home/u", "/data/x/tessaly-keychain"},
      {nullptr, "/home/u", "/home/u/.local/share/tessaly-keychain"},
      {"", "/home/u", "/home/u/.local/share/tessaly-keychain"},
      {"relative/dir", "/home/u", "/home/u/.local/share/tessaly-keychain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
    if (c.xdg)
      ::setenv("XDG_DATA_HOME", c.xdg, 1);
    else
      ::unsetenv("XDG_DATA_HOME");
    ::setenv("HOME", c.home, 1);
    auto dir = default_secret_store_dir();
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(dir->string(), c.want);
  }
}

// A write killed at its rename leaves its temporary file with the new secret; the next read or write
// removes it, and leaves a temporary file that a running write holds and every other file.
TEST_F(FileSecretBackendTest, TheNextWriteRemovesWhatAKilledWriteLeft) {
  FileSecretBackend store(store_);
  ASSERT_EQ(store.add("tessaly", "login", "old refresh token"), SecretStatus::Ok);
  const std::string item = FileSecretBackend::item_file_name("tessaly", "login");
  std::optional<bool> killed = fakes::call_within([&] {
    // At this rename the temporary file is already complete and the item still holds the old
    // value.
    files::ScopedFaultHook hook([&](files::FsOp op, const fs::path& path) {
      if (op == files::FsOp::rename && path.filename() == item) ::raise(SIGKILL);
      return 0;
    });
    return store.update("tessaly", "login", "rotated refresh token") == SecretStatus::Ok;
  });
  ASSERT_EQ(killed, std::optional<bool>(false)) << "the write was not killed";
  std::vector<std::string> left;
  for (const std::string& name : entries())
    if (name != item) left.push_back(name);
  ASSERT_EQ(left.size(), 1u);
  // Checked before the read below, because that read removes the file.
  EXPECT_EQ(slurp(store_ / left[0]), "rotated refresh token");
  EXPECT_EQ(store.read("tessaly", "login").data, "old refresh token");
  EXPECT_FALSE(fs::exists(store_ / left[0])) << "a read removes it";

  const std::string held = "." + item + ".0123456789abcdef0123456789abcdef.tmp";
  // Near misses: the first has the 32 hex digits but not this item's name, the second has the name
  // but no digits, the third has neither.
  const std::string others[] = {".notes.0123456789abcdef0123456789abcdef.tmp", "." + item + ".tmp", "readme"};
  std::ofstream(store_ / held) << "a write that runs";
  for (const std::string& name : others) std::ofstream(store_ / name) << "keep";
  files::UniqueFd writer(::open((store_ / held).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(writer.valid());
  // A flock lock belongs to the open file description, so it conflicts with a lock sought through
  // another open, even within this process.
  ASSERT_EQ(::flock(writer.get(), LOCK_EX), 0);

  const std::string stale = "." + item + ".fedcba9876543210fedcba9876543210.tmp";
  std::ofstream(store_ / stale) << "killed";
  // Adds a different item from the one the stale file belongs to, so the cleanup is not limited to
  // the item being written.
  ASSERT_EQ(store.add("tessaly", "other", "x"), SecretStatus::Ok);
  EXPECT_FALSE(fs::exists(store_ / stale)) << "a write removes it";
  EXPECT_TRUE(fs::exists(store_ / held));
  for (const std::string& name : others) EXPECT_EQ(slurp(store_ / name), "keep") << name;
  EXPECT_EQ(store.read("tessaly", "login").data, "old refresh token");
}

}  // namespace
}  // namespace tessaly::platform
