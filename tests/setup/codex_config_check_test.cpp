/*
 * Holds check_codex_config to the answers of codex_config_matches and codex_config_unusable, which
 * read the config file themselves. The fixture lays out a real catalog and an executable helper in
 * a temporary directory, and the tests write configs that name them. The first test compares
 * verdicts over a table of files, up to three times per file, so that a fresh read and a kept
 * parse are both covered. The second counts reads of the config to show when the kept parse serves
 * and when it is dropped. Both let the file's times settle before they expect anything to be kept.
 */
#include "setup/codex_config_check.hpp"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/temp_dir.hpp"
#include "fakes/test_files.hpp"
#include "official_app/file_identity.hpp"
#include "setup/codex_config_facts.hpp"
#include "setup/codex_config_usable.hpp"
#include "transaction/read_guard.hpp"

namespace tessaly::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits until `path` was last changed longer ago than the coarsest file time step, so that a check
// may keep what it read (a generous deadline: the step is seconds).
void wait_past_stamp(const fs::path& path) {
  // Taken once: the loop compares this fixed identity with the moving file clock, so a write to
  // the path during the wait would go unnoticed.
  const auto identity = official_app::file_identity(path);
  ASSERT_TRUE(identity);
  // The deadline runs on the steady clock, apart from the file clock being waited for, so a file
  // clock that stands still ends in a failure and not in an endless loop.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!identity->settled_before(official_app::file_clock_now())) {
    // A failed ASSERT returns from this helper only; the calling test goes on with its next line.
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the file clock did not move";
    std::this_thread::sleep_for(1ms);
  }
}

// SetUp makes the catalog and the helper but no config, so a test that writes none checks a
// missing file.
struct CodexConfigCheck : ::testing::Test {
  void SetUp() override {
    fakes::write_file(catalog, "{\"models\":[]}\n");
    fakes::write_file(helper, "#!/bin/sh\n");
    fs::permissions(helper, fs::perms::owner_all);
  }
  // These values mirror the ones in managed(). If one side changes alone, the setup's own file no
  // longer matches.
  InstallState state() const {
    InstallState s;
    s.provider_id = "tessaly_router";
    s.model = "gpt-5-codex";
    s.gateway_base_url = "https://api.example.com/v1";
    s.token_mode = "static";
    s.model_catalog_path = catalog.string();
    return s;
  }
  // The file a setup writes, with `extra` at its end.
  std::string managed(const std::string& extra = "") const {
    // The text ends inside the auth table, so an extra that does not open with a table header adds
    // its keys to that table.
    return "model = \"gpt-5-codex\"\nmodel_provider = \"tessaly_router\"\nmodel_catalog_json = \"" + catalog.string() +
           "\"\n\n[model_providers.tessaly_router]\nname = \"Tessaly Router\"\n"
           "base_url = \"https://api.example.com/v1\"\nwire_api = \"responses\"\n\n"
           "[model_providers.tessaly_router.auth]\ncommand = \"" +
           helper.string() + "\"\nargs = [\"--tessaly-token-helper\"]\n" + extra;
  }
  // The verdict of the two checks that read the file themselves.
  CodexConfigVerdict reference(const InstallState& s) const {
    CodexConfigVerdict v;
    v.matches = codex_config_matches(config, s);
    // The reason is asked for only when the file matches, so a differing file reads "differs /
    // usable" and the combined check has to leave its reason empty too.
    if (v.matches) v.unusable = codex_config_unusable(config, s);
    return v;
  }
  static std::string text(const CodexConfigVerdict& v) {
    return std::string(v.matches ? "matches" : "differs") + " / " + v.unusable.value_or("usable");
  }

  // Declared first because the paths below are built from it, in declaration order.
  fakes::TempDir dir{"tessaly-config-check"};
  fs::path config = dir / ".codex/config.toml";
  fs::path catalog = dir / "runtime/models.json";
  fs::path helper = dir / "bin/tessaly";
};

