#pragma once

// The deep diagnosis: walks the path Codex takes to the configured service (install state and
// config.toml, stored key, model list, platform billing, one real test request) and reports each
// step. It only reads: no file, transaction, recovery, log line or event.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "router/platform_token.hpp"

namespace tessaly::status {

struct DeepDiagnosisItemV1 {
  std::string id;
  std::string name;
  std::string status;  // "pass", "warn", "fail", "skipped"
  std::string detail;

  // Keys: id, name, status, detail.
  core::OrderedJson to_json() const;
};

struct DeepDiagnosisV1 {
  std::uint8_t schema_version = 1;
  bool ok = true;
  std::string summary;
  std::vector<DeepDiagnosisItemV1> items;

  // Keys: schemaVersion, ok, summary, items.
  core::OrderedJson to_json() const;
};

DeepDiagnosisItemV1 diag_item(std::string_view id, std::string_view name, std::string_view status, std::string detail);

// The billing item for a platform key's figures (never a request).
DeepDiagnosisItemV1 billing_item(const router::PlatformTokenBilling& billing);
// The probe hint for a failed test request, chosen from the lower-cased failure text.
std::string probe_failure_hint(std::string_view failure);
// ok and summary from the items.
DeepDiagnosisV1 finish_diagnosis(std::vector<DeepDiagnosisItemV1> items);

// Fails only when the shared paths cannot be resolved; every other problem is an item. Blocks:
// up to three requests (model list, platform verification for platform keys, test request).
core::Result<DeepDiagnosisV1> run_deep_diagnosis_inner();

}  // namespace tessaly::status
