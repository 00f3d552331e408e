/*
 * Checks what read_file returns, 0 or an error number, and what it leaves in its output string,
 * for several kinds of path, for sizes around the cap and for its options. The first test calls it
 * through read_within_deadline, since a faulty reader could block on a FIFO. The tests with a 48
 * MB file compare the process's own read counter before and after the call.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <future>
#include <string>

#include "fakes/temp_dir.hpp"
#include "fakes/test_files.hpp"
#include "files/file_ops.hpp"

namespace tessaly::files {
namespace {

using fakes::TempDir;

// Bytes this process has read so far (rchar of /proc/self/io).
long long bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string field;
  long long value = -1;
  // The file holds pairs of a label and a number, so each turn takes one pair. The counter covers
  // the whole process and includes reads served from the cache; -1 means that it could not be had.
  while (io >> field >> value)
    if (field == "rchar:") return value;
  return -1;
}

// read_file on another thread, so that a reader that waits for ever fails the test instead of
// hanging it: after the deadline a writer opens the FIFO, which lets the read end.
struct Answer {
  bool in_time = false;
  int error = 0;
  std::string bytes;
};
Answer read_within_deadline(const std::filesystem::path& path, std::size_t cap = kReadCap) {
  auto answer = std::async(std::launch::async, [&] {
    std::string out;
    int e = read_file(path, out, cap);
    return std::make_pair(e, out);
  });
  Answer result;
  // Settled before the rescue below, so a read that only ends thanks to the writer still counts as
  // late.
  result.in_time = answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!result.in_time) {
    // With O_NONBLOCK this open fails at once if no reader has the FIFO open, instead of waiting
    // in turn. Closing it again gives the reader its end of file.
    int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  // Waits for the thread to finish, so it has to follow the rescue; the thread also uses this
  // function's parameters by reference.
  auto [e, bytes] = answer.get();
  result.error = e;
  result.bytes = bytes;
  return result;
}

TEST(ReadFile, ReadsRegularFilesAndRefusesEverythingElseAtOnce) {
  TempDir dir;
  fakes::write_file(dir / "config.toml", "model = \"x\"\n");
  std::filesystem::create_symlink(dir / "config.toml", dir / "link.toml");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "fifo", dir / "link-to-fifo");
  // This device never runs out of bytes, so the reader must refuse it by its type, not by reaching
  // an end.
  std::filesystem::create_symlink("/dev/zero", dir / "zero");
  std::filesystem::create_directory(dir / "folder");
  fakes::write_file(dir / "empty", "");

  struct Case {
    const char* name;
    int error;
    std::string bytes;
  };
  const Case cases[] = {
      {"config.toml", 0, "model = \"x\"\n"},
      {"link.toml", 0, "model = \"x\"\n"},  // a link to a regular file is read
      {"empty", 0, ""},
      {"fifo", kNotRegularFile, ""},
      {"link-to-fifo", kNotRegularFile, ""},
      {"zero", kNotRegularFile, ""},
      {"folder", EISDIR, ""},
      {"missing", ENOENT, ""},
  };
  for (const Case& c : cases) {
    Answer answer = read_within_deadline(dir / c.name);
    ASSERT_TRUE(answer.in_time) << c.name << " kept the reader waiting";
    EXPECT_EQ(answer.error, c.error) << c.name;
    EXPECT_EQ(answer.bytes, c.bytes) << c.name;
  }
  EXPECT_EQ(os_error_text(kNotRegularFile), "not a regular file");
}

TEST(ReadFile, TheCapHoldsToTheByte) {
  TempDir dir;
  fakes::write_file(dir / "f", std::string(1000, 'a'));
  std::string out;
  EXPECT_EQ(read_file(dir / "f", out, 1000), 0);
  EXPECT_EQ(out.size(), 1000u);
  // The cap is inclusive: 1000 bytes pass a cap of 1000, while 999 is one too few.
  EXPECT_EQ(read_file(dir / "f", out, 999), EFBIG);
  // The call before left 1000 bytes in `out`, so this shows that a refusal clears the string.
  EXPECT_TRUE(out.empty());
}

// A 48 MB file (sparse, so it costs no disk) is refused without being read: the reader asks the
// descriptor for its size first.
TEST(ReadFile, ALargeFileIsRefusedWithoutBeingRead) {
  TempDir dir;
  const auto path = dir / "config.toml";
  fakes::write_file(path, "model = \"x\"\n");
  // Growing the file to 50,331,648 bytes leaves a hole after the first line, which reads as zeros.
  std::filesystem::resize_file(path, 48u << 20);
  const long long before = bytes_read_so_far();
  std::string out;
  EXPECT_EQ(read_file(path, out), EFBIG);
  const long long after = bytes_read_so_far();
  EXPECT_TRUE(out.empty());
  ASSERT_GE(before, 0) << "no /proc/self/io";
  // The allowance of 1,048,576 bytes covers small reads, such as those of the counter itself;
  // reading the whole file would add some 50 million.
  EXPECT_LT(after - before, 1 << 20) << "the reader read the file";
}

TEST(ReadFile, OptionsRefuseALinkAtThePathOrKeepTheStart) {
  TempDir dir;
  fakes::write_file(dir / "config.toml", "0123456789");
  std::filesystem::create_symlink(dir / "config.toml", dir / "link.toml");
  std::filesystem::create_symlink(dir / "none", dir / "dangling");
  std::filesystem::create_symlink(dir.path(), dir / "linked-folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  const ReadOptions no_link{.refuse_link = true};
  const ReadOptions start{.cap = 4, .keep_start = true};
  struct Case {
    const char* path;
    ReadOptions options;
    int error;
    std::string bytes;
  };
  // The same ten bytes under a cap of 4 give "0123" with keep_start and EFBIG without it. A cap of
  // 10 equals the length, so nothing is cut.
  const Case cases[] = {
      {"config.toml", no_link, 0, "0123456789"},
      {"link.toml", no_link, ELOOP, ""},
      {"dangling", no_link, ELOOP, ""},
      {"linked-folder/config.toml", no_link, 0, "0123456789"},  // only the last component counts
      {"fifo", no_link, kNotRegularFile, ""},
      {"config.toml", start, 0, "0123"},
      {"link.toml", start, 0, "0123"},
      {"config.toml", {.cap = 10, .keep_start = true}, 0, "0123456789"},
      {"config.toml", {.cap = 4}, EFBIG, ""},
      {"fifo", start, kNotRegularFile, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Old content shows that a success replaces the string and a failure empties it.
    std::string out = "stale";
    EXPECT_EQ(read_file(dir / c.path, out, c.options), c.error);
    EXPECT_EQ(out, c.bytes);
  }
}

// With keep_start the reader stops at the cap, however large the file is.
TEST(ReadFile, KeepingTheStartReadsNoFurther) {
  TempDir dir;
  const auto path = dir / "index.jsonl";
  fakes::write_file(path, "{}\n");
  std::filesystem::resize_file(path, 48u << 20);
  std::string out;
  const auto read_start = [&] { return read_file(path, out, ReadOptions{.cap = 1000, .keep_start = true}); };
  std::array<long long, 2> io{bytes_read_so_far(), 0};
  ASSERT_EQ(read_start(), 0);
  io[1] = bytes_read_so_far();
  ASSERT_NE(io[0], -1) << "no /proc/self/io";
  EXPECT_LT(io[1] - io[0], 1 << 20) << "the reader read past the cap";
  // The cap of 1000 takes the 3 bytes of "{}\n" and 997 zeros from the hole behind them.
  EXPECT_EQ(out, "{}\n" + std::string(997, '\0'));
}

}  // namespace
}  // namespace tessaly::files
