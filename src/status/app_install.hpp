#pragma once

// The official app's install command: nothing is installed here; it reports the status once the
// app is there and tells the user what to do otherwise.

#include "core/result.hpp"
#include "core/status_records.hpp"

namespace tessaly::status {

inline constexpr const char* kUntrustedAppText = "检测到 Codex 异常软件包，发布者、签名或安装状态不可信：{}";
inline constexpr const char* kInstallGuidanceText = "当前平台请先通过 OpenAI 官方渠道安装 Codex，再返回助手刷新状态";

// The system status when the app is installed; the untrusted-package text with the detection's
// detail when it needs repair; the install guidance when there is none.
core::Result<core::SystemStatusV1> install_official_app_inner();

}  // namespace tessaly::status
