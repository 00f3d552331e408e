/*
 * Chooses the bearer a setup sends to its gateway and words the failure when a request went
 * without one. A key given in the options wins over the saved one, which is used only while the
 * install state names the same service address as the options. The saved key is found through the
 * install state, so recover_before_saved_key has to run before that state is read; setup_bearer
 * does not call it.
 */
#include "setup/install_context.hpp"

#include "core/classification.hpp"
#include "core/paths.hpp"
#include "core/service_address.hpp"
#include "core/timestamps.hpp"
#include "router/platform_token.hpp"
#include "secrets/access_key.hpp"
#include "setup/codex_config_undo.hpp"
#include "transaction/recovery.hpp"

namespace tessaly::setup {

using core::err;
using core::Result;

core::Status recover_before_saved_key(const core::InstallerPaths& paths) {
  TESSALY_TRY_ASSIGN(std::string now, core::rfc3339_timestamp());
  TESSALY_TRY(transaction::recover_interrupted(paths.runtime, managed_configuration_files(paths), now));
  return {};
}

StageOutcome StageOutcome::complete(std::string message) {
  return StageOutcome{std::move(message), core::Json::object(), core::StageStatusV1::Complete};
}

StageOutcome StageOutcome::with_details(StageOutcome outcome, core::Json details) {
  outcome.details = std::move(details);
  return outcome;
}

Result<std::optional<std::string>> gateway_bearer_from_state(const InstallState& state) {
  return secrets::gateway_bearer_from_fields(state.token_mode, state.key_path, state.secret_storage, state.key_sha256);
}

namespace {

constexpr const char* kNoKeySent = "未发送访问密钥：";
constexpr const char* kSavedKeyStays = "未发送访问密钥（已保存的密钥只用于原来的服务地址，不会发给新地址）：";

}  // namespace

bool keeps_key_for_other_address(const InstallState& saved, std::string_view gateway) {
  return saved.token_mode == secrets::kTokenModeStatic && !core::same_service_address(saved.gateway_base_url, gateway);
}

// Unresolved paths or an unreadable state give false, not an error.
bool saved_key_for_other_address(std::string_view gateway) {
  auto paths = core::resolve_paths();
  if (!paths) return false;
  auto saved = read_state(paths->runtime);
  return saved && keeps_key_for_other_address(*saved, gateway);
}

// Only a failure classified as ROUTER_AUTH_FAILED gets a prefix; others pass through unchanged.
std::string keyless_refusal(std::string failure, bool key_elsewhere) {
  if (core::classify_legacy_error("validate_router", failure) != "ROUTER_AUTH_FAILED") return failure;
  return (key_elsewhere ? kSavedKeyStays : kNoKeySent) + failure;
}

Result<std::optional<std::string>> setup_bearer(const InstallContext& context) {
  const SetupOptions& options = context.options;
  // An empty optional is a success that means no bearer, unlike the kKeyRequired error below.
  if (options.no_auth) return std::optional<std::string>();
  if (!options.key.empty()) {
    TESSALY_TRY(router::verify_platform_token_if_needed(options.key));
    return std::optional<std::string>(options.key);
  }
  TESSALY_TRY_ASSIGN(core::InstallerPaths paths, core::resolve_paths());
  auto saved = read_state(paths.runtime);
  if (!saved) return err(kKeyRequired);
  // The prefix tells a user with a static key why it was held back for this address.
  if (!core::same_service_address(saved->gateway_base_url, options.gateway))
    return err(std::string(keeps_key_for_other_address(*saved, options.gateway) ? kSavedKeyStays : "") + kKeyRequired);
  TESSALY_TRY_ASSIGN(std::optional<std::string> bearer, gateway_bearer_from_state(*saved));
  // The state may yield no bearer, which is returned as it is, without a token check.
  if (bearer) TESSALY_TRY(router::verify_platform_token_if_needed(bearer));
  return bearer;
}

}  // namespace tessaly::setup
