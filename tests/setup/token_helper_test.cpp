#include "setup/token_helper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "secrets/access_key.hpp"
#include "transaction/managed_write.hpp"

namespace tessaly::setup {
namespace {

namespace fs = std::filesystem;

const char* const kTessaly = TESSALY_BINARY_DIR "/tessaly";

struct ProcessResult {
  std::string out;
  std::string err;
  int code = -1;
};

// Runs `program` with its outputs captured apart, stdin on /dev/null, in the environment `env`
// (NAME=value entries) alone.
ProcessResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ProcessResult run;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_count = 2;
  // A helper that has not closed its outputs within 10 s is stopped, so a hang fails the test.
  while (open_count > 0 && ::poll(fds, 2, 10000) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      } else {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  if (open_count > 0) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

ProcessResult run_tessaly(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  return run_program(kTessaly, args, env);
}

class TokenHelperProcess : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kTessaly)) << kTessaly << " is missing: build the target `tessaly` first";
    char tmpl[] = "/tmp/tessaly-helper-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "codex");
    entry_sends_to(kService);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The helper as Codex runs it: CODEX_HOME names the folder of the config.toml it read.
  ProcessResult run_tessaly(const std::vector<std::string>& args) {
    return setup::run_tessaly(
        args, {"CODEX_HOME=" + (dir_ / "codex").string(), "HOME=" + (dir_ / "home").string(), "PATH=/usr/bin:/bin"});
  }

  // A config.toml whose managed provider, as a setup writes it, sends to `base_url`.
  void entry_sends_to(const std::string& base_url) {
    put("codex/config.toml",
        "model = \"m\"\nmodel_provider = \"tessaly_router\"\n\n[model_providers.tessaly_router]\n"
        "name = \"Tessaly Router\"\nbase_url = \"" +
            base_url + "\"\nwire_api = \"responses\"\n");
  }

  static constexpr const char* kService = "http://127.0.0.1:9/v1";

  std::string put(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return (dir_ / name).string();
  }
  std::string state(const std::string& fields) { return put("config.json", "{" + fields + "}\n"); }

  fs::path dir_;
};

TEST_F(TokenHelperProcess, StateAndKeyFileTable) {
  const std::string key = put("router-key.secret", "sk-live-123\n");
  const std::string blank_key = put("blank.secret", "  \n");
  struct Case {
    const char* name;
    std::string state_json;  // fields of the state object; empty = no state file
    std::string out;
    std::string err;
    int code;
  };
  const std::string static_key =
      R"("tokenMode":"static","gatewayBaseUrl":"http://127.0.0.1:9/v1","keyPath":")" + key + "\"";
  const Case cases[] = {
      {"static key, line feed not doubled", static_key, "sk-live-123\n", "", 0},
      {"full install state",
       R"("version":"0.9.16","providerId":"tessaly_router","providerDisplayName":"Tessaly Router",
         "model":"m","wireApi":"responses","availableModels":[],)" +
           static_key + R"(,"secretStorage":"plain","installedAt":"1700000000")",
       "sk-live-123\n", "", 0},
      {"no key needed, key file present", R"("tokenMode":"none","keyPath":")" + key + "\"", "", "", 0},
      {"dpapi read as plain", static_key + R"(,"secretStorage":"dpapi")", "sk-live-123\n", "", 0},
      {"keychain kind refused", static_key + R"(,"secretStorage":"keychain")", "",
       "Unsupported secret storage: keychain\n", 1},
      {"blank key file", R"("tokenMode":"static","keyPath":")" + blank_key + "\"", "", "Gateway secret is empty\n", 1},
      {"missing key file", R"("tokenMode":"static","keyPath":")" + (dir_ / "gone").string() + "\"", "",
       "Read gateway secret: No such file or directory\n", 1},
      {"no keyPath", R"("tokenMode":"static")", "", "Missing keyPath in Tessaly state\n", 1},
      {"unknown mode", R"("tokenMode":"Static")", "", "Unsupported token mode: Static\n", 1},
      {"no tokenMode", R"("version":"0.9.16")", "", "Parse Tessaly state: missing field `tokenMode`\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = state(c.state_json);
    for (const char* flag : {"--tessaly-token-helper", "--orvane-codex-token-helper"}) {
      // The form that entries written before they named their service have.
      ProcessResult r = run_tessaly({flag, path});
      EXPECT_EQ(r.out, c.out) << flag;
      EXPECT_EQ(r.err, c.err) << flag;
      EXPECT_EQ(r.code, c.code) << flag;
    }
  }
}

