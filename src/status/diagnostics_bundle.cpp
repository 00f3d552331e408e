/*
 * Assembles the diagnostic bundle in memory: a status record, the recent log, a manifest with the
 * size and hash of both, and a checksum list, zipped and Base64-encoded. build_bundle needs its
 * order of steps, since the manifest hashes the finished status and log, and the checksums hash
 * the finished manifest as well. Detail texts and log lines are redacted and the request's error
 * fields filtered by character on the way in; the status, log and manifest must then pass
 * ensure_no_suspected_secret before the archive is built. The support ID settled at the start ties
 * the status, the manifest and the file name together.
 */
#include "status/diagnostics_bundle.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/error_envelope.hpp"
#include "core/ids.hpp"
#include "core/recent_log.hpp"
#include "core/redaction.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "status/diagnostics_archive.hpp"
#include "status/diagnostics_gate.hpp"

namespace tessaly::status {
namespace {

namespace fs = std::filesystem;
using core::OrderedJson;

constexpr std::string_view kEmptyLog = "No recent installer logs captured.\n";
constexpr std::size_t kMaxIdentifier = 64;

// An absent text becomes an explicit null, so the key is still there for a reader of the record.
OrderedJson optional_text(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

OrderedJson text_list(const std::vector<std::string>& texts) {
  OrderedJson list = OrderedJson::array();
  for (const auto& text : texts) list.push_back(text);
  return list;
}

// Exists / read-only flags of one folder.
std::pair<bool, bool> folder_flags(const fs::path& dir) {
  // stat follows links, and any failure, such as a parent folder that may not be searched, is
  // reported as "does not exist".
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return {false, false};
  // Judged by the mode bits alone: 0555 & 0222 is 0 and counts as read-only, 0755 & 0222 leaves
  // 0200 and does not. Ownership and a read-only mount play no part.
  return {true, (st.st_mode & 0222) == 0};
}

OrderedJson safe_transaction(const transaction::TransactionSummary& summary) {
  OrderedJson j = OrderedJson::object();
  j["transactionId"] = summary.transaction_id;
  j["operation"] = summary.operation;
  j["status"] = transaction::to_string(summary.status);
  j["completedAt"] = optional_text(summary.completed_at);
  j["failure"] = summary.failure ? OrderedJson(core::redact_technical_detail(*summary.failure)) : OrderedJson(nullptr);
  return j;
}

OrderedJson safe_error(const DiagnosticExportRequest& request) {
  std::string code = safe_identifier(request.error_code);
  std::string stage = safe_identifier(request.error_stage);
  std::string action = safe_identifier(request.suggested_action);
  // Tested after the filtering, so a field made up only of dropped characters counts as empty.
  // When at least one field survives, the others are written as empty strings.
  if (code.empty() && stage.empty() && action.empty()) return nullptr;
  OrderedJson j = OrderedJson::object();
  j["code"] = code;
  j["stage"] = stage;
  j["suggestedAction"] = action;
  return j;
}

// Hashes exactly the bytes passed in, so the same unchanged text must go into the archive.
OrderedJson manifest_file(std::string_view name, std::string_view bytes) {
  OrderedJson j = OrderedJson::object();
  j["name"] = name;
  j["bytes"] = bytes.size();
  j["sha256"] = core::sha256_hex(bytes);
  return j;
}

// The text of recent.log, line by line: each line redacted once more, then a line feed. A line that
// came before is not redacted again (the redaction of a line depends on nothing but the line and
// the environment, which the export does not change): a log of many short lines repeats most of them.
class RecentLogText {
 public:
  // `bytes`: the lines' length with one separator each. Sized once, with room for placeholders
  // longer than what they replace: growing a text of a quarter megabyte by doubling copies it and
  // touches fresh pages at every step.
  explicit RecentLogText(std::size_t bytes) { text_.reserve(bytes + bytes / 8); }

  // `line` must stay valid as long as this object lives.
  void add(std::string_view line) {
    // The map's key is a view of the caller's line, not a copy. Only the first occurrence of a
    // text runs the redaction; later ones append the stored result.
    auto [seen, first] = redacted_.try_emplace(line);
    if (first) seen->second = core::redact_technical_detail(line);
    text_ += seen->second;
    text_ += '\n';
  }
  // Even a blank line makes a map entry, so the placeholder text stands only for a log to which no
  // line was added.
  std::string take() && { return redacted_.empty() ? std::string(kEmptyLog) : std::move(text_); }

 private:
  std::string text_;
  std::unordered_map<std::string_view, std::string> redacted_;
};

}  // namespace

OrderedJson DiagnosticBundle::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["fileName"] = file_name;
  j["contentBase64"] = content_base64;
  j["byteLength"] = byte_length;
  j["sha256"] = sha256;
  j["supportId"] = support_id;
  j["savedPath"] = saved_path;
  return j;
}

PermissionSummary permission_summary(const fs::path& codex_config, const fs::path& runtime) {
  PermissionSummary summary;
  // A bare file name has no parent path; the two parent flags then keep their initial values.
  if (codex_config.has_parent_path())
    std::tie(summary.config_parent_exists, summary.config_parent_read_only) = folder_flags(codex_config.parent_path());
  std::tie(summary.install_root_exists, summary.install_root_read_only) = folder_flags(runtime);
  return summary;
}

// Reports names only, so the variables' values, which may hold proxy credentials, do not get into
// the bundle. A variable set to an empty string counts as present.
std::vector<std::string> present_variables(const std::vector<std::string>& names) {
  std::vector<std::string> present;
  for (const auto& name : names)
    if (std::getenv(name.c_str()) != nullptr) present.push_back(name);
  return present;
}

// Drops unwanted characters instead of refusing the text: "net/time out" becomes "nettimeout". The
// limit of 64 counts kept characters, not those read, and the bytes of a non-ASCII character are
// all dropped.
std::string safe_identifier(std::string_view text) {
  std::string kept;
  for (char c : text) {
    if (kept.size() == kMaxIdentifier) break;
    bool safe =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (safe) kept += c;
  }
  return kept;
}

// With the prefix, an accepted ID is 11 to 51 characters long: "TY-ABCD1234" has 8 after the
// prefix and passes, "TY-ABC" has 3 and fails. Lower case is refused here, which is why
// bundle_support_id raises letters first.
bool is_safe_support_id(std::string_view text) {
  constexpr std::string_view prefix = "TY-";
  if (!text.starts_with(prefix)) return false;
  std::string_view rest = text.substr(prefix.size());
  if (rest.size() < 8 || rest.size() > 48) return false;
  for (char c : rest)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// A requested ID that is valid after trimming and upper-casing is kept, so "ty-abcd1234" becomes
// "TY-ABCD1234"; anything else, an empty request included, is replaced by a new ID without an
// error.
std::string bundle_support_id(std::string_view requested) {
  std::string id = core::trim(requested);
  for (char& c : id)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return is_safe_support_id(id) ? id : core::new_support_id();
}

std::string render_recent_log(const std::vector<std::string>& lines) {
  // One byte per line for its line feed plus the lines' lengths: two lines of 10 and 20 bytes give
  // 32, and the constructor reserves 32 + 4 = 36.
  RecentLogText text(lines.size() + [&] {
    std::size_t size = 0;
    for (const auto& line : lines) size += line.size();
    return size;
  }());
  for (const auto& line : lines) text.add(line);
  return std::move(text).take();
}

std::string recent_log_text() {
  std::string text;
  // The rendering is finished inside the callback because `rendered` keeps views of the buffer's
  // lines; only the finished text, which owns its bytes, leaves it.
  core::read_recent_log([&](const core::LogBuffer& buffer) {
    RecentLogText rendered(buffer.total_bytes());
    buffer.for_each([&](std::string_view line) { rendered.add(line); });
    text = std::move(rendered).take();
  });
  return text;
}

// Copies only scheme, host and port, so a path or query in the gateway's URL stays out of the
// bundle. A missing gateway, a URL that does not parse and an empty host all give null.
OrderedJson safe_endpoint(const std::optional<std::string>& gateway) {
  if (!gateway) return nullptr;
  auto url = core::parse_url(*gateway);  // http and https only
  if (!url.ok() || url->host.empty()) return nullptr;
  OrderedJson j = OrderedJson::object();
  j["protocol"] = url->scheme;
  j["host"] = url->host;
  j["port"] = url->port ? OrderedJson(*url->port) : OrderedJson(nullptr);
  return j;
}

OrderedJson diagnostic_status_json(const BundleInputs& inputs, std::string_view support_id) {
  const core::SystemStatusV1& status = inputs.status;

  OrderedJson tessaly = OrderedJson::object();
  tessaly["version"] = inputs.version;
  tessaly["platform"] = status.platform;
  tessaly["architecture"] = status.architecture;

  OrderedJson app = OrderedJson::object();
  app["state"] = status.app.state;
  app["installed"] = status.app.installed;
  app["trusted"] = status.app.trusted;
  app["source"] = status.app.source;
  app["version"] = optional_text(status.app.version);
  app["detail"] = core::redact_technical_detail(status.app.detail);

  OrderedJson config = OrderedJson::object();
  config["state"] = status.config.state;
  config["effectiveSource"] = status.config.effective_source;
  config["backupAvailable"] = status.config.backup_available;
  config["lastTransactionId"] = optional_text(status.config.last_transaction_id);

  OrderedJson router = OrderedJson::object();
  router["state"] = status.router.state;
  router["reachable"] = status.router.reachable;
  router["endpoint"] = safe_endpoint(status.router.gateway);
  router["result"] = core::redact_technical_detail(status.router.detail);
  router["lastVerifiedAt"] = optional_text(status.router.last_verified_at);

  OrderedJson permissions = OrderedJson::object();
  permissions["configParentExists"] = inputs.permissions.config_parent_exists;
  permissions["configParentReadOnly"] = inputs.permissions.config_parent_read_only;
  permissions["installRootExists"] = inputs.permissions.install_root_exists;
  permissions["installRootReadOnly"] = inputs.permissions.install_root_read_only;

  OrderedJson environment = OrderedJson::object();
  environment["proxyVariablesPresent"] =
      text_list(present_variables({"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"}));
  environment["caVariablesPresent"] =
      text_list(present_variables({"SSL_CERT_FILE", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"}));
  environment["permissions"] = std::move(permissions);

  OrderedJson root = OrderedJson::object();
  root["schemaVersion"] = 1;
  root["supportId"] = support_id;
  root["generatedAt"] = inputs.timestamp;
  root["assistant"] = std::move(tessaly);
  root["officialApp"] = std::move(app);
  root["config"] = std::move(config);
  root["router"] = std::move(router);
  root["environment"] = std::move(environment);
  root["lastTransaction"] = inputs.last_transaction ? safe_transaction(*inputs.last_transaction) : OrderedJson(nullptr);
  root["lastError"] = safe_error(inputs.request);
  return root;
}

core::Result<DiagnosticBundle> build_bundle(const BundleInputs& inputs) {
  const std::string support_id = bundle_support_id(inputs.request.support_id);
  // Lines handed in take the place of the process's own recent log. An empty list still counts as
  // handed in and yields the placeholder text.
  const std::string log = inputs.log_lines ? render_recent_log(*inputs.log_lines) : recent_log_text();
  const std::string status = core::to_pretty(diagnostic_status_json(inputs, support_id));

  // A second barrier behind the redaction: a hit ends the export with an error, and no bundle is
  // returned.
  TESSALY_TRY(ensure_no_suspected_secret("status.json", status));
  TESSALY_TRY(ensure_no_suspected_secret("recent.log", log));

  // The manifest lists only these two files: it cannot hold its own hash, which goes into
  // checksums.txt instead.
  OrderedJson files = OrderedJson::array();
  files.push_back(manifest_file("status.json", status));
  files.push_back(manifest_file("recent.log", log));
  OrderedJson manifest_record = OrderedJson::object();
  manifest_record["schemaVersion"] = 1;
  manifest_record["supportId"] = support_id;
  manifest_record["createdAt"] = inputs.timestamp;
  manifest_record["assistantVersion"] = inputs.version;
  manifest_record["platform"] = inputs.status.platform;
  manifest_record["architecture"] = inputs.status.architecture;
  manifest_record["files"] = std::move(files);
  const std::string manifest = core::to_pretty(manifest_record);
  TESSALY_TRY(ensure_no_suspected_secret("manifest.json", manifest));

  // Hash, two spaces and name is the line format of sha256sum, so `sha256sum -c checksums.txt` can
  // check the unpacked files.
  const std::string checksums =
      fmt::format("{}  manifest.json\n{}  status.json\n{}  recent.log\n", core::sha256_hex(manifest),
                  core::sha256_hex(status), core::sha256_hex(log));

  TESSALY_TRY_ASSIGN(std::string archive, write_archive(manifest, status, log, checksums));

  DiagnosticBundle bundle;
  bundle.file_name = fmt::format("diagnostics-{}.zip", support_id);
  // The length and hash below describe the raw archive, not this Base64 text, which is a third
  // longer (3 bytes become 4 characters). save_bundle decodes before it compares, so all three
  // must come from the same archive.
  bundle.content_base64 = core::base64_encode(archive);
  bundle.byte_length = archive.size();
  bundle.sha256 = core::sha256_hex(archive);
  bundle.support_id = support_id;
  return bundle;
}

}  // namespace tessaly::status
