/*
 * Checks that read_plist_value turns a top-level key of a property list into text, and gives no
 * value for containers, missing keys and files that hold no readable dictionary. The fixture makes
 * a fresh folder for each test, and its helpers put the documents there. One sample document is
 * read both as XML and in the binary form that libplist makes from it, so one table of answers
 * holds for both formats. Reads that could block run through a bounded call, which turns a hang
 * into a failed assertion.
 */
#include "platform/plist_reader.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "fakes/bounded_call.hpp"

namespace tessaly::platform {
namespace {

namespace fs = std::filesystem;

// The last key has a dot in it and is spelled like a path into the dictionary above: a lookup of
// "Nested.Inner" must give "literal key", not the "x" inside Nested.
constexpr const char* kXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key><string>com.openai.codex</string>
  <key>Padded</key><string>  1.2.3 </string>
  <key>Chinese</key><string>官方应用</string>
  <key>Build</key><integer>42</integer>
  <key>Ratio</key><real>1.5</real>
  <key>Flag</key><true/>
  <key>Nested</key><dict><key>Inner</key><string>x</string></dict>
  <key>List</key><array><string>a</string></array>
  <key>Nested.Inner</key><string>literal key</string>
</dict>
</plist>
)";

class PlistReader : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/tessaly-plist-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& content) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  // The same document in the binary format, converted by the library itself.
  fs::path write_binary(const std::string& name) {
    plist_t root = nullptr;
    plist_from_xml(kXml, static_cast<uint32_t>(std::string(kXml).size()), &root);
    EXPECT_NE(root, nullptr);
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &bin, &length);
    // Binary data may hold zero bytes, so the string is built from the length and not up to the
    // first zero.
    std::string data(bin, length);
    free(bin);
    plist_free(root);
    // Without this check a conversion that went wrong could go unnoticed as the cause of failed
    // lookups later.
    EXPECT_EQ(data.rfind("bplist", 0), 0u);
    return write(name, data);
  }

  fs::path dir_;
};

TEST_F(PlistReader, ReadsScalarValuesFromXmlAndBinary) {
  struct Case {
    const char* key;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"CFBundleIdentifier", "com.openai.codex"},
      {"Padded", "  1.2.3 "},  // raw: trimming is the caller's business
      {"Chinese", "官方应用"},
      {"Build", "42"},
      {"Ratio", "1.5"},
      {"Flag", "true"},
      {"Nested", std::nullopt},
      {"List", std::nullopt},
      {"Missing", std::nullopt},
      {"Nested.Inner", "literal key"},
  };
  for (const fs::path& file : {write("Info.plist", kXml), write_binary("Binary.plist")}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(file.filename().string() + " " + c.key);
      EXPECT_EQ(read_plist_value(file, c.key), c.expected);
    }
  }
}

TEST_F(PlistReader, UnreadableFilesHaveNoValues) {
  // The cut at 200 bytes falls inside the closing tag of the first key, so the name looked up is
  // in the file but its value is not.
  const fs::path cases[] = {
      dir_ / "absent.plist",
      write("empty.plist", ""),
      write("garbage.plist", "not a property list"),
      write("truncated.plist", std::string(kXml).substr(0, 200)),
      write("array.plist", R"(<?xml version="1.0"?><plist version="1.0"><array><string>a</string></array></plist>)"),
      dir_,  // a directory
  };
  for (const auto& file : cases) {
    SCOPED_TRACE(file.string());
    EXPECT_EQ(read_plist_value(file, "CFBundleIdentifier"), std::nullopt);
  }
}

// Where Info.plist belongs there is a FIFO (no writer), a link to one or to /dev/zero: no value, at once.
TEST_F(PlistReader, OddFilesHaveNoValuesAndDoNotBlock) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo.plist").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir_ / "fifo.plist", dir_ / "to-fifo.plist");
  std::filesystem::create_symlink("/dev/zero", dir_ / "zero.plist");
  for (const char* name : {"fifo.plist", "to-fifo.plist", "zero.plist"}) {
    SCOPED_TRACE(name);
    const fs::path file = dir_ / name;
    // The outer optional tells whether the read ended in time, the inner bool whether it gave no
    // value.
    std::optional<bool> answered = fakes::call_within([&] { return !read_plist_value(file, "CFBundleIdentifier"); });
    ASSERT_TRUE(answered.has_value()) << "the read did not end";
    EXPECT_TRUE(*answered);
  }
}

}  // namespace
}  // namespace tessaly::platform
