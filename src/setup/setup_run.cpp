/*
 * Runs the setup stages in order, reports each to the page and the log, and undoes an open
 * configuration transaction when a stage fails. One context goes through the stages, so a later
 * stage can use what an earlier one left there, and a transaction found in it after a failure is
 * rolled back. The first failure ends the run. The end records and the final error are gathered
 * into one InstallerFinished, which is both emitted as an event and returned.
 */
#include "setup/setup_run.hpp"

#include <fmt/format.h>

#include "core/progress_log.hpp"
#include "core/redaction.hpp"
#include "core/timestamps.hpp"
#include "setup/setup_stages_environment.hpp"
#include "setup/setup_stages_model.hpp"
#include "setup/setup_stages_write.hpp"
#include "transaction/read_guard.hpp"

namespace tessaly::setup {

using core::ErrorEnvelopeV1;
using core::OrderedJson;
using core::SetupStageV1;
using core::StageEventV1;
using core::StageStatusV1;

namespace {

// The follow-up record of a running one. Every change made here starts from running, which the
// table allows to go anywhere but back to waiting; a stage that asks for that fails instead.
core::Result<StageEventV1> follow_up(const StageEventV1& running, StageStatusV1 status, std::string message,
                                     bool recoverable, OrderedJson details) {
  return StageEventV1::transition(running, status, std::move(message), false, recoverable, std::move(details));
}

// Puts the envelope under "error", the form in which failed records carry their cause.
OrderedJson error_details(const ErrorEnvelopeV1& envelope) {
  OrderedJson details = OrderedJson::object();
  details["error"] = envelope.to_json();
  return details;
}

// The envelope of a failure text as the page sees it: masked, transport wording made readable,
// classified under `operation`.
ErrorEnvelopeV1 failure_envelope(std::string_view operation, std::string_view text) {
  return ErrorEnvelopeV1::from_legacy(operation, core::friendly_error(text));
}

// A rollback must not be held up by a timestamp that cannot be formatted, so the Unix time stands
// in.
std::string completion_time() {
  auto now = core::rfc3339_timestamp();
  return now ? std::move(now).value() : core::unix_timestamp();
}

// Holds the state of a single run. execute moves the collected records and the error out, so it is
// meant to be called once for each object.
class Run {
 public:
  Run(core::EventSink& events, const SetupOptions& options)
      : events_(events), context_(core::new_operation_id(), options) {}

  InstallerFinished execute(const std::vector<SetupStageEntry>& stages) {
    for (std::size_t i = 0; i < stages.size(); ++i) {
      if (!run_stage(stages[i], i + 1)) break;
    }
    InstallerFinished finished;
    finished.operation_id = context_.operation_id;
    finished.stages = std::move(ended_);
    // `final_error_` alone decides the result: 0 without an error, 2 when its code is
    // "ROLLBACK_FAILED", otherwise 1. Code and title are read before the error is moved away.
    if (final_error_) {
      finished.success = false;
      finished.code = final_error_->code == "ROLLBACK_FAILED" ? 2 : 1;
      finished.summary = final_error_->detail.title;
      finished.error = std::move(final_error_);
    } else {
      finished.success = true;
      finished.code = 0;
      finished.summary = kSetupSucceededSummary;
    }
    try {
      events_.emit("installer-finished", finished.to_compact_json());
    } catch (...) {
      // The command's answer carries the same record.
    }
    return finished;
  }

 private:
  // False when the stage failed and the run ends.
  bool run_stage(const SetupStageEntry& entry, std::size_t number) {
    StageEventV1 running = StageEventV1::running(context_.operation_id, entry.stage, entry.label, "正在" + entry.label,
                                                 number, kSetupStageCount, false, OrderedJson::object());
    // Sent before the stage runs, so that the page shows a long stage as under way. Running
    // records are not kept in `ended_`.
    emit_stage_event(events_, running);
    core::emit_log(events_, fmt::format("[{}/{}] {}\n", number, kSetupStageCount, entry.label));

    core::Result<StageOutcome> outcome = entry.run(events_, context_);
    if (!outcome) {
      fail(entry, running, outcome.error());
      return false;
    }
    // The stage picks its own end status. If the transition is refused, the stage counts as
    // failed, and fail starts again from the same `running` record, which is left unchanged.
    auto done = follow_up(running, outcome->status, std::move(outcome->message), false,
                          core::ordered_details(outcome->details));
    if (!done) {
      fail(entry, running, done.error());
      return false;
    }
    record(std::move(done).value());
    return true;
  }

  // The order matters: the failed stage is reported and its error kept before the rollback, which
  // may replace that error with its own. The log gets the masked text, while roll_back receives
  // the raw one and masks it itself.
  void fail(const SetupStageEntry& entry, const StageEventV1& running, const std::string& text) {
    core::emit_log(events_, fmt::format("[FAIL] {}\n", core::redact_error(text)));
    ErrorEnvelopeV1 envelope = failure_envelope(entry.error_operation, text);
    auto failed = follow_up(running, StageStatusV1::Failed, envelope.detail.message, envelope.detail.recoverable,
                            error_details(envelope));
    // A refused record is left out, but the error below is still set, so the run cannot end as a
    // success.
    if (failed) record(std::move(failed).value());
    final_error_ = std::move(envelope);
    if (context_.transaction) roll_back(text);
  }

