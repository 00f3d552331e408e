// The seven platform commands through the real command surface.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/command_surface.hpp"
#include "core/json.hpp"
#include "core/operation_gate.hpp"
#include "test_support.hpp"

namespace tessaly::platform_account {
namespace {

using namespace testing;
using app::Reply;

// Sends each command by name, with its arguments as JSON text, and sorts the answers by kind:
// Value for a result, Rejection for a failure envelope, ShellError for arguments refused before
// the command runs. The fake platform and the session paths come from PlatformTest.
class PlatformCommandsTest : public PlatformTest {
 protected:
  Reply run(const std::string& command, const std::string& args = "{}") {
    return surface_.invoke_blocking(command, args);
  }
  // A wrong kind is reported with the reply's text but does not end the test; value_or keeps
  // unparsable text from being dereferenced as a result.
  static core::Json envelope_of(const Reply& reply) {
    EXPECT_EQ(reply.kind, Reply::Kind::Rejection) << reply.json;
    return core::parse_json(reply.json).value_or(core::Json());
  }
  // Declared before surface_, which is built from it: members are constructed in this order and
  // destroyed in reverse.
  core::NullEventSink sink_;
  app::CommandSurface surface_{sink_};
};

TEST_F(PlatformCommandsTest, LoginHoldsTheGateAndChecksItsArgumentFirst) {
  // Both routes would answer with success, so a refusal inside the block below comes from the gate
  // or from the argument check.
  platform_.on("POST", "/api/v1/users/login",
               FakeReply::json(R"({"token":{"token":"t"},"user":)" + std::string(kProfileWire) + "}"));
  platform_.on("GET", "/api/v1/users/me", FakeReply::json(kProfileWire));
  {
    // Holds the gate until the end of the block; the login after the block depends on this
    // release.
    auto held = core::operation_gate::try_begin("configure_codex");
    ASSERT_TRUE(held.ok());
    auto busy = envelope_of(run("platform_login", R"({"request":{"email":"a@b","password":"p"}})"));
    EXPECT_EQ(busy["code"], "OPERATION_BUSY");
    EXPECT_EQ(busy["stage"], "platform_login");
    // Argument errors come from the shell, before the gate.
    EXPECT_EQ(run("platform_register").kind, Reply::Kind::ShellError);
    // Here the password is missing, and in the next call referralCode is a number. Were the gate
    // asked first, both would be OPERATION_BUSY rejections instead of shell errors.
    EXPECT_EQ(run("platform_register", R"({"request":{"email":"a@b","name":"n"}})").kind, Reply::Kind::ShellError);
    EXPECT_EQ(run("platform_register", R"({"request":{"email":"a","name":"n","password":"p","referralCode":5}})").kind,
              Reply::Kind::ShellError);
    EXPECT_TRUE(requests().empty());
  }
  auto ok = run("platform_login", R"({"request":{"email":"a@b","password":"p"}})");
  ASSERT_EQ(ok.kind, Reply::Kind::Value) << ok.json;
  EXPECT_TRUE(ok.json.starts_with(R"({"schemaVersion":1,"loggedIn":true,)")) << ok.json;
  // The gate is free again.
  EXPECT_TRUE(core::operation_gate::try_begin("platform_register").ok());
}

// While the platform has not answered a login, the gate is free for other operations; the login
// takes it again to store its session, and stores nothing when another operation holds it then.
TEST_F(PlatformCommandsTest, ALoginWaitsForThePlatformOutsideTheGate) {
  auto answered = std::make_shared<std::promise<void>>();
  // A shared future can be waited on by more than one call of the handler. Once answered is set,
  // later waits return at once, so the second login below is not delayed.
  auto release = answered->get_future().share();
  std::promise<void> arrived;
  auto arrival = arrived.get_future();
  std::atomic<bool> first{true};
  platform_.on("POST", "/api/v1/users/login", [&, release](const RecordedRequest&) {
    // Only the first request may set the promise; a second set_value would throw.
    if (first.exchange(false)) arrived.set_value();
    (void)release.wait_for(std::chrono::seconds(60));
    return FakeReply::json(R"({"token":{"token":"t"},"user":)" + std::string(kProfileWire) + "}");
  });
  platform_.on("GET", "/api/v1/users/me", FakeReply::json(kProfileWire));

  std::promise<Reply> login_reply;
  auto login_done = login_reply.get_future();
  // Uses the callback form because run would block this thread, which still has to take the gate
  // and let the platform answer.
  surface_.invoke("platform_login", R"({"request":{"email":"a@b","password":"p"}})",
                  [&](Reply reply) { login_reply.set_value(std::move(reply)); });
  // Once the request has arrived, the login is waiting on the platform, so taking the gate next
  // shows that the login does not hold it.
  ASSERT_EQ(arrival.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  {
    auto other = core::operation_gate::try_begin("configure_codex");
    ASSERT_TRUE(other.ok()) << other.error();
    // The answer is let go only after the gate is taken, and the gate stays held until the login
    // has replied. The login's second attempt at the gate therefore has to fail.
    answered->set_value();
    ASSERT_EQ(login_done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }
  auto busy = envelope_of(login_done.get());
  EXPECT_EQ(busy["code"], "OPERATION_BUSY");
  EXPECT_FALSE(fs::exists(envelope())) << "a login that could not take the gate stores no session";

  auto ok = run("platform_login", R"({"request":{"email":"a@b","password":"p"}})");
  ASSERT_EQ(ok.kind, Reply::Kind::Value) << ok.json;
  EXPECT_TRUE(fs::exists(envelope()));
  EXPECT_TRUE(core::operation_gate::try_begin("configure_codex").ok());
}

TEST_F(PlatformCommandsTest, FailuresAreEnvelopesUnderTheirOperations) {
  // The message the page shows is the failure's own text.
  auto login = envelope_of(run("platform_login", R"({"request":{"email":" ","password":"p"}})"));
  EXPECT_EQ(login["stage"], "platform_login");
  EXPECT_EQ(login["technical"]["detail"], "邮箱与密码必填");
  EXPECT_EQ(login["message"], "邮箱与密码必填");
  // A null referralCode passes the argument check, unlike the number 5 above, so this call gets as
  // far as the command's own rules, where a password of one character is below the minimum of 8.
  auto reg = envelope_of(
      run("platform_register", R"({"request":{"email":"a","name":"n","password":"p","referralCode":null}})"));
  EXPECT_EQ(reg["stage"], "platform_register");
  EXPECT_EQ(reg["technical"]["detail"], "邮箱、昵称必填，密码至少 8 位");
  EXPECT_EQ(reg["message"], "邮箱、昵称必填，密码至少 8 位");
  // The stage is platform_plans, the same as for platform_list_plans below, and not the command's
  // name.
  auto upgrade = envelope_of(run("platform_upgrade_plan", R"({"plan":"pro"})"));
  EXPECT_EQ(upgrade["stage"], "platform_plans");
  EXPECT_EQ(upgrade["technical"]["detail"], "请先登录助手账号");
  EXPECT_EQ(upgrade["message"], "请先登录助手账号");
  // Zero is the edge of the rule. No session is stored either, so the message also shows that the
  // amount is checked before the login.
  auto amount = envelope_of(run("platform_create_payment", R"({"amountCents":0})"));
  EXPECT_EQ(amount["stage"], "platform_payment");
  EXPECT_EQ(amount["message"], "充值金额必须大于 0");
  platform_.on("POST", "/api/v1/users/login", FakeReply::json(R"({"error":"邮箱或密码错误"})", 401));
  EXPECT_EQ(envelope_of(run("platform_login", R"({"request":{"email":"a@b","password":"p"}})"))["message"],
            "邮箱或密码错误");
  EXPECT_EQ(run("platform_upgrade_plan", R"({"plan":1})").kind, Reply::Kind::ShellError);

  // An object without a plans list is a failure, not an empty catalogue.
  platform_.on("GET", "/api/v1/plans", FakeReply::json("{}"));
  auto plans = envelope_of(run("platform_list_plans"));
  EXPECT_EQ(plans["stage"], "platform_plans");

  ::unsetenv("HOME");
  // Comes last because HOME stays unset from here on, and without it neither the status nor the
  // logout can find its directory.
  auto status = envelope_of(run("get_platform_account_status"));
  EXPECT_EQ(status["stage"], "platform_account");
  EXPECT_EQ(status["technical"]["detail"], "无法确定当前用户目录");
  EXPECT_EQ(envelope_of(run("platform_logout"))["stage"], "platform_account");
}

TEST_F(PlatformCommandsTest, ReadsAnswerTheirRecords) {
  auto status = run("get_platform_account_status");
  ASSERT_EQ(status.kind, Reply::Kind::Value);
  EXPECT_NE(status.json.find(R"("message":"未登录助手账号")"), std::string::npos);
  auto out = run("platform_logout");
  EXPECT_NE(out.json.find(R"("message":"已退出助手账号")"), std::string::npos);

  platform_.on("GET", "/api/v1/plans", FakeReply::json(R"({"plans":[]})"));
  // The plans wrapper is dropped, and an empty catalogue is a plain empty array.
  EXPECT_EQ(run("platform_list_plans").json, "[]");

  // Snake case comes in and camel case goes out. The absent min_cents and credits_per_yuan become
  // 0, and the tier of 1000 is kept although max_cents is 5.
  platform_.on("GET", "/api/v1/recharge-tiers", FakeReply::json(R"({"tiers_cents":[1000],"max_cents":5})"));
  EXPECT_EQ(run("platform_list_recharge_tiers").json,
            R"({"tiersCents":[1000],"minCents":0,"maxCents":5,"creditsPerYuan":0})");
  // A failed tier lookup is a null value, where a failed platform_list_plans is a rejection.
  platform_.on("GET", "/api/v1/recharge-tiers", FakeReply::json("{}", 500));
  auto tiers = run("platform_list_recharge_tiers");
  EXPECT_EQ(tiers.kind, Reply::Kind::Value);
  EXPECT_EQ(tiers.json, "null");
}

}  // namespace
}  // namespace tessaly::platform_account
