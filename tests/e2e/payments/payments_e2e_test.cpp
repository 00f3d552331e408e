// Whole-program tests of payments: each step is one tessaly-driver process in a temporary HOME.
// QR codes are turned into PNG images by rsvg-convert and decoded by zbarimg.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/support/child_process.hpp"
#include "e2e/support/driver_run.hpp"
#include "fakes/fake_model_service.hpp"
#include "fakes/svg_qr.hpp"
#include "transaction/test_support.hpp"

namespace tessaly::e2e {
namespace {

namespace fs = std::filesystem;
using fakes::FakeModelService;
using fakes::FakeReply;
using fakes::RecordedRequest;
using Json = nlohmann::ordered_json;
using transaction::testing::read_bytes;

// The driver's path and the folder that holds the test homes both come from build macros, so the
// file does not compile unless the build defines them.
constexpr const char* kDriver = TESSALY_E2E_DRIVER;
constexpr const char* kWorkDir = TESSALY_E2E_WORK;

// A peer program from PATH (the test install puts it there), or its bare name when missing.
std::string peer(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  // The first executable match in PATH order wins. Empty PATH entries are skipped, because a bare
  // relative name would otherwise be looked up in the current folder.
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir) / name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  // The failure is not fatal: the bare name is returned so the caller can go on, but the test is
  // already marked as failed.
  ADD_FAILURE() << name << " is not installed (scripts/install-deps.sh installs it)";
  return name;
}

class PaymentsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(kWorkDir);
    std::string tmpl = (fs::path(kWorkDir) / "home-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs the string's own mutable buffer.
    // home_ is set only after success and stays empty otherwise, which TearDown relies on.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
  }
  void TearDown() override {
    // A failed test leaves its home behind with the SVG, PNG and session files in it. The empty
    // check covers a SetUp that stopped early, since TearDown still runs then.
    if (!home_.empty() && !HasFailure()) fs::remove_all(home_);
  }

  // Virtual because run() asks for it at each start: a derived fixture can add variables without
  // changing run() or driver().
  virtual std::map<std::string, std::string> environment() const {
    const char* path = std::getenv("PATH");
    return {{"PATH", path ? path : "/usr/bin:/bin"}, {"HOME", home_.string()}, {"LANG", "C.UTF-8"}};
  }

  ChildResult run(const std::vector<std::string>& argv) {
    ChildResult child = run_child(argv, environment(), home_, std::chrono::seconds(120));
    // A time-out marks the test as failed but still returns the child, so callers go on to check
    // its partial output. argv must hold at least the program.
    EXPECT_FALSE(child.timed_out) << argv[0];
    return child;
  }

  DriverRun driver(const std::string& command, const Json& arguments) {
    // Each call is a new process, so one step sees an earlier one only through files in home_ or
    // through what a fake server answers.
    return driver_run_of(run({kDriver, command, arguments.dump()}));
  }

  // rsvg-convert renders the SVG; zbarimg reads the PNG. The decoded text, or nullopt.
  std::optional<std::string> scan(const std::string& svg, const std::string& name) {
    const fs::path svg_file = home_ / (name + ".svg"), png_file = home_ / (name + ".png");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the renderer opens it.
    std::ofstream(svg_file, std::ios::binary) << svg;
    ChildResult render =
        run({peer("rsvg-convert"), "--format=png", "--output=" + png_file.string(), svg_file.string()});
    EXPECT_EQ(render.exit_code, 0) << "rsvg-convert (librsvg2-bin): " << render.err;
    auto png = read_bytes(png_file);
    EXPECT_TRUE(png && png->size() > 24) << "no PNG";
    // The signature takes 8 bytes, the chunk length and type 8 more, then come width (bytes 16 to
    // 19) and height (20 to 23), so a shorter file has no whole size to read.
    if (png && png->size() > 24) {
      // IHDR: the width's low two bytes.
      png_side_ = (static_cast<unsigned char>((*png)[18]) << 8) | static_cast<unsigned char>((*png)[19]);
    }
    ChildResult read = run({peer("zbarimg"), "--raw", "-q", png_file.string()});
    if (read.exit_code != 0) return std::nullopt;
    // One symbol, one line: the content and a newline.
    if (read.out.empty() || read.out.back() != '\n') return std::nullopt;
    // Just one newline goes. An empty code prints a lone newline and so gives an empty string,
    // which differs from nullopt, and a second symbol would leave a newline inside and fail the
    // comparison.
    read.out.pop_back();
    return read.out;
  }

