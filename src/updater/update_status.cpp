#include "updater/update_status.hpp"

#include "core/build_config.hpp"

namespace tessaly::updater {
namespace {

template <class T>
core::OrderedJson or_null(const std::optional<T>& value) {
  return value ? core::OrderedJson(*value) : core::OrderedJson(nullptr);
}

}  // namespace

std::string_view phase_name(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::NotConfigured: return "not_configured";
    case UpdatePhase::Idle: return "idle";
    case UpdatePhase::Checking: return "checking";
    case UpdatePhase::UpToDate: return "up_to_date";
    case UpdatePhase::Available: return "available";
    case UpdatePhase::Downloading: return "downloading";
    case UpdatePhase::ReadyToInstall: return "ready_to_install";
    case UpdatePhase::Installing: return "installing";
    case UpdatePhase::RestartRequired: return "restart_required";
    case UpdatePhase::Failed: return "failed";
  }
  return "failed";
}

bool is_busy(UpdatePhase phase) {
  return phase == UpdatePhase::Checking || phase == UpdatePhase::Downloading || phase == UpdatePhase::Installing;
}

std::string_view verification_name(UpdateVerification verification) {
  switch (verification) {
    case UpdateVerification::NotStarted: return "not_started";
    case UpdateVerification::Verified: return "verified";
    case UpdateVerification::Failed: return "failed";
  }
  return "not_started";
}

core::OrderedJson UpdateReceiptSummaryV1::to_json() const {
  core::OrderedJson out = core::OrderedJson::object();
  out["fromVersion"] = from_version;
  out["toVersion"] = to_version;
  out["status"] = status;
  out["startedAt"] = started_at;
  out["completedAt"] = or_null(completed_at);
  return out;
}

core::OrderedJson UpdateStatusV1::to_json() const {
  core::OrderedJson out = core::OrderedJson::object();
  out["schemaVersion"] = schema_version;
  out["phase"] = std::string(phase_name(phase));
  out["currentVersion"] = current_version;
  out["channel"] = channel;
  out["platform"] = platform;
  out["architecture"] = architecture;
  out["configured"] = configured;
  out["availableVersion"] = or_null(available_version);
  out["releaseNotes"] = or_null(release_notes);
  out["publishedAt"] = or_null(published_at);
  out["checkedAt"] = or_null(checked_at);
  out["downloadedBytes"] = downloaded_bytes;
  out["totalBytes"] = or_null(total_bytes);
  out["progressPercent"] =
      progress_percent ? core::OrderedJson(static_cast<unsigned>(*progress_percent)) : core::OrderedJson(nullptr);
  out["verification"] = std::string(verification_name(verification));
  out["canCheck"] = can_check;
  out["canDownload"] = can_download;
  out["canInstall"] = can_install;
  out["requiresRestart"] = requires_restart;
  out["blockerCode"] = or_null(blocker_code);
  out["blockerMessage"] = or_null(blocker_message);
  out["lastUpdate"] = last_update ? last_update->to_json() : core::OrderedJson(nullptr);
  return out;
}

std::string UpdateStatusV1::to_compact_json() const { return core::to_compact(to_json()); }

UpdateStatusV1 unavailable_status(std::string message) {
  UpdateStatusV1 status;
  status.phase = UpdatePhase::Failed;
  status.current_version = core::build::kVersion;
  status.blocker_code = "UPDATE_STATE_UNAVAILABLE";
  status.blocker_message = std::move(message);
  return status;
}

}  // namespace tessaly::updater
