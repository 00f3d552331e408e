#pragma once

// The six-stage setup run: reports every stage to the page, rolls the run's configuration
// transaction back when a stage fails after it was opened, and ends with one InstallerFinished
// record that is both emitted and returned.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error_envelope.hpp"
#include "core/event_sink.hpp"
#include "core/json.hpp"
#include "core/stage_records.hpp"
#include "setup/install_context.hpp"
#include "setup/setup_options.hpp"

namespace tessaly::setup {

inline constexpr std::size_t kSetupStageCount = 6;
inline constexpr const char* kSetupSucceededSummary = "Codex 和模型服务都已设置完成";
inline constexpr const char* kRollbackLabel = "自动恢复设置";
inline constexpr const char* kRollbackOperation = "rollback";

// The end record of a run.
struct InstallerFinished {
  std::uint8_t schema_version = 1;
  std::string operation_id;
  bool success = false;
  std::optional<std::int32_t> code;  // 0 success, 1 failure, 2 failed rollback
  std::string summary;
  std::vector<core::StageEventV1> stages;  // the end record of every stage that ended, in order
  std::optional<core::ErrorEnvelopeV1> error;

  // Keys: schemaVersion, operationId, success, code, summary, stages, error.
  core::OrderedJson to_json() const;
  std::string to_compact_json() const;
};

// One row of the stage table.
struct SetupStageEntry {
  core::SetupStageV1 stage;
  std::string label;
  std::string error_operation;  // the envelope's stage when this stage fails
  StageFunction run;
};

// The six stages in order, with the real stage functions.
std::vector<SetupStageEntry> setup_stage_table();

// Emits "installer-stage" with the record; errors are ignored.
void emit_stage_event(core::EventSink& events, const core::StageEventV1& record);

// Runs the stages for already normalised options under a new operation id. Never fails: a failed
// run is a record with success false. Blocks; meant for the blocking pool.
InstallerFinished run_setup(core::EventSink& events, const SetupOptions& options);
// The same over another stage table (exactly six rows; tests wrap stages of the real table).
InstallerFinished run_setup(core::EventSink& events, const SetupOptions& options,
                            const std::vector<SetupStageEntry>& stages);

}  // namespace tessaly::setup
