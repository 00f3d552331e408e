/*
 * Covers the rules for update settings and download addresses, and the state object that leads an
 * update from check through download and installation to restart. Each transition returns a status
 * or a refusal, and the tests compare its phase, flags, counts and messages. The calls build on
 * each other: reset_for_check, set_check_result, begin_download, finish_download, begin_install.
 * Further tests cover failures on the way, progress reports, a broken lock and the receipt read at
 * start.
 */
#include "updater/updater_state.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/build_config.hpp"
#include "fakes/test_files.hpp"

namespace tessaly::updater {
namespace {

namespace fs = std::filesystem;

const std::string kKey = std::string(152, 'A');
const std::string kEndpoint = "https://updates.example.test/latest.json";

UpdateSettings settings(std::string endpoint, std::string key, std::string channel = "") {
  return UpdateSettings{std::move(endpoint), std::move(key), std::move(channel), std::nullopt, std::nullopt};
}

// A complete release; its version is a parameter and its notes can be replaced by a test.
FoundRelease release(std::string version = "0.9.17") {
  return FoundRelease{std::move(version), "notes", "2026-12-01T08:00:00+08:00", "https://x.test/p.zip", "sig"};
}

TEST(UpdateSettings, ChecksInOrderWithTheirTexts) {
  struct Case {
    UpdateSettings in;
    // No error together with `configured` false means that updates are simply not set up, which is
    // different from a refused setting.
    std::optional<std::string> error;  // nullopt: configured (or nothing set when both are empty)
    bool configured;
  };
  // 8 characters of scheme, 2035 letters and 5 of ".test" make exactly 2048, the longest endpoint
  // accepted; the case with one more "x" is refused.
  const std::string long_host = "https://" + std::string(2048 - 8 - 5, 'a') + ".test";
  // Blank values count as unset, and setting only one of the two is an error. Plain HTTP is
  // refused here even for 127.0.0.1. A key may have 4096 characters but not 4097, and a channel is
  // trimmed but must match in letter case.
  const Case cases[] = {
      {settings("", ""), std::nullopt, false},
      {settings("  ", " \t "), std::nullopt, false},
      {settings(kEndpoint, "   "), "更新 endpoint 与 public key 必须同时配置。", false},
      {settings("", kKey), "更新 endpoint 与 public key 必须同时配置。", false},
      {settings(long_host, kKey), std::nullopt, true},
      {settings(long_host + "x", kKey), "更新 endpoint 过长。", false},
      {settings("not a url", kKey), "更新 endpoint 格式无效。", false},
      {settings("http://updates.example.test/latest.json", kKey), "正式更新 endpoint 必须使用 HTTPS。", false},
      {settings("https://user@updates.example.test/latest.json", kKey), "正式更新 endpoint 必须使用 HTTPS。", false},
      {settings("ftp://updates.example.test/latest.json", kKey), "正式更新 endpoint 必须使用 HTTPS。", false},
      {settings("http://127.0.0.1/latest.json", kKey), "正式更新 endpoint 必须使用 HTTPS。", false},
      {settings(kEndpoint, std::string(4096, 'k')), std::nullopt, true},
      {settings(kEndpoint, std::string(4097, 'k')), "更新 public key 无效。", false},
      {settings(kEndpoint, kKey, " beta "), std::nullopt, true},
      {settings(kEndpoint, kKey, "stable"), std::nullopt, true},
      {settings(kEndpoint, kKey, "Beta"), "更新通道必须是 internal-test、beta 或 stable。", false},
  };
  for (const Case& c : cases) {
    // The endpoint is cut to 60 characters, because some cases are over 2000 long.
    SCOPED_TRACE(c.in.endpoint.substr(0, 60) + " | " + c.in.channel);
    auto checked = check_update_settings(c.in);
    EXPECT_EQ(checked.error, c.error);
    EXPECT_EQ(checked.config.has_value(), c.configured);
  }
  // The stored channel is the trimmed one, and an empty setting becomes internal-test.
  EXPECT_EQ(check_update_settings(settings(kEndpoint, kKey, " beta ")).config->channel, "beta");
  EXPECT_EQ(check_update_settings(settings(kEndpoint, kKey)).config->channel, "internal-test");
}

TEST(UpdateSettings, DownloadAddressRule) {
  struct Case {
    const char* url;
    // Whether plain HTTP to the local machine is allowed for this call.
    bool loopback;
    const char* error;  // nullptr: passes
  };
  const char* kHttps = "正式更新包下载地址必须使用 HTTPS。";
  const char* kInvalid = "更新清单包含无效的下载地址。";
  const Case cases[] = {
      {"https://cdn.example.test/p.zip", false, nullptr},
      {"http://127.0.0.1:8080/p.zip", false, kHttps},
      {"http://127.0.0.1:8080/p.zip", true, nullptr},
      {"http://[::1]/p.zip", true, nullptr},
      {"http://[::1]/p.zip", false, kHttps},
      {"http://localhost/p.zip", true, nullptr},
      {"http://127.0.0.2/p.zip", true, kHttps},
      {"http://cdn.example.test/p.zip", true, kHttps},
      {"https://user:pw@cdn.example.test/p.zip", false, kInvalid},
      {"https://user@cdn.example.test/p.zip", false, kInvalid},
      {"file:///tmp/p.zip", false, kInvalid},
      {"ftp://cdn.example.test/p.zip", false, kHttps},
      {"ftp://u@cdn.example.test/p.zip", false, kInvalid},
      {"no scheme", false, kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto valid = validate_update_url(c.url, c.loopback);
    if (c.error)
      EXPECT_EQ(valid.ok() ? "" : valid.error(), c.error);
    else
      EXPECT_TRUE(valid.ok()) << valid.error();
  }
}

TEST(UpdaterState, NewStateWithAndWithoutConfiguration) {
  // Empty settings are no error, so the blocker carries the general text for a build without an
  // update service.
  TessalyUpdaterState none(settings("", ""), std::nullopt);
  auto s = none.snapshot();
  EXPECT_EQ(s.phase, UpdatePhase::NotConfigured);
  EXPECT_FALSE(s.configured);
  EXPECT_FALSE(s.can_check);
  EXPECT_EQ(s.channel, "internal-test");
  EXPECT_EQ(s.platform, "linux");
  EXPECT_EQ(s.current_version, core::build::kVersion);
  EXPECT_EQ(s.blocker_code, "UPDATE_NOT_CONFIGURED");
  EXPECT_EQ(s.blocker_message, "当前构建未配置更新服务。");

  // Refused settings put their own reason into the blocker. The requested channel is dropped with
  // them, so the default is shown instead of beta.
  TessalyUpdaterState refused(settings("http://x.test/l.json", kKey, "beta"), std::nullopt);
  EXPECT_EQ(refused.snapshot().blocker_message, "正式更新 endpoint 必须使用 HTTPS。");
  EXPECT_EQ(refused.snapshot().channel, "internal-test");

  TessalyUpdaterState ok(settings(kEndpoint, kKey, "stable"), std::nullopt);
  s = ok.snapshot();
  EXPECT_EQ(s.phase, UpdatePhase::Idle);
  EXPECT_TRUE(s.configured);
  EXPECT_TRUE(s.can_check);
  EXPECT_EQ(s.channel, "stable");
  EXPECT_FALSE(s.blocker_code);
  EXPECT_FALSE(s.blocker_message);

  // A state that was configured can lose this later: the phase goes back, all permissions are
  // withdrawn, and config() is empty.
  ok.mark_unconfigured("updater 插件初始化失败: boom");
  s = ok.snapshot();
  EXPECT_EQ(s.phase, UpdatePhase::NotConfigured);
  EXPECT_FALSE(s.configured || s.can_check || s.can_download || s.can_install);
  EXPECT_EQ(s.blocker_message, "updater 插件初始化失败: boom");
  EXPECT_FALSE(ok.config());
}

TEST(UpdaterState, StatusRecordHasTheTwentyTwoKeysInOrder) {
  TessalyUpdaterState state(settings(kEndpoint, kKey), std::nullopt);
  auto json = state.snapshot().to_json();
  std::vector<std::string> keys;
  for (auto& [key, value] : json.items()) keys.push_back(key);
  // Comparing vectors checks the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion",  "phase",           "currentVersion",  "channel",
                                            "platform",       "architecture",    "configured",      "availableVersion",
                                            "releaseNotes",   "publishedAt",     "checkedAt",       "downloadedBytes",
                                            "totalBytes",     "progressPercent", "verification",    "canCheck",
                                            "canDownload",    "canInstall",      "requiresRestart", "blockerCode",
                                            "blockerMessage", "lastUpdate"}));
  // A value that is not known is written as null; its key is never left out.
  EXPECT_TRUE(json["availableVersion"].is_null());
  EXPECT_TRUE(json["lastUpdate"].is_null());
}