  // Needs a transaction in the context. After a successful rollback the stage's error stays the
  // final one, so the run still reports failure; only a failed rollback replaces it.
  void roll_back(const std::string& failure_text) {
    transaction::ConfigTransaction& open = *context_.transaction;
    core::Json ids = core::Json::object();
    ids["manifestPath"] = transaction::path_text(open.manifest_path);
    ids["transactionId"] = open.manifest.transaction_id;
    // Shared by the running and the restored record, so both name the same transaction; a failed
    // rollback carries its error instead.
    const OrderedJson details = core::ordered_details(ids);

    StageEventV1 running =
        StageEventV1::running(context_.operation_id, SetupStageV1::Rollback, kRollbackLabel, "正在恢复写入前的设置",
                              kSetupStageCount, kSetupStageCount, false, details);
    emit_stage_event(events_, running);
    core::emit_log(events_, "[ROLLBACK] Restoring configuration snapshot\n");

    // The transaction gets the masked failure text, since the raw one may hold secrets.
    core::Status rolled = open.rollback(completion_time(), core::redact_error(failure_text));
    if (rolled) {
      auto restored = follow_up(running, StageStatusV1::Restored, "已自动恢复写入前的设置", true, details);
      if (restored) {
        emit_stage_event(events_, *restored);
        core::emit_log(events_, "[ROLLBACK] Configuration restored\n");
        ended_.push_back(std::move(restored).value());
      }
    } else {
      core::emit_log(events_, fmt::format("[ROLLBACK FAILED] {}\n", core::redact_error(rolled.error())));
      ErrorEnvelopeV1 envelope = failure_envelope(kRollbackOperation, rolled.error());
      auto failed = follow_up(running, StageStatusV1::Failed, envelope.detail.message, false, error_details(envelope));
      if (failed) record(std::move(failed).value());
      final_error_ = std::move(envelope);
    }
    // Dropped only here because `open` refers to the object inside the optional until this point.
    context_.transaction.reset();
  }

  // Emits before storing, as the record is moved into the list. If stage 5 fails with an open
  // transaction, the list holds four finished stages, the failed one and the rollback, six in all.
  void record(StageEventV1 event) {
    emit_stage_event(events_, event);
    ended_.push_back(std::move(event));
  }

  // Only referenced, so the sink must outlive the run.
  core::EventSink& events_;
  InstallContext context_;
  std::vector<StageEventV1> ended_;
  std::optional<ErrorEnvelopeV1> final_error_;
};

}  // namespace

// An absent code or error is written as null rather than left out, so the record has the same keys
// for success and failure.
OrderedJson InstallerFinished::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["schemaVersion"] = schema_version;
  j["operationId"] = operation_id;
  j["success"] = success;
  j["code"] = code ? OrderedJson(*code) : OrderedJson(nullptr);
  j["summary"] = summary;
  OrderedJson list = OrderedJson::array();
  for (const auto& stage : stages) list.push_back(stage.to_json());
  j["stages"] = std::move(list);
  j["error"] = error ? error->to_json() : OrderedJson(nullptr);
  return j;
}

std::string InstallerFinished::to_compact_json() const { return core::to_compact(to_json()); }

// The order here is the order of the run and of the numbers shown, so ConfigureCodex is stage 5.
// The third value is the operation under which a failure of that stage is classified.
std::vector<SetupStageEntry> setup_stage_table() {
  return {
      {SetupStageV1::Preflight, "检查本机环境", "preflight", preflight_setup},
      {SetupStageV1::InstallOfficialApp, "准备 Codex", "install_chatgpt", install_official_app},
      {SetupStageV1::ValidateRouter, "读取可用模型", "validate_router_models", validate_router},
      {SetupStageV1::ValidateRouterResponse, "验证模型可用", "validate_router_response", validate_router_response},
      {SetupStageV1::ConfigureCodex, "保存 Codex 设置", "configure_codex", configure_provider},
      {SetupStageV1::Verify, "最终检查", "verify", verify_setup},
  };
}

void emit_stage_event(core::EventSink& events, const StageEventV1& record) {
  try {
    events.emit("installer-stage", record.to_compact_json());
  } catch (...) {
    // A page that cannot be reached misses the record; the run goes on.
  }
}

InstallerFinished run_setup(core::EventSink& events, const SetupOptions& options) {
  return run_setup(events, options, setup_stage_table());
}

InstallerFinished run_setup(core::EventSink& events, const SetupOptions& options,
                            const std::vector<SetupStageEntry>& stages) {
  // Each call builds a new Run, so the operation id, context and records do not carry over from an
  // earlier run.
  return Run(events, options).execute(stages);
}

}  // namespace tessaly::setup