  fs::path home_;
  int png_side_ = 0;  // the rendered PNG's width, from its header
};

TEST_F(PaymentsEndToEnd, QrCodesReadBackByZbarToTheExactContent) {
  struct Case {
    std::string name;
    std::string content;
    int version;  // 0: whatever the content needs
    int pixels;
  };
  // At level M, version 1 holds 128 data bits. 14 bytes need 4 + 8 + 112 = 124 and fit; 15 need
  // 132 and move to version 2. The letter with 40 digits would need 340 bits as bytes, beyond
  // version 2's 224, but 20 + 148 = 168 with the digits as a numeric segment. The pixel sizes are
  // whole multiples of the modules plus 8 for the margins: 8 × 29 = 232, 7 × 33 = 231, 6 × 37 =
  // 222, 2 × 185 = 370.
  const std::vector<Case> cases = {
      {"empty", "", 1, 232},
      {"v1-full", std::string(14, 'a'), 1, 232},
      {"v2-first", std::string(15, 'a'), 2, 231},
      {"digits-behind-letter", "a" + std::string(40, '7'), 2, 231},
      {"payment-url", "weixin://wxpay/bizpayurl?pr=Xy7Q2aB", 3, 222},
      {"chinese", "充值积分：微信扫码支付 ¥25.50 → 2550 积分", 0, 0},
      {"markup", "\"/><script>alert(1)</script><!--", 0, 0},
      {"v40-full", std::string(2331, 'a'), 40, 370},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriverRun qr = driver("platform_payment_qr", {{"content", c.content}});
    ASSERT_TRUE(qr.ok()) << qr.last.dump() << qr.err;
    ASSERT_TRUE(qr.value().is_string());
    const std::string svg = qr.value().get<std::string>();
    const fakes::SvgQr read = fakes::read_svg_qr(svg);
    ASSERT_EQ(read.problem, "");
    const int modules = static_cast<int>(read.dark.size());
    if (c.version != 0) {
      // The side grows by 4 modules a version: 21 for version 1, 177 for version 40.
      EXPECT_EQ(modules, 17 + 4 * c.version);
    }
    if (c.pixels != 0) {
      EXPECT_EQ(read.pixels, c.pixels);
    }
    EXPECT_EQ(fakes::format_level(read.dark), 'M');
    EXPECT_EQ(scan(svg, c.name), c.content);
    // Must follow scan(), which sets png_side_. It shows that the renderer took the size the SVG
    // declares.
    EXPECT_EQ(png_side_, read.pixels);
  }
}

TEST_F(PaymentsEndToEnd, QrContentBeyondVersion40FailsUnderPlatformPayment) {
  // Version 40 at level M holds 18672 bits. 2331 bytes need 4 + 16 + 18648 = 18668, and one more
  // byte makes 18676.
  DriverRun qr = driver("platform_payment_qr", {{"content", std::string(2332, 'a')}});
  EXPECT_EQ(qr.exit_code, 1);
  ASSERT_FALSE(qr.ok());
  ASSERT_TRUE(qr.error().is_object()) << qr.last.dump();
  EXPECT_EQ(qr.error()["stage"], "platform_payment");
  EXPECT_EQ(qr.error()["technical"]["detail"], "生成二维码失败: data too long");

  DriverRun wrong = driver("platform_payment_qr", {{"content", 7}});
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(wrong.error().is_string()) << "the shell refuses a wrong argument type before the body";
}

const std::string kUser = R"({"id":"u1","email":"ann@example.com","name":"Ann","plan":"free","referral_code":"ANN1"})";