// What a transition must leave behind: the phase, the three permissions, the need for a restart
// and the result of the verification.
struct Flags {
  UpdatePhase phase;
  bool check, download, install, restart;
  UpdateVerification verification;
};

// These checks do not stop at the first mismatch, so one wrong transition shows all of its
// differences at once.
void expect_flags(const UpdateStatusV1& s, const Flags& f) {
  EXPECT_EQ(s.phase, f.phase) << phase_name(s.phase);
  EXPECT_EQ(s.can_check, f.check);
  EXPECT_EQ(s.can_download, f.download);
  EXPECT_EQ(s.can_install, f.install);
  EXPECT_EQ(s.requires_restart, f.restart);
  EXPECT_EQ(s.verification, f.verification);
}

using V = UpdateVerification;
using P = UpdatePhase;

TEST(UpdaterState, TheWholeRoadSetsTheFlagsOfEachTransition) {
  TessalyUpdaterState state(settings(kEndpoint, kKey), std::nullopt);
  // std::get throws if the call was refused, which ends the test at the step that went wrong.
  expect_flags(std::get<UpdateStatusV1>(state.reset_for_check()),
               {P::Checking, false, false, false, false, V::NotStarted});
  auto available = state.set_check_result(release());
  expect_flags(available, {P::Available, true, true, false, false, V::NotStarted});
  EXPECT_EQ(available.available_version, "0.9.17");
  EXPECT_TRUE(available.checked_at);

  auto start = std::get<DownloadStart>(state.begin_download());
  expect_flags(start.status, {P::Downloading, false, false, false, false, V::NotStarted});
  // The percentage starts at 0 rather than empty; progress reports are later compared with it.
  EXPECT_EQ(start.status.progress_percent, 0);
  EXPECT_EQ(start.release.version, "0.9.17");

  auto ready = state.finish_download("PACKAGE");
  expect_flags(ready, {P::ReadyToInstall, true, true, true, false, V::Verified});
  // The counts come from the package itself: "PACKAGE" has 7 bytes, so 7 of 7 gives 100 percent
  // although no progress was recorded.
  EXPECT_EQ(ready.downloaded_bytes, 7u);
  EXPECT_EQ(ready.total_bytes, 7u);
  EXPECT_EQ(ready.progress_percent, 100);

  // Another failure keeps the verified package usable.
  auto failed = state.set_failed("UPDATE_CHECK_FAILED", "x");
  expect_flags(failed, {P::Failed, true, true, true, false, V::Verified});

  // begin_install hands the release and the package to the caller, and clears the blocker left by
  // the failure above.
  auto install = std::get<InstallStart>(state.begin_install());
  expect_flags(install.status, {P::Installing, false, false, false, false, V::Verified});
  EXPECT_EQ(install.package.map()->view(), "PACKAGE");
  EXPECT_FALSE(install.status.blocker_code);

  // The package goes back into the state by move. Without this step the state could not offer
  // installation again after a failure.
  auto restored =
      state.restore_after_install_failure(install.release, std::move(install.package), "UPDATE_INSTALL_FAILED", "no");
  expect_flags(restored, {P::Failed, true, true, true, false, V::Verified});
  EXPECT_EQ(restored.blocker_code, "UPDATE_INSTALL_FAILED");

  // This second start works without another download because the package was restored.
  install = std::get<InstallStart>(state.begin_install());
  // After installation only the restart is left: check, download and install are all withheld.
  expect_flags(state.set_restart_required(), {P::RestartRequired, false, false, false, true, V::Verified});
}