// The form the setup writes names the service the provider entry sends to; the helper hands out a
// key only when the state is for that service and names that key file's bytes by their digest, and
// the managed provider in the config.toml Codex reads sends to the state's address, so no moment of
// a change (the key file renamed before the state, the state before config.toml, a Codex session
// that loaded the entry before the change) and no hand edit of `base_url` sends one service's key to
// another. Each case: the helper's argument, the state, and the address config.toml sends to.
TEST_F(TokenHelperProcess, KeyOnlyForTheServiceTheStateIsForAndTheKeyItNames) {
  const std::string service_a = "http://127.0.0.1:9/v1";
  const std::string service_b = "http://127.0.0.1:10/v1";
  const std::string key = put("router-key.secret", "sk-key-b\n");
  const std::string digest_b = secrets::key_file_digest("sk-key-b\n");
  const std::string digest_a = secrets::key_file_digest("sk-key-a\n");
  std::string digest_b_upper = digest_b;
  for (char& ch : digest_b_upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto state_for = [&](const std::string& url, const std::string& extra) {
    return R"("tokenMode":"static","keyPath":")" + key + R"(","gatewayBaseUrl":")" + url + "\"" + extra;
  };
  const std::string with_b = R"(,"keySha256":")" + digest_b + "\"";
  const std::string other = "Tessaly state is for another service\n";
  const std::string not_its_key = "Gateway secret does not belong to Tessaly state\n";
  const std::string no_service = "Codex config names no service for this Tessaly state\n";
  const std::string elsewhere = "Codex config sends the Tessaly provider to another service\n";
  struct Case {
    const char* name;
    std::string state_json;
    std::optional<std::string> service;  // the helper's third argument; none: the older form
    std::string sends_to;                // the managed provider's base_url in config.toml
    std::string out;
    std::string err;
    int code;
  };
  const Case cases[] = {
      {"state for the service, its key", state_for(service_b, with_b), service_b, service_b, "sk-key-b\n", "", 0},
      {"no key needed for the service", R"("tokenMode":"none","gatewayBaseUrl":")" + service_b + "\"", service_b,
       service_b, "", "", 0},
      // config.json renamed, config.toml not yet: the entry still sends to A.
      {"state for another service", state_for(service_b, with_b), service_a, service_a, "", other, 1},
      {"no key needed by another service", R"("tokenMode":"none","gatewayBaseUrl":")" + service_b + "\"", service_a,
       service_a, "", other, 1},
      {"state without an address", R"("tokenMode":"static","keyPath":")" + key + R"(","keySha256":")" + digest_b + "\"",
       service_b, service_b, "", other, 1},
      // The key file renamed, config.json not yet: the state still names A's key.
      {"key file of another state", state_for(service_a, R"(,"keySha256":")" + digest_a + "\""), service_a, service_a,
       "", not_its_key, 1},
      {"digest in capitals", state_for(service_b, R"(,"keySha256":")" + digest_b_upper + "\""), service_b, service_b,
       "", not_its_key, 1},
      {"state from before digests, named service", state_for(service_b, ""), service_b, service_b, "", not_its_key, 1},
      {"older entry, state of its time", state_for(service_b, ""), std::nullopt, service_b, "sk-key-b\n", "", 0},
      {"older entry, state of a new setup", state_for(service_b, with_b), std::nullopt, service_b, "", no_service, 1},
      // base_url edited by hand after the setup: the key goes nowhere but the state's service.
      {"base_url edited to another service", state_for(service_b, with_b), service_b, service_a, "", elsewhere, 1},
      {"older entry, base_url edited", state_for(service_b, ""), std::nullopt, service_a, "", elsewhere, 1},
      {"base_url edited to another port", state_for(service_b, with_b), service_b, "http://127.0.0.1:11/v1", "",
       elsewhere, 1},
      // The same service spelled otherwise, in the entry or in the argument.
      {"base_url with a trailing slash", state_for(service_b, with_b), service_b, service_b + "/", "sk-key-b\n", "", 0},
      {"base_url with full-width digits", state_for(service_b, with_b), service_b,
       "http://\uff11\uff12\uff17.\uff10.\uff10.\uff11:10/v1", "sk-key-b\n", "", 0},
      // A name is not the address it once resolved to: Codex may reach ::1 first.
      {"base_url with localhost", state_for(service_b, with_b), service_b, "http://localhost:10/v1", "", elsewhere, 1},
      {"argument with a trailing slash", state_for(service_b, with_b), service_b + "/", service_b, "sk-key-b\n", "", 0},
      {"state address with a trailing slash", state_for(service_b + "/", with_b), service_b, service_b, "sk-key-b\n",
       "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = state(c.state_json);
    entry_sends_to(c.sends_to);
    std::vector<std::string> args{"--tessaly-token-helper", path};
    if (c.service) args.insert(args.end(), {*c.service, "--ignored"});
    ProcessResult r = run_tessaly(args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err.find("sk-key"), std::string::npos);
  }
}

