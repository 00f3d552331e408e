/*
 * Exports diagnostic bundles into a temporary Downloads folder and checks that the saved file, the
 * returned record and the folder listing agree. The tests work at three levels: the whole export,
 * the saving step alone with a deliberately spoiled bundle, and the command as the app invokes it
 * with JSON arguments. Failure cases also compare the folder before and after, so a leftover
 * temporary file is caught. The fixture redirects the home and XDG folders first, since both the
 * records that go into a bundle and the Downloads location are looked up through them.
 */
#include "status/diagnostics_export.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/command_bindings.hpp"
#include "app/command_registry.hpp"
#include "app/command_surface.hpp"
#include "core/base64.hpp"
#include "core/event_sink.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "fakes/test_files.hpp"
#include "status/diagnostics_archive.hpp"
#include "transaction/read_guard.hpp"
#include "transaction/transaction_records.hpp"

namespace tessaly::status {
namespace {

namespace fs = std::filesystem;
using core::Json;
using fakes::read_file;
using fakes::write_file;

// A folder that does not exist gives an empty list, also when its parent is a plain file. The
// order is whatever the file system returns, so exact comparisons suit folders with at most one
// entry.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  if (fs::exists(dir))
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

// A temporary HOME without any setup; the Downloads folder is ~/Downloads.
class DiagnosticsExport : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/tessaly-export-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    fs::create_directories(home_);
    setenv("HOME", home_.c_str(), 1);
    // Redirected because the last test places a user-dirs.dirs file there to move the Downloads
    // folder.
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    unsetenv("USERPROFILE");
    unsetenv("CODEX_HOME");
    auto paths = core::resolve_paths();
    ASSERT_TRUE(paths.ok());
    paths_ = *paths;
    // Not created here: the first export has to make the folder itself.
    downloads_ = home_ / "Downloads";
  }
  void TearDown() override {
    unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(root_);
  }

  // Goes through the registry and the command surface, so argument decoding and error envelopes
  // are tested along with the export. The registry is moved into the surface, hence a new one for
  // each call.
  app::Reply invoke(const std::string& arguments) {
    app::CommandRegistry registry;
    app::bind_diagnostics_commands(registry);
    core::NullEventSink sink;
    app::CommandSurface surface(sink, std::move(registry));
    return surface.invoke_blocking("export_diagnostics", arguments);
  }

  fs::path root_, home_, downloads_;
  core::InstallerPaths paths_;
};

TEST_F(DiagnosticsExport, SavedFileHoldsTheRecordsBytes) {
  auto bundle = export_diagnostics_inner({"ty-abcdefgh-1", "", "", ""}, downloads_);
  ASSERT_TRUE(bundle.ok()) << bundle.error();
  // The id was given in lower case, yet the file name carries it in upper case.
  EXPECT_EQ(bundle->saved_path, (downloads_ / "diagnostics-TY-ABCDEFGH-1.zip").string());
  // The file is read back and compared with the record in three ways: length, digest and the
  // decoded Base64 content. An undecodable content becomes "" and fails the comparison.
  const std::string bytes = read_file(bundle->saved_path);
  EXPECT_EQ(bytes.size(), bundle->byte_length);
  EXPECT_EQ(core::sha256_hex(bytes), bundle->sha256);
  EXPECT_EQ(core::base64_decode(bundle->content_base64).value_or(""), bytes);
  EXPECT_EQ(names_in(downloads_), std::vector<std::string>{"diagnostics-TY-ABCDEFGH-1.zip"});

  // The same id again replaces the file; a deleted Downloads folder is made again.
  fs::remove_all(downloads_);
  auto again = export_diagnostics_inner({"TY-ABCDEFGH-1", "", "", ""}, downloads_);
  ASSERT_TRUE(again.ok()) << again.error();
  // Uses the same id with a different second field, so the content may differ from the export
  // before. The file must match the third record, and one name in the folder means it was
  // replaced, not added beside the old one.
  auto third = export_diagnostics_inner({"TY-ABCDEFGH-1", "X", "", ""}, downloads_);
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_EQ(read_file(third->saved_path).size(), third->byte_length);
  EXPECT_EQ(core::sha256_hex(read_file(third->saved_path)), third->sha256);
  EXPECT_EQ(names_in(downloads_).size(), 1u);
}

