/*
 * Carries out the page's update commands: check, download, install, and the health confirmation by
 * the new version. The commands ask the shared `TessalyUpdaterState` to begin a step, return its
 * refusal as it stands, do the work, then store the outcome there and publish the resulting
 * status. The package passes from the download into the state and from there to the installation,
 * which gives it back on failure. The receipt file links an installation to the program started
 * after it: it is written as pending before the swap and turned healthy by `confirm_health`.
 */
#include "updater/update_commands.hpp"

#include <optional>
#include <string>

#include "core/build_config.hpp"
#include "core/error_copy.hpp"
#include "updater/package_install.hpp"
#include "updater/release_client.hpp"

namespace tessaly::updater {
namespace {

using core::ErrorEnvelopeV1;

// The cancellation callback refers to `state`, so the settings must not outlive it. The timeout
// keeps its default. The check uses these settings too, so the flag is also asked during the
// manifest request.
ReleaseClientSettings client_settings(const TessalyUpdaterState& state, const UpdateConfiguration& config) {
  ReleaseClientSettings settings;
  settings.channel = config.channel;
  settings.ca_file = state.ca_file();
  settings.allow_loopback_http = config.allow_loopback_http;
  settings.cancelled = [&state] { return state.download_cancelled(); };
  return settings;
}

// A folder set in the state takes precedence over the one the program runs from.
std::filesystem::path program_dir_of(const TessalyUpdaterState& state) {
  return state.program_dir().value_or(running_program_dir());
}

// Where a download is kept until it is installed: the updates folder beside the receipt, else the
// system's temporary folder.
std::filesystem::path download_folder(const TessalyUpdaterState& state) {
  if (state.receipt_path()) return state.receipt_path()->parent_path();
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : temp;
}

// What an installation ended by a kill left: staging folders beside the program folder and
// temporary receipt files.
void remove_leftovers(const TessalyUpdaterState& state) {
  remove_stale_staging(program_dir_of(state));
  if (state.receipt_path()) remove_stale_receipt_files(*state.receipt_path());
}

// The page's words for a failure that the updater describes in its own (an unreachable feed, a
// broken transfer, a package that does not install): the code's message. The description stays
// the envelope's technical detail.
std::string shown_message(std::string_view code) { return std::string(core::error_copy(code).message); }

// The failure recorded, published and answered: `shown` as the status's blocker message (the
// code's message when absent), `text` as the envelope's technical detail.
UpdateAnswer fail(TessalyUpdaterState& state, core::EventSink& events, std::string_view stage, std::string_view code,
                  const std::string& text, std::optional<std::string> shown = std::nullopt) {
  // The state is changed before the envelope is returned, so the published status and the answer
  // carry the same code.
  publish_status(events, state.set_failed(std::string(code), shown ? *shown : shown_message(code)));
  return ErrorEnvelopeV1::from_code(code, stage, text);
}

}  // namespace

// The state already holds the status by the time it is published, so a lost event does not undo a
// command and `get_status` still returns the outcome.
void publish_status(core::EventSink& events, const UpdateStatusV1& status) {
  try {
    events.emit(kStatusEvent, status.to_compact_json());
  } catch (...) {
    // A failure to emit is ignored.
  }
}

UpdateStatusV1 get_status(TessalyUpdaterState& state) { return state.snapshot(); }

UpdateAnswer check_for_update(TessalyUpdaterState& state, core::EventSink& events) {
  // Tested before the state is touched, so a missing configuration leaves the current status as it
  // was.
  if (!state.config())
    return ErrorEnvelopeV1::from_code(
        "UPDATE_NOT_CONFIGURED", "update_check",
        state.config_error().value_or("update endpoint and public key are not configured"));
  const UpdateConfiguration config = *state.config();
  auto reset = state.reset_for_check();
  if (auto* refused = std::get_if<ErrorEnvelopeV1>(&reset)) return *refused;
  publish_status(events, std::get<UpdateStatusV1>(reset));
  // Runs after the state has accepted the check; a refused check removes nothing.
  remove_leftovers(state);

  auto found = check_for_release(config.endpoint, client_settings(state, config), core::build::kVersion);
  if (!found.ok()) return fail(state, events, "update_check", "UPDATE_CHECK_FAILED", found.error());
  if (found->has_value()) {
    // The address comes from the unsigned manifest, so it is validated before the release is
    // stored for download. The validator's own text is shown on the page in place of the code's
    // general message.
    if (auto valid = validate_update_url((*found)->url, config.allow_loopback_http); !valid.ok())
      return fail(state, events, "update_check", "UPDATE_CHECK_FAILED", valid.error(), valid.error());
  }
  UpdateStatusV1 status = state.set_check_result(std::move(found).value());
  publish_status(events, status);
  return status;
}

// Once `begin_download` has accepted, the failures below go through `fail` and success goes
// through `finish_download`, so the state does not stay in the downloading step. A new return here
// has to keep to that.
UpdateAnswer download_update(TessalyUpdaterState& state, core::EventSink& events) {
  auto begun = state.begin_download();
  if (auto* refused = std::get_if<ErrorEnvelopeV1>(&begun)) return *refused;
  DownloadStart start = std::move(std::get<DownloadStart>(begun));
  publish_status(events, start.status);
  if (!state.config())
    return fail(state, events, "update_download", "UPDATE_DOWNLOAD_FAILED", "self-update is not configured");
  const UpdateConfiguration config = *state.config();

  auto result =
      download_release(start.release, config.public_key, core::build::kVersion, client_settings(state, config),
                       download_folder(state), [&](std::size_t chunk, std::optional<std::uint64_t> total) {
                         // `record_progress` decides which chunks are worth an event; a chunk
                         // without a status is counted by the transfer but not published.
                         if (auto status = state.record_progress(chunk, total)) publish_status(events, *status);
                       });
  if (auto* failure = std::get_if<DownloadFailure>(&result))
    return fail(state, events, "update_download",
                failure->signature ? "UPDATE_SIGNATURE_INVALID" : "UPDATE_DOWNLOAD_FAILED", failure->text);
  PackageBytes package = std::move(std::get<PackageBytes>(result));
  // Measures the stored package itself before the state takes it over; exactly `kPackageLimit`
  // bytes pass.
  if (package.size() > kPackageLimit)
    return fail(state, events, "update_download", "UPDATE_DOWNLOAD_FAILED", package_limit_text(package.size()));
  UpdateStatusV1 status = state.finish_download(std::move(package));
  publish_status(events, status);
  return status;
}

// The pending receipt is written before the folder is exchanged, so the new version can find it at
// its start; if it cannot be written, nothing is installed. After a failed installation the
// receipt is rewritten as failed, and the release and package return to the state.
InstallAnswer install_update(TessalyUpdaterState& state, core::EventSink& events, core::OperationGuard& gate) {
  auto begun = state.begin_install();
  if (auto* refused = std::get_if<ErrorEnvelopeV1>(&begun)) return {*refused};
  InstallStart start = std::move(std::get<InstallStart>(begun));
  remove_leftovers(state);

  UpdateReceiptV1 receipt;
  receipt.from_version = core::build::kVersion;
  receipt.to_version = start.release.version;
  receipt.status = std::string(kPendingInstall);
  receipt.started_at = now_rfc3339();

  // Moves the release and the package out of `start`, so it may run once; its callers return its
  // answer at once.
  auto give_back = [&](std::string code, std::string text, std::optional<std::string> shown) -> InstallAnswer {
    publish_status(events, state.restore_after_install_failure(std::move(start.release), std::move(start.package), code,
                                                               shown ? *shown : text));
    return {ErrorEnvelopeV1::from_code(code, "update_install", text)};
  };
  if (!state.receipt_path())
    return give_back("UPDATE_RECEIPT_FAILED", "update receipt path is unavailable", std::nullopt);
  if (auto written = write_receipt(*state.receipt_path(), receipt); !written.ok())
    return give_back("UPDATE_RECEIPT_FAILED", written.error(), std::nullopt);
  publish_status(events, state.update_last_receipt(receipt));

  // The package is passed by const reference, so it is still in `start` to be given back on
  // failure.
  if (auto installed = install_package(start.package, program_dir_of(state)); !installed.ok()) {
    // With this status in the file, `confirm_health` does not take the failed attempt for one that
    // awaits confirmation.
    receipt.status = std::string(kInstallFailed);
    receipt.completed_at = now_rfc3339();
    (void)write_receipt(*state.receipt_path(), receipt);  // a failure here is not reported
    state.update_last_receipt(receipt);
    return give_back("UPDATE_INSTALL_FAILED", installed.error(), shown_message("UPDATE_INSTALL_FAILED"));
  }

  // Reached after a successful installation alone; the failure returns above leave the gate as the
  // caller passed it.
  gate.release();
  UpdateStatusV1 status = state.set_restart_required();
  publish_status(events, status);
  return {status, true};
}

// Confirms an installation from the version it installed. For an update from 1.4.0 to 1.5.0, the
// running 1.5.0 matches `to_version` and marks the receipt healthy. Without a receipt path or a
// receipt there is nothing to confirm, and the current status is the answer.
UpdateAnswer confirm_health(TessalyUpdaterState& state, core::EventSink& events) {
  if (!state.receipt_path()) return state.snapshot();
  // Another version's receipt that holds nothing for this one is set aside, not shown as a failure.
  auto read = read_receipt_setting_aside(*state.receipt_path(), core::build::kVersion);
  if (!read.ok()) {
    publish_status(events, state.set_failed("UPDATE_RECEIPT_FAILED", read.error()));
    return ErrorEnvelopeV1::from_code("UPDATE_RECEIPT_FAILED", "update_health", read.error());
  }
  if (!read->has_value()) return state.snapshot();
  UpdateReceiptV1 receipt = **read;
  // A receipt that is already healthy or failed, or that names another version, is not rewritten
  // here, so repeated calls do no harm.
  if (receipt.status != kPendingInstall || receipt.to_version != core::build::kVersion) return state.snapshot();
  receipt.status = std::string(kHealthy);
  receipt.completed_at = now_rfc3339();
  // The file is written before the state is updated, so a failed write does not show a
  // confirmation that the disk lacks.
  if (auto written = write_receipt(*state.receipt_path(), receipt); !written.ok())
    return ErrorEnvelopeV1::from_code("UPDATE_RECEIPT_FAILED", "update_health", written.error());
  UpdateStatusV1 status = state.update_last_receipt(receipt);
  publish_status(events, status);
  return status;
}

}  // namespace tessaly::updater