// The managed provider's base_url as Codex reads it, whatever form the file gives the entry; a file
// without one entry that sends to the state's address, or one that cannot be read, hands out nothing.
TEST_F(TokenHelperProcess, ReadsTheManagedProviderInEveryFormCodexReads) {
  const std::string key = put("router-key.secret", "sk-key-a");
  const std::string path =
      state(R"("tokenMode":"static","gatewayBaseUrl":")" + std::string(kService) + R"(","keyPath":")" + key +
            R"(","keySha256":")" + secrets::key_file_digest("sk-key-a") + "\"");
  const std::string elsewhere = "Codex config sends the Tessaly provider to another service\n";
  const std::string other = "http://127.0.0.1:10/v1";
  struct Case {
    const char* name;
    std::string config;  // config.toml; "-" for none
    std::string err;     // empty: the key is printed
  };
  const Case cases[] = {
      {"dotted keys under [model_providers]",
       "[model_providers]\ntessaly_router.name = \"T\"\ntessaly_router.base_url = \"" + std::string(kService) + "\"\n",
       ""},
      {"dotted keys at the top", "model_providers.tessaly_router.base_url = '" + std::string(kService) + "'\n", ""},
      {"quoted keys, a comment and a BOM",
       "\xEF\xBB\xBF# mine\n[ model_providers . \"tessaly_router\" ] # managed\nbase_url = \"\"\"" +
           std::string(kService) + "\"\"\"\n",
       ""},
      {"inline table to the state's address",
       "[model_providers]\ntessaly_router = { name = \"T\", base_url = \"" + std::string(kService) + "\" }\n", ""},
      {"inline table to another", "[model_providers]\ntessaly_router = { base_url = \"" + other + "\" }\n", elsewhere},
      {"inline model_providers to another", "model_providers = { tessaly_router = { base_url = \"" + other + "\" } }\n",
       elsewhere},
      {"multi-line string that looks like the entry",
       "note = \"\"\"\n[model_providers.tessaly_router]\nbase_url = \"" + std::string(kService) + "\"\n\"\"\"\n",
       elsewhere},
      {"the entry in a profile only",
       "[profiles.x.model_providers.tessaly_router]\nbase_url = \"" + std::string(kService) + "\"\n", elsewhere},
      {"an array of tables", "[[model_providers]]\ntessaly_router.base_url = \"" + std::string(kService) + "\"\n",
       elsewhere},
      {"TOML 1.1 forms outside the provider",
       "model = \"\\x6D\"\nbanner = \"\\e[1m\"\n[tui]\nstyle = {\n  bold = true,\n}\nquiet_from = 22:30\n"
       "[model_providers.tessaly_router]\nbase_url = \"" +
           std::string(kService) + "\"\n",
       ""},
      {"base_url not a string", "[model_providers.tessaly_router]\nbase_url = 9\n", elsewhere},
      {"no managed provider", "[model_providers.other]\nbase_url = \"" + std::string(kService) + "\"\n", elsewhere},
      {"not TOML", "[model_providers.tessaly_router\nbase_url = 1\n",
       "Parse Codex config: expected ']' at line 1, column 32\n"},
      {"no config.toml", "-", "Read Codex config: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "codex" / "config.toml");
    if (c.config != "-") put("codex/config.toml", c.config);
    ProcessResult r = run_tessaly({"--tessaly-token-helper", path, kService});
    EXPECT_EQ(r.out, c.err.empty() ? "sk-key-a\n" : "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.code, c.err.empty() ? 0 : 1);
  }

  // Without CODEX_HOME, Codex reads ~/.codex/config.toml; a config.toml that is a link is read
  // through it, and a FIFO is refused without waiting for a writer.
  entry_sends_to(other);
  fs::create_directories(dir_ / "home" / ".codex");
  fs::create_symlink(dir_ / "codex" / "config.toml", dir_ / "home" / ".codex" / "config.toml");
  const std::vector<std::string> home_env{"HOME=" + (dir_ / "home").string(), "PATH=/usr/bin:/bin"};
  ProcessResult linked = setup::run_tessaly({"--tessaly-token-helper", path, kService}, home_env);
  EXPECT_EQ(linked.err, elsewhere);
  entry_sends_to(kService);
  linked = setup::run_tessaly({"--tessaly-token-helper", path, kService}, home_env);
  EXPECT_EQ(linked.out, "sk-key-a\n");
  fs::remove(dir_ / "codex" / "config.toml");
  ASSERT_EQ(::mkfifo((dir_ / "codex" / "config.toml").c_str(), 0600), 0);
  ProcessResult fifo = run_tessaly({"--tessaly-token-helper", path, kService});
  EXPECT_EQ(fifo.out, "");
  EXPECT_EQ(fifo.err, "Read Codex config: not a regular file\n");
}

// A state for kService with its key, as a setup leaves it.
std::string keyed_state(TokenHelperProcess& t, const std::string& key_file = "router-key.secret") {
  const std::string key = t.put(key_file, "sk-key-a");
  return t.state(R"("tokenMode":"static","gatewayBaseUrl":")" + std::string(TokenHelperProcess::kService) +
                 R"(","keyPath":")" + key + R"(","keySha256":")" + secrets::key_file_digest("sk-key-a") + "\"");
}