TEST(UpdaterState, RefusalsChangeNothing) {
  TessalyUpdaterState state(settings(kEndpoint, kKey), std::nullopt);
  // Takes the code out of a refusal; if the call was accepted instead, std::get throws and the
  // test fails.
  auto code_of = [](const auto& refusable) { return std::get<core::ErrorEnvelopeV1>(refusable).code; };

  EXPECT_EQ(code_of(state.begin_download()), "UPDATE_NOT_AVAILABLE");
  // With no release at all, installing is refused as not available; the code for a missing package
  // needs a release first.
  EXPECT_EQ(code_of(state.begin_install()), "UPDATE_NOT_AVAILABLE");
  EXPECT_EQ(state.snapshot().phase, P::Idle);

  (void)state.reset_for_check();
  // A check is already running, so a second one is refused instead of starting over.
  EXPECT_EQ(code_of(state.reset_for_check()), "UPDATE_BUSY");
  EXPECT_EQ(std::get<core::ErrorEnvelopeV1>(state.reset_for_check()).stage, "update_check");
  state.set_check_result(release());
  (void)state.begin_download();
  EXPECT_EQ(code_of(state.reset_for_check()), "UPDATE_BUSY");
  EXPECT_EQ(code_of(state.begin_download()), "UPDATE_BUSY");
  // The release is known but its package is still on the way, which gives a different code from
  // the one at the start.
  EXPECT_EQ(code_of(state.begin_install()), "UPDATE_NOT_DOWNLOADED");
  // The pending release stays held for the running download.
  EXPECT_EQ(state.snapshot().phase, P::Downloading);
  // The download still finishes as usual, so the refused calls have not disturbed it.
  EXPECT_EQ(state.finish_download("x").phase, P::ReadyToInstall);
}

