/*
 * Runs atomic_write and remove_abandoned_temps on real files in a temporary folder and checks the
 * content, modes, links and names that result. ScopedFaultHook is the way into a running write:
 * its callback is given an operation and a path, and the tests use it to record temporary paths,
 * to kill a child before the rename, or to clean up in mid-write. atomic_write returns an optional
 * failure, so ASSERT_FALSE on it means that the write succeeded.
 */
#include "files/atomic_write.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/temp_dir.hpp"
#include "fakes/test_files.hpp"
#include "files/link_ends.hpp"

namespace tessaly::files {
namespace {

namespace fs = std::filesystem;
using fakes::mode_of;
using fakes::TempDir;
using testing::LinkEnd;
using testing::odd_link_ends;
using testing::read_bytes;
using testing::shape_of;

void write_bytes(const fs::path& p, const std::string& bytes) { fakes::write_file(p, bytes); }

// Names in `dir` that look like leftover temporary files.
int temp_files_in(const fs::path& dir) {
  int count = 0;
  // With the error code a folder that cannot be opened counts as 0 instead of throwing, so a count
  // of 0 does not prove that the folder exists.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    // The size test leaves out a file called just ".tmp", which would pass both other tests.
    if (name.size() > 4 && name.front() == '.' && name.ends_with(".tmp")) ++count;
  }
  return count;
}

// The options with only the secret's mode set, or only links at a user's file followed.
AtomicWriteOptions owner_only(bool on = true) {
  AtomicWriteOptions options;
  options.owner_only = on;
  return options;
}
AtomicWriteOptions following_links() {
  AtomicWriteOptions options;
  options.follow_link = true;
  return options;
}

// The step, the error and the path of a failed write, for a test's message.
std::string failure_text(const std::optional<WriteFailure>& failure) {
  if (!failure) return "written";
  return "step " + std::to_string(static_cast<int>(failure->step)) + ": " + os_error_text(failure->error) + " at " +
         failure->path.string();
}

// An atomic write of `content` to `target` in a child process that is killed just before the
// rename, as a crash would end it: its temporary file stays, with the whole content. The
// temporary file's path, or an empty path when the child was not killed there.
fs::path kill_inside_write(const fs::path& target, const std::string& content, bool secret = false) {
  // The child works on a copy of this process's memory, so the temporary file's path has to come
  // back through a pipe.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string temp;
    // The path is noted at create_temp and sent at rename. It has to be written before SIGKILL:
    // the bytes stay readable in the pipe after the child is gone, and the signal lets no
    // destructor run that could remove the temporary file.
    ScopedFaultHook hook([&](FsOp op, const fs::path& p) {
      if (op == FsOp::create_temp) temp = p.string();
      if (op == FsOp::rename) {
        (void)!::write(pipe_fds[1], temp.data(), temp.size());
        ::raise(SIGKILL);
      }
      return 0;
    });
    (void)atomic_write(target, content, owner_only(secret));
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string temp;
  char buf[4096];
  // Reads until end of file, which comes only when no write end is open: the parent has closed its
  // own above, and the child's closes with its death.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) temp.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that got through the write leaves by _exit(0), so it was not signalled and the caller
  // gets the empty path.
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) return {};
  return temp;
}

// The umask belongs to the whole process and shapes the modes of new files, so each test runs
// under 022 and the former mask is put back afterwards. Under 022 a file created with 0666 gets
// 0644, whatever mask the tests were started with.
class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override { old_mask_ = ::umask(022); }
  void TearDown() override { ::umask(old_mask_); }
  TempDir dir_;
  mode_t old_mask_ = 0;
};

TEST_F(AtomicWrite, CreatesMissingDirectoriesAndLeavesNoTemporaryFile) {
  fs::path target = dir_ / "a/b/config.json";
  ASSERT_FALSE(atomic_write(target, "{}\n"));
  EXPECT_EQ(read_bytes(target), "{}\n");
  EXPECT_EQ(mode_of(target), 0644u);
  EXPECT_EQ(temp_files_in(target.parent_path()), 0);

  // Empty content is a write like any other: it must replace the "{}\n" from before, not be
  // skipped.
  ASSERT_FALSE(atomic_write(target, ""));
  EXPECT_EQ(read_bytes(target), "");
}

TEST_F(AtomicWrite, ReplacesWholeContentWhileAnOpenReaderKeepsTheOld) {
  fs::path target = dir_ / "f.txt";
  write_bytes(target, std::string(10000, 'o'));
  // Opened before the write, this descriptor stays bound to the old file even when the name leads
  // to a new one.
  int old_fd = ::open(target.c_str(), O_RDONLY);
  ASSERT_GE(old_fd, 0);
  ASSERT_FALSE(atomic_write(target, "new"));
  EXPECT_EQ(read_bytes(target), "new");
  // The buffer is larger than the old file, so the count shows the size of what the descriptor
  // sees: 10000 for the untouched old file, but 3 had "new" been written into it in place.
  std::string seen(20000, '\0');
  ssize_t n = ::read(old_fd, seen.data(), seen.size());
  ::close(old_fd);
  EXPECT_EQ(n, 10000);
}

