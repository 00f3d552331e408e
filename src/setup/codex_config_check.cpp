#include "setup/codex_config_check.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include <toml++/toml.h>

#include "core/json.hpp"
#include "core/text.hpp"
#include "setup/file_identity.hpp"
#include "setup/token_support.hpp"
#include "transaction/file_ops.hpp"

namespace tessaly::setup {
namespace {

namespace fs = std::filesystem;

// What the checks look at in the file, taken from its parse.
struct ConfigFacts {
  bool parsed = false;  // read as UTF-8 and parsed as TOML
  std::optional<std::string> model_provider;
  std::optional<std::string> model;
  bool provider_table = false;  // model_providers.tessaly_router, both standard tables
  std::optional<std::string> base_url;
  std::optional<std::string> wire_api;
  bool catalog_named = false;          // a top-level model_catalog_json of any type
  std::optional<std::string> catalog;  // its text, when it is a string
  std::optional<std::string> auth_command;
};

std::optional<std::string> string_of(const toml::node* node) {
  const auto* value = node ? node->as_string() : nullptr;
  if (value == nullptr) return std::nullopt;
  return value->get();
}

ConfigFacts facts_of(const fs::path& config_path) {
  ConfigFacts facts;
  std::string text;
  if (transaction::fsops::read_file(config_path, text) != 0 || !core::is_valid_utf8(text)) return facts;
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error&) {
    return facts;
  }
  facts.parsed = true;
  facts.model_provider = string_of(root.get("model_provider"));
  facts.model = string_of(root.get("model"));
  const toml::table* providers = root.get_as<toml::table>("model_providers");
  const toml::table* router =
      providers != nullptr && !providers->is_inline() ? providers->get_as<toml::table>(kProviderId) : nullptr;
  if (router != nullptr && !router->is_inline()) {
    facts.provider_table = true;
    facts.base_url = string_of(router->get("base_url"));
    facts.wire_api = string_of(router->get("wire_api"));
  }
  if (const toml::node* catalog = root.get("model_catalog_json")) {
    facts.catalog_named = true;
    facts.catalog = string_of(catalog);
  }
  facts.auth_command = string_of(root.at_path("model_providers." + std::string(kProviderId) + ".auth.command").node());
  return facts;
}

bool matches(const ConfigFacts& f, const InstallState& state) {
  return f.parsed && f.model_provider == state.provider_id && f.model == state.model && f.provider_table &&
         f.base_url == state.gateway_base_url && f.wire_api == kWireApi;
}

constexpr std::size_t kMaxCatalogBytes = 16u << 20;

// The catalog's bytes; the error is the system's text or a sentence of our own.
core::Result<std::string> read_catalog(const fs::path& path) {
  std::string out;
  if (int e = transaction::fsops::read_file(path, out, kMaxCatalogBytes)) {
    if (e == transaction::kNotRegularFile || e == EISDIR) return core::err("不是普通文件");
    return core::err(e == EFBIG ? "文件过大" : transaction::os_error_text(e));
  }
  return out;
}

bool executable_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Whether `command` names a program that can be started: a path as given, a bare name on PATH.
bool runnable_command(const std::string& command) {
  if (command.empty()) return false;
  if (command.find('/') != std::string::npos) return executable_file(command);
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (true) {
    std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    if (executable_file(fs::path(dir.empty() ? "." : std::string(dir)) / command)) return true;
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

// The catalog and the helper are looked at afresh each time: they change without the file changing.
std::optional<std::string> unusable(const ConfigFacts& f, const fs::path& config_path, const InstallState& state) {
  if (f.catalog_named) {
    if (!f.catalog) return std::string("config.toml 的 model_catalog_json 不是文件路径，Codex 无法读取模型目录");
    fs::path catalog_path(*f.catalog);
    if (catalog_path.is_relative()) catalog_path = config_path.parent_path() / catalog_path;
    auto bytes = read_catalog(catalog_path);
    if (!bytes) {
      return fmt::format("Codex 使用的模型目录 {} 无法读取（{}），Codex 会因此启动失败", *f.catalog, bytes.error());
    }
    if (auto document = core::parse_json(*bytes); !document) {
      return fmt::format("Codex 使用的模型目录 {} 不是有效的 JSON，Codex 会因此启动失败", *f.catalog);
    }
  }

  if (state.token_mode == kTokenModeNone) return std::nullopt;
  if (!f.auth_command) return std::string("config.toml 缺少 Token Helper 配置，Codex 发出的请求不会带上 Access Key");
  if (!runnable_command(*f.auth_command)) {
    return fmt::format("config.toml 中的 Token Helper 程序 {} 不存在或不可执行（程序可能已移动），Codex 发出的请求不会带上 Access Key",
                       *f.auth_command);
  }
  return std::nullopt;
}

std::mutex g_mutex;
std::optional<std::pair<FileIdentity, ConfigFacts>> g_kept;

// The facts of the file as it is now: kept ones while its identity holds, else from a new parse,
// kept when the file did not change while it was read (nor in the clock tick the read began in).
ConfigFacts current_facts(const fs::path& config_path) {
  const timespec started = file_clock_now();
  const auto identity = file_identity(config_path);
  if (!identity) return facts_of(config_path);
  {
    std::lock_guard lock(g_mutex);
    if (g_kept && g_kept->first == *identity) return g_kept->second;
  }
  ConfigFacts facts = facts_of(config_path);
  if (identity->stamped_before(started) && file_identity(config_path) == identity) {
    std::lock_guard lock(g_mutex);
    g_kept.emplace(*identity, facts);
  }
  return facts;
}

}  // namespace

CodexConfigVerdict check_codex_config(const fs::path& config_path, const InstallState& state) {
  const ConfigFacts facts = current_facts(config_path);
  CodexConfigVerdict verdict;
  verdict.matches = matches(facts, state);
  if (verdict.matches) verdict.unusable = unusable(facts, config_path, state);
  return verdict;
}

}  // namespace tessaly::setup
