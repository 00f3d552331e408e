/*
 * Asks the Codex CLI whether it can load its configuration by running a command and sorting the
 * result into three outcomes. The environment is built once and used for each attempt. A
 * successful exit means loaded; otherwise the failure text is searched for a cause, and only a
 * cause found there turns the default no_answer into refused. That makes the text parser the line
 * between a refusal, which is final, and a silence, which is asked again.
 */
#include "official_app/codex_cli_load.hpp"

#include <unistd.h>

#include <optional>
#include <vector>

#include "core/command_runner.hpp"
#include "core/text.hpp"
#include "official_app/official_app.hpp"

extern char** environ;

namespace tessaly::official_app {
namespace {

// The CLI's environment (codex_cli_environment) with CODEX_HOME set and Rust's backtraces off (they
// would only lengthen the failure text).
std::vector<std::string> load_environment(const std::filesystem::path& cli, const std::filesystem::path& codex_home) {
  std::vector<std::string> out;
  // Drops inherited values of the three variables, so that the ones appended at the end are the
  // only entries under those names.
  const auto add = [&](std::string_view text) {
    if (text.starts_with("CODEX_HOME=") || text.starts_with("RUST_BACKTRACE=") ||
        text.starts_with("RUST_LIB_BACKTRACE="))
      return;
    out.emplace_back(text);
  };
  // A list comes back only for a CLI in an nvm version's bin folder under HOME, with that folder
  // first on PATH; otherwise this process's own environment is copied.
  if (const auto environment = codex_cli_environment(cli)) {
    for (const std::string& entry : *environment) add(entry);
  } else {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) add(*entry);
  }
  out.push_back("CODEX_HOME=" + codex_home.string());
  out.emplace_back("RUST_BACKTRACE=0");
  out.emplace_back("RUST_LIB_BACKTRACE=0");
  return out;
}

}  // namespace

std::string config_load_failure_reason(std::string_view output) {
  const std::size_t failed = output.find("Error: failed to load");
  if (failed == std::string_view::npos) return {};
  // Searched from the error onwards, so a "Caused by:" printed earlier is not taken for this
  // failure's.
  const std::size_t caused = output.find("Caused by:", failed);
  if (caused == std::string_view::npos) return {};
  std::string_view rest = output.substr(caused + std::string_view("Caused by:").size());
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = core::trim_view(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    // anyhow numbers the causes of a chain: "0: …", "1: …".
    std::size_t digits = 0;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
    // "0: missing field" becomes "missing field", while "12:30 expired" stays whole because no
    // space follows the colon.
    if (digits > 0 && digits + 1 < line.size() && line[digits] == ':' && line[digits + 1] == ' ')
      line = core::trim_view(line.substr(digits + 2));
    return std::string(line);
  }
  return {};
}

namespace {

CodexConfigLoad ask_once(const std::filesystem::path& cli, const std::vector<std::string>& environment,
                         std::chrono::milliseconds deadline) {
  CodexConfigLoad load;
  auto answer =
      core::run_command_capture(cli.string(), {"mcp", "list"}, deadline, core::kMaxCapturedOutput, environment);
  if (answer.ok()) {
    load.outcome = CodexConfigLoad::Outcome::loaded;
    return load;
  }
  // An empty reason covers timeouts and unrelated failures alike, and leaves the outcome at
  // no_answer.
  load.reason = config_load_failure_reason(answer.error());
  if (!load.reason.empty()) load.outcome = CodexConfigLoad::Outcome::refused;
  return load;
}

}  // namespace

CodexConfigLoad load_config_with_cli(const std::filesystem::path& cli, const std::filesystem::path& codex_home,
                                     const CodexLoadDeadlines& deadlines) {
  const std::vector<std::string> environment = load_environment(cli, codex_home);
  CodexConfigLoad load = ask_once(cli, environment, deadlines.first);
  // Loaded and refused are both final. With the default deadlines two silent asks can block for
  // about 35 seconds.
  if (load.outcome != CodexConfigLoad::Outcome::no_answer) return load;
  return ask_once(cli, environment, deadlines.again);
}

}  // namespace tessaly::official_app