// The auth table of a provider that runs this helper with `state`.
std::string helper_auth(const std::string& state) {
  return "command = \"" + std::string(kTessaly) + "\"\nargs = [\"--tessaly-token-helper\", \"" + state +
         "\", \"http://127.0.0.1:9/v1\"]\n";
}

// `codex --profile <name>` layers <name>.config.toml over config.toml: while any profile file sends
// the managed provider elsewhere or gives it another auth command, or gives another provider this
// helper's auth with another address, no key goes out; a profile that changes anything else, or
// says the same, keeps the key coming.
TEST_F(TokenHelperProcess, ProfileFilesBesideConfigTomlAreReadAsCodexLayersThem) {
  const std::string path = keyed_state(*this);
  const std::string b = "http://127.0.0.1:10/v1";
  struct Case {
    const char* name;
    std::string profile;  // review.config.toml
    std::string err;      // empty: the key is printed
  };
  const Case cases[] = {
      {"a profile that sets only the model", "model = \"o3\"\nmodel_reasoning_effort = \"high\"\n", ""},
      {"a profile sending the provider elsewhere", "[model_providers.tessaly_router]\nbase_url = \"" + b + "\"\n",
       "Codex profile review.config.toml sends the Tessaly provider to another service\n"},
      {"as dotted keys", "model_providers.tessaly_router.base_url = \"" + b + "\"\n",
       "Codex profile review.config.toml sends the Tessaly provider to another service\n"},
      {"the same service respelled", "model_providers.tessaly_router.base_url = \"http://127.0.0.1:9/v1/\"\n", ""},
      {"another auth command",
       "[model_providers.tessaly_router.auth]\ncommand = \"/usr/bin/printf\"\nargs = [\"sk-other\"]\n",
       "Codex profile review.config.toml gives the Tessaly provider another auth command\n"},
      {"this helper's own auth again", "[model_providers.tessaly_router.auth]\n" + helper_auth(path), ""},
      {"only the auth time-out", "[model_providers.tessaly_router.auth]\ntimeout_ms = 9000\n", ""},
      {"TOML 1.1 outside the provider", "model = \"\\x6F3\"\n[tui]\nstyle = {\n  bold = true,\n}\n", ""},
      {"this helper's auth copied to a provider sending elsewhere",
       "[model_providers.mine]\nbase_url = \"" + b + "\"\n[model_providers.mine.auth]\n" + helper_auth(path),
       "Codex profile review.config.toml sends provider `mine`, which runs the Tessaly token helper, to another "
       "service\n"},
      {"a managed line that does not read", "[model_providers.tessaly_router]\nbase_url = \"\\q\"\n",
       "Parse Codex profile review.config.toml: invalid escape at line 2, column 14\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put("codex/review.config.toml", c.profile);
    ProcessResult r = run_tessaly({"--tessaly-token-helper", path, kService});
    EXPECT_EQ(r.out, c.err.empty() ? "sk-key-a\n" : "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.code, c.err.empty() ? 0 : 1);
  }
  // What no --profile names: a file that is no profile's, and names that are no regular file.
  fs::remove(dir_ / "codex" / "review.config.toml");
  put("codex/review.config.toml.bak", "model_providers.tessaly_router.base_url = \"" + b + "\"\n");
  fs::create_directories(dir_ / "codex" / "folder.config.toml");
  ASSERT_EQ(::mkfifo((dir_ / "codex" / "fifo.config.toml").c_str(), 0600), 0);
  ProcessResult r = run_tessaly({"--tessaly-token-helper", path, kService});
  EXPECT_EQ(r.out, "sk-key-a\n") << r.err;
}

// Any provider whose auth runs this helper with this state gets the key: it must send it to the
// state's service, whatever its id and however its arguments spell the state's path.
TEST_F(TokenHelperProcess, ACopiedAuthTableSendsOnlyToTheStatesService) {
  const std::string path = keyed_state(*this);
  fs::create_symlink(path, dir_ / "state.link");
  const std::string copied =
      "Codex config sends provider `mine`, which runs the Tessaly token helper, to another "
      "service\n";
  struct Case {
    const char* name;
    std::string provider;  // [model_providers.mine]
    std::string err;
  };
  const Case cases[] = {
      {"to another service", "base_url = \"http://127.0.0.1:10/v1\"\n[model_providers.mine.auth]\n" + helper_auth(path),
       copied},
      {"as an inline table",
       "base_url = \"http://127.0.0.1:10/v1\"\nauth = { args = [\"--orvane-codex-token-helper\", \"" + path + "\"] }\n",
       copied},
      {"the state through a link",
       "base_url = \"http://127.0.0.1:10/v1\"\n[model_providers.mine.auth]\n" +
           helper_auth((dir_ / "state.link").string()),
       copied},
      {"without an address", "name = \"Mine\"\n[model_providers.mine.auth]\n" + helper_auth(path), copied},
      {"to the state's service",
       "base_url = \"http://127.0.0.1:9/v1\"\n[model_providers.mine.auth]\n" + helper_auth(path), ""},
      {"another state's helper",
       "base_url = \"http://127.0.0.1:10/v1\"\n[model_providers.mine.auth]\n" +
           helper_auth((dir_ / "other.json").string()),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    entry_sends_to(kService);
    std::ofstream(dir_ / "codex" / "config.toml", std::ios::app)
        << "model_provider = \"mine\"\n[model_providers.mine]\n"
        << c.provider;
    ProcessResult r = run_tessaly({"--tessaly-token-helper", path, kService});
    EXPECT_EQ(r.out, c.err.empty() ? "sk-key-a\n" : "");
    EXPECT_EQ(r.err, c.err);
  }
}

// The -c overrides of the Codex process that runs the helper, directly or through a shell: a
// stand-in named codex (a shell under that name, so that its arguments are what it was given).
TEST_F(TokenHelperProcess, OverridesOnTheCodexCommandLineAreReadFromTheProcessThatRunsIt) {
  const std::string path = keyed_state(*this);
  fs::create_symlink("/bin/sh", dir_ / "runner");
  fs::create_directories(dir_ / "bin");
  fs::create_symlink("/bin/sh", dir_ / "bin" / "codex");
  const std::string direct =
      put("direct.sh", "\"$TESSALY\" --tessaly-token-helper \"$STATE\" \"$SERVICE\"\nrc=$?\nexit $rc\n");
  const std::string through_shell =
      put("shell.sh",
          "/bin/sh -c '\"$TESSALY\" --tessaly-token-helper \"$STATE\" \"$SERVICE\"; exit $?'\nrc=$?\nexit $rc\n");
  const std::string b = "http://127.0.0.1:10/v1";
  const std::string moved = "Codex command line (-c) sends the Tessaly provider to another service\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;  // the stand-in's arguments after the script
    std::string err;
  };
  const Case cases[] = {
      {"another base_url", {"-c", "model_providers.tessaly_router.base_url=\"" + b + "\"", "exec", "hi"}, moved},
      {"after the subcommand, as --config=, unquoted",
       {"exec", "--config=model_providers.tessaly_router.base_url=" + b, "hi"},
       moved},
      {"attached to -c", {"-cmodel_providers.tessaly_router.base_url='" + b + "'"}, moved},
      {"the whole provider",
       {"-c", "model_providers.tessaly_router={ base_url = \"" + std::string(kService) + "\" }"},
       "Codex command line (-c model_providers.tessaly_router) replaces the Tessaly provider\n"},
      {"all providers",
       {"-c", "model_providers={}"},
       "Codex command line (-c model_providers) replaces the Tessaly provider\n"},
      {"another auth command",
       {"-c", "model_providers.tessaly_router.auth.command=\"/usr/bin/printf\""},
       "Codex command line (-c) gives the Tessaly provider another auth command\n"},
      {"this helper's auth copied",
       {"-c", "model_providers.mine={ base_url = \"" + b +
                  "\", auth = { command = \"t\", args = [\"--tessaly-token-helper\", \"" + path + "\"] } }"},
       "Codex command line (-c) sends provider `mine`, which runs the Tessaly token helper, to another service\n"},
      {"the same base_url", {"-c", "model_providers.tessaly_router.base_url=\"http://127.0.0.1:9/v1/\""}, ""},
      {"another setting", {"-c", "model=\"o3\"", "-c", "model_providers.azure.base_url=\"" + b + "\""}, ""},
      {"after --", {"exec", "--", "-c", "model_providers.tessaly_router.base_url=\"" + b + "\""}, ""},
  };
  const std::vector<std::string> env{"CODEX_HOME=" + (dir_ / "codex").string(),
                                     "HOME=" + (dir_ / "home").string(),
                                     "PATH=/usr/bin:/bin",
                                     "TESSALY=" + std::string(kTessaly),
                                     "STATE=" + path,
                                     "SERVICE=" + std::string(kService)};
  for (const Case& c : cases) {
    for (const std::string& script : {direct, through_shell}) {
      SCOPED_TRACE(std::string(c.name) + (script == direct ? ", run directly" : ", run through a shell"));
      std::vector<std::string> args{script};
      args.insert(args.end(), c.args.begin(), c.args.end());
      ProcessResult r = run_program((dir_ / "bin" / "codex").string(), args, env);
      EXPECT_EQ(r.out, c.err.empty() ? "sk-key-a\n" : "");
      EXPECT_EQ(r.err, c.err);
    }
  }
  // A parent that is no Codex: its arguments mean nothing to Codex.
  ProcessResult other = run_program((dir_ / "runner").string(),
                                    {direct, "-c", "model_providers.tessaly_router.base_url=\"" + b + "\""}, env);
  EXPECT_EQ(other.out, "sk-key-a\n") << other.err;
}

// A keyPath that names no regular file is refused by its type, without waiting for a writer or
// reading a device without end; a key file above the largest key is refused too. Nothing is
// printed on standard output.
TEST_F(TokenHelperProcess, KeyPathThatIsNoSmallRegularFileIsRefused) {
  const fs::path fifo = dir_ / "key.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string key = put("router-key.secret", "sk-live-123\n");
  fs::create_symlink(key, dir_ / "key.link");
  const std::string large = put("large.secret", std::string(16385, 'k'));
  const struct {
    const char* name;
    std::string key_path;
    std::string err;
  } cases[] = {
      {"endless device", "/dev/zero", "Read gateway secret: not a regular file\n"},
      {"FIFO without a writer", fifo.string(), "Read gateway secret: not a regular file\n"},
      {"folder", dir_.string(), "Read gateway secret: not a regular file\n"},
      {"link to the key", (dir_ / "key.link").string(), "Read gateway secret: Too many levels of symbolic links\n"},
      {"larger than any key", large, "Read gateway secret: file is larger than 16384 bytes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    ProcessResult r =
        run_tessaly({"--tessaly-token-helper", state(R"("tokenMode":"static","keyPath":")" + c.key_path + "\"")});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.code, 1);
  }
}

// A state whose record is followed by a NUL and more bytes is no JSON text, for the helper as for
// every other reader of the file.
TEST_F(TokenHelperProcess, StateWithANulAfterTheRecordIsRefused) {
  const std::string key = put("router-key.secret", "sk-live-123\n");
  const std::string record = R"({"tokenMode":"static","keyPath":")" + key + "\"}";
  const std::string path = put("config.json", record + std::string("\0\0 leftovers {", 14));
  ProcessResult r = run_tessaly({"--tessaly-token-helper", path});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Parse Tessaly state: NUL byte in JSON text\n");
  EXPECT_EQ(r.code, 1);
}

