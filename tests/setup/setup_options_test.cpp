#include "setup/setup_options.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/build_config.hpp"
#include "secrets/token_support.hpp"

namespace tessaly::setup {
namespace {

constexpr const char* kFormat = "模型服务地址格式不正确";
constexpr const char* kScheme = "模型服务地址必须使用 http:// 或 https://";
constexpr const char* kQuery = "模型服务地址不能包含查询参数或片段";
constexpr const char* kCredentials = "模型服务地址格式不正确：不能包含用户名或密码，请把密钥填入 Access Key";
constexpr const char* kOllama = "http://127.0.0.1:11434/v1";

struct AddressCase {
  const char* address;
  const char* key;
  const char* want;   // resolved address, or nullptr
  const char* error;  // failure text, or nullptr
};

// Every address here without a platform key is also checked against Node's URL below.
const AddressCase kAddressCases[] = {
    {"http://h", "", "http://h/v1", nullptr},
    {"http://h/v1/", "", "http://h/v1", nullptr},
    {"http://h/v1//", "", "http://h/v1", nullptr},
    {"http://h/openai", "", "http://h/openai/v1", nullptr},
    {"http://h/openai/", "", "http://h/openai/v1", nullptr},
    {"HTTPS://API.Example.COM:443", "", "https://api.example.com/v1", nullptr},
    {"HTTP://Host:8080/v1", "", "http://host:8080/v1", nullptr},
    {"http://h:80/x", "", "http://h/x/v1", nullptr},
    {"http://h:443", "", "http://h:443/v1", nullptr},
    {"https://h/V1", "", "https://h/V1/v1", nullptr},
    {"https://h/v1beta", "", "https://h/v1beta/v1", nullptr},
    {"https://h/api/v1", "", "https://h/api/v1", nullptr},
    // An endpoint pasted whole: the endpoint goes, then the path is completed.
    {"http://h:8080/v1/models", "", "http://h:8080/v1", nullptr},
    {"http://h:8080/v1/models/", "", "http://h:8080/v1", nullptr},
    {"https://h/openai/v1/chat/completions", "", "https://h/openai/v1", nullptr},
    {"https://h/v1/responses//", "", "https://h/v1", nullptr},
    {"http://h/models", "", "http://h/v1", nullptr},
    {"http://h/api/chat/completions/", "", "http://h/api/v1", nullptr},
    {"http://h/v1//models", "", "http://h/v1", nullptr},
    // Only a whole endpoint at the end, spelled exactly, and only one.
    {"http://h/v1/models/gpt-4", "", "http://h/v1/models/gpt-4/v1", nullptr},
    {"http://h/v1/Models", "", "http://h/v1/Models/v1", nullptr},
    {"http://h/v1/mymodels", "", "http://h/v1/mymodels/v1", nullptr},
    {"http://h/v1/completions", "", "http://h/v1/completions/v1", nullptr},
    {"http://h/models/models", "", "http://h/models/v1", nullptr},
    {"  http://h/v1  ", "", "http://h/v1", nullptr},
    {"\xE3\x80\x80http://h\t", "", "http://h/v1", nullptr},
    {"http://[::1]:11434", "", "http://[::1]:11434/v1", nullptr},
    {"http://0x7f.1:11434/", "", "http://127.0.0.1:11434/v1", nullptr},
    {"http:\\\\h\\openai", "", "http://h/openai/v1", nullptr},
    {"http://h/a b", "", "http://h/a%20b/v1", nullptr},
    {"http://ex%41mple.com", "", "http://example.com/v1", nullptr},
    {"https://@host", "", "https://host/v1", nullptr},
    {"", "", kOllama, nullptr},
    {"   ", "sk-other", kOllama, nullptr},
    {"/", "", kOllama, nullptr},
    {"///", "pv-abc", kOllama, nullptr},
    {"", "PV-abc", kOllama, nullptr},
    {"ftp://h/v1", "", nullptr, kScheme},
    {"file:///tmp/x", "", nullptr, kScheme},
    {"localhost:11434", "", nullptr, kScheme},
    {"127.0.0.1:11434", "", nullptr, kFormat},
    {"http://", "", nullptr, kFormat},
    {"http://h:99999", "", nullptr, kFormat},
    {"not a url", "", nullptr, kFormat},
    {"http://h?", "", nullptr, kQuery},
    {"http://h/v1?x=1", "", nullptr, kQuery},
    {"http://h#", "", nullptr, kQuery},
    {"http://h/v1#frag/", "", nullptr, kQuery},
    {"https://user:pass@host/v1", "", nullptr, kCredentials},
    {"https://user@host", "", nullptr, kCredentials},
    {"https://:pass@host", "", nullptr, kCredentials},
};

TEST(ResolveGateway, AddressTable) {
  ::unsetenv("TESSALY_PLATFORM_API_BASE");
  for (const auto& c : kAddressCases) {
    SCOPED_TRACE(std::string("address [") + c.address + "] key [" + c.key + "]");
    SetupOptions in;
    in.gateway = c.address;
    in.key = c.key;
    auto r = resolve_options(in);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->gateway, c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(ResolveGateway, EmptyAddressWithPlatformKeyIsThePlatformGateway) {
  struct Case {
    const char* base;  // TESSALY_PLATFORM_API_BASE, nullptr = unset
    const char* address;
    const char* key;
    std::string want;
  };
  const std::string built_in = std::string(core::build::kPlatformApiBase) + "/v1";
  const Case cases[] = {
      {nullptr, "", "pv-abc", built_in},
      {nullptr, "  ", "  pv-abc  ", built_in},
      {nullptr, "", "pv-", built_in},
      {" https://platform.test// ", "", "pv-abc", "https://platform.test/v1"},
      {"https://platform.test/v1", "", "pv-abc", "https://platform.test/v1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base ? c.base : "(unset)") + " / [" + c.key + "]");
    if (c.base)
      ::setenv("TESSALY_PLATFORM_API_BASE", c.base, 1);
    else
      ::unsetenv("TESSALY_PLATFORM_API_BASE");
    SetupOptions in;
    in.gateway = c.address;
    in.key = c.key;
    auto r = resolve_options(in);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->gateway, c.want);
  }
  // resolve_gateway trims the key itself too.
  ::unsetenv("TESSALY_PLATFORM_API_BASE");
  auto direct = resolve_gateway("", std::string(" pv-x "));
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(*direct, built_in);
  EXPECT_EQ(resolve_gateway("", std::nullopt).value_or(""), kOllama);
}

TEST(ResolveOptions, TrimsAndBoundsTheKey) {
  const std::string at_limit(secrets::kMaxAccessKeyBytes, 'k');
  SetupOptions in;
  in.gateway = "http://h";
  in.model = "  gpt-x\n";
  in.key = "  " + at_limit + " \t";
  in.no_auth = true;
  in.install_official_app = false;
  auto ok = resolve_options(in);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->key, at_limit);
  EXPECT_EQ(ok->model, "gpt-x");
  EXPECT_EQ(ok->gateway, "http://h/v1");
  EXPECT_TRUE(ok->no_auth);
  EXPECT_FALSE(ok->install_official_app);

  in.key = at_limit + "k";
  auto too_long = resolve_options(in);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error(), "Access Key 长度异常");

  // The address is checked before the key.
  in.gateway = "ftp://h";
  EXPECT_EQ(resolve_options(in).error(), kScheme);
}

TEST(SetupOptionsFromJson, ObjectAndArrayForms) {
  struct Case {
    const char* json;
    bool ok;
    SetupOptions want;
  };
  const Case cases[] = {
      {R"({"gateway":"g"})", true, {"g", "", "", false, true}},
      {R"({"gateway":"g","model":"m","key":"k","noAuth":true,"installChatgpt":false,"extra":[1]})",
       true,
       {"g", "m", "k", true, false}},
      {R"(["g"])", true, {"g", "", "", false, true}},
      {R"(["g","m","k",true,false])", true, {"g", "m", "k", true, false}},
      {R"({"model":"m"})", false, {}},
      {R"({"gateway":null})", false, {}},
      {R"({"gateway":"g","noAuth":"true"})", false, {}},
      {R"({"gateway":"g","model":1})", false, {}},
      {R"({"gateway":"g","installChatgpt":null})", false, {}},
      {R"([])", false, {}},
      {R"(["g","m","k",true,false,1])", false, {}},
      {R"(["g",true])", false, {}},
      {R"("g")", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto json = core::parse_json(c.json);
    ASSERT_TRUE(json.ok());
    auto r = setup_options_from_json(*json);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error());
    if (!c.ok) continue;
    EXPECT_EQ(r->gateway, c.want.gateway);
    EXPECT_EQ(r->model, c.want.model);
    EXPECT_EQ(r->key, c.want.key);
    EXPECT_EQ(r->no_auth, c.want.no_auth);
    EXPECT_EQ(r->install_official_app, c.want.install_official_app);
  }
  auto missing = setup_options_from_json(*core::parse_json(R"({"key":"k"})"));
  EXPECT_NE(missing.error().find("gateway"), std::string::npos);
}

// The normalisation, written against Node's WHATWG URL.
constexpr const char* kNodeOracle = R"JS(
const cases = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));
const out = cases.map((raw) => {
  const s = raw.trim().replace(/\/+$/, '');
  if (s === '') return 'http://127.0.0.1:11434/v1';
  let u;
  try { u = new URL(s); } catch (e) { return 'ERR:模型服务地址格式不正确'; }
  if (u.protocol !== 'http:' && u.protocol !== 'https:') return 'ERR:模型服务地址必须使用 http:// 或 https://';
  if (!u.host) return 'ERR:模型服务地址缺少主机地址';
  const beforeHash = u.href.split('#')[0];
  if (u.href.includes('#') || beforeHash.includes('?')) return 'ERR:模型服务地址不能包含查询参数或片段';
  if (u.username || u.password) return 'ERR:模型服务地址格式不正确：不能包含用户名或密码，请把密钥填入 Access Key';
  let p = u.pathname.replace(/\/+$/, '');
  for (const e of ['/models', '/responses', '/chat/completions']) {
    if (p.endsWith(e)) { p = p.slice(0, -e.length).replace(/\/+$/, ''); break; }
  }
  if (p === '') p = '/v1'; else if (!p.endsWith('/v1')) p = p + '/v1';
  u.pathname = p;
  return u.href.replace(/\/+$/, '');
});
process.stdout.write(JSON.stringify(out));
)JS";