// Logged in through the driver's platform_login against a loopback platform.
class PaymentOrdersEndToEnd : public PaymentsEndToEnd {
 protected:
  void SetUp() override {
    // The base comes first because it makes the home. The fake platform is a member, so it already
    // exists when SetUp checks that it has a port.
    PaymentsEndToEnd::SetUp();
    ASSERT_GT(platform_.port(), 0);
  }
  std::map<std::string, std::string> environment() const override {
    auto env = PaymentsEndToEnd::environment();
    env["TESSALY_PLATFORM_API_BASE"] = platform_.origin();
    return env;
  }
  // The replies must be in place before the driver starts. A failed ASSERT leaves only this
  // helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void log_in() {
    platform_.on("POST", "/api/v1/users/login",
                 FakeReply::json(R"({"token":{"token":"pv-pay-1"},"user":)" + kUser + "}"));
    platform_.on("GET", "/api/v1/users/me", FakeReply::json(kUser));
    DriverRun login = driver("platform_login", {{"request", {{"email", "ann@example.com"}, {"password", "pw"}}}});
    ASSERT_TRUE(login.ok()) << login.last.dump() << login.err;
    envelope_ = read_bytes(session_envelope()).value_or("(absent)");
    // Moves the mark past the login's own requests, so that a test's next take_requests() starts
    // with its own calls.
    take_requests();
  }
  fs::path session_envelope() const {
    return home_ / "Library" / "Application Support" / "Tessaly" / "runtime" / "platform-session.json";
  }
  std::vector<RecordedRequest> take_requests() {
    auto all = platform_.requests();
    // The fake keeps its whole list, and seen_ counts what was already handed out: with seen_ at 2
    // and 5 recorded, the last 3 are returned and seen_ becomes 5.
    std::vector<RecordedRequest> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }
  // The headers the program chose, in order.
  static std::vector<std::string> chosen_headers(const RecordedRequest& r) {
    std::vector<std::string> out;
    for (const auto& [name, value] : r.headers)
      if (name == "accept" || name == "content-type" || name == "authorization") out.push_back(name + ": " + value);
    return out;
  }
  void expect_failure(const DriverRun& run, const std::string& detail) {
    EXPECT_EQ(run.exit_code, 1);
    // error() is an object when the command itself failed and a plain string when the arguments
    // were refused, so this also tells the two apart before the fields are read.
    ASSERT_TRUE(run.error().is_object()) << run.last.dump();
    EXPECT_EQ(run.error()["stage"], "platform_payment");
    EXPECT_EQ(run.error()["technical"]["detail"], detail);
    EXPECT_EQ(read_bytes(session_envelope()).value_or("(absent)"), envelope_) << "no failure touches the session";
  }

  FakeModelService platform_;
  std::size_t seen_ = 0;
  std::string envelope_ = "(absent)";  // the session file as the login left it
};

TEST_F(PaymentOrdersEndToEnd, NothingIsSentBeforeTheAmountAndTheSessionAreThere) {
  // Without a session, 0 gets the amount's message and 1 the login's, which fixes the order of the
  // two checks.
  expect_failure(driver("platform_create_payment", {{"amountCents", 0}}), "充值金额必须大于 0");
  expect_failure(driver("platform_create_payment", {{"amountCents", 1}}), "请先登录助手账号");
  expect_failure(driver("platform_query_payment", {{"outTradeNo", "T1"}}), "请先登录助手账号");
  EXPECT_TRUE(take_requests().empty());
  ASSERT_NO_FATAL_FAILURE(log_in());
  expect_failure(driver("platform_create_payment", {{"amountCents", -2550}}), "充值金额必须大于 0");
  EXPECT_TRUE(take_requests().empty());
  // An amount that is not a 64-bit integer is refused by the argument reading.
  for (const Json& amount : {Json(25.5), Json("2550"), Json(nullptr)}) {
    DriverRun refused = driver("platform_create_payment", {{"amountCents", amount}});
    EXPECT_TRUE(refused.error().is_string()) << refused.last.dump();
  }
  EXPECT_TRUE(take_requests().empty());
}