TEST(UpdaterState, SignatureFailureAndOtherFailuresDuringADownload) {
  TessalyUpdaterState state(settings(kEndpoint, kKey), std::nullopt);
  (void)state.reset_for_check();
  state.set_check_result(release());
  (void)state.begin_download();
  // This code also marks the verification as failed. The release is kept, so the download may be
  // tried again, but nothing can be installed.
  auto s = state.set_failed("UPDATE_SIGNATURE_INVALID", "bad signature");
  expect_flags(s, {P::Failed, true, true, false, false, V::Failed});
  EXPECT_EQ(s.blocker_message, "bad signature");

  // A new download starts over and sets the verification back.
  auto again = std::get<DownloadStart>(state.begin_download());
  EXPECT_EQ(again.status.verification, V::NotStarted);
  EXPECT_FALSE(again.status.blocker_code);
}

TEST(UpdaterState, ACheckDropsTheDownloadedPackage) {
  TessalyUpdaterState state(settings(kEndpoint, kKey), std::nullopt);
  (void)state.reset_for_check();
  state.set_check_result(release());
  (void)state.begin_download();
  state.finish_download("pkg");
  // A new check clears the release, the package and the counts, so an older package cannot be
  // installed under a newer result.
  auto checking = std::get<UpdateStatusV1>(state.reset_for_check());
  EXPECT_FALSE(checking.available_version);
  EXPECT_EQ(checking.downloaded_bytes, 0u);
  EXPECT_FALSE(checking.total_bytes);
  EXPECT_FALSE(checking.progress_percent);
  EXPECT_TRUE(checking.checked_at);  // kept from the earlier check
  // nullopt means that the check found no release; downloading and installing are both refused
  // afterwards.
  state.set_check_result(std::nullopt);
  EXPECT_EQ(std::get<core::ErrorEnvelopeV1>(state.begin_install()).code, "UPDATE_NOT_AVAILABLE");
  EXPECT_EQ(std::get<core::ErrorEnvelopeV1>(state.begin_download()).code, "UPDATE_NOT_AVAILABLE");
}

TEST(UpdaterState, ReleaseNotesAreCutAtFourThousandCharacters) {
  struct Case {
    std::optional<std::string> notes;
    std::optional<std::string> stored;
  };
  std::string han4000, han4001;
  // Each of these characters takes three bytes in UTF-8, so 4000 of them are 12000 bytes; a limit
  // counted in bytes would cut this text too early.
  for (int i = 0; i < 4000; ++i) han4000 += "界";
  han4001 = han4000 + "末";
  // Exactly 4000 characters stay as they are. With 4001, the first 4000 are kept and an ellipsis
  // follows, while absent and empty notes remain distinct.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", ""},
      {han4000, han4000},
      {han4001, han4000 + "\u2026"},
      {std::string(4001, 'a'), std::string(4000, 'a') + "\u2026"},
  };
  for (const Case& c : cases) {
    TessalyUpdaterState state(settings(kEndpoint, kKey), std::nullopt);
    (void)state.reset_for_check();
    FoundRelease r = release();
    r.notes = c.notes;
    EXPECT_EQ(state.set_check_result(r).release_notes, c.stored);
  }
}

