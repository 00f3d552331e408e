#pragma once

// Inputs of the status derivation shared by the status and repair tests.

#include "status/system_status.hpp"

namespace tessaly::status::fixtures {

// Everything in order: a trusted app, a matching config, a service that answered both checks.
inline SystemStatusInput ready_input() {
  SystemStatusInput in;
  in.platform = "Linux";
  in.architecture = "x86_64";
  in.app_state = "installed";
  in.app_source = "macos-signed-bundle";
  in.app_name = "Codex";
  in.app_detail = "OpenAI 签名应用 · 1.2.3";
  in.app_version = "1.2.3";
  in.installed = true;
  in.trusted = true;
  in.config_path = "/home/u/.codex/config.toml";
  in.router_detail = "模型请求已验证，当前发现 3 个模型";
  in.gateway = "http://127.0.0.1:9/v1";
  in.model = "gpt-test";
  in.last_verified_at = "2024-05-01T10:00:00Z";
  in.last_transaction_id = "tx-1";
  in.config_verified = true;
  in.models_verified = true;
  in.responses_verified = true;
  in.key_configured = true;
  in.backup_available = true;
  return in;
}

}  // namespace tessaly::status::fixtures
