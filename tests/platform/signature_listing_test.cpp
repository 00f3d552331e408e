/*
 * Checks how code_signature_listing turns a bundle directory into an exit code and a text listing.
 * The fixture makes a fresh temporary directory for each test, the tests write small fake bundles
 * into it, and the listing is compared as plain text. A regular team file gives exit code 0 even
 * when it is blank, while a missing file, a directory in its place or an absent bundle gives 1.
 */
#include "platform/code_signature.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace tessaly::platform {
namespace {

namespace fs = std::filesystem;

class SignatureListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/tessaly-sig-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A bundle with an optional Info.plist identifier and an optional team file.
  fs::path bundle(const std::string& name, std::optional<std::string> identifier, std::optional<std::string> team) {
    fs::path b = dir_ / name;
    fs::create_directories(b / "Contents");
    if (identifier) {
      // The temporary stream closes at the end of this statement, so the content is on disk before
      // the listing reads it.
      std::ofstream(b / "Contents" / "Info.plist")
          << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>" << *identifier
          << "</string></dict></plist>";
    }
    // An empty string still creates the file. That separates AdHoc.app, listed as "not set", from
    // Unsigned.app, which has no file.
    if (team) {
      fs::create_directories(b / "Contents" / "_CodeSignature");
      std::ofstream(b / "Contents" / "_CodeSignature" / "TeamIdentifier", std::ios::binary) << *team;
    }
    return b;
  }

  fs::path dir_;
};

TEST_F(SignatureListingTest, RendersTeamFileAsListing) {
  struct Case {
    const char* name;
    std::optional<std::string> identifier;
    std::optional<std::string> team;
    int exit_code;
    std::string err;  // "{}" stands for the bundle path
  };
  // Padded.app shows that the first line counts, without its surrounding blanks and carriage
  // return.
  const Case cases[] = {
      {"Signed.app", "com.openai.codex", "2DC432GLL2\n", 0, "Identifier=com.openai.codex\nTeamIdentifier=2DC432GLL2\n"},
      {"NoPlist.app", std::nullopt, "2DC432GLL2", 0, "TeamIdentifier=2DC432GLL2\n"},
      {"Padded.app", "x", "  ABCDE12345 \r\nsecond line\n", 0, "Identifier=x\nTeamIdentifier=ABCDE12345\n"},
      {"AdHoc.app", "x", "", 0, "Identifier=x\nTeamIdentifier=not set\n"},
      {"Blank.app", "x", " \n", 0, "Identifier=x\nTeamIdentifier=not set\n"},
      {"Unsigned.app", "x", std::nullopt, 1, "{}: code object is not signed at all\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path b = bundle(c.name, c.identifier, c.team);
    SignatureListing listing = code_signature_listing(b);
    std::string expected = c.err;
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, b.string());
    EXPECT_EQ(listing.exit_code, c.exit_code);
    EXPECT_EQ(listing.err, expected);
    EXPECT_EQ(listing.out, "");
  }
}

TEST_F(SignatureListingTest, MissingBundleOrTeamDirectoryIsNoSignature) {
  SignatureListing missing = code_signature_listing(dir_ / "Absent.app");
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err.find("TeamIdentifier="), std::string::npos);

  // The path exists here but is a directory, so a bare existence test would wrongly report a
  // signature.
  fs::path b = bundle("DirTeam.app", "x", std::nullopt);
  fs::create_directories(b / "Contents" / "_CodeSignature" / "TeamIdentifier");
  SignatureListing dir_team = code_signature_listing(b);
  EXPECT_EQ(dir_team.exit_code, 1);
  EXPECT_EQ(dir_team.err.find("TeamIdentifier="), std::string::npos);
}

}  // namespace
}  // namespace tessaly::platform
