#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/url.hpp"

namespace tessaly::core {
namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The web API view of a URL, as the test table and Node's URL give it.
std::map<std::string, std::string> fields_of(const Url& u) {
  return {{"href", u.href()},          {"protocol", u.protocol()}, {"username", u.username}, {"password", u.password},
          {"host", u.host_and_port()}, {"hostname", u.hostname()}, {"port", u.port_text()},  {"pathname", u.pathname()},
          {"search", u.search()},      {"hash", u.hash()},         {"origin", u.origin()}};
}

// Escaped lone surrogates in the table would stop a strict reader; a browser turns them
// into U+FFFD before parsing, so the test does the same.
std::string replace_lone_surrogates(const std::string& text) {
  auto hex4 = [&](std::size_t at, unsigned& v) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return false;
    v = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
      char c = text[i];
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return false;
      v = v * 16 + static_cast<unsigned>(d);
    }
    return true;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
      out += "\\\\";
      i += 2;
      continue;
    }
    unsigned v = 0, w = 0;
    if (hex4(i, v) && v >= 0xD800 && v <= 0xDFFF) {
      if (v <= 0xDBFF && hex4(i + 6, w) && w >= 0xDC00 && w <= 0xDFFF) {
        out.append(text, i, 12);
        i += 12;
      } else {
        out += "\uFFFD";
        i += 6;
      }
      continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

bool is_http_scheme(const std::optional<std::string>& s) { return s && (*s == "http" || *s == "https"); }

TEST(UrlWebPlatformTests, EveryHttpCasePasses) {
  const std::filesystem::path file = std::filesystem::path(TESSALY_SHARED_DIR) / "testdata/wpt-url/urltestdata.json";
  if (!std::filesystem::exists(file)) GTEST_SKIP() << "shared test data not found: " << file;
  auto table = parse_json(replace_lone_surrogates(read_file(file)));
  ASSERT_TRUE(table.ok()) << table.error();

  int checked = 0;
  for (const auto& c : *table) {
    if (!c.is_object()) continue;
    const std::string input = c["input"].get<std::string>();
    const bool has_base = c.contains("base") && c["base"].is_string();
    const std::string base_text = has_base ? c["base"].get<std::string>() : "";
    const bool failure = c.value("failure", false);
    const auto input_scheme = url_scheme(input);
    if (failure) {
      bool in_scope =
          is_http_scheme(input_scheme) || (!input_scheme && (!has_base || is_http_scheme(url_scheme(base_text))));
      if (!in_scope) continue;
    } else {
      std::string protocol = c["protocol"].get<std::string>();
      if (protocol != "http:" && protocol != "https:") continue;
    }
    ++checked;

    Result<Url> parsed = err("no base");
    std::optional<Url> base;
    if (has_base) {
      auto b = parse_url(base_text);
      if (b.ok()) base = *b;
    }
    parsed = base ? parse_url(input, *base) : parse_url(input);

    std::string problem;
    if (failure) {
      if (parsed.ok()) problem = "parsed as " + parsed->href() + " but must fail";
    } else if (!parsed.ok()) {
      problem = "failed: " + parsed.error();
    } else {
      auto got = fields_of(*parsed);
      for (const char* key :
           {"href", "protocol", "username", "password", "host", "hostname", "port", "pathname", "search", "hash"}) {
        if (got[key] != c[key].get<std::string>()) {
          problem += std::string(key) + " is \"" + got[key] + "\", expected \"" + c[key].get<std::string>() + "\"; ";
        }
      }
    }
    EXPECT_TRUE(problem.empty()) << "input " << Json(input).dump() << " base " << Json(base_text).dump() << ": "
                                 << problem;
  }
  EXPECT_GT(checked, 200);  // the scope filter above must not drop the http cases
}

// Addresses of the kind this program handles, compared with Node's URL (WHATWG) field by field.
const std::vector<std::string> kOwnCases = {
    "http://127.0.0.1:11434/v1",
    "http://LOCALHOST:11434/v1/",
    "https://localhost",
    "http://[::1]:11434/v1",
    "http://[0:0:0:0:0:0:0:1]:11434",
    "http://[::ffff:127.0.0.1]/",
    "http://127.1:8080/v1",
    "http://0x7f.0.0.1/",
    "http://2130706433/",
    "HTTPS://API.Example.COM:443/v1//",
    "http://example.com:80/v1",
    "http://user:p%40ss@host:8080/v1",
    "http://user:pa ss@host/",
    "http://@host/",
    "https://h\\v1\\models",
    "http://host/a/./b/../c/%2e%2E/d",
    "http://host/ v1?q=a b#f g",
    "http://example.com/v1?x='y'&z=\"w\"",
    "http://192.168.1.5:11434",
    "  http://host/v1\t\n ",
    "http://\xEF\xBD\x88\xEF\xBD\x8F\xEF\xBD\x93\xEF\xBD\x94.com/",
    "http://h/caf\xC3\xA9?q=\xC3\xA9#\xC3\xA9",
    "http://h:0/",
    "https://api.palvera.cn/v1",
    "http:host/v1",
    "http:/host/v1",
    "http:\\\\host\\v1",
    "http://",
    "http://h:65536/",
    "http://[::1",
    "http://a b/",
    "http://h:12a/",
    "http://256.0.0.1/",
    "http://1.2.3.4.5/",
    "http://user@/v1",
    "http://ex%41mple.com/",
    "http://a%2Fb/",
    // A NUL in a host with non-ASCII characters must not cut the host short.
    "https://github.com%00.evil.\xC3\xA9xample/",
    std::string("https://github.com\0.evil.\xC3\xA9xample/", 34),
    "https://github.com%00.evil.example/",
    // UTS #46 with CheckHyphens off: hyphens anywhere in a label, but no "xn--" U-label.
    "http://b\xC3\xBC"
    "cher-.example/",
    "http://ab--b\xC3\xBC"
    "cher.example/",
    "http://-b\xC3\xBC"
    "cher.example/",
    "http://ab--c.b\xC3\xBC"
    "cher.example/",
    "http://\xEF\xBD\x81\xEF\xBD\x82\xEF\xBC\x8D\xEF\xBC\x8D\xC3\xBC.example/",  // fullwidth "ab--"
    "http://xn--b\xC3\xBC"
    "cher.example/",
    "http://a+b\xC3\xBC-.example/",
    // An "xn--" label must decode to a valid label; a right-to-left label cannot end in a hyphen.
    "http://xn--a.com/",
    "http://xn----9hcuf1d.example/",
    "http://\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D-.example/",
    "http://xn--ab--bcher-u9a.example/",
};

TEST(UrlAgainstNode, OwnCasesMatchNodeUrl) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  char dir_template[] = "/tmp/tessaly-url-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir(dir_template);
  {
    std::ofstream out(dir / "inputs.json", std::ios::binary);
    out << Json(kOwnCases).dump();
  }
  const std::string script =
      "const fs=require('fs');const inputs=JSON.parse(fs.readFileSync(process.argv[2],'utf8'));"
      "const out=inputs.map(i=>{try{const u=new URL(i);return {ok:true,href:u.href,protocol:u.protocol,"
      "username:u.username,password:u.password,host:u.host,hostname:u.hostname,port:u.port,pathname:u.pathname,"
      "search:u.search,hash:u.hash,origin:u.origin}}catch(e){return {ok:false}}});"
      "fs.writeFileSync(process.argv[3],JSON.stringify(out));";
  {
    std::ofstream out(dir / "compare.js", std::ios::binary);
    out << script;
  }
  const std::string command = "node " + (dir / "compare.js").string() + " " + (dir / "inputs.json").string() + " " +
                              (dir / "outputs.json").string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto outputs = parse_json(read_file(dir / "outputs.json"));
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(outputs.ok()) << outputs.error();
  ASSERT_EQ(outputs->size(), kOwnCases.size());

  for (std::size_t i = 0; i < kOwnCases.size(); ++i) {
    const auto& node = (*outputs)[i];
    auto ours = parse_url(kOwnCases[i]);
    SCOPED_TRACE("input " + Json(kOwnCases[i]).dump());
    ASSERT_EQ(ours.ok(), node["ok"].get<bool>()) << (ours.ok() ? ours->href() : ours.error());
    if (!ours.ok()) continue;
    for (const auto& [key, value] : fields_of(*ours)) EXPECT_EQ(value, node[key].get<std::string>()) << key;
  }
}