TEST_F(PaymentOrdersEndToEnd, CreateThenQueryUntilPaid) {
  ASSERT_NO_FATAL_FAILURE(log_in());
  platform_.on("POST", "/api/v1/payments",
               FakeReply::json(R"({"out_trade_no":"T/1? 50%付","code_url":"weixin://wxpay/bizpayurl?pr=Q1",)"
                               R"("amount_cents":2550,"credits":2550,"status":"pending","paid_at":null,"extra":1})"));
  DriverRun created = driver("platform_create_payment", {{"amountCents", 2550}});
  ASSERT_TRUE(created.ok()) << created.last.dump() << created.err;
  // Comparing the dumped text also fixes the key order and shows that the unknown "extra" field is
  // dropped.
  EXPECT_EQ(created.value().dump(),
            R"({"outTradeNo":"T/1? 50%付","codeUrl":"weixin://wxpay/bizpayurl?pr=Q1","amountCents":2550,)"
            R"("credits":2550,"status":"pending","paidAt":null})");
  auto sent = take_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method + " " + sent[0].path, "POST /api/v1/payments");
  EXPECT_EQ(sent[0].body, R"({"amount_cents":2550})");
  EXPECT_EQ(chosen_headers(sent[0]),
            (std::vector<std::string>{"accept: application/json", "content-type: application/json",
                                      "authorization: Bearer pv-pay-1"}));

  // The trade number as one segment; pending twice, then paid.
  const std::string path = "/api/v1/payments/T%2F1%3F%2050%25%E4%BB%98";
  int queries = 0;
  platform_.on("GET", path, [&](const RecordedRequest&) {
    // The counter is captured by reference and the fake outlives the test body, so no request for
    // this path may arrive after the body ends.
    ++queries;
    return FakeReply::json(
        queries < 3
            ? R"({"out_trade_no":"T/1? 50%付","status":"pending"})"
            : R"({"out_trade_no":"T/1? 50%付","status":"paid","credits":2550,"paid_at":"2026-12-16 09:30:00"})");
  });
  std::vector<std::string> statuses;
  for (int i = 0; i < 3; ++i) {
    DriverRun queried = driver("platform_query_payment", {{"outTradeNo", created.value()["outTradeNo"]}});
    ASSERT_TRUE(queried.ok()) << queried.last.dump() << queried.err;
    statuses.push_back(queried.value()["status"]);
    if (i == 2) {
      EXPECT_EQ(queried.value()["paidAt"], "2026-12-16 09:30:00");
    }
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"pending", "pending", "paid"}));
  // The POST was taken earlier, so just the three queries are left.
  sent = take_requests();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& r : sent) {
    EXPECT_EQ(r.method + " " + r.path, "GET " + path);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(chosen_headers(r),
              (std::vector<std::string>{"accept: application/json", "authorization: Bearer pv-pay-1"}));
  }

  // The empty trade number asks for the collection's own address.
  platform_.on("GET", "/api/v1/payments/", FakeReply::json("{}"));
  DriverRun empty = driver("platform_query_payment", {{"outTradeNo", ""}});
  ASSERT_TRUE(empty.ok()) << empty.last.dump();
  // Missing fields fall back to empty, zero or null, whereas the failure test below shows that a
  // field present with the wrong type is refused.
  EXPECT_EQ(empty.value().dump(),
            R"({"outTradeNo":"","codeUrl":"","amountCents":0,"credits":0,"status":"","paidAt":null})");
  EXPECT_EQ(take_requests().at(0).path, "/api/v1/payments/");
}

TEST_F(PaymentOrdersEndToEnd, FailedCallsAndUnreadableReplies) {
  ASSERT_NO_FATAL_FAILURE(log_in());
  struct Case {
    FakeReply reply;
    std::string detail;
  };
  // An error text in the body is passed on as it is, and a failure without one is told by its
  // status. The last four answer with success but carry a null, a quoted number, a fraction or a
  // repeated key, and each refuses the whole reply.
  const std::vector<Case> cases = {
      {FakeReply::json(R"({"error":"金额超出上限"})", 400), "金额超出上限"},
      {FakeReply::json(R"({"error":"token expired"})", 401), "token expired"},
      {FakeReply::text(500, "oops"), "平台服务返回 HTTP 500"},
      {FakeReply::json(R"({"code_url":null})"), "平台服务未返回有效 JSON"},
      {FakeReply::json(R"({"amount_cents":"2550"})"), "平台服务未返回有效 JSON"},
      {FakeReply::json(R"({"credits":1.5})"), "平台服务未返回有效 JSON"},
      {FakeReply::json(R"({"status":"paid","status":"paid"})"), "平台服务未返回有效 JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    // A new reply for the same method and path takes the place of the previous turn's.
    platform_.on("POST", "/api/v1/payments", c.reply);
    platform_.on("GET", "/api/v1/payments/T1", c.reply);
    expect_failure(driver("platform_create_payment", {{"amountCents", 1000}}), c.detail);
    expect_failure(driver("platform_query_payment", {{"outTradeNo", "T1"}}), c.detail);
  }
  // Still logged in: a 401 of an order call does not end the session.
  DriverRun status = driver("get_platform_account_status", Json::object());
  // The profile request still has the good reply from log_in(), so this depends on the stored
  // session having survived the 401 above.
  EXPECT_EQ(status.value()["loggedIn"], true);
}

}  // namespace
}  // namespace tessaly::e2e