TEST_F(AtomicWrite, ModeRules) {
  struct Case {
    const char* name;
    // None means that no file is there before the write.
    std::optional<unsigned> existing;
    bool owner_only;
    unsigned expected;
  } cases[] = {
      {"new file", std::nullopt, false, 0644},   {"new secret", std::nullopt, true, 0600},
      {"secret over 0644", 0644, true, 0600},    {"stricter existing kept", 0600, false, 0600},
      {"existing 0640 kept", 0640, false, 0640}, {"wider existing not copied", 0777, false, 0644},
  };
  // Without owner_only an existing mode survives only where it is no wider than 0644: 0600 and
  // 0640 stay, 0777 becomes 0644. With owner_only the result is 0600, even over a file that had
  // 0644.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path target = dir_ / (std::string(c.name) + ".txt");
    if (c.existing) {
      write_bytes(target, "old");
      // Set explicitly, because the umask would cut a mode given at creation; 0777 has to arrive
      // whole for its case to mean anything.
      fs::permissions(target, static_cast<fs::perms>(*c.existing));
    }
    ASSERT_FALSE(atomic_write(target, "new", owner_only(c.owner_only)));
    EXPECT_EQ(mode_of(target), c.expected);
  }
}

TEST_F(AtomicWrite, SymbolicLinkAtAUsersFileStaysAndItsFileIsReplaced) {
  fs::path real = dir_ / "dotfiles/config.toml";
  write_bytes(real, "old");
  fs::permissions(real, static_cast<fs::perms>(0600));
  fs::path link = dir_ / "codex/config.toml";
  fs::create_directories(link.parent_path());
  // A relative link is resolved from the folder that holds it, here codex, and not from the
  // working directory.
  fs::create_symlink("../dotfiles/config.toml", link);

  ASSERT_FALSE(atomic_write(link, "new", following_links()));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_bytes(real), "new");
  // 0600 is the mode of the file behind the link; a file made without regard to it would have 0644
  // here.
  EXPECT_EQ(mode_of(real), 0600u);
  EXPECT_EQ(temp_files_in(link.parent_path()), 0);
  EXPECT_EQ(temp_files_in(real.parent_path()), 0);

  // A link that dangles into a folder of the user's: the file comes into being behind it.
  fs::remove(real);
  ASSERT_FALSE(atomic_write(link, "made", following_links()));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_bytes(real), "made");
}

TEST_F(AtomicWrite, ALinkAtTheProgramsOwnFileIsReplacedItselfWhateverItLeadsTo) {
  for (const LinkEnd& end : odd_link_ends(dir_ / "outside")) {
    // The device needs root and the FIFO may fail to be made; such an end is passed over.
    if (!end.made) continue;
    SCOPED_TRACE(end.name);
    const fs::path own = dir_ / "runtime" / (std::string(end.name) + ".json");
    fs::create_directories(own.parent_path());
    fs::create_symlink(end.path, own);
    // Taken before the write to compare with afterwards. For the dangling link this is "absent"
    // and must stay so: the write may not create the file that the link names.
    const std::string before = shape_of(end.path);
    ASSERT_FALSE(atomic_write(own, "{}\n", owner_only()));
    // shape_of does not follow links, so "file" proves that the link itself gave way to a regular
    // file.
    EXPECT_EQ(shape_of(own), "file {}\n");
    EXPECT_EQ(mode_of(own), 0600u);
    EXPECT_EQ(shape_of(end.path), before);
    EXPECT_EQ(temp_files_in(end.path.parent_path()), 0);
  }
}

TEST(TemporaryNames, TwoWritesUseDifferentTemporaryFiles) {
  TempDir dir;
  std::vector<fs::path> temps;
  ScopedFaultHook hook([&](FsOp op, const fs::path& p) {
    if (op == FsOp::create_temp) temps.push_back(p);
    return 0;
  });
  ASSERT_FALSE(atomic_write(dir / "config.json", "1"));
  ASSERT_FALSE(atomic_write(dir / "config.json", "2"));
  ASSERT_EQ(temps.size(), 2u);
  EXPECT_NE(temps[0], temps[1]);
  for (const auto& t : temps) {
    std::string name = t.filename().string();
    // The 13 characters of ".config.json.", 32 that vary and the 4 of ".tmp" make 49.
    EXPECT_TRUE(name.starts_with(".config.json.") && name.ends_with(".tmp") && name.size() == 13 + 32 + 4) << name;
  }
}