TEST(UrlHelpers, LoopbackHostsAndDefaultPorts) {
  struct Case {
    const char* input;
    bool loopback;
    int port;
  };
  const Case cases[] = {
      {"http://localhost:11434", true, 11434}, {"http://LocalHost", true, 80},
      {"https://127.0.0.2", true, 443},        {"http://127.1", true, 80},
      {"http://[::1]:8080", true, 8080},       {"http://[::2]", false, 80},
      {"http://128.0.0.1", false, 80},         {"http://localhost.example", false, 80},
      {"https://localhost:443", true, 443},
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.input);
    ASSERT_TRUE(u.ok()) << c.input;
    EXPECT_EQ(u->is_loopback_host(), c.loopback) << c.input;
    EXPECT_EQ(u->port_or_default(), c.port) << c.input;
  }
}

TEST(UrlHelpers, SchemeOfAnyInput) {
  EXPECT_EQ(url_scheme(" FTP://x"), "ftp");
  EXPECT_EQ(url_scheme("mailto:a@b"), "mailto");
  EXPECT_EQ(url_scheme("Https://h"), "https");
  EXPECT_EQ(url_scheme("//h/x"), std::nullopt);
  EXPECT_EQ(url_scheme("1http://h"), std::nullopt);
  EXPECT_EQ(url_scheme("host:8080"), "host");
  EXPECT_FALSE(parse_url("ftp://x").ok());
}

}  // namespace
}  // namespace tessaly::core
