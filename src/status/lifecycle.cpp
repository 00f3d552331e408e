/*
 * Reports what an uninstall or clean-up would touch, and decides whether a requested lifecycle
 * action may go ahead. A request is parsed from JSON, then validate_action checks it against a
 * LifecycleStatusV1 and returns the trimmed action id; carrying the action out is left to the
 * caller. The status is a snapshot, so it should be collected shortly before the validation that
 * relies on it.
 */
#include "status/lifecycle.hpp"

#include <array>
#include <string_view>
#include <system_error>

#include "core/record_fields.hpp"
#include "core/text.hpp"
#include "official_app/official_app.hpp"
#include "setup/codex_config_clean.hpp"
#include "setup/codex_user_lines.hpp"

namespace tessaly::status {

namespace fs = std::filesystem;
using core::err;
using core::Json;
using core::Result;

namespace {

// The order matters: the parser below tells the fields apart by index, 0 for the action id and 1
// for the confirmation.
constexpr std::array<const char*, 2> kRequestFields = {"actionId", "confirmation"};

// Accepts 1 to 64 characters from a-z, 0-9 and "_"; upper case, spaces and hyphens are refused.
bool well_formed_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// The token each confirmed action must carry; null for the one that needs none.
struct ActionRule {
  const char* id;
  const char* token;
};
constexpr std::array<ActionRule, 4> kRules = {{
    {kUninstallTessaly, "UNINSTALL_ASSISTANT"},
    {kRestorePreTessalyConfig, "RESTORE_MANAGED_CONFIGURATION"},
    {kDeleteTessalyData, "DELETE_ASSISTANT_DATA"},
    {kOpenOfficialAppManagement, nullptr},
}};

}  // namespace

// The keys say "assistant" where the fields say "tessaly", so renaming a field must leave its key
// alone.
core::OrderedJson LifecycleStatusV1::to_json() const {
  core::OrderedJson out = core::OrderedJson::object();
  out["schemaVersion"] = schema_version;
  out["assistantUninstallMode"] = tessaly_uninstall_mode;
  out["assistantUninstallAvailable"] = tessaly_uninstall_available;
  out["managedConfigPresent"] = managed_config_present;
  out["assistantDataPresent"] = tessaly_data_present;
  out["officialAppInstalled"] = official_app_installed;
  out["officialAppTrusted"] = official_app_trusted;
  out["dataRemovalBlocked"] = data_removal_blocked;
  out["defaultPreservesConfig"] = default_preserves_config;
  out["defaultPreservesData"] = default_preserves_data;
  out["defaultPreservesOfficialApp"] = default_preserves_official_app;
  return out;
}

Result<LifecycleActionRequest> lifecycle_action_request_from_json(const Json& value) {
  LifecycleActionRequest request;
  TESSALY_TRY(core::read_record_fields(value, kRequestFields, [&](std::size_t i, const Json& field) -> core::Status {
    // Only the confirmation may be null, which leaves it at its initial value; a null action id is
    // a type error.
    if (i == 1 && field.is_null()) return {};
    if (!field.is_string()) return core::invalid_type(field, "a string", kRequestFields[i]);
    (i == 0 ? request.action_id : request.confirmation) = field.get<std::string>();
    return {};
  }));
  return request;
}

// Takes the paths and the bundle as arguments, so the result does not depend on where the program
// runs. The default_preserves fields are not set here and keep their initial values.
Result<LifecycleStatusV1> collect_lifecycle_status_at(const core::InstallerPaths& paths,
                                                      const std::optional<fs::path>& bundle) {
  LifecycleStatusV1 status;
  const official_app::DesktopAppInfo app = official_app::detect_official_app();
  status.official_app_installed = app.installed;
  status.official_app_trusted = app.trusted;
  status.tessaly_uninstall_available = bundle.has_value();
  status.tessaly_uninstall_mode = bundle ? "finder" : "unavailable";
  TESSALY_TRY_ASSIGN(status.managed_config_present,
                     setup::managed_config_present(paths.codex_config, setup::managed_codex_entries(paths.runtime)));
  // The error code keeps this check from throwing; a folder that is missing or cannot be examined
  // counts as absent.
  std::error_code ec;
  status.tessaly_data_present = fs::is_directory(core::tessaly_data_root(paths.runtime), ec);
  // Data removal stays blocked as long as config.toml holds managed entries.
  status.data_removal_blocked = status.managed_config_present;
  return status;
}

Result<LifecycleStatusV1> collect_lifecycle_status() {
  TESSALY_TRY_ASSIGN(core::InstallerPaths paths, core::resolve_paths());
  return collect_lifecycle_status_at(paths, core::tessaly_bundle_path());
}

// The token is checked before the status, so an unconfirmed request learns nothing about
// availability. The id is trimmed first, but the token must match exactly.
Result<std::string> validate_action(const LifecycleActionRequest& request, const LifecycleStatusV1& status) {
  const std::string id = core::trim(request.action_id);
  if (!well_formed_id(id)) return err(kLifecycleIdInvalidText);
  for (const ActionRule& rule : kRules) {
    if (id != rule.id) continue;
    if (rule.token && request.confirmation != rule.token) return err(kLifecycleConfirmText);
    if (id == kUninstallTessaly && !status.tessaly_uninstall_available) return err(kNoUninstallEntryText);
    if (id == kDeleteTessalyData && status.data_removal_blocked) return err(kDataInUseText);
    return id;
  }
  // A well-formed id without a rule ends here, with the same text as a wrong token.
  return err(kLifecycleConfirmText);
}

}  // namespace tessaly::status
