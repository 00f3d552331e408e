/*
 * Tests the saved model service again and renews or withdraws the stored proof that it answers.
 * The saved state and Codex's config give the model, the key fields give the bearer, and one
 * client then lists the models and sends a test request. The stored state changes only from the
 * model list onward.
 */
#include "setup/revalidation.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/paths.hpp"
#include "core/timestamps.hpp"
#include "router/platform_token.hpp"
#include "router/router_client.hpp"
#include "secrets/access_key.hpp"
#include "setup/codex_config_check.hpp"
#include "setup/install_state.hpp"
#include "setup/setup_stages_model.hpp"

namespace tessaly::setup {

using core::err;
using core::Result;

Result<std::string> revalidate_saved_router() {
  TESSALY_TRY_ASSIGN(core::InstallerPaths paths, core::resolve_paths());
  auto read = read_state(paths.runtime);
  if (!read.ok()) return err("读取模型服务设置失败: " + read.error());
  InstallState state = std::move(read).value();
  // The model Codex uses: the saved one, or the one the user chose in config.toml.
  const CodexConfigVerdict config = check_codex_config(paths.codex_config, state);
  // Without a match or a chosen model it is unclear which model to test.
  if (!config.matches && !config.chosen_model) {
    return err("当前 Codex 配置与助手状态不一致，请先恢复或重新配置");
  }
  const std::string model = config.chosen_model.value_or(state.model);
  TESSALY_TRY_ASSIGN(
      std::optional<std::string> bearer,
      secrets::gateway_bearer_from_fields(state.token_mode, state.key_path, state.secret_storage, state.key_sha256));
  // Checked while `bearer` still holds its value; the client below takes it over by move.
  TESSALY_TRY(router::verify_platform_token_if_needed(bearer));

  router::RouterClient client(state.gateway_base_url, std::move(bearer));
  TESSALY_TRY_ASSIGN(std::vector<std::string> models, client.fetch_models());
  if (std::find(models.begin(), models.end(), model) == models.end()) {
    // The proof is withdrawn before the error is returned, so a caller that sees this text finds
    // no stale verification.
    TESSALY_TRY(invalidate_responses_evidence(state.gateway_base_url, state.model));
    return err(fmt::format("模型服务未返回已配置模型“{}”，请返回配置页重新选择", model));
  }
  auto probe = client.probe_responses(model);
  if (!probe.ok()) {
    TESSALY_TRY(invalidate_responses_evidence(state.gateway_base_url, state.model));
    return std::move(probe).take_error();
  }

  // Taken before `state` is changed and written, so a failed clock reading leaves the stored
  // record as it was.
  TESSALY_TRY_ASSIGN(std::string now, core::rfc3339_timestamp());
  state.responses_verified_at = std::move(now);
  state.responses_protocol = probe->protocol;
  TESSALY_TRY(write_state(paths.runtime, state));
  return fmt::format("模型服务已重新验证，模型 {} 可用，协议为 {}", model, probe->protocol);
}

}  // namespace tessaly::setup
