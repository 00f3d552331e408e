// Signatures made by the real minisign, checked by ours and by `minisign -V` alike.

#include "updater/minisign.hpp"
#include "updater/release_client.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/base64.hpp"
#include "fakes/test_files.hpp"

namespace tessaly::updater {
namespace {

namespace fs = std::filesystem;

// Zero only when the command succeeds. The text goes to the shell as it is, so paths in it must
// hold no blanks or quotes.
int shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Key pairs a and b and the package are made once for the suite and shared by its tests, which
// only add files beside them. An empty dir_ means that minisign is not installed, and SetUp then
// skips each test.
class MinisignOracle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (shell("command -v minisign") != 0) return;
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = fs::path(::testing::TempDir()) / ("minisign-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // -W makes keys without a password, so that neither this step nor the signing later waits at a
    // prompt.
    for (const char* name : {"a", "b"})
      shell("minisign -G -W -f -p " + (dir_ / name).string() + ".pub -s " + (dir_ / name).string() + ".key");
    fakes::write_file(dir_ / "package.zip", std::string("PK\x03\x04 package bytes"));
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  void SetUp() override {
    if (dir_.empty()) GTEST_SKIP() << "minisign is not installed";
  }

  // Signs `file` with key `name`; `legacy` makes the "Ed" form.
  static std::string sign(const std::string& name, const fs::path& file, bool legacy,
                          const std::string& comment = "timestamp:1 file:package.zip") {
    // The key and the form are part of the name, as in package.zip.a.legacy.minisig, so the two
    // forms of one package do not overwrite each other.
    fs::path sig = file.string() + "." + name + (legacy ? ".legacy" : "") + ".minisig";
    // Single quotes carry the blanks and tabs of the comment to minisign as one argument; the
    // comment itself must hold no single quote. The exit status is dropped, so a failed signing
    // shows only in the text returned.
    shell("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + (dir_ / name).string() + ".key -m " +
          file.string() + " -x " + sig.string() + " -t '" + comment + "'");
    return fakes::read_file(sig);
  }
  // Takes the key and signature as plain file text and rewrites the same two files at each call.
  // Any exit status but 0 counts as a refusal.
  static bool oracle(const std::string& pub, const fs::path& file, const std::string& minisig) {
    fakes::write_file(dir_ / "oracle.pub", pub);
    fakes::write_file(dir_ / "oracle.minisig", minisig);
    return shell("minisign -V -p " + (dir_ / "oracle.pub").string() + " -m " + file.string() + " -x " +
                 (dir_ / "oracle.minisig").string()) == 0;
  }

  static fs::path dir_;
};
fs::path MinisignOracle::dir_;

// Each case is put to verify_minisign and to minisign itself, and both are held to the expected
// answer, so agreeing on a wrong one fails too.
TEST_F(MinisignOracle, AgreesWithMinisign) {
  const fs::path file = dir_ / "package.zip";
  const std::string data = fakes::read_file(file);
  const std::string pub_a = fakes::read_file(dir_ / "a.pub");
  const std::string good = sign("a", file, false);
  const std::string legacy = sign("a", file, true);
  // Catches a failed signing here; otherwise the find below would give npos and replace would
  // throw.
  ASSERT_NE(good.find("untrusted comment"), std::string::npos);

  std::string edited_comment = good;
  // 11 is the length of "timestamp:1", so one digit changes and the rest of the signature stays as
  // made. The package is untouched: only the signature over the trusted comment can reveal the
  // edit.
  edited_comment.replace(edited_comment.find("timestamp:1"), 11, "timestamp:2");
  fakes::write_file(dir_ / "other.zip", data + "!");

  struct Case {
    const char* name;
    std::string pub;
    std::string sig;
    fs::path file;
    bool valid;
  };
  const Case cases[] = {
      {"prehashed", pub_a, good, file, true},
      {"legacy", pub_a, legacy, file, true},
      {"another key", fakes::read_file(dir_ / "b.pub"), good, file, false},
      {"edited trusted comment", pub_a, edited_comment, file, false},
      {"changed package", pub_a, good, dir_ / "other.zip", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Our side expects the whole text of each file wrapped in Base64 once more, while the oracle
    // gets the same text unwrapped.
    auto ours = verify_minisign(fakes::read_file(c.file), core::base64_encode(c.pub), core::base64_encode(c.sig));
    EXPECT_EQ(ours.ok(), c.valid) << (ours.ok() ? "" : ours.error());
    EXPECT_EQ(oracle(c.pub, c.file, c.sig), c.valid);
  }
}

TEST_F(MinisignOracle, MalformedInputIsASignatureFailureWithAClearText) {
  const fs::path file = dir_ / "package.zip";
  const std::string data = fakes::read_file(file);
  const std::string pub = core::base64_encode(fakes::read_file(dir_ / "a.pub"));
  const std::string sig = core::base64_encode(sign("a", file, false));
  struct Case {
    const char* name;
    std::string pub;
    std::string sig;
    const char* text;
  };
  // One input is spoiled at a time and the other is good, so the message must blame the right one
  // and the right layer: Base64, UTF-8 or the minisign form. "AAAA" is valid Base64 but decodes to
  // three bytes, too short for a key.
  const Case cases[] = {
      {"signature not base64", pub, "%%%", "the update signature is not valid Base64"},
      {"key not base64", "***", sig, "the update public key is not valid Base64"},
      {"signature not minisign", pub, core::base64_encode("hello\n"),
       "the update signature is not a minisign signature"},
      {"key not minisign", core::base64_encode("untrusted comment: x\nAAAA\n"), sig,
       "the update public key is not a minisign public key"},
      {"signature not UTF-8", pub, core::base64_encode("\xff\xfe"), "the update signature is not UTF-8 text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ours = verify_minisign(data, c.pub, c.sig);
    ASSERT_FALSE(ours.ok());
    EXPECT_EQ(ours.error(), c.text);
  }
  // Here both inputs are well formed and only the key differs, which must be told apart from
  // malformed input.
  auto other_key = verify_minisign(data, core::base64_encode(fakes::read_file(dir_ / "b.pub")), sig);
  ASSERT_FALSE(other_key.ok());
  EXPECT_NE(other_key.error().find("another key"), std::string::npos) << other_key.error();
}

// The version that the signature carries is what counts: the manifest that offers it is not signed.
TEST_F(MinisignOracle, TheSignedVersionMustBeTheOfferedOneAndNewer) {
  const fs::path file = dir_ / "package.zip";
  const std::string data = fakes::read_file(file);
  const std::string pub = core::base64_encode(fakes::read_file(dir_ / "a.pub"));
  struct Case {
    const char* name;
    std::string comment;  // as minisign -t signs it
    std::string offered;
    bool accepted;
    const char* text;
  };
  // The match with the offer is checked before the age. Version 0.9.1 offered as 99.0.0 fails on
  // the match; offered as 0.9.1 it passes that and fails against the running 0.9.16. A field
  // counts only under the exact name, once and with a value.
  const Case cases[] = {
      {"the offered version", "version:99.0.0", "99.0.0", true, ""},
      {"among other fields", "timestamp:1700000000\tfile:tessaly.zip\tversion:99.0.0", "99.0.0", true, ""},
      {"an older release announced as newer", "version:0.9.1", "99.0.0", false,
       "is for version 0.9.1, not for the offered 99.0.0"},
      {"another newer release", "version:98.0.0", "99.0.0", false, "is for version 98.0.0"},
      {"the running version replayed", "version:0.9.16", "0.9.16", false,
       "is not newer than the running version 0.9.16"},
      {"older, announced as itself", "version:0.9.1", "0.9.1", false, "is not newer than the running version"},
      {"no version", "timestamp:1 file:pkg.zip", "99.0.0", false, "names no version"},
      {"two versions", "version:99.0.0 version:0.9.1", "99.0.0", false, "names no version"},
      {"an empty version", "version: file:x", "99.0.0", false, "names no version"},
      {"a version inside another field", "myversion:99.0.0", "99.0.0", false, "names no version"},
      {"not a semantic version", "version:99", "99", false, "is not newer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sig = core::base64_encode(sign("a", file, false, c.comment));
    auto comment = verify_minisign_comment(data, pub, sig);
    // The signature must hold in the refused cases too, so that the refusal below comes from the
    // version alone.
    ASSERT_TRUE(comment.ok()) << comment.error();
    // The comment comes back whole, tabs included, because check_signed_version splits it into
    // fields itself.
    EXPECT_EQ(*comment, c.comment);
    auto bound = check_signed_version(*comment, c.offered, "0.9.16");
    EXPECT_EQ(bound.ok(), c.accepted) << (bound.ok() ? "" : bound.error());
    if (!c.accepted) {
      EXPECT_NE(bound.error().find(c.text), std::string::npos) << bound.error();
    }
  }
}

}  // namespace
}  // namespace tessaly::updater