TEST(UpdaterState, ProgressIsPublishedOnlyWhenTheWholePercentChanges) {
  struct Step {
    // `chunk` is the number of bytes that just arrived, not the sum so far; `length` is the
    // announced total, if there is one.
    std::size_t chunk;
    std::optional<std::uint64_t> length;
    bool published;
    std::optional<std::uint8_t> percent;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // With 200 bytes announced, 1 byte is 0.5 percent and still shows 0, 2 bytes give 1, 3 bytes
  // stay at 1, and the last 197 reach 100. Without a usable total the percentage goes from 0 to
  // empty once, which is published a single time. 150 of 100 bytes is held at 100.
  const Case cases[] = {
      {"known size", {{1, 200, false, 0}, {1, 200, true, 1}, {1, 200, false, 1}, {197, 200, true, 100}}},
      {"unknown size", {{10, std::nullopt, true, std::nullopt}, {10, std::nullopt, false, std::nullopt}}},
      {"zero length", {{5, 0, true, std::nullopt}}},
      {"more than announced", {{150, 100, true, 100}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TessalyUpdaterState state(settings(kEndpoint, kKey), std::nullopt);
    (void)state.reset_for_check();
    state.set_check_result(release());
    (void)state.begin_download();
    for (const Step& step : c.steps) {
      auto published = state.record_progress(step.chunk, step.length);
      EXPECT_EQ(published.has_value(), step.published);
      // The snapshot is compared after every step, including those for which nothing is published.
      EXPECT_EQ(state.snapshot().progress_percent, step.percent);
    }
  }
  TessalyUpdaterState state(settings(kEndpoint, kKey), std::nullopt);
  (void)state.reset_for_check();
  state.set_check_result(release());
  (void)state.begin_download();
  (void)state.record_progress(5, 0);
  // An announced length of 0 is kept as 0, distinct from an unknown length, even though it gives
  // no percentage.
  EXPECT_EQ(state.snapshot().total_bytes, 0u);
}

TEST(UpdaterState, ABrokenLockAnswersTheUnavailableStatus) {
  TessalyUpdaterState state(settings(kEndpoint, kKey), std::nullopt);
  // From here on the stored state cannot be reached, so answers are built without it: the snapshot
  // says unconfigured although valid settings were given.
  state.break_lock_for_test();
  auto s = state.snapshot();
  EXPECT_EQ(s.phase, P::Failed);
  EXPECT_FALSE(s.configured);
  EXPECT_EQ(s.blocker_code, "UPDATE_STATE_UNAVAILABLE");
  EXPECT_EQ(s.blocker_message, "更新状态暂时不可用。");
  for (auto refusal : {std::get<core::ErrorEnvelopeV1>(state.reset_for_check())}) {
    EXPECT_EQ(refusal.code, "UPDATE_STATE_UNAVAILABLE");
    EXPECT_EQ(refusal.detail.technical["detail"], "update state lock is unavailable");
  }
  // The stage still names the command that was refused.
  EXPECT_EQ(std::get<core::ErrorEnvelopeV1>(state.begin_download()).stage, "update_download");
  EXPECT_EQ(std::get<core::ErrorEnvelopeV1>(state.begin_install()).stage, "update_install");
  // The setters answer with the message of their own event, so the outcome of an installation or a
  // failure is still reported.
  EXPECT_EQ(state.set_restart_required().blocker_message, "更新已安装，需要重新启动助手。");
  EXPECT_EQ(state.set_failed("UPDATE_CHECK_FAILED", "why").blocker_message, "why");
  // Progress has nobody waiting for an answer, so it is dropped without an error.
  EXPECT_FALSE(state.record_progress(1, 1));
}

TEST(UpdaterState, TheLastReceiptIsReadAtStart) {
  fs::path dir = fs::path(::testing::TempDir()) / ("receipt-start-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // The state is given the data folder and looks for the receipt in "updates" below it.
  fakes::write_file(dir / "updates" / "update-state.json",
                    R"({"schemaVersion":1,"fromVersion":"0.9.15","toVersion":"0.9.16","status":"healthy",)"
                    R"("startedAt":"2026-01-01T00:00:00Z","extra":true})");
  TessalyUpdaterState state(settings(kEndpoint, kKey), dir);
  ASSERT_TRUE(state.snapshot().last_update);
  // The record for display leaves out the schema version and the unknown key, and shows the
  // missing completedAt as null.
  EXPECT_EQ(
      state.snapshot().last_update->to_json().dump(),
      R"({"fromVersion":"0.9.15","toVersion":"0.9.16","status":"healthy","startedAt":"2026-01-01T00:00:00Z","completedAt":null})");

  fakes::write_file(dir / "updates" / "update-state.json", "{broken");
  TessalyUpdaterState damaged(settings(kEndpoint, kKey), dir);
  // A damaged receipt only means that no last update is shown; the state still starts as Idle.
  EXPECT_FALSE(damaged.snapshot().last_update);
  EXPECT_EQ(damaged.snapshot().phase, P::Idle);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tessaly::updater