// A folder holding what writes killed before their rename left, next to entries that only look
// alike: the clean-up takes the leftovers of the named targets and nothing else.
TEST(AbandonedTemps, OnlyTheLeftoversOfTheNamedTargetsGo) {
  TempDir dir;
  const fs::path folder = dir / "runtime";
  fs::create_directories(folder);
  write_bytes(folder / "config.json", "{\"kept\":1}\n");
  // Killed before its rename, this write leaves config.json with its first content, which is
  // checked again after the clean-up.
  const fs::path state_temp = kill_inside_write(folder / "config.json", "{\"new\":2}\n");
  const fs::path key_temp = kill_inside_write(folder / "router-key.secret", "sk-left-behind\n", true);
  const fs::path other_temp = kill_inside_write(folder / "appearance.json", "{}\n");
  ASSERT_FALSE(state_temp.empty());
  ASSERT_FALSE(key_temp.empty());
  ASSERT_FALSE(other_temp.empty());
  EXPECT_EQ(read_bytes(key_temp), "sk-left-behind\n") << "the killed write left the whole key behind";

  const std::string hex = "0123456789abcdef0123456789abcdef";
  write_bytes(dir / "outside", "not ours");
  // Each of these regular files misses the pattern in one respect, such as a digit too few,
  // capitals, a missing leading dot or another ending.
  const std::vector<std::string> look_alike = {
      ".config.json." + hex.substr(1) + ".tmp",  // 31 digits
      ".config.json.0123456789ABCDEF0123456789ABCDEF.tmp",
      ".config.json." + hex + ".tmp.orig",
      "config.json." + hex + ".tmp",
      ".config.json.tmp",
      ".config.json." + hex + ".bak",
  };
  for (const auto& name : look_alike) write_bytes(folder / name, "user's");
  // This link, the folder and the FIFO below have fully matching names, so only their file type
  // can keep them from being removed.
  const fs::path link = folder / (".config.json.ffffffffffffffffffffffffffffffff.tmp");
  fs::create_symlink(dir / "outside", link);
  const fs::path sub = folder / (".config.json.eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee.tmp");
  fs::create_directory(sub);
  const fs::path fifo = folder / (".config.json.dddddddddddddddddddddddddddddddd.tmp");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // models.json has neither a file nor a leftover here: naming such a target must do no harm.
  std::vector<fs::path> removed = remove_abandoned_temps(folder, {"config.json", "router-key.secret", "models.json"});
  // A folder is listed in no fixed order, so both lists are sorted before they are compared.
  std::sort(removed.begin(), removed.end());
  std::vector<fs::path> expected{state_temp, key_temp};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  EXPECT_FALSE(fs::exists(state_temp));
  EXPECT_FALSE(fs::exists(key_temp));
  EXPECT_EQ(read_bytes(folder / "config.json"), "{\"kept\":1}\n");
  EXPECT_TRUE(fs::exists(other_temp)) << "another target's file stays";
  for (const auto& name : look_alike) EXPECT_EQ(read_bytes(folder / name), "user's") << name;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_bytes(dir / "outside"), "not ours");
  EXPECT_TRUE(fs::is_directory(sub));
  EXPECT_TRUE(fs::exists(fifo));

  // A folder that does not exist gives an empty list and no exception.
  EXPECT_TRUE(remove_abandoned_temps(dir / "missing", {"config.json"}).empty());
}

// A clean-up that runs while another write of the same file is between its content and its
// rename (a status read beside a revalidation) leaves that write's file, and the write ends well.
TEST(AbandonedTemps, AWriteInProgressKeepsItsTemporaryFile) {
  TempDir dir;
  const fs::path target = dir / "config.json";
  write_bytes(target, "old\n");
  std::vector<fs::path> removed_meanwhile;
  int cleanups = 0;
  {
    // Once the content is written, and once more just before the rename.
    ScopedFaultHook hook([&](FsOp op, const fs::path&) {
      if (op == FsOp::sync_file || op == FsOp::rename) {
        ++cleanups;
        // The temporary file must be there at both moments; otherwise a clean-up that removes
        // nothing would prove nothing.
        EXPECT_EQ(temp_files_in(dir.path()), 1);
        for (auto& p : remove_abandoned_temps(dir.path(), {"config.json"})) removed_meanwhile.push_back(p);
      }
      return 0;
    });
    auto failed = atomic_write(target, "new\n");
    ASSERT_FALSE(failed) << failure_text(failed);
  }
  // Guards the next check: had the hook not run, the list of removed files would be empty as well.
  EXPECT_EQ(cleanups, 2);
  EXPECT_TRUE(removed_meanwhile.empty());
  EXPECT_EQ(read_bytes(target), "new\n");
  EXPECT_EQ(temp_files_in(dir.path()), 0);
}

}  // namespace
}  // namespace tessaly::files
