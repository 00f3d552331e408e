#pragma once

// The working record of one setup run, the success value of a stage, and the bearer resolution
// that the run's stages share.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_sink.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/result.hpp"
#include "core/stage_records.hpp"
#include "router/router_client.hpp"
#include "setup/install_state.hpp"
#include "setup/setup_options.hpp"
#include "transaction/config_transaction.hpp"

namespace tessaly::setup {

// One per run, owned by the run and dropped at its end.
struct InstallContext {
  std::string operation_id;
  SetupOptions options;                                            // validated and normalised by resolve_options
  std::vector<std::string> available_models;                       // stage 3
  std::optional<router::ResponsesProbeResult> responses_evidence;  // stage 4
  std::optional<transaction::ConfigTransaction> transaction;       // opened by stage 5, ended by stage 6 or the run
  std::map<std::string, std::vector<std::string>> model_input_modalities;  // stage 3

  InstallContext(std::string operation_id, SetupOptions options)
      : operation_id(std::move(operation_id)), options(std::move(options)) {}
};

// What a stage returns on success.
struct StageOutcome {
  std::string message;
  core::Json details = core::Json::object();                   // untyped: keys in ascending byte order
  core::StageStatusV1 status = core::StageStatusV1::Complete;  // skipped for a stage that did nothing

  // The message, details {} and the status complete.
  static StageOutcome complete(std::string message);
  // The same outcome with its details replaced.
  static StageOutcome with_details(StageOutcome outcome, core::Json details);
};

// A stage: emits progress lines to `events`, may change the context, and answers its outcome or a
// failure text.
using StageFunction = std::function<core::Result<StageOutcome>(core::EventSink& events, InstallContext& context)>;

// The bearer recorded by a saved install state (tokenMode, keyPath, secretStorage).
core::Result<std::optional<std::string>> gateway_bearer_from_state(const InstallState& state);

// Finishes or rolls back an interrupted configuration transaction, as the status read does, before
// a read of the saved key: a change stopped midway may have left a state beside another's key.
core::Status recover_before_saved_key(const core::InstallerPaths& paths);

// The failure of a run that has no key to send and was not told that the service needs none.
inline constexpr const char* kKeyRequired = "请输入 Access Key，或选择“此模型服务无需 Key”";

// The bearer for the run's service, resolved afresh on every call: none with noAuth; the typed key
// after the platform key check; otherwise the key saved for the same service address (checked too).
// Without a typed key and a saved state for that address: kKeyRequired, after the words that no key
// was sent when a key is saved for another address.
core::Result<std::optional<std::string>> setup_bearer(const InstallContext& context);

// A saved key never follows a new address. Whether `saved` keeps a key for another service address
// than `gateway`; the second form reads the saved install state (false when there is none).
bool keeps_key_for_other_address(const InstallState& saved, std::string_view gateway);
bool saved_key_for_other_address(std::string_view gateway);

// The failure of a request sent without a key. When the service refused it for want of one, the
// text begins by saying that no key was sent and, with `key_elsewhere`, that the saved key stays
// with its own address; any other failure is left as it is.
std::string keyless_refusal(std::string failure, bool key_elsewhere);

}  // namespace tessaly::setup