TEST(ResolveGateway, AgreesWithNodeUrl) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  char tmpl[] = "/tmp/tessaly-url-oracle-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  core::Json list = core::Json::array();
  std::vector<const AddressCase*> checked;
  for (const auto& c : kAddressCases) {
    if (std::string_view(c.key).starts_with(core::build::kPlatformKeyPrefix)) continue;
    list.push_back(c.address);
    checked.push_back(&c);
  }
  std::ofstream(dir + "/oracle.js") << kNodeOracle;
  std::ofstream(dir + "/cases.json") << core::to_compact(list);

  std::string output;
  if (FILE* p = ::popen(("node " + dir + "/oracle.js " + dir + "/cases.json").c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
    ::pclose(p);
  }
  std::filesystem::remove_all(dir);
  auto answers = core::parse_json(output);
  ASSERT_TRUE(answers.ok()) << output;
  ASSERT_EQ(answers->size(), checked.size());
  for (std::size_t i = 0; i < checked.size(); ++i) {
    const std::string node = (*answers)[i].get<std::string>();
    SCOPED_TRACE(std::string("address [") + checked[i]->address + "] node: " + node);
    auto ours = resolve_gateway(checked[i]->address, std::nullopt);
    EXPECT_EQ(ours.ok() ? *ours : "ERR:" + ours.error(), node);
  }
}

}  // namespace
}  // namespace tessaly::setup