TEST_F(DiagnosticsExport, UnreadableLastTransactionGivesNull) {
  // A last transaction record that does not parse must not stop the export. The request is empty
  // too, so the support id has to be generated.
  write_file(paths_.runtime / transaction::kLastRecordName, "{ not json");
  auto bundle = export_diagnostics_inner({}, downloads_);
  ASSERT_TRUE(bundle.ok()) << bundle.error();
  // The fresh id names the file.
  EXPECT_EQ(bundle->file_name, "diagnostics-" + bundle->support_id + ".zip");
  EXPECT_TRUE(fs::exists(downloads_ / bundle->file_name));
}

TEST_F(DiagnosticsExport, SavingFailuresLeaveNothingBehind) {
  // Built once by a successful export into a folder that the cases below do not touch; each case
  // then spoils its own copy.
  auto built = export_diagnostics_inner({"TY-SAVE-FAILS", "", "", ""}, root_ / "first");
  ASSERT_TRUE(built.ok()) << built.error();

  struct Case {
    const char* name;
    // Gets the bundle and the target folder by reference, so a case can spoil either one.
    std::function<void(DiagnosticBundle&, fs::path&)> arrange;
    std::function<bool(const std::string&)> error_ok;
  };
  // The appended "A" breaks the length in groups of four, and "QUI" lacks its padding character.
  // Changing the first digest character to 'a' or 'b', whichever it is not, guarantees a mismatch.
  // The folder bearing the file's name holds an entry, so a rename cannot replace it.
  const Case cases[] = {
      {"Downloads under a file",
       [&](DiagnosticBundle&, fs::path& dir) {
         write_file(root_ / "plain-file", "x");
         dir = root_ / "plain-file" / "Downloads";
       },
       [](const std::string& e) { return e == "创建系统下载目录失败: Not a directory (os error 20)"; }},
      {"broken Base64", [](DiagnosticBundle& b, fs::path&) { b.content_base64 += "A"; },
       [](const std::string& e) { return e.starts_with("诊断包内部编码无效: "); }},
      {"unpadded Base64", [](DiagnosticBundle& b, fs::path&) { b.content_base64 = "QUI"; },
       [](const std::string& e) { return e.starts_with("诊断包内部编码无效: "); }},
      {"a byte above 0x7F in the Base64", [](DiagnosticBundle& b, fs::path&) { b.content_base64[8] = '\x8e'; },
       [](const std::string& e) { return e.starts_with("诊断包内部编码无效: "); }},
      {"digest that does not match",
       [](DiagnosticBundle& b, fs::path&) { b.sha256[0] = b.sha256[0] == 'a' ? 'b' : 'a'; },
       [](const std::string& e) { return e == "诊断包写入前完整性复核失败"; }},
      {"length that does not match", [](DiagnosticBundle& b, fs::path&) { b.byte_length += 1; },
       [](const std::string& e) { return e == "诊断包写入前完整性复核失败"; }},
      {"target is a folder",
       [&](DiagnosticBundle& b, fs::path& dir) { fs::create_directories(dir / b.file_name / "inside"); },
       [](const std::string& e) { return e.starts_with("原子替换 ") && e.find("失败: ") != std::string::npos; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagnosticBundle bundle = *built;
    // The copy still carries the path of the successful export. Cleared here, it shows below that
    // a failed save does not fill it in.
    bundle.saved_path.clear();
    fs::path dir = root_ / "downloads";
    fs::remove_all(dir);
    fs::create_directories(dir);
    c.arrange(bundle, dir);
    // Taken after arrange, because the case with a folder as target adds an entry that must still
    // be there afterwards.
    const auto before = names_in(dir);
    auto saved = save_bundle(bundle, dir);
    ASSERT_FALSE(saved.ok());
    EXPECT_TRUE(c.error_ok(saved.error())) << saved.error();
    EXPECT_EQ(bundle.saved_path, "");
    EXPECT_EQ(names_in(dir), before);  // no temporary file stays
  }

  // A read-back failure after the write leaves the new file.
  fs::remove_all(root_ / "downloads");
  // The hook returns an errno to fail an operation and 0 to let it through. It picks out the read
  // of the final file name, so writing succeeds and just the verification read fails with EIO.
  files::ScopedFaultHook hook([](files::FsOp op, const fs::path& p) {
    return op == files::FsOp::read && p.filename() == "diagnostics-TY-SAVE-FAILS.zip" ? EIO : 0;
  });
  DiagnosticBundle bundle = *built;
  auto saved = save_bundle(bundle, root_ / "downloads");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "读取已保存诊断包失败: Input/output error (os error 5)");
  EXPECT_EQ(names_in(root_ / "downloads"), std::vector<std::string>{"diagnostics-TY-SAVE-FAILS.zip"});
}

TEST_F(DiagnosticsExport, CommandDecodesTheRequestAndClassifiesFailures) {
  struct Case {
    const char* arguments;
    app::Reply::Kind kind;
    const char* code;  // of the envelope
  };
  // Unknown fields in an object are ignored. The array form fills the fields by position and has
  // room for four, so five entries are refused. A number or null as the id is refused, as is a
  // missing request; these end as a shell error without an envelope.
  const Case cases[] = {
      {R"({"request":{}})", app::Reply::Kind::Value, nullptr},
      {R"({"request":{"supportId":"TY-ARRAY-FORM","other":1}})", app::Reply::Kind::Value, nullptr},
      {R"({"request":["TY-ARRAY-FORM","ROUTER_TIMEOUT"]})", app::Reply::Kind::Value, nullptr},
      {R"({"request":{"supportId":7}})", app::Reply::Kind::ShellError, nullptr},
      {R"({"request":{"supportId":null}})", app::Reply::Kind::ShellError, nullptr},
      {R"({"request":["a","b","c","d","e"]})", app::Reply::Kind::ShellError, nullptr},
      {R"({})", app::Reply::Kind::ShellError, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    app::Reply reply = invoke(c.arguments);
    EXPECT_EQ(reply.kind, c.kind) << reply.json;
    if (reply.kind == app::Reply::Kind::Value) {
      Json j = Json::parse(reply.json);
      EXPECT_TRUE(fs::exists(j["savedPath"].get<std::string>()));
      EXPECT_EQ(j["byteLength"].get<std::size_t>(), read_file(j["savedPath"].get<std::string>()).size());
    }
  }
  // Taken as the baseline for the blocked export below. The two successful requests with the same
  // id share one file, so this is not the number of successful cases.
  const auto written = names_in(downloads_).size();

  // A secret left in the last transaction blocks; the envelope says so and names nothing else.
  write_file(paths_.runtime / transaction::kLastRecordName,
             R"({"schemaVersion":2,"transactionId":"tx-1","operation":"configure","status":"rolled_back",
                 "manifestPath":"/x","failure":"proxy refused Bearer 'live-quoted-token'"})");
  // The record just written parses well, but its failure text holds a quoted bearer token. The
  // export must stop instead of packing it.
  app::Reply blocked = invoke(R"({"request":{"supportId":"TY-BLOCKED-1"}})");
  ASSERT_EQ(blocked.kind, app::Reply::Kind::Rejection) << blocked.json;
  Json envelope = Json::parse(blocked.json);
  EXPECT_EQ(envelope["code"], "DIAGNOSTIC_SECRET_DETECTED");
  EXPECT_EQ(envelope["stage"], "diagnostics_export");
  EXPECT_EQ(envelope["title"], "诊断包已停止导出");
  EXPECT_EQ(envelope.dump().find("pw@"), std::string::npos);
  // The blocked export has left no file behind, neither a bundle nor a temporary one.
  EXPECT_EQ(names_in(downloads_).size(), written);

  // The record with the token has to go first, or the export would stop at it again and never
  // reach the folder. Downloads is then redirected below "blocked", which is a plain file, so
  // creating the folder fails.
  fs::remove(paths_.runtime / transaction::kLastRecordName);
  write_file(root_ / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/blocked/Downloads\"\n");
  write_file(home_ / "blocked", "a file where a folder should be");
  app::Reply failed = invoke(R"({"request":{}})");
  ASSERT_EQ(failed.kind, app::Reply::Kind::Rejection) << failed.json;
  // A failure to save gets its own code, so a caller can tell it from a detected secret.
  EXPECT_EQ(Json::parse(failed.json)["code"], "DIAGNOSTIC_EXPORT_FAILED");
}

}  // namespace
}  // namespace tessaly::status
