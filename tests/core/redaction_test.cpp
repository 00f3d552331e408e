#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/redaction.hpp"
#include "core/utf8_lossy.hpp"
#include "fakes/saved_environment.hpp"

namespace tessaly::core {
namespace {

struct Case {
  std::string input;
  std::string expected;
};

const std::vector<Case> kMarkerCases = {
    {"Authorization: Bearer abc123 sent twice", "Authorization: Bearer [redacted] sent twice"},
    {"url?token=aaa&token=bbb done", "url?token=[redacted]&token=[redacted] done"},
    {"BEARER abc TOKEN=def Key=ghi", "BEARER [redacted] TOKEN=[redacted] Key=[redacted]"},
    {"ends with key=", "ends with key=[redacted]"},
    {"key= next", "key=[redacted] next"},
    // Any white space after the word is the marker's.
    {"Bearer\tabc", "Bearer\t[redacted]"},
    {"Bearer  abc rest", "Bearer  [redacted] rest"},
    {"error: bearer\xe3\x80\x80"
     "abc",
     "error: bearer\xe3\x80\x80[redacted]"},
    {"Bearer\t\tBearer\tKEY", "Bearer\t\t[redacted]\t[redacted]"},
    {"Bearer", "Bearer"},
    {"key=abc,rest", "key=[redacted],rest"},
    {"key=a:b/c?d=e;f", "key=[redacted];f"},
    {"key=a\"b 'c", "key=[redacted]\"b 'c"},
    {"key=abc\xc2\xa0"
     "tail",
     "key=[redacted]\xc2\xa0tail"},  // no-break space
    {"key=abc\xe3\x80\x80"
     "tail",
     "key=[redacted]\xe3\x80\x80tail"},  // ideographic space
    {"key=abc\xe2\x80\xa8"
     "tail",
     "key=[redacted]\xe2\x80\xa8tail"},                      // line separator
    {"key=\xe5\xaf\x86\xe9\x92\xa5 x", "key=[redacted] x"},  // a value in CJK
    {"api_key=abc access-key=def", "api_key=[redacted] access-key=[redacted]"},
    {"monkey=banana", "monkey=[redacted]"},
    {"already key=[redacted] here", "already key=[redacted] here"},
    {"nothing to hide", "nothing to hide"},
    {"", ""},
    {"bad \xff key=\xfe\xff more", "bad \xff key=[redacted] more"},
    // The header's value pasted as the key: each marker of the run masks what follows it.
    {"Bearer Bearer KEY", "Bearer [redacted] [redacted]"},
    {"Authorization: bearer BEARER Bearer k rest", "Authorization: bearer [redacted] [redacted] [redacted] rest"},
    {"Bearer xBearer KEY", "Bearer [redacted] [redacted]"},
    {"Bearer Bearer", "Bearer [redacted]"},
    // A marker inside a value goes with it; a spaced one that ends the value starts the next.
    {"token=token=token=abc, next", "token=[redacted], next"},
    {"key=akey=bKEY= c", "key=[redacted] c"},
    {"Bearer aBearer bbearer\tc", "Bearer [redacted] [redacted]\t[redacted]"},
    {"Bearer xbearer", "Bearer [redacted]"},
};

// A service's code that repeats the marker: one value, masked once.
TEST(MarkerStep, MarkersRepeatedThroughALongValue) {
  std::string tokens;
  for (int i = 0; i < 80'000; ++i) tokens += "token=";
  EXPECT_EQ(redact_error(tokens + " tail"), "token=[redacted] tail");
  std::string bearers = "Bearer", masked = "Bearer";
  for (int i = 0; i < 80'000; ++i) {
    bearers += " Bearer";
    masked += " [redacted]";
  }
  EXPECT_EQ(redact_error(bearers), masked);
}

TEST(MarkerStep, MasksValuesBehindMarkers) {
  for (const auto& c : kMarkerCases) {
    EXPECT_EQ(redact_error(c.input), c.expected) << c.input;
    EXPECT_EQ(redact_error(c.expected), c.expected) << "not idempotent: " << c.expected;
  }
}

TEST(MarkerStep, FriendlyErrorRewritesTransportAfterMasking) {
  EXPECT_EQ(friendly_error("Transport(Transport { kind: ConnectionFailed, url: https://x/?key=s3cret })"),
            "连接错误( { kind: ConnectionFailed, url: https://x/?key=[redacted] })");
  EXPECT_EQ(friendly_error("a Transport(Transport b Transport(Transport"), "a 连接错误( b 连接错误(");
}

const std::vector<Case> kFullCases = {
    {"Authorization: Bearer abc123 and more", "Authorization: Bearer [redacted] and more"},
    {"Bearer\t\tabc123", "Bearer [redacted]"},
    {"bearer\xe3\x80\x80xyz", "Bearer [redacted]"},
    {"https://h/?token=aaa&token=bbb", "https://h/?token=[redacted]&token=[redacted]"},
    {"API-KEY=abc,next", "API-KEY=[redacted],next"},
    {"monkey=banana", "monkey=banana"},
    {"\xe4\xb8\xadkey=abc", "\xe4\xb8\xadkey=abc"},         // a CJK letter before the key name: no word boundary
    {"\xe3\x80\x82key=abc", "\xe3\x80\x82key=[redacted]"},  // CJK punctuation is a boundary
    {"key = value", "key = value"},
    {R"({"access_key":"s3cr3t","other":"x"})", R"({"access_key":"[redacted]","other":"x"})"},
    {R"({"Token" : "abc def"})", R"({"Token" : "[redacted]"})"},
    {"token:abc", "token: [redacted]"},
    {"api_key  :  abc rest", "api_key: [redacted] rest"},
    {"key : api-key :abc, rest", "key: [redacted], rest"},
    {"token: key: abc", "token: [redacted]"},
    {"key : api-key :", "key: [redacted] :"},
    {"https://user:pa55@example.com/v1", "https://example.com/v1"},
    {"HTTP://user@example.com", "HTTP://example.com"},
    // A placeholder that an earlier masking left as the user information goes too.
    {"http://user:[redacted]@127.0.0.1/v1", "http://127.0.0.1/v1"},
    {"http://[redacted]@127.0.0.1/v1", "http://127.0.0.1/v1"},
    {R"(C:\Users\alice\AppData)", R"(%USERPROFILE%\AppData)"},
    {R"(d:\users\Bob Smith)", R"(%USERPROFILE% Smith)"},
    {"/Users/alice/.codex/config.toml", "$HOME/.codex/config.toml"},
    {"/users/alice/x", "/users/alice/x"},
    {"/home/bob/.codex", "$HOME/.codex"},
    {"cp /home/a /home/b", "cp $HOME $HOME"},
    {"ghp_abcdefg", "ghp_abcdefg"},
    {"ghp_abcdefgh", "[redacted]"},
    {"use SK-abcd_efgh-1 now", "use [redacted] now"},
    {"xoxb-1234-5678", "[redacted]"},
    {"xoxb-1234567", "xoxb-1234567"},
    {"mysk-abcdefghijk", "mysk-abcdefghijk"},
    // Vendor tokens glued to CJK text are still tokens.
    {"\xe5\xaf\x86\xe9\x92\xa5sk-abcdefghijk\xe6\x97\xa0\xe6\x95\x88",
     "\xe5\xaf\x86\xe9\x92\xa5[redacted]\xe6\x97\xa0\xe6\x95\x88"},
    {"\xe5\xaf\x86\xe9\x92\xa5ghp_abcdefgh1", "\xe5\xaf\x86\xe9\x92\xa5[redacted]"},
    {"sk-abcdefghijk_x", "[redacted]"},
    {"\xe5\xaf\x86\xe9\x92\xa5 sk-abcdefghijk", "\xe5\xaf\x86\xe9\x92\xa5 [redacted]"},
    {"token=ab\xff"
     "cd",
     "token=[redacted]\xff"
     "cd"},
    {"", ""},
    {"Bearer Bearer KEY", "Bearer [redacted]"},
    {"Authorization: bearer  BEARER\tk rest", "Authorization: Bearer [redacted] rest"},
    {"Bearer x.Bearer KEY more", "Bearer [redacted] more"},
    {"Bearer Bearer", "Bearer [redacted]"},
    // A label before the token.
    {"Bearer token: abc rest", "Bearer [redacted] rest"},
    {"Bearer api-key :abc, rest", "Bearer [redacted], rest"},
    {"Bearer abc:def more", "Bearer [redacted] more"},
    {"Bearer abc: ", "Bearer [redacted] "},
    // Repeated separators before a home folder's name.
    {"/home//home/x", "$HOME/x"},
    {"/Users//home/x/y", "$HOME/x/y"},
    {"/home//Users/x", "$HOME"},
    {R"(C:\Users\/home/x)", "%USERPROFILE%/x"},
    {R"(C:\Users\\bob\x)", R"(%USERPROFILE%\x)"},
};

TEST(FullRedaction, MasksEachPattern) {
  for (const auto& c : kFullCases) EXPECT_EQ(redact_technical_detail(c.input), c.expected) << c.input;
}

TEST(FullRedaction, IsIdempotent) {
  std::vector<std::string> inputs;
  for (const auto& c : kFullCases) inputs.push_back(c.input);
  for (const auto& c : kMarkerCases) inputs.push_back(c.input);
  inputs.push_back("Bearer tok key: https://u:p@h/Users/x token=y C:\\Users\\z ghp_abcdefghij");
  inputs.push_back(R"(api_key: token=abc {"key": "v"} https://key:secret@host)");
  for (const auto& input : inputs) {
    std::string once = redact_technical_detail(input);
    EXPECT_EQ(redact_technical_detail(once), once) << input;
  }
}

TEST(FullRedaction, OutputLongerThanInput) {
  std::string input, expected;
  for (int i = 0; i < 2000; ++i) {
    input += "key=a ";
    expected += "key=[redacted] ";
  }
  EXPECT_EQ(redact_technical_detail(input), expected);
}

// The user's own home folder is masked wherever it lies, also outside /home and /Users and with a
// space in it; a longer folder name that merely starts with it is another path.
TEST(FullRedaction, MasksTheActualHomeFolder) {
  struct HomeCase {
    const char* home;
    std::string input;
    std::string expected;
  };
  const HomeCase cases[] = {
      {"/srv/alice", "写入 /srv/alice/.codex/config.toml 失败", "写入 $HOME/.codex/config.toml 失败"},
      {"/srv/alice/", "cd /srv/alice", "cd $HOME"},
      {"/srv/alice", "/srv/alice.bak /srv/alice-old /srv/alicex", "/srv/alice.bak /srv/alice-old /srv/alicex"},
      {"/srv/alice", "\"/srv/alice\" '/srv/alice' (/srv/alice)", "\"$HOME\" '$HOME' ($HOME)"},
      {"/srv/alice", "路径/srv/alice：无效", "路径$HOME：无效"},
      {"/root", "open /root/.codex/config.toml: denied", "open $HOME/.codex/config.toml: denied"},
      {"/Users/John Smith", "/Users/John Smith/Library/x", "$HOME/Library/x"},
      {"/home/John Smith", "at /home/John Smith/.codex and /home/other/x", "at $HOME/.codex and $HOME/x"},
      {"/data/users/\xe7\x8e\x8b", "/data/users/\xe7\x8e\x8b/a", "$HOME/a"},
      {"/", "/etc/passwd", "/etc/passwd"},
      {"", "/srv/alice", "/srv/alice"},
      {"relative", "a relative path", "a relative path"},
  };
  fakes::SavedEnvironment saved;
  ::unsetenv("USERPROFILE");
  for (const auto& c : cases) {
    ::setenv("HOME", c.home, 1);
    const std::string once = redact_technical_detail(c.input);
    EXPECT_EQ(once, c.expected) << c.home << " | " << c.input;
    EXPECT_EQ(redact_technical_detail(once), once) << c.home;
  }
  ::setenv("USERPROFILE", "/srv/profile", 1);
  ::setenv("HOME", "/srv/alice", 1);
  EXPECT_EQ(redact_technical_detail("/srv/profile/x /srv/alice/y"), "$HOME/x /srv/alice/y");
}

TEST(FullRedaction, LongRunsOfLabelsStillMask) {
  // Words that could be split in many ways must not exhaust the matcher (which would leave the
  // text unmasked).
  const std::string colons(5000, ':');
  EXPECT_EQ(redact_technical_detail("Bearer " + colons + ", key=abc"), "Bearer [redacted], key=[redacted]");
  std::string labels;
  for (int i = 0; i < 2000; ++i) labels += "a: ";
  EXPECT_EQ(redact_technical_detail("Bearer " + labels + "secret"), "Bearer [redacted]");
}

// A text the matcher cannot finish on is masked, never handed back as it came: the bearer rule's cost
// stays in proportion to the words before the token, and a rule that runs out of its limit masks
// the line it could not finish.
TEST(FullRedaction, FailsClosedOnLongChains) {
  std::string labels;
  for (int i = 0; i < 1'000'000; ++i) labels += "Bearer x: ";
  const std::string bearer = redact_technical_detail("Bearer sk-live-token " + labels + "tail-token");
  EXPECT_EQ(bearer, "Bearer [redacted] Bearer [redacted]");

  // A rule that runs out of its limit masks the line it could not finish; the others are masked
  // as usual.
  std::string names;
  for (int i = 0; i < 5000; ++i) names += "key : ";
  const std::string chain =
      redact_technical_detail_within("first line token=abc\n" + names + "s3cret-value\nlast line", 2000);
  EXPECT_EQ(chain, "first line token=[redacted]\n[redacted]\nlast line");
  EXPECT_EQ(redact_technical_detail_within(names + "s3cret-value", 2000), "[redacted]");
}

TEST(FullRedaction, AgreesWithMarkerStepOnBearerHeader) {
  const std::string raw = "Bearer abc123 more words";
  EXPECT_EQ(redact_technical_detail(raw), redact_error(raw));
}

// A service may echo the key it was sent in its own encoding. Key with "+ / =" as a user pastes it.
TEST(SecretMasking, MasksTheKeyInEveryFormItTravelsIn) {
  const std::string key = "abc+def/ghi=jkl012345mno==";
  const std::vector<Case> cases = {
      {"bad key abc+def/ghi=jkl012345mno== here", "bad key [redacted] here"},
      {"twice abc+def/ghi=jkl012345mno==abc+def/ghi=jkl012345mno==.", "twice [redacted]."},
      // Percent-encoded, either case of hex, or with some characters left plain.
      {"key=abc%2Bdef%2Fghi%3Djkl012345mno%3D%3D&x=1", "key=[redacted]&x=1"},
      {"abc%2bdef%2fghi%3djkl012345mno%3d%3d", "[redacted]"},
      {"(abc%2Bdef/ghi%3Djkl012345mno%3D%3D)", "([redacted])"},
      // Split over lines, also inside an encoding.
      {"abc+def/ghi=jk\nl012345mno== end", "[redacted] end"},
      {"abc%2Bdef%2Fghi%3D\r\njkl012345mno%3D%3D", "[redacted]"},
      {"abc+def/gh%0D%0Ai=jkl012345mno==", "[redacted]"},
      {"k=abc%2Bdef%2Fg%0Ahi%3Djkl0%0d%0a12345mno%3D%3D&x", "k=[redacted]&x"},
      // JSON-escaped.
      {R"(got "abc+def\/ghi=jkl012345mno==")", R"(got "[redacted]")"},
      {R"(abc\u002Bdef\u002fghi\u003Djkl012345mno\u003d\u003d)", "[redacted]"},
      {R"(abc+def/ghi=jk\nl012345mno==)", "[redacted]"},
      // Base64 of the key alone, URL-safe, and inside a longer encoding (Basic user:key, a byte before it).
      {"YWJjK2RlZi9naGk9amtsMDEyMzQ1bW5vPT0= was sent", "[redacted] was sent"},
      {"YWJjK2RlZi9naGk9amtsMDEyMzQ1bW5vPT0", "[redacted]"},
      {"Basic dXNlcjphYmMrZGVmL2doaT1qa2wwMTIzNDVtbm89PQ==", "Basic dXNlcjp[redacted]Q=="},
      {"eGFiYytkZWYvZ2hpPWprbDAxMjM0NW1ubz09dGFpbA==", "eG[redacted]dGFpbA=="},
      {"YWJjK2RlZi9n\naGk9amtsMDEyMzQ1bW5vPT0=", "[redacted]"},
      // Twelve or more consecutive characters of it; eleven are kept.
      {"saw def/ghi=jkl01 only", "saw [redacted] only"},
      {"saw def/ghi\n=jkl01 only", "saw [redacted] only"},
      {"saw %2Fghi%3Djkl012345 only", "saw [redacted] only"},
      {"saw def/ghi=jkl only", "saw def/ghi=jkl only"},
      {"http://user:abc+def/ghi=jkl012345mno==@127.0.0.1/v1", "http://user:[redacted]@127.0.0.1/v1"},
      // Echoes that only touch across a line break, or lie apart in their encoding, stay apart.
      {"abc+def/ghi=jkl012345mno==\nabc+def/ghi=jkl012345mno==", "[redacted]\n[redacted]"},
      {"a abc%2Bdef%2Fghi%3Djkl012345mno%3D%3D b abc%2bdef/ghi%3djkl012345mno== c", "a [redacted] b [redacted] c"},
      {"nothing of it: abc def ghi 012345", "nothing of it: abc def ghi 012345"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_secret(c.input, key), c.expected) << c.input;
    EXPECT_EQ(redact_secret(c.expected, key), c.expected) << "not idempotent: " << c.expected;
  }
  EXPECT_EQ(redact_secret("abc+def/ghi=jkl012345mno==", ""), "abc+def/ghi=jkl012345mno==");
  // A key shorter than a run is masked whole only.
  EXPECT_EQ(redact_secret("a k3y%3D, k3y= and k3", "k3y="), "a [redacted], [redacted] and k3");
}

TEST(SecretMasking, MasksAStartOfTheKeyLeftAtTheEnd) {
  const std::string key = "abc+def/ghi=jkl012345mno==";
  const std::vector<Case> cases = {
      {"cut at abc+de", "cut at [redacted]"},
      {"cut at abc%2Bd", "cut at [redacted]"},
      {"cut at abc\\u002", "cut at [redacted]"},  // an escape cut in half counts as the key's next character
      {"cut at abc\\u003", "cut at abc\\u003"},   // unless it cannot be one
      {"cut at YWJjK2Rl", "cut at [redacted]"},
      // Its Base64 one and two bytes into a longer encoding ("x" before it, "user:" before it).
      {"cut at eGFiYytkZWYv", "cut at eG[redacted]"},
      {"Basic dXNlcjphYmMrZGVm", "Basic dXNlcjp[redacted]"},
      {"Basic dXNlcjphYmMrZGVmL2", "Basic dXNlcjp[redacted]"},
      {"cut at abc+d%0D%0Aef/gh", "cut at [redacted]"},
      {"cut at abc", "cut at abc"},  // three characters are too little to tell
      {"cut at abc+de and on", "cut at abc+de and on"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secret_start_at_end(c.input, key, 4), c.expected) << c.input;
}

// Secrets that hide behind their writing: an e-mail address as a URL's user, a character beyond
// U+FFFF in JSON, Base64 inside another encoding, a cut through an escape. A second pass changes nothing.
TEST(Masking, NoSecretHidesBehindItsWriting) {
  enum class Step { full, secret, start_at_end };
  struct Row {
    Step step;
    std::string key;
    std::string input;
    std::string expected;
  };
  const std::string astral = "abcdef\xF0\x9F\x98\x80ghijkl";  // U+1F600 in the middle
  const std::string b64 = "sk-proj-\?\?>?>>?>key";            // Base64 c2stcHJvai0/Pz4/Pj4/PmtleQ==
  const std::string plus = "abc+def/ghi=jkl012345mno==";
  const Row rows[] = {
      // The user information runs to the last "@" of the authority.
      {Step::full, "", "https://me@corp.example:Passw0rd@proxy:8080/", "https://proxy:8080/"},
      {Step::full, "", "https://alice:p@ss@example.com/x", "https://example.com/x"},
      {Step::full, "", "proxy=http://a@b.example:pw@10.0.0.1:3128 next", "proxy=http://10.0.0.1:3128 next"},
      {Step::full, "", "https://:pw@host/", "https://host/"},
      {Step::full, "", "https://host/p?mail=a@b#c@d", "https://host/p?mail=a@b#c@d"},
      {Step::full, "", "https://host?x=a@b", "https://host?x=a@b"},
      {Step::full, "", "https://host#a@b", "https://host#a@b"},
      {Step::full, "", "https://host me@example.com", "https://host me@example.com"},
      // A surrogate pair, in either case of hex, is one character.
      {Step::secret, astral, R"(got "abcdef\ud83d\ude00ghijkl")", R"(got "[redacted]")"},
      {Step::secret, astral, R"(got "abcdef\uD83D\uDE00ghijkl")", R"(got "[redacted]")"},
      {Step::secret, astral, R"(lone "abcdef\ud83dghijkl")", R"(lone "abcdef\ud83dghijkl")"},
      // Base64 of the key in the JSON and the percent readings.
      {Step::secret, b64, R"({"k":"c2stcHJvai0\/Pz4\/Pj4\/PmtleQ=="})", R"({"k":"[redacted]"})"},
      {Step::secret, b64, "k=c2stcHJvai0%2FPz4%2FPj4%2FPmtleQ%3D%3D&x=1", "k=[redacted]&x=1"},
      {Step::secret, b64, "k=c2stcHJvai0%2fPz4%2fPj4%2fPmtleQ%3d%3d", "k=[redacted]"},
      // A cut through an escape: its start is taken as the start of the key's next character.
      {Step::start_at_end, plus, "cut at abc%2", "cut at [redacted]"},
      {Step::start_at_end, plus, "cut at abc%", "cut at [redacted]"},
      {Step::start_at_end, plus, "cut at abc%2Bdef%2", "cut at [redacted]"},
      {Step::start_at_end, plus, "cut at abc%2bd%6", "cut at [redacted]"},
      {Step::start_at_end, plus, "cut at abc%3", "cut at abc%3"},
      {Step::start_at_end, plus, "cut at ab%6", "cut at ab%6"},  // three characters are too few
      {Step::start_at_end, plus, "cut at abc\\", "cut at [redacted]"},
      {Step::start_at_end, plus, "cut at abc\\\\", "cut at abc\\\\"},  // an escaped backslash is no start
      {Step::start_at_end, astral, "cut at abc\\u00", "cut at [redacted]"},
      {Step::start_at_end, astral, "cut at abcdef\\uD83D", "cut at [redacted]"},
      {Step::start_at_end, astral, "cut at abcdef\\ud83d\\", "cut at [redacted]"},
      {Step::start_at_end, astral, "cut at abcdef\\ud83d\\uDE0", "cut at [redacted]"},
      {Step::start_at_end, astral, "cut at abcdef\\ud83e\\ude0", "cut at abcdef\\ud83e\\ude0"},
      {Step::start_at_end, b64, "cut at c2stcHJvai0\\/Pz4\\", "cut at [redacted]"},
      {Step::start_at_end, b64, "cut at c2stcHJvai0%2FPz4%2", "cut at [redacted]"},
  };
  for (const Row& row : rows) {
    auto apply = [&](const std::string& text) {
      switch (row.step) {
        case Step::full: return redact_technical_detail(text);
        case Step::secret: return redact_secret(text, row.key);
        case Step::start_at_end: return redact_secret_start_at_end(text, row.key, 4);
      }
      return text;
    };
    const std::string once = apply(row.input);
    EXPECT_EQ(once, row.expected) << row.input;
    EXPECT_EQ(apply(once), once) << "a second pass changed " << row.input;
  }
}

// Long echoes: every run of the key, however long, is one span, in each reading.
TEST(SecretMasking, LongEchoesMaskEachRunOnce) {
  const std::string key = "abc+def/ghi=jkl012345mno==";
  const std::string encoded = "abc%2Bdef%2Fghi%3Djkl012345mno%3D%3D";
  struct Long {
    std::string unit;
    std::string masked_unit;
    std::string whole_run;  // what a glued run of the unit becomes, when it is one
  };
  const Long cases[] = {
      {key + " ", "[redacted] ", ""},
      {key, "", "[redacted]"},
      {encoded + "\n", "[redacted]\n", ""},
      {"x" + encoded, "x[redacted]", ""},
      {R"(abc+def\/ghi=jkl012345mno==)", "", "[redacted]"},
  };
  for (const Long& c : cases) {
    std::string text = "Incorrect API key provided: ", expected = text;
    for (int i = 0; i < 20000; ++i) text += c.unit, expected += c.masked_unit;
    expected += c.whole_run;
    EXPECT_EQ(redact_secret(text, key), expected) << c.unit;
  }
}

// A key typed in full-width characters, stored as typed: every form of it is masked, and a masked
// span never starts or ends inside a character, so valid UTF-8 stays valid.
const std::string kWideKey = "ｓｋ－ｌｉｖｅ－ＡＢＣＤ１２３４ｘｙｚ";

bool valid_utf8(const std::string& text) { return utf8_lossy(text) == text; }

TEST(SecretMasking, MasksAFullWidthKeyOnCharacterBoundaries) {
  const std::vector<Case> cases = {
      {"密钥 " + kWideKey + " 无效", "密钥 [redacted] 无效"},
      // Hidden by the service after ten characters: "＊" shares its first two bytes with "Ｃ".
      {"密钥 ｓｋ－ｌｉｖｅ－ＡＢ＊＊＊＊ 无效", "密钥 [redacted]＊＊＊ 无效"},
      // "体" ends in the last two bytes of "ｓ": the run is taken with the whole character.
      {"密钥 体ｋ－ｌｉｖｅ－ＡＢ 无效", "密钥 [redacted] 无效"},
      {"key=%EF%BD%93%EF%BD%8B%EF%BC%8D%EF%BD%8C%EF%BD%89%EF%BD%96%EF%BD%85%EF%BC%8D%EF%BC%A1%EF%BC%A2%EF%BC%A3"
       "%EF%BC%A4%EF%BC%91%EF%BC%92%EF%BC%93%EF%BC%94%EF%BD%98%EF%BD%99%EF%BD%9A&x=1",
       "key=[redacted]&x=1"},
      {R"("\uFF53\uFF4B\uFF0D\uFF4C\uFF49\uFF56\uFF45\uFF0D\uFF21\uFF22\uFF23\uFF24\uFF11\uFF12\uFF13\uFF14\uFF58\uFF59\uFF5A")",
       R"("[redacted]")"},
      {"ｓｋ－ｌｉｖｅ－ＡＢ\nＣＤ１２３４ｘｙｚ。", "[redacted]。"},
      {"772T772L77yN772M772J772W772F77yN77yh77yi77yj77yk77yR77yS77yT77yU772Y772Z772a", "[redacted]"},
      // Three characters (nine bytes) are too few to tell.
      {"前缀 ｓｋ－ 不算", "前缀 ｓｋ－ 不算"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_secret(c.input, kWideKey), c.expected) << c.input;
    EXPECT_EQ(redact_secret(c.expected, kWideKey), c.expected) << "not idempotent: " << c.expected;
  }
  EXPECT_EQ(redact_secret_start_at_end("密钥 ｓｋ－ｌｉ", kWideKey, 4), "密钥 [redacted]");
  EXPECT_EQ(redact_secret_start_at_end("密钥 ｓｋ－", kWideKey, 4), "密钥 ｓｋ－");
}

// Every run of four or more of the key's characters, between neighbours that share bytes with the
// key's characters (or none): valid UTF-8 out, no twelve bytes of the key left, the neighbours kept.
TEST(SecretMasking, FullWidthRunsBetweenAnyNeighboursStayValidText) {
  std::vector<std::string> chars;
  for (std::size_t i = 0; i < kWideKey.size(); i += 3) chars.push_back(kWideKey.substr(i, 3));
  const std::string neighbours[] = {"", "a", "体", "＊", "，", "Ｚ", "。", "ｓ"};
  for (std::size_t first = 0; first < chars.size(); ++first) {
    for (std::size_t count = 4; first + count <= chars.size(); ++count) {
      std::string run;
      for (std::size_t k = first; k < first + count; ++k) run += chars[k];
      for (const std::string& left : neighbours) {
        for (const std::string& right : neighbours) {
          const std::string text = "密钥" + left + run + right + "无效";
          const std::string out = redact_secret(text, kWideKey);
          ASSERT_TRUE(valid_utf8(out)) << text << " gave " << out;
          EXPECT_TRUE(out.starts_with("密钥") && out.ends_with("无效")) << text << " gave " << out;
          EXPECT_NE(out.find("[redacted]"), std::string::npos) << text;
          for (std::size_t at = 0; at + 12 <= kWideKey.size(); ++at)
            ASSERT_EQ(out.find(kWideKey.substr(at, 12)), std::string::npos) << text << " gave " << out;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tessaly::core