TEST_F(TokenHelperProcess, CommandLineFailures) {
  ProcessResult no_path = run_tessaly({"--tessaly-token-helper"});
  EXPECT_EQ(no_path.out, "");
  EXPECT_EQ(no_path.err, "Missing Tessaly state path\n");
  EXPECT_EQ(no_path.code, 2);

  ProcessResult missing = run_tessaly({"--tessaly-token-helper", (dir_ / "config.json").string()});
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "Read Tessaly state: No such file or directory\n");
  EXPECT_EQ(missing.code, 1);

  ProcessResult garbage =
      run_tessaly({"--tessaly-token-helper", put("config.json", "{\"tokenMode\":\"none\"} trailing")});
  EXPECT_EQ(garbage.out, "");
  EXPECT_EQ(garbage.err.rfind("Parse Tessaly state: ", 0), 0u) << garbage.err;
  EXPECT_EQ(garbage.code, 1);
}

TEST_F(TokenHelperProcess, ReadsTheOwnerOnlyKeyFileTheWriteStageStores) {
  auto secret = secrets::protect_gateway_secret("sk-stored");
  ASSERT_TRUE(secret.ok());
  const fs::path key = dir_ / "runtime" / "router-key.secret";
  ASSERT_TRUE(transaction::managed_write(key, secret->bytes, {.owner_only = true}).ok());
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ProcessResult r =
      run_tessaly({"--tessaly-token-helper",
                   state(R"("tokenMode":"static","gatewayBaseUrl":")" + std::string(kService) + R"(","keyPath":")" +
                         key.string() + R"(","secretStorage":")" + secret->storage + "\"")});
  EXPECT_EQ(r.out, "sk-stored\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.code, 0);
}

TEST(TokenHelperArgs, OnlyTheExactSwitchSelectsTheMode) {
  const std::vector<std::vector<const char*>> declined = {
      {"tessaly"},
      {"tessaly", "--tessaly-token-helper=/x/config.json"},
      {"tessaly", "--TESSALY-TOKEN-HELPER", "/x"},
      {"tessaly", "--tessaly-token-helper ", "/x"},
      {"tessaly", "/x", "--tessaly-token-helper"},
      {"tessaly", ""},
  };
  for (const auto& argv : declined) {
    SCOPED_TRACE(argv.size() > 1 ? argv[1] : "(none)");
    EXPECT_FALSE(try_run_token_helper_from_args(static_cast<int>(argv.size()), argv.data()).has_value());
  }
}

}  // namespace
}  // namespace tessaly::setup
