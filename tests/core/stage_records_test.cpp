#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <utility>

#include "core/stage_records.hpp"

namespace tessaly::core {
namespace {

using S = StageStatusV1;
constexpr S kAll[] = {S::Waiting, S::Running, S::Complete, S::Skipped, S::Failed, S::Restored};

StageEventV1 record(S status) {
  auto e =
      StageEventV1::running("op", SetupStageV1::Verify, "最终检查", "正在最终检查", 6, 6, false, OrderedJson::object());
  e.status = status;
  return e;
}

TEST(StageTransitions, FollowTheTable) {
  const std::set<std::pair<S, S>> legal = {
      {S::Waiting, S::Running}, {S::Waiting, S::Skipped}, {S::Waiting, S::Failed},   {S::Running, S::Complete},
      {S::Running, S::Skipped}, {S::Running, S::Failed},  {S::Running, S::Restored}, {S::Failed, S::Restored},
  };
  for (S from : kAll) {
    for (S to : kAll) {
      bool expected = from == to || legal.count({from, to}) > 0;
      auto next = StageEventV1::transition(record(from), to, "m", false, false, OrderedJson::object());
      EXPECT_EQ(next.ok(), expected) << to_string(from) << " -> " << to_string(to);
      if (!expected && !next.ok()) {
        EXPECT_EQ(next.error(), std::string("illegal workflow transition: ") + std::string(debug_name(from)) + " -> " +
                                    std::string(debug_name(to)));
      }
    }
  }
}

TEST(StageTransitions, KeepIdentityAndTakeNewFields) {
  auto start = StageEventV1::running("op-1", SetupStageV1::ConfigureCodex, "保存 Codex 设置", "正在保存 Codex 设置", 5,
                                     6, false, OrderedJson::object());
  auto done = StageEventV1::transition(start, S::Failed, "失败", true, true, OrderedJson{{"error", 1}});
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->operation_id, "op-1");
  EXPECT_EQ(done->stage, SetupStageV1::ConfigureCodex);
  EXPECT_EQ(done->label, "保存 Codex 设置");
  EXPECT_EQ(done->current, 5u);
  EXPECT_EQ(done->total, 6u);
  EXPECT_EQ(done->status, S::Failed);
  EXPECT_EQ(done->message, "失败");
  EXPECT_TRUE(done->cancellable);
  EXPECT_TRUE(done->recoverable);
  EXPECT_EQ(done->details, OrderedJson({{"error", 1}}));
  EXPECT_EQ(start.status, S::Running);  // the original record is untouched
}

TEST(StageRecord, RunningIsNeverRecoverable) {
  auto e = StageEventV1::running("op", SetupStageV1::Rollback, "自动恢复设置", "正在恢复写入前的设置", 6, 6, true,
                                 OrderedJson{{"a", 1}});
  EXPECT_EQ(e.status, S::Running);
  EXPECT_FALSE(e.recoverable);
  EXPECT_TRUE(e.cancellable);
  EXPECT_EQ(e.schema_version, 1);
}

TEST(StageRecord, CompactJsonInTableOrder) {
  auto e = StageEventV1::running("op", SetupStageV1::ValidateRouterResponse, "验证模型可用", "正在验证模型可用", 4, 6,
                                 false, OrderedJson::object());
  EXPECT_EQ(e.to_compact_json(),
            R"({"schemaVersion":1,"operationId":"op","stage":"validate_router_response","label":"验证模型可用",)"
            R"("status":"running","message":"正在验证模型可用","current":4,"total":6,"cancellable":false,)"
            R"("recoverable":false,"details":{}})");
}

TEST(StageRecord, WireNames) {
  const std::pair<SetupStageV1, const char*> stages[] = {
      {SetupStageV1::Preflight, "preflight"},
      {SetupStageV1::InstallOfficialApp, "install_chatgpt"},
      {SetupStageV1::ValidateRouter, "validate_router"},
      {SetupStageV1::ValidateRouterResponse, "validate_router_response"},
      {SetupStageV1::ConfigureCodex, "configure_codex"},
      {SetupStageV1::Verify, "verify"},
      {SetupStageV1::Rollback, "rollback"},
  };
  for (auto [stage, name] : stages) EXPECT_EQ(to_string(stage), name);
  const char* statuses[] = {"waiting", "running", "complete", "skipped", "failed", "restored"};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(to_string(kAll[i]), statuses[i]);
}

TEST(StageRecord, DetailsSortUntypedKeysAndKeepTypedOrder) {
  OrderedJson envelope = OrderedJson::object();
  envelope["schemaVersion"] = 1;
  envelope["code"] = "X";
  Json untyped = {{"zeta", 1}, {"Alpha", nullptr}, {"model", {{"b", true}, {"a", 2.5}}}, {"list", {"x", -3}}};
  OrderedJson details = ordered_details(untyped);
  details["error"] = envelope;  // the run puts the envelope in as it is
  EXPECT_EQ(
      to_compact(details),
      R"({"Alpha":null,"list":["x",-3],"model":{"a":2.5,"b":true},"zeta":1,"error":{"schemaVersion":1,"code":"X"}})");
}

TEST(OperationId, IsAHyphenatedVersion4Uuid) {
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::string a = new_operation_id();
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  EXPECT_NE(a, new_operation_id());
}

}  // namespace
}  // namespace tessaly::core
