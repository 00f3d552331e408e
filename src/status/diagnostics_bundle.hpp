#pragma once

// What goes into a diagnostics bundle: status.json, recent.log, manifest.json and checksums.txt.
// Everything is built for a stranger's eyes: free texts pass the full redaction, identifiers from
// the page keep a safe alphabet, and no key, path, address path or variable value is written.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/status_records.hpp"
#include "transaction/transaction_records.hpp"

namespace tessaly::status {

// The failure the user reports. Untrusted: every field is cleaned before it reaches the bundle.
struct DiagnosticExportRequest {
  std::string support_id;
  std::string error_code;
  std::string error_stage;
  std::string suggested_action;
};

// The built (and, once savedPath is set, saved) archive.
struct DiagnosticBundle {
  std::string file_name;  // "diagnostics-{support id}.zip"
  std::string content_base64;
  std::uint64_t byte_length = 0;
  std::string sha256;
  std::string support_id;
  std::string saved_path;  // "" until saved

  // Keys: fileName, contentBase64, byteLength, sha256, supportId, savedPath.
  core::OrderedJson to_json() const;
};

struct PermissionSummary {
  bool config_parent_exists = false;
  bool config_parent_read_only = false;
  bool install_root_exists = false;
  bool install_root_read_only = false;
};

// Metadata of the folder holding config.toml and of the runtime directory (links followed). A
// folder is read-only when no one may write it (mode & 0222 == 0). Never fails.
PermissionSummary permission_summary(const std::filesystem::path& codex_config, const std::filesystem::path& runtime);

// The names, in list order, that are set in the environment (an empty value counts).
std::vector<std::string> present_variables(const std::vector<std::string>& names);

// Keeps A-Z, a-z, 0-9, ".", "_" and "-", at most 64 of them; everything else is dropped.
std::string safe_identifier(std::string_view text);

// Whether the text is a full match of ^TY-[A-Z0-9-]{8,48}$.
bool is_safe_support_id(std::string_view text);
// The requested id trimmed and ASCII-upper-cased when that is a safe id, else a fresh one.
std::string bundle_support_id(std::string_view requested);

// recent.log for the given buffer lines: each redacted again, joined by LF plus a final LF; the
// fixed "No recent installer logs captured.\n" when there are none.
std::string render_recent_log(const std::vector<std::string>& lines);
// The same for the process-wide recent-log buffer.
std::string recent_log_text();

// {protocol, host, port} of an http(s) address with a host; null otherwise. The path, query,
// fragment and credentials are never part of it.
core::OrderedJson safe_endpoint(const std::optional<std::string>& gateway);

struct BundleInputs {
  core::SystemStatusV1 status;
  std::optional<transaction::TransactionSummary> last_transaction;
  PermissionSummary permissions;
  DiagnosticExportRequest request;
  std::string version;
  std::string timestamp;  // RFC 3339; both generatedAt and createdAt
  // The recent-log lines; none reads the process-wide buffer.
  std::optional<std::vector<std::string>> log_lines;
};

// status.json's root record for a settled support id.
core::OrderedJson diagnostic_status_json(const BundleInputs& inputs, std::string_view support_id);

// The four entries, each gated before the next is derived from it, packed into the archive.
// Failures: the gate's text, the archive's texts. Nothing is written anywhere.
core::Result<DiagnosticBundle> build_bundle(const BundleInputs& inputs);

}  // namespace tessaly::status
