/*
 * Drives commands through CommandSurface as a caller would: a name and a JSON text go in, and one
 * Reply comes back through a callback. On the way the name is looked up in the CommandRegistry,
 * the arguments are decoded, gated commands take the operation gate, and the body runs. The tests
 * pin which step answers and how: ShellError for a call that cannot be read, Rejection with an
 * error envelope for a busy gate or a failed body, Value for a result. The registry must be filled
 * before it is moved into the surface, and the gate outlives each surface, so a test has to leave
 * it free.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/argument_decoding.hpp"
#include "app/command_bindings.hpp"
#include "app/command_error.hpp"
#include "app/command_registry.hpp"
#include "app/command_surface.hpp"
#include "app/command_table.hpp"
#include "core/json.hpp"
#include "core/operation_gate.hpp"
#include "setup/model_discovery.hpp"

namespace tessaly::app {
namespace {

using core::Json;
using core::OrderedJson;

// Keeps the events in order of arrival as "name payload". Bodies may emit from other threads than
// the one that reads, hence the lock.
class RecordingSink final : public core::EventSink {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::string(event) + " " + std::string(payload));
  }
  // Returns a copy, so the caller can go through it after the lock is given up.
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// A body that stays inside until opened; `entered` tells when it runs.
class Latch {
 public:
  // Good for one call per object: a second set_value on the same promise would throw.
  void wait_open() {
    entered_.set_value();
    open_.get_future().wait();
  }
  void wait_entered() { entered_future_.wait(); }
  void open() { open_.set_value(); }

 private:
  std::promise<void> entered_;
  // Must stay below entered_, because members are built in the order they are declared and this
  // one takes its future from that promise.
  std::shared_future<void> entered_future_ = entered_.get_future().share();
  std::promise<void> open_;
};

// ASSERT cannot be used in a function that returns a value, so a text that does not parse is
// reported with EXPECT and an empty value goes back.
OrderedJson parsed(const std::string& json) {
  auto v = core::parse_ordered_json(json);
  EXPECT_TRUE(v.ok()) << json;
  return v.ok() ? *v : OrderedJson();
}

// Invokes and reports whether `done` had already been called when invoke returned.
std::pair<Reply, bool> invoke_and_see(CommandSurface& surface, const std::string& name, const std::string& args) {
  std::promise<Reply> promise;
  auto future = promise.get_future();
  std::atomic<int> calls{0};
  surface.invoke(name, args, [&](Reply r) {
    // The first answer alone fulfils the promise, as a second set_value would throw inside the
    // callback. Further answers just raise the count that is checked below.
    if (calls++ == 0) promise.set_value(std::move(r));
  });
  // A wait of zero seconds asks for the state without blocking, and it has to come before get,
  // which would wait for the answer.
  bool immediate = future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  Reply reply = future.get();
  EXPECT_EQ(calls.load(), 1);
  return {reply, immediate};
}

struct RecordArgs {
  std::string action_id;
};

// The error of text_field is passed on unchanged; the surface puts the names of the command and
// the argument in front of it.
core::Result<RecordArgs> decode_repair(const Json& request) {
  auto id = text_field(request, "actionId");
  if (!id.ok()) return std::move(id).take_error();
  return RecordArgs{*id};
}

TEST(CommandRegistry, RefusesNamesOutsideTheTableAndDoubleBinding) {
  CommandRegistry registry;
  auto body = [](CommandContext&) -> CommandOutcome { return OrderedJson(); };
  // An unknown name or a second body for the same name is a mistake in the program, so bind throws
  // instead of returning an error.
  EXPECT_THROW(registry.bind("get_everything", body), std::logic_error);
  registry.bind("get_system_status", body);
  EXPECT_THROW(registry.bind("get_system_status", body), std::logic_error);
  EXPECT_NE(registry.find("get_system_status"), nullptr);
  // This name is in the table but has no body in this registry, and find answers null for that.
  EXPECT_EQ(registry.find("run_deep_diagnosis"), nullptr);
}

TEST(CommandSurface, UnreadableCallsGetTheShellsTextBeforeTheGate) {
  // Counts the bodies that run. It has to stay at 0, which shows that each case below was stopped
  // before its body.
  std::atomic<int> ran{0};
  CommandRegistry registry;
  auto body = [&](CommandContext&, const Json&) -> CommandOutcome {
    ++ran;
    return OrderedJson();
  };
  for (const char* name : {"start_setup", "apply_appearance", "platform_create_payment", "get_repair_plan"})
    registry.bind(name, body);
  // With a typed binding the decoder runs first, and the body sees just the decoded value. The
  // other names take their argument as raw JSON.
  registry.bind<RecordArgs>("run_repair", decode_repair, [&](CommandContext&, RecordArgs) -> CommandOutcome {
    ++ran;
    return OrderedJson();
  });
  RecordingSink sink;
  CommandSurface surface(sink, std::move(registry));

  // Another operation holds the gate: the calls below must fail on their arguments, not as busy.
  auto holder = core::operation_gate::try_begin("configure_codex");
  ASSERT_TRUE(holder.ok());

  struct Case {
    const char* command;
    const char* args;
    // Fragments that must all occur in the answer; the wording around them is left open.
    std::vector<std::string> mentions;
  };
  // Command names and argument keys match by exact letter case, so Start_Setup is unknown and
  // Theme leaves `theme` missing. Text after the first value and a repeated key, even one inside
  // `options`, are refused. 9223372036854775808 is one more than the largest signed 64-bit number
  // and is turned away like 1.5 and the text "100".
  const Case cases[] = {
      {"nope", "{}", {"unknown command", "nope"}},
      {"get_system_status", "{}", {"unknown command", "get_system_status"}},  // in the table, no body
      {"Start_Setup", R"({"options":{}})", {"unknown command", "Start_Setup"}},
      {"start_setup", "", {"start_setup"}},
      {"start_setup", "{", {"start_setup"}},
      {"start_setup", "[]", {"start_setup", "object"}},
      {"start_setup", R"({"options":{}} {})", {"start_setup"}},
      {"start_setup", "{}", {"start_setup", "`options`", "missing"}},
      {"start_setup", R"({"options":{},"options":{}})", {"start_setup", "duplicate", "options"}},
      {"start_setup", R"({"options":{"key":"a","key":"b"}})", {"start_setup", "duplicate", "key"}},
      {"start_setup", R"({"options":"x"})", {"start_setup", "`options`", "expected an object"}},
      {"start_setup", R"({"options":null})", {"`options`", "expected an object"}},
      {"apply_appearance", R"({"theme":1})", {"apply_appearance", "`theme`", "expected a string"}},
      {"apply_appearance", R"({"Theme":"focus"})", {"`theme`", "missing"}},
      {"platform_create_payment", R"({"amountCents":1.5})", {"`amountCents`", "64-bit"}},
      {"platform_create_payment", R"({"amountCents":"100"})", {"`amountCents`", "64-bit"}},
      {"platform_create_payment", R"({"amountCents":9223372036854775808})", {"`amountCents`", "64-bit"}},
      {"get_repair_plan", R"({"request":7})", {"`request`", "expected an object or an array"}},
      {"run_repair", R"({"request":{}})", {"run_repair", "`request`", "missing field `actionId`"}},
      {"run_repair", R"({"request":{"actionId":7}})", {"`request`", "actionId", "expected a string"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    auto [reply, immediate] = invoke_and_see(surface, c.command, c.args);
    EXPECT_EQ(reply.kind, Reply::Kind::ShellError) << reply.json;
    EXPECT_TRUE(immediate);
    for (const auto& m : c.mentions) EXPECT_NE(reply.json.find(m), std::string::npos) << reply.json;
  }
  EXPECT_EQ(ran.load(), 0);
  // The failed calls must not have freed or replaced the holder, so a new attempt still finds
  // configure_codex in the gate.
  auto still_held = core::operation_gate::try_begin("disconnect_router");
  ASSERT_FALSE(still_held.ok());
  EXPECT_EQ(still_held.error(), "OPERATION_BUSY: configure_codex");
}

// An argument nested far deeper than any record (300 kB of "[", far under the argument cap) is
// refused by the reader with the shell's argument error before any walk of it could overflow the
// stack: at the top, as the argument the command reads, and under a key it ignores.
TEST(CommandSurface, ArgumentsNestedBeyondTheReadersBoundGetTheShellsText) {
  std::atomic<int> ran{0};
  CommandRegistry registry;
  auto body = [&](CommandContext&, const Json&) -> CommandOutcome {
    ++ran;
    return OrderedJson();
  };
  for (const char* name : {"start_setup", "apply_appearance", "get_repair_plan"}) registry.bind(name, body);
  // This binding has a decoder that reads into its request, and get_system_status further down
  // takes no arguments at all. The reader has to stop the deep text ahead of both.
  registry.bind<setup::GatewayProbeRequest>("discover_models", setup::gateway_probe_request_from_json,
                                            [&](CommandContext&, setup::GatewayProbeRequest) -> CommandOutcome {
                                              ++ran;
                                              return OrderedJson();
                                            });
  registry.bind("get_system_status", [&](CommandContext&) -> CommandOutcome {
    ++ran;
    return OrderedJson();
  });
  RecordingSink sink;
  CommandSurface surface(sink, std::move(registry));

  // The brackets are balanced, so the text is valid JSON and depth is the one reason left to
  // refuse it.
  const std::string deep = std::string(150'000, '[') + std::string(150'000, ']');
  // The same through objects: 50000 levels around a single 1, which tests the bound for keys and
  // braces as well.
  const std::string deep_object = [] {
    std::string text;
    for (int i = 0; i < 50'000; ++i) text += R"({"a":)";
    return text + "1" + std::string(50'000, '}');
  }();
  const std::pair<const char*, std::string> cases[] = {
      {"start_setup", R"({"options":)" + deep + "}"},
      {"start_setup", deep},
      {"discover_models", R"({"request":)" + deep_object + "}"},
      {"discover_models", R"({"request":{"gateway":"http://127.0.0.1:1","key":)" + deep + "}}"},
      {"apply_appearance", R"({"theme":"focus","extra":)" + deep + "}"},
      {"get_repair_plan", R"({"request":)" + deep + "}"},
      {"get_system_status", R"({"unused":)" + deep_object + "}"},
  };
  for (const auto& [command, args] : cases) {
    SCOPED_TRACE(std::string(command) + " " + args.substr(0, 40));
    // The size is kept below 16 MiB so that a limit on length cannot be what refuses the call.
    ASSERT_LT(args.size(), 16u << 20);
    auto [reply, immediate] = invoke_and_see(surface, command, args);
    EXPECT_EQ(reply.kind, Reply::Kind::ShellError) << reply.json.substr(0, 200);
    EXPECT_TRUE(immediate);
    // The whole text is compared. A refusal for another reason, such as an array where `options`
    // expects an object, would not pass.
    EXPECT_EQ(reply.json, unreadable_arguments_text(command, "JSON nested deeper than 256 levels"));
  }
  EXPECT_EQ(ran.load(), 0);
}

// What a rejection repeats of its input is cut to a bound, with a mark that says how much went: a
// 16 MiB unknown name, a 16 MiB string with one byte that is not UTF-8, and a reason of the binding's.
TEST(CommandSurface, RejectionsRepeatTheirInputCutToABound) {
  CommandRegistry registry;
  registry.bind("apply_appearance", [](CommandContext&, const Json&) -> CommandOutcome { return OrderedJson(); });
  registry.bind<std::string>(
      "import_theme_image",
      [](const Json&) -> core::Result<std::string> {
        // A reason of about 1 MiB made by the decoder itself, so the bound is shown to cover more
        // than text copied from the caller.
        return core::err("no such theme `" + std::string(1 << 20, 't') + "`");
      },
      [](CommandContext&, std::string) -> CommandOutcome { return OrderedJson(); });
  RecordingSink sink;
  CommandSurface surface(sink, std::move(registry));

  // The 10 characters before the run of letters, the bad byte and the 2 characters after it add 13
  // bytes to 16 MiB less 64, so the call stays within 16 MiB. The byte 0xff never occurs in UTF-8,
  // and here it comes after all the letters.
  std::string bad_string = R"({"theme":")" + std::string((16u << 20) - 64, 'a') + "\xff" + R"("})";
  struct Case {
    const char* name;
    std::string command;
    std::string args;
    std::string prefix;
  };
  const Case cases[] = {
      {"unknown name", std::string(16u << 20, 'n'), "{}", "unknown command `nnnn"},
      {"a bad byte in a long string", "apply_appearance", bad_string,
       "cannot read the arguments of command `apply_appearance`: "},
      {"a long reason of the binding", "import_theme_image", R"({"request":{}})",
       "cannot read argument `request` of command `import_theme_image`: no such theme `ttt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.args.size(), 16u << 20);
    auto [reply, immediate] = invoke_and_see(surface, c.command, c.args);
    EXPECT_EQ(reply.kind, Reply::Kind::ShellError);
    // The 256 bytes on top leave room for the fixed wording and the mark, so a reply stays small
    // however long the input was.
    EXPECT_LT(reply.json.size(), kEchoLimit + 256) << reply.json.substr(0, 300);
    EXPECT_TRUE(reply.json.starts_with(c.prefix)) << reply.json.substr(0, 300);
    EXPECT_NE(reply.json.find(" bytes left out]… "), std::string::npos) << reply.json.substr(0, 300);
  }
}

TEST(BoundedEcho, KeepsShortTextsAndCutsLongOnesBetweenCharacters) {
  EXPECT_EQ(bounded_echo(""), "");
  // The bound is inclusive: a text of exactly this length comes back whole, without a mark.
  const std::string at_bound(kEchoLimit, 'x');
  EXPECT_EQ(bounded_echo(at_bound), at_bound);
  // The length is twice the bound plus one, and as much as the bound is kept, so bound + 1 = 4097
  // bytes are left out and the bound is 4096. Of those, 3072 come from the front and 1024 from the
  // end; the "!" shows that the tail reaches the last byte.
  const std::string over = std::string(2 * kEchoLimit, 'x') + "!";
  EXPECT_EQ(bounded_echo(over), std::string(kEchoLimit / 4 * 3, 'x') + " …[4097 bytes left out]… " +
                                    std::string(kEchoLimit / 4 - 1, 'x') + "!");

  // Three bytes a character: neither part ends or begins inside one.
  std::string wide;
  while (wide.size() < 3 * kEchoLimit) wide += "中";
  const std::string cut_wide = bounded_echo(wide);
  const auto mark = cut_wide.find(" …[");
  const auto rest = cut_wide.find("]… ");
  ASSERT_NE(mark, std::string::npos);
  ASSERT_NE(rest, std::string::npos);
  // Each part must be a multiple of three bytes. The front share of 3072 is one already, but the
  // tail's 1024 is not, so that cut has to move to the edge of a character.
  EXPECT_EQ(mark % 3, 0u);
  EXPECT_EQ((cut_wide.size() - rest - std::string("]… ").size()) % 3, 0u);
  EXPECT_TRUE(cut_wide.starts_with("中"));
  EXPECT_TRUE(cut_wide.ends_with("中"));
  // The mark is added to the kept bytes and not taken out of them, which is what the extra 64
  // allow for.
  EXPECT_LE(cut_wide.size(), kEchoLimit + 64);
}

TEST(CommandSurface, ValuesKeepTheirKeyOrderAndEventsComeFirst) {
  CommandRegistry registry;
  registry.bind("get_lifecycle_status", [](CommandContext& ctx) -> CommandOutcome {
    ctx.events.emit("installer-log", R"("[INFO] one")");
    ctx.events.emit("installer-log", R"("[INFO] two")");
    OrderedJson v = OrderedJson::object();
    // The keys are set out of alphabetical order on purpose: a map that sorts its keys would put
    // alpha first in the reply.
    v["schemaVersion"] = 1;
    v["zeta"] = "z";
    v["alpha"] = nullptr;
    return v;
  });
  registry.bind<std::int64_t>("platform_create_payment", decode_int64,
                              [](CommandContext&, std::int64_t cents) -> CommandOutcome { return OrderedJson(cents); });
  registry.bind<std::string>("platform_payment_qr", decode_text,
                             [](CommandContext&, std::string text) -> CommandOutcome { return OrderedJson(text); });
  registry.bind("launch_chatgpt", [](CommandContext&) -> CommandOutcome { return OrderedJson(); });
  RecordingSink sink;
  CommandSurface surface(sink, std::move(registry));

  // An argument the command does not take is ignored. Both ends of the signed 64-bit range pass
  // through unchanged, a zero character inside a text survives and comes back escaped, and a body
  // that returns an empty value answers null.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"get_lifecycle_status", R"({"unused":true})", R"({"schemaVersion":1,"zeta":"z","alpha":null})"},
      {"platform_create_payment", R"({"amountCents":-9223372036854775808})", "-9223372036854775808"},
      {"platform_create_payment", R"({"amountCents":9223372036854775807})", "9223372036854775807"},
      {"platform_payment_qr", R"({"content":"中文\u0000"})", "\"中文\\u0000\""},
      {"launch_chatgpt", "{}", "null"},
  };
  for (const auto& [command, args, expected] : cases) {
    Reply reply = surface.invoke_blocking(command, args);
    EXPECT_EQ(reply.kind, Reply::Kind::Value) << command << " " << reply.json;
    EXPECT_EQ(reply.json, expected) << command;
  }
  // The body emits before it returns, so both events are in the sink once the blocking call is
  // over. No other command here adds one.
  EXPECT_EQ(sink.events(),
            (std::vector<std::string>{R"(installer-log "[INFO] one")", R"(installer-log "[INFO] two")"}));
}

TEST(CommandSurface, FailuresBecomeEnvelopesUnderTheErrorOperation) {
  CommandRegistry registry;
  registry.bind("disconnect_router", [](CommandContext&) -> CommandOutcome { return core::err("断开失败"); });
  registry.bind("restore_codex_config",
                [](CommandContext&) -> CommandOutcome { return core::err("没有可恢复的备份"); });
  registry.bind("start_setup", [](CommandContext&, const Json& options) -> CommandOutcome {
    // The argument picks the kind of failure. With `throw` the exception is reported under the
    // command's own stage, setup; otherwise the body names the stage preflight itself.
    if (options.contains("throw")) throw std::runtime_error("boom");
    return CommandOutcome::failure_under("preflight", "服务地址无效");
  });
  registry.bind("launch_chatgpt", [](CommandContext&) -> CommandOutcome {
    // This detail must not go out as it stands: the reply has to show the readable 连接错误( in place
    // of the raw Transport wording and must not contain the key that follows Bearer.
    return core::err("Transport(Transport: connection refused) Bearer sk-live-abcdef0123456789");
  });
  registry.bind("complete_assistant_uninstall_handoff",
                [](CommandContext&) -> CommandOutcome { return core::err("当前平台不需要助手卸载退出交接"); });
  registry.bind("check_for_assistant_update", [](CommandContext&) -> CommandOutcome {
    // Here the body builds the whole envelope, and its stage and detail have to reach the caller.
    return CommandOutcome::rejection(
        core::ErrorEnvelopeV1::from_code("UPDATE_CHECK_FAILED", "update_check", "feed down"));
  });
  // An int is not a std::exception, so there is no message to quote and the expected detail just
  // says that the task panicked. The surface must catch this kind as well.
  registry.bind("run_deep_diagnosis", [](CommandContext&) -> CommandOutcome { throw 42; });
  RecordingSink sink;
  CommandSurface surface(sink, std::move(registry));

  struct Case {
    const char* command;
    const char* args;
    // The operation that the envelope reports, which need not be the command's name:
    // restore_codex_config fails under rollback, for example.
    const char* stage;
    const char* detail_has;
    // Null where no text has to be absent.
    const char* detail_lacks;
    // True demands an answer before invoke returns. False demands nothing, since a quick body on
    // another thread may also have answered by the time of the check.
    bool immediate;
  };
  const Case cases[] = {
      {"disconnect_router", "{}", "disconnect_router", "断开失败", nullptr, false},
      {"restore_codex_config", "{}", "rollback", "没有可恢复的备份", nullptr, false},
      {"start_setup", R"({"options":{}})", "preflight", "服务地址无效", nullptr, false},
      {"start_setup", R"({"options":{"throw":1}})", "setup", "配置任务失败: task panicked: boom", nullptr, false},
      {"run_deep_diagnosis", "{}", "deep_diagnosis", "深度诊断任务失败: task panicked", nullptr, false},
      {"launch_chatgpt", "{}", "launch_chatgpt", "连接错误(", "sk-live-abcdef0123456789", false},
      {"complete_assistant_uninstall_handoff", "{}", "lifecycle_action", "当前平台不需要助手卸载退出交接", nullptr,
       true},
      {"check_for_assistant_update", "{}", "update_check", "feed down", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    auto [reply, immediate] = invoke_and_see(surface, c.command, c.args);
    ASSERT_EQ(reply.kind, Reply::Kind::Rejection) << reply.json;
    OrderedJson envelope = parsed(reply.json);
    EXPECT_EQ(envelope.value("schemaVersion", 0), 1);
    EXPECT_EQ(envelope.value("stage", ""), c.stage);
    // Code and message must be present, but their wording is not pinned here.
    EXPECT_FALSE(envelope.value("code", "").empty());
    EXPECT_FALSE(envelope.value("message", "").empty());
    std::string detail = envelope["technical"].value("detail", "");
    EXPECT_NE(detail.find(c.detail_has), std::string::npos) << detail;
    if (c.detail_lacks) {
      EXPECT_EQ(detail.find(c.detail_lacks), std::string::npos) << detail;
    }
    EXPECT_EQ(detail.find("Transport(Transport"), std::string::npos) << detail;
    if (c.immediate) {
      EXPECT_TRUE(immediate);  // answered before invoke returned
    }
  }
}

TEST(CommandSurface, NeverRejectingCommandsAnswerNullOnFailure) {
  CommandRegistry registry;
  registry.bind("platform_list_recharge_tiers", [](CommandContext&) -> CommandOutcome { return core::err("offline"); });
  registry.bind("get_assistant_update_status",
                [](CommandContext&) -> CommandOutcome { throw std::runtime_error("lock poisoned"); });
  RecordingSink sink;
  CommandSurface surface(sink, std::move(registry));
  // For these two commands a returned error and a thrown exception both come out as a Value of
  // null, so the caller never gets a Rejection to handle and the failure text is not in the reply.
  for (const char* command : {"platform_list_recharge_tiers", "get_assistant_update_status"}) {
    Reply reply = surface.invoke_blocking(command, "{}");
    EXPECT_EQ(reply.kind, Reply::Kind::Value) << command;
    EXPECT_EQ(reply.json, "null") << command;
  }
}

TEST(CommandSurface, BusyGateRefusesAtOnceNamingTheHolderWhileUngatedCommandsRun) {
  Latch latch;
  CommandRegistry registry;
  // Keeps its command inside the body, and so keeps the gate taken, until the test opens the
  // latch.
  auto wait_body = [&](CommandContext&) -> CommandOutcome {
    latch.wait_open();
    return OrderedJson("disconnected");
  };
  registry.bind("disconnect_router", wait_body);
  auto never = [](CommandContext&) -> CommandOutcome {
    ADD_FAILURE() << "a refused command ran";
    return OrderedJson();
  };
  for (const char* name : {"restart_chatgpt", "restore_codex_config", "install_assistant_update"})
    registry.bind(name, never);
  registry.bind("get_system_status", [](CommandContext&) -> CommandOutcome { return OrderedJson("status"); });
  registry.bind("run_lifecycle_action",
                [](CommandContext&, const Json&) -> CommandOutcome { return OrderedJson("done"); });
  RecordingSink sink;
  CommandSurface surface(sink, std::move(registry));

  std::promise<Reply> first;
  auto first_reply = first.get_future();
  // This call has to stay pending while the test goes on, so it uses the callback form;
  // invoke_blocking would wait for a latch that nobody could open.
  surface.invoke("disconnect_router", "{}", [&](Reply r) { first.set_value(std::move(r)); });
  // The other calls may start only once the first body is running, because by then its command
  // surely holds the gate.
  latch.wait_entered();

  struct Case {
    const char* command;
    const char* code;
    const char* stage;
  };
  // The running command is refused a second time too, so the gate does not let its holder's name
  // in again. The update command reports the same situation under a code of its own, UPDATE_BUSY.
  const Case cases[] = {
      {"disconnect_router", "OPERATION_BUSY", "disconnect_router"},
      {"restart_chatgpt", "OPERATION_BUSY", "restart_chatgpt"},
      {"restore_codex_config", "OPERATION_BUSY", "rollback"},
      {"install_assistant_update", "UPDATE_BUSY", "update_install"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto [reply, immediate] = invoke_and_see(surface, c.command, "{}");
    EXPECT_TRUE(immediate);
    ASSERT_EQ(reply.kind, Reply::Kind::Rejection) << reply.json;
    OrderedJson envelope = parsed(reply.json);
    EXPECT_EQ(envelope.value("code", ""), c.code);
    EXPECT_EQ(envelope.value("stage", ""), c.stage);
    // The detail names the command that holds the gate, while the stage above belongs to the one
    // that was refused.
    EXPECT_NE(envelope["technical"].value("detail", "").find("disconnect_router"), std::string::npos) << reply.json;
  }
  // This command does not use the gate, so it runs to its end while the first body is still
  // waiting.
  Reply status = surface.invoke_blocking("get_system_status", "{}");
  EXPECT_EQ(status.kind, Reply::Kind::Value);
  EXPECT_EQ(status.json, "\"status\"");

  latch.open();
  Reply done = first_reply.get();
  EXPECT_EQ(done.json, "\"disconnected\"");
  // The gate was given up before the answer went out.
  Reply next = surface.invoke_blocking("run_lifecycle_action", R"({"request":{}})");
  EXPECT_EQ(next.kind, Reply::Kind::Value) << next.json;
}

TEST(CommandSurface, GateIsFreeWhenTheAnswerArrivesAndABodyMayGiveItUpEarly) {
  Latch latch;
  CommandRegistry registry;
  registry.bind("run_repair",
                [](CommandContext&, const Json&) -> CommandOutcome { return core::err("repair failed"); });
  registry.bind("install_assistant_update", [&](CommandContext& ctx) -> CommandOutcome {
    // From here on other gated commands may enter although this body is still running.
    ctx.gate.release();  // e.g. just before a restart
    latch.wait_open();
    return OrderedJson();
  });
  // Answers whether its own context holds the gate, which makes the state inside a body visible to
  // the test.
  registry.bind("import_codex_account",
                [](CommandContext& ctx) -> CommandOutcome { return OrderedJson(ctx.gate.held()); });
  RecordingSink sink;
  CommandSurface surface(sink, std::move(registry));

  std::promise<bool> free_in_done;
  // The callback is the earliest moment at which a caller could start its next operation, so the
  // gate is tried right there, and after a failed body. The probe is released before the result is
  // published, or the commands below would find the gate busy.
  surface.invoke("run_repair", R"({"request":{"actionId":"x"}})", [&](Reply) {
    auto probe = core::operation_gate::try_begin("probe");
    bool entered = probe.ok();
    if (entered) probe->release();
    free_in_done.set_value(entered);
  });
  EXPECT_TRUE(free_in_done.get_future().get());

  std::promise<void> updated;
  surface.invoke("install_assistant_update", "{}", [&](Reply) { updated.set_value(); });
  // The body releases the gate before it signals the latch, so once this returns the next command
  // cannot be refused because of it.
  latch.wait_entered();
  Reply other = surface.invoke_blocking("import_codex_account", "{}");
  EXPECT_EQ(other.kind, Reply::Kind::Value) << other.json;
  EXPECT_EQ(other.json, "true");  // it holds the gate while it runs
  latch.open();
  // The promise is declared after the surface and so is destroyed before it. The callback that
  // uses it must have run by then.
  updated.get_future().wait();
}

TEST(CommandSurface, EveryInvocationIsAnsweredOnceAndDestructionWaitsForRunningTasks) {
  constexpr int kCalls = 64;
  std::atomic<int> answers{0};
  std::atomic<int> values{0};
  {
    CommandRegistry registry;
    registry.bind("get_appearance_status", [](CommandContext&) -> CommandOutcome {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return OrderedJson(1);
    });
    RecordingSink sink;
    // Declared last in the block and so destroyed first, while the sink its tasks may use still
    // exists.
    CommandSurface surface(sink, std::move(registry));
    for (int i = 0; i < kCalls; ++i) {
      surface.invoke("get_appearance_status", "{}", [&, i](Reply r) {
        ++answers;
        if (r.kind == Reply::Kind::Value) ++values;
        // Every second callback throws after it has counted. The surface has to absorb that, since
        // an exception that leaves a thread's function ends the process.
        if (i % 2) throw std::runtime_error("a caller that throws is its own problem");
      });
    }
  }
  // Nothing waits explicitly for the answers: the destructor at the end of the block does it, and
  // without that the counts could still be short here.
  EXPECT_EQ(answers.load(), kCalls);
  EXPECT_EQ(values.load(), kCalls);
}

TEST(CommandSurface, UngatedCommandsNeverWaitForEachOther) {
  // All 40 calls must be inside their bodies at the same time, which a pool with a smaller fixed
  // number of threads could not manage.
  constexpr int kSlow = 40;
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  bool open = false;
  CommandRegistry registry;
  registry.bind("discover_models", [&](CommandContext&, const Json&) -> CommandOutcome {
    std::unique_lock lock(mutex);
    ++inside;
    changed.notify_all();
    // Waiting gives up the mutex, so the next body can come in and count itself while this one
    // sleeps.
    changed.wait(lock, [&] { return open; });
    return OrderedJson("models");
  });
  registry.bind("get_system_status", [](CommandContext&) -> CommandOutcome { return OrderedJson("status"); });
  RecordingSink sink;
  CommandSurface surface(sink, std::move(registry));
  std::atomic<int> answered{0};
  for (int i = 0; i < kSlow; ++i) surface.invoke("discover_models", R"({"request":{}})", [&](Reply) { ++answered; });

  // Every slow call is inside its body at once, and a status read is answered beside them.
  {
    std::unique_lock lock(mutex);
    // EXPECT and not ASSERT: leaving the test here would destroy the surface, which waits for its
    // bodies, while none of them had been opened.
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return inside == kSlow; })) << inside;
  }
  std::promise<Reply> status;
  auto status_reply = status.get_future();
  surface.invoke("get_system_status", "{}", [&](Reply r) { status.set_value(std::move(r)); });
  // The outcome is only stored for now and asserted after the bodies have been let go, for the
  // same reason.
  bool status_answered = status_reply.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  {
    // The flag is set under the mutex, so a body cannot check it, miss the notification and then
    // go to sleep for good.
    std::lock_guard lock(mutex);
    open = true;
  }
  changed.notify_all();
  ASSERT_TRUE(status_answered);
  EXPECT_EQ(status_reply.get().json, "\"status\"");
}

// Every row of the command table has its body in the program: a call that cannot be read reaches
// the body's own argument decoding, never the shell's "unknown command".
TEST(CommandSurface, EveryRowOfTheTableHasItsBody) {
  // The program's own bindings instead of test bodies. The surface below is given no registry and
  // has to know the same commands by itself.
  CommandRegistry program;
  register_program_commands(program);
  for (const auto& spec : command_table()) EXPECT_NE(program.find(spec.name), nullptr) << spec.name;
  RecordingSink sink;
  CommandSurface surface(sink);
  for (const auto& spec : command_table()) {
    if (spec.argument_kind == ArgumentKind::None) continue;  // "[]" would run the body
    // An array is not an arguments object, so a command that takes arguments stops at decoding and
    // no real body does its work on this machine.
    Reply reply = surface.invoke_blocking(std::string(spec.name), "[]");
    EXPECT_EQ(reply.json.find("unknown command"), std::string::npos) << spec.name << ": " << reply.json;
  }
}

}  // namespace
}  // namespace tessaly::app
