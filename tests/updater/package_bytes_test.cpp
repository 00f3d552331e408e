#include "updater/package_bytes.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "fakes/sanitizer_environment.hpp"

namespace tessaly::updater {
namespace {

// A line of /proc/self/status in KiB ("VmHWM", "VmRSS").
long status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

TEST(PackageBytes, AppendsMovesAndCopiesSmallBuffers) {
  PackageBytes bytes("abc");
  ASSERT_TRUE(bytes.append("def", 3));
  ASSERT_TRUE(bytes.append(nullptr, 0));
  EXPECT_EQ(bytes.view(), "abcdef");
  PackageBytes moved(std::move(bytes));
  EXPECT_EQ(moved.view(), "abcdef");
  EXPECT_TRUE(bytes.empty());
  PackageBytes other;
  other = std::move(moved);
  EXPECT_EQ(other.size(), 6u);
  EXPECT_TRUE(PackageBytes().view().empty());
}

// A package whose length is not announced arrives chunk by chunk. Held as one buffer it must not
// peak at twice its size while it grows (a copying buffer does, just past each doubling).
TEST(PackageBytes, GrowingWithoutAnnouncedLengthPeaksAtAboutTheSize) {
  if (!fakes::peak_memory_is_meaningful()) GTEST_SKIP() << "the sanitizer's shadow memory hides the buffer's peak";
  constexpr std::size_t kChunk = 16 * 1024;
  constexpr std::size_t kSize = 64 * 1024 * 1024 + 4 * kChunk;  // just past a doubling
  const std::string chunk(kChunk, 'p');
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";  // the peak resident size starts again from the current one
  }
  const long before = status_kib("VmRSS");
  ASSERT_GT(before, 0);
  if (status_kib("VmHWM") > before + 1024) GTEST_SKIP() << "the peak resident size cannot be reset here";
  PackageBytes bytes;
  for (std::size_t n = 0; n < kSize; n += kChunk) ASSERT_TRUE(bytes.append(chunk.data(), chunk.size()));
  const long peak = status_kib("VmHWM") - before;
  EXPECT_EQ(bytes.size(), kSize);
  EXPECT_EQ(bytes.view().substr(kSize - 3), "ppp");
  // A sanitizer's shadow memory of the written bytes comes on top.
  const double bound = 1.2 * kSize * fakes::resident_bytes_per_byte();
  EXPECT_LT(static_cast<double>(peak) * 1024, bound) << "peak " << peak << " KiB";
}

}  // namespace
}  // namespace tessaly::updater
