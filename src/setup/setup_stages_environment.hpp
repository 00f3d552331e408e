#pragma once

// Stages 1 and 2 of the setup run: the local machine, before any service is contacted or any file
// of Codex is changed.

#include "core/event_sink.hpp"
#include "core/result.hpp"
#include "setup/install_context.hpp"

namespace tessaly::setup {

// "检查本机环境": creates the runtime directory and Codex's configuration folder, settles a
// transaction an earlier run left open, and requires a trusted official app. Complete, or
// "创建助手数据目录失败: {}", "创建 Codex 配置目录失败: {}", the recovery's text, the untrusted-package
// text, or one of the two missing-app texts (chosen by the option installChatgpt).
core::Result<StageOutcome> preflight_setup(core::EventSink& events, InstallContext& context);

// "准备 Codex": checks the app again. Skipped when it is installed (nothing is ever installed
// here), else the untrusted-package text or one of two missing-app texts.
core::Result<StageOutcome> install_official_app(core::EventSink& events, InstallContext& context);

}  // namespace tessaly::setup
