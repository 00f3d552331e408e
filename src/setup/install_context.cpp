#include "setup/install_context.hpp"

#include "core/paths.hpp"
#include "router/platform_token.hpp"
#include "setup/token_support.hpp"

namespace tessaly::setup {

using core::err;
using core::Result;

StageOutcome StageOutcome::complete(std::string message) {
  return StageOutcome{std::move(message), core::Json::object(), core::StageStatusV1::Complete};
}

StageOutcome StageOutcome::with_details(StageOutcome outcome, core::Json details) {
  outcome.details = std::move(details);
  return outcome;
}

Result<std::optional<std::string>> gateway_bearer_from_state(const InstallState& state) {
  return gateway_bearer_from_fields(state.token_mode, state.key_path, state.secret_storage);
}

Result<std::optional<std::string>> setup_bearer(const InstallContext& context) {
  const SetupOptions& options = context.options;
  if (options.no_auth) return std::optional<std::string>();
  if (!options.key.empty()) {
    TESSALY_TRY(router::verify_platform_token_if_needed(options.key));
    return std::optional<std::string>(options.key);
  }
  TESSALY_TRY_ASSIGN(core::InstallerPaths paths, core::resolve_paths());
  auto saved = read_state(paths.runtime);
  if (!saved || saved->gateway_base_url != options.gateway) {
    return err("请输入 Access Key，或选择“此 Router 无需 Key”");
  }
  TESSALY_TRY_ASSIGN(std::optional<std::string> bearer, gateway_bearer_from_state(*saved));
  if (bearer) TESSALY_TRY(router::verify_platform_token_if_needed(bearer));
  return bearer;
}

}  // namespace tessaly::setup
