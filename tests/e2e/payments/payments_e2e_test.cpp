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

#include "child_process.hpp"
#include "fakes/svg_qr.hpp"
#include "transaction/test_support.hpp"

namespace tessaly::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using transaction::testing::read_bytes;

constexpr const char* kDriver = TESSALY_E2E_DRIVER;
constexpr const char* kWorkDir = TESSALY_E2E_WORK;

// A peer program from PATH (the test install puts it there), or its bare name when missing.
std::string peer(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir) / name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  ADD_FAILURE() << name << " is not installed (scripts/install-deps.sh installs it)";
  return name;
}

struct DriverRun {
  int exit_code = -1;
  Json last = Json::object();
  std::string err;
  bool ok() const { return last.value("ok", false); }
  const Json& value() const { return last["value"]; }
  const Json& error() const { return last["error"]; }
};

class PaymentsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(kWorkDir);
    std::string tmpl = (fs::path(kWorkDir) / "home-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
  }
  void TearDown() override {
    if (!home_.empty() && !HasFailure()) fs::remove_all(home_);
  }

  virtual std::map<std::string, std::string> environment() const {
    const char* path = std::getenv("PATH");
    return {{"PATH", path ? path : "/usr/bin:/bin"}, {"HOME", home_.string()}, {"LANG", "C.UTF-8"}};
  }

  ChildResult run(const std::vector<std::string>& argv) {
    ChildResult child = run_child(argv, environment(), home_, std::chrono::seconds(120));
    EXPECT_FALSE(child.timed_out) << argv[0];
    return child;
  }

  DriverRun driver(const std::string& command, const Json& arguments) {
    ChildResult child = run({kDriver, command, arguments.dump()});
    DriverRun out;
    out.exit_code = child.exit_code;
    out.err = child.err;
    std::istringstream lines(child.out);
    for (std::string line; std::getline(lines, line);) {
      auto parsed = Json::parse(line, nullptr, false);
      if (!parsed.is_discarded() && !parsed.contains("event")) out.last = parsed;
    }
    return out;
  }

  // rsvg-convert renders the SVG; zbarimg reads the PNG. The decoded text, or nullopt.
  std::optional<std::string> scan(const std::string& svg, const std::string& name) {
    const fs::path svg_file = home_ / (name + ".svg"), png_file = home_ / (name + ".png");
    std::ofstream(svg_file, std::ios::binary) << svg;
    ChildResult render = run({peer("rsvg-convert"), "--format=png", "--output=" + png_file.string(), svg_file.string()});
    EXPECT_EQ(render.exit_code, 0) << "rsvg-convert (librsvg2-bin): " << render.err;
    auto png = read_bytes(png_file);
    EXPECT_TRUE(png && png->size() > 24) << "no PNG";
    if (png && png->size() > 24) {
      // IHDR: the width's low two bytes.
      png_side_ = (static_cast<unsigned char>((*png)[18]) << 8) | static_cast<unsigned char>((*png)[19]);
    }
    ChildResult read = run({peer("zbarimg"), "--raw", "-q", png_file.string()});
    if (read.exit_code != 0) return std::nullopt;
    // One symbol, one line: the content and a newline.
    if (read.out.empty() || read.out.back() != '\n') return std::nullopt;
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
      EXPECT_EQ(modules, 17 + 4 * c.version);
    }
    if (c.pixels != 0) {
      EXPECT_EQ(read.pixels, c.pixels);
    }
    EXPECT_EQ(fakes::format_level(read.dark), 'M');
    EXPECT_EQ(scan(svg, c.name), c.content);
    EXPECT_EQ(png_side_, read.pixels);
  }
}

TEST_F(PaymentsEndToEnd, QrContentBeyondVersion40FailsUnderPlatformPayment) {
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

}  // namespace
}  // namespace tessaly::e2e
