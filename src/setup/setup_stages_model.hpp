#pragma once

// Stages 3 and 4 of the setup run: prove the chosen service before anything of Codex changes.

#include <string_view>

#include "core/event_sink.hpp"
#include "core/result.hpp"
#include "setup/install_context.hpp"

namespace tessaly::setup {

// "读取可用模型": reads the model list, keeps the ids and the modality map in the context and
// settles the model (the first id when none was chosen). Fails with the bearer's or the client's
// text, or "模型服务未返回模型“{}”，请重新检测并选择可用模型".
core::Result<StageOutcome> validate_router(core::EventSink& events, InstallContext& context);

// "验证模型可用": the streamed Responses test request for the chosen model; its result goes into
// the context. A failed request also withdraws a saved verification of the same service and model.
core::Result<StageOutcome> validate_router_response(core::EventSink& events, InstallContext& context);

// Clears `responsesVerifiedAt` and `responsesProtocol` of the saved install state when it records
// them for exactly this service and model; an unreadable or other state is left alone.
// Failure: the paths' text, or "撤销旧 Responses 验证证据失败: {}".
core::Status invalidate_responses_evidence(std::string_view gateway, std::string_view model);

}  // namespace tessaly::setup
