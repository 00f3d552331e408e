#pragma once

// Stages 3 and 4 of the setup run: prove the chosen service before anything of Codex changes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_sink.hpp"
#include "core/result.hpp"
#include "setup/install_context.hpp"

namespace tessaly::setup {

// Where Codex connects for a service address. For an http address whose host is a name the system
// resolves to several addresses (`localhost`: `::1` and `127.0.0.1`), Codex takes the first that
// accepts a connection, which need not be the one a probe reached. When exactly one of them accepts,
// `gateway` names that address instead of the name, so that what is proved is what Codex reaches;
// when several do, `answering` lists them for prove_one_service. Any other address (a name of one
// address, an IP address, an https one, whose certificate names the service at every connection, a
// name nothing answers at) is left as it is. Nothing is sent but connection attempts.
struct ReachedService {
  std::string gateway;
  std::string host;                    // the name, when it has several addresses
  std::vector<std::string> addresses;  // all of them
  std::vector<std::string> answering;  // more than one, or none
};
ReachedService reached_service(std::string_view gateway);

// Several answering addresses of one name count as one service only when each lists the same models
// without a key. With a key to send the run fails at once, before anything is sent: which listener
// is the service cannot be told without handing each the key. The failures name the addresses
// (kSeveralAddressesText).
core::Status prove_one_service(const ReachedService& reached, const std::optional<std::string>& bearer);

// What both failures of prove_one_service begin with: "模型服务地址 {host} 解析到多个地址（{addresses}）".
inline constexpr const char* kSeveralAddressesText = "解析到多个地址";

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