// The combined check answers what the two checks answer, for files as users and other tools leave
// them, on its first read of a file and from what it kept of it.
TEST_F(CodexConfigCheck, AnswersAsTheTwoChecksDo) {
  struct Case {
    const char* name;
    std::string text;  // empty: no file
    const char* token_mode = "static";
  };
  const std::string managed_text = managed();
  // Swaps the first occurrence only, and from must occur in the text: with npos as the position,
  // replace throws std::out_of_range.
  auto replaced = [&](std::string from, std::string to) {
    std::string t = managed_text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // The NUL case passes its length of 6, since a string made from the bare literal would end at
  // the NUL and lose the rest of the line. The catalog that is not JSON is the helper script, a
  // file that exists but does not parse. The relative catalog path leads from .codex to the same
  // models.json.
  const Case cases[] = {
      {"no file", ""},
      {"the setup's file", managed_text},
      {"with the user's tables", "# mine\n[projects.\"/home/u\"]\ntrust_level = \"trusted\"\n" + managed_text +
                                     "\n[mcp_servers.docs]\ncommand = \"npx\"\nenv = { TOKEN = \"t\" }\n"},
      {"not TOML", managed_text + "\n[broken\n"},
      {"not UTF-8", managed_text + "# \xff\xfe\n"},
      {"a NUL", managed_text + std::string("# a\0b\n", 6)},
      {"another model", replaced("model = \"gpt-5-codex\"", "model = \"other\"")},
      {"model not text", replaced("model = \"gpt-5-codex\"", "model = 5")},
      {"another provider", replaced("model_provider = \"tessaly_router\"", "model_provider = \"openai\"")},
      {"base_url with a slash", replaced("/v1\"", "/v1/\"")},
      {"another wire", replaced("wire_api = \"responses\"", "wire_api = \"chat\"")},
      {"an inline provider",
       "model = \"gpt-5-codex\"\nmodel_provider = \"tessaly_router\"\n"
       "model_providers = { tessaly_router = { base_url = \"https://api.example.com/v1\", "
       "wire_api = \"responses\" } }\n"},
      {"catalog not text", replaced("model_catalog_json = \"" + catalog.string() + "\"", "model_catalog_json = 1")},
      {"catalog missing", replaced(catalog.string(), (dir / "none.json").string())},
      {"catalog not JSON", replaced(catalog.string(), helper.string())},
      {"catalog relative", replaced(catalog.string(), "../runtime/models.json")},
      {"catalog spelled another way", replaced(catalog.string(), (dir / "runtime/./models.json").string())},
      {"no catalog", replaced("model_catalog_json = \"" + catalog.string() + "\"", "")},
      {"no helper", managed_text.substr(0, managed_text.find("[model_providers.tessaly_router.auth]"))},
      {"no helper, no key", managed_text.substr(0, managed_text.find("[model_providers.tessaly_router.auth]")), "none"},
      {"helper missing", replaced(helper.string(), (dir / "bin/none").string())},
      {"helper a bare name on PATH", replaced(helper.string(), "sh")},
      {"helper inline", replaced("[model_providers.tessaly_router.auth]\ncommand = \"" + helper.string() + "\"\n",
                                 "auth = { command = \"" + helper.string() + "\" }\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallState s = state();
    s.token_mode = c.token_mode;
    // Without this, the config of the case before would still be there for a case that wants no
    // file.
    fs::remove(config);
    if (!c.text.empty()) fakes::write_file(config, c.text);
    // Worked out by the two separate checks and not written in the table, so a case proves
    // agreement, not a particular verdict.
    const std::string expected = text(reference(s));
    EXPECT_EQ(text(check_codex_config(config, s)), expected) << "a file just written";
    if (c.text.empty()) continue;
    wait_past_stamp(config);
    EXPECT_EQ(text(check_codex_config(config, s)), expected) << "a settled file, read";
    EXPECT_EQ(text(check_codex_config(config, s)), expected) << "a settled file, kept";
  }
}

// What the parse found is kept for the file's identity; what the verdict was judged against besides
// the file is looked at each time.
TEST_F(CodexConfigCheck, KeepsTheParseWhileTheFileIsUnchanged) {
  int reads = 0;
  // Counts reads of the config alone, so the catalog's do not disturb the number. Returning 0 lets
  // the operation go ahead.
  files::ScopedFaultHook hook([&](files::FsOp op, const fs::path& path) {
    if (op == files::FsOp::read && path == config) ++reads;
    return 0;
  });
  fakes::write_file(config, managed());
  wait_past_stamp(config);
  ASSERT_TRUE(check_codex_config(config, state()).usable());
  ASSERT_TRUE(check_codex_config(config, state()).usable());
  EXPECT_EQ(reads, 1) << "an unchanged file is parsed once";

  InstallState other = state();
  other.model = "another-model";
  EXPECT_FALSE(check_codex_config(config, other).matches) << "judged against the state of this read";
  // Only the helper changes, so the kept parse still holds, and the lost execute bit has to show
  // all the same.
  fs::permissions(helper, fs::perms::owner_read);
  EXPECT_EQ(check_codex_config(config, state()).unusable.value_or(""),
            "config.toml 中的 Token Helper 程序 " + helper.string() +
                " 不存在或不可执行（程序可能已移动），Codex 发出的请求不会带上 Access Key");
  fs::permissions(helper, fs::perms::owner_all);
  fakes::write_file(catalog, "{");
  EXPECT_TRUE(check_codex_config(config, state()).unusable.has_value()) << "the catalog is read each time";
  fakes::write_file(catalog, "{}");
  // Five checks so far and one read of the config.
  EXPECT_EQ(reads, 1);

  // Changed in place with the same size (the model's name), then again within the clock tick of the
  // check between the two writes: neither identity differs from the other.
  const std::string same_size = managed();
  std::string renamed = same_size;
  // Both names are 11 characters long, so the size cannot give the change away.
  renamed.replace(renamed.find("gpt-5-codex"), 11, "gpt-5-other");
  fakes::write_file(config, renamed);
  EXPECT_FALSE(check_codex_config(config, state()).matches);
  // There is no wait between the writes: if the check above had kept its parse of the renamed
  // model, this one could answer from it and report a difference.
  fakes::write_file(config, same_size);
  EXPECT_TRUE(check_codex_config(config, state()).matches) << "a rewrite in the tick of the last check";

  // Replaced by another file, and touched.
  fakes::write_file(dir / "next.toml", same_size);
  fs::rename(dir / "next.toml", config);
  EXPECT_TRUE(check_codex_config(config, state()).matches);
  // Once settled, the next check can keep its parse, which makes the count taken after it a steady
  // base: the touch alone accounts for the one read more.
  wait_past_stamp(config);
  EXPECT_TRUE(check_codex_config(config, state()).matches);
  const int before_touch = reads;
  fs::last_write_time(config, fs::last_write_time(config) + 1s);
  EXPECT_TRUE(check_codex_config(config, state()).matches);
  EXPECT_EQ(reads, before_touch + 1) << "a touched file is read again";

  fs::remove(config);
  EXPECT_FALSE(check_codex_config(config, state()).matches);
}

}  // namespace
}  // namespace tessaly::setup
