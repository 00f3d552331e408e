#include "updater/updater_state.hpp"

#include <cstdlib>
#include <limits>

#include "core/build_config.hpp"

namespace tessaly::updater {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxNoteCharacters = 4000;
constexpr std::string_view kBusyText = "another update operation is running";
constexpr std::string_view kLockText = "update state lock is unavailable";
constexpr std::string_view kStateUnavailable = "更新状态暂时不可用。";

core::ErrorEnvelopeV1 refusal(std::string_view stage, std::string_view code, std::string_view text) {
  return core::ErrorEnvelopeV1::from_code(code, stage, text);
}

// The first 4000 code points, then "…" when there were more.
std::string cut_notes(const std::string& notes) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    if ((static_cast<unsigned char>(notes[i]) & 0xC0) == 0x80) continue;
    if (count == kMaxNoteCharacters) return notes.substr(0, i) + "\u2026";
    ++count;
  }
  return notes;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

void set_flags(UpdateStatusV1& s, bool check, bool download, bool install) {
  s.can_check = check;
  s.can_download = download;
  s.can_install = install;
}

void clear_blocker(UpdateStatusV1& s) {
  s.blocker_code.reset();
  s.blocker_message.reset();
}

}  // namespace

TessalyUpdaterState::TessalyUpdaterState(const UpdateSettings& settings, std::optional<fs::path> app_data_dir)
    : ca_file_(settings.ca_file), program_dir_(settings.program_dir) {
  ConfigurationCheck checked = check_update_settings(settings);
  config_ = std::move(checked.config);
  config_error_ = std::move(checked.error);
  if (app_data_dir) receipt_path_ = *app_data_dir / "updates" / kReceiptFileName;

  UpdateStatusV1& s = inner_.status;
  s.current_version = core::build::kVersion;
  s.configured = config_.has_value();
  s.phase = s.configured ? UpdatePhase::Idle : UpdatePhase::NotConfigured;
  s.channel = config_ ? config_->channel : std::string(kDefaultChannel);
  s.can_check = s.configured;
  if (!s.configured) {
    s.blocker_code = "UPDATE_NOT_CONFIGURED";
    s.blocker_message = config_error_ ? *config_error_ : std::string("当前构建未配置更新服务。");
  }
  if (receipt_path_) {
    auto receipt = read_receipt(*receipt_path_);
    if (receipt.ok() && receipt->has_value()) s.last_update = (*receipt)->summary();
  }
}

template <class Change, class Broken>
auto TessalyUpdaterState::locked(Change&& change, Broken&& broken) -> decltype(broken()) {
  std::lock_guard lock(mutex_);
  if (broken_) return broken();
  try {
    return change(inner_);
  } catch (...) {
    broken_ = true;
    throw;
  }
}

void TessalyUpdaterState::mark_unconfigured(std::string message) {
  config_.reset();
  config_error_ = message;
  std::lock_guard lock(mutex_);
  if (broken_) return;
  UpdateStatusV1& s = inner_.status;
  s.phase = UpdatePhase::NotConfigured;
  s.configured = false;
  set_flags(s, false, false, false);
  s.blocker_code = "UPDATE_NOT_CONFIGURED";
  s.blocker_message = std::move(message);
}

UpdateStatusV1 TessalyUpdaterState::snapshot() const {
  std::lock_guard lock(mutex_);
  if (broken_) return unavailable_status(std::string(kStateUnavailable));
  return inner_.status;
}

Refusable<UpdateStatusV1> TessalyUpdaterState::reset_for_check() {
  return locked(
      [](Inner& in) -> Refusable<UpdateStatusV1> {
        UpdateStatusV1& s = in.status;
        if (is_busy(s.phase)) return refusal("update_check", "UPDATE_BUSY", kBusyText);
        s.phase = UpdatePhase::Checking;
        set_flags(s, false, false, false);
        s.requires_restart = false;
        s.verification = UpdateVerification::NotStarted;
        s.available_version.reset();
        s.release_notes.reset();
        s.published_at.reset();
        clear_blocker(s);
        s.downloaded_bytes = 0;
        s.total_bytes.reset();
        s.progress_percent.reset();
        in.pending.reset();
        in.package.reset();
        return s;
      },
      [] { return Refusable<UpdateStatusV1>(refusal("update_check", "UPDATE_STATE_UNAVAILABLE", kLockText)); });
}

UpdateStatusV1 TessalyUpdaterState::set_check_result(std::optional<FoundRelease> release) {
  return locked(
      [&](Inner& in) {
        UpdateStatusV1& s = in.status;
        s.checked_at = now_rfc3339();
        s.can_check = true;
        if (!release) {
          s.phase = UpdatePhase::UpToDate;
          in.pending.reset();
          return s;
        }
        s.phase = UpdatePhase::Available;
        s.can_download = true;
        s.available_version = release->version;
        s.release_notes = release->notes ? std::optional<std::string>(cut_notes(*release->notes)) : std::nullopt;
        s.published_at = release->published_at;
        in.pending = std::move(release);
        return s;
      },
      [] { return unavailable_status(std::string(kStateUnavailable)); });
}

Refusable<DownloadStart> TessalyUpdaterState::begin_download() {
  return locked(
      [this](Inner& in) -> Refusable<DownloadStart> {
        UpdateStatusV1& s = in.status;
        if (is_busy(s.phase)) return refusal("update_download", "UPDATE_BUSY", kBusyText);
        if (!in.pending)
          return refusal("update_download", "UPDATE_NOT_AVAILABLE", "there is no checked update to download");
        download_cancelled_ = false;
        s.phase = UpdatePhase::Downloading;
        set_flags(s, false, false, false);
        s.verification = UpdateVerification::NotStarted;
        s.downloaded_bytes = 0;
        s.total_bytes.reset();
        s.progress_percent = 0;
        clear_blocker(s);
        in.package.reset();
        return DownloadStart{*in.pending, s};
      },
      [] { return Refusable<DownloadStart>(refusal("update_download", "UPDATE_STATE_UNAVAILABLE", kLockText)); });
}

std::optional<UpdateStatusV1> TessalyUpdaterState::record_progress(std::size_t chunk,
                                                                   std::optional<std::uint64_t> content_length) {
  return locked(
      [&](Inner& in) -> std::optional<UpdateStatusV1> {
        UpdateStatusV1& s = in.status;
        const std::optional<std::uint8_t> before = s.progress_percent;
        s.downloaded_bytes = saturating_add(s.downloaded_bytes, chunk);
        if (content_length) s.total_bytes = *content_length;
        std::optional<std::uint64_t> total = content_length ? content_length : s.total_bytes;
        if (total && *total > 0) {
          std::uint64_t percent = saturating_mul(s.downloaded_bytes, 100) / *total;
          s.progress_percent = static_cast<std::uint8_t>(percent > 100 ? 100 : percent);
        } else {
          s.progress_percent.reset();
        }
        if (s.progress_percent == before) return std::nullopt;
        return s;
      },
      [] { return std::optional<UpdateStatusV1>(); });
}

UpdateStatusV1 TessalyUpdaterState::finish_download(PackageBytes package) {
  return locked(
      [&](Inner& in) {
        UpdateStatusV1& s = in.status;
        s.phase = UpdatePhase::ReadyToInstall;
        set_flags(s, true, true, true);
        s.verification = UpdateVerification::Verified;
        s.downloaded_bytes = package.size();
        s.total_bytes = package.size();
        s.progress_percent = 100;
        clear_blocker(s);
        in.package = std::move(package);
        return s;
      },
      [] { return unavailable_status(std::string(kStateUnavailable)); });
}

Refusable<InstallStart> TessalyUpdaterState::begin_install() {
  return locked(
      [](Inner& in) -> Refusable<InstallStart> {
        UpdateStatusV1& s = in.status;
        if (!in.pending)
          return refusal("update_install", "UPDATE_NOT_AVAILABLE", "there is no checked update to install");
        if (!in.package)
          return refusal("update_install", "UPDATE_NOT_DOWNLOADED", "the signed update has not been downloaded");
        s.phase = UpdatePhase::Installing;
        set_flags(s, false, false, false);
        clear_blocker(s);
        InstallStart start{std::move(*in.pending), std::move(*in.package), s};
        in.pending.reset();
        in.package.reset();
        return start;
      },
      [] { return Refusable<InstallStart>(refusal("update_install", "UPDATE_STATE_UNAVAILABLE", kLockText)); });
}

UpdateStatusV1 TessalyUpdaterState::set_restart_required() {
  return locked(
      [](Inner& in) {
        UpdateStatusV1& s = in.status;
        s.phase = UpdatePhase::RestartRequired;
        set_flags(s, false, false, false);
        s.requires_restart = true;
        return s;
      },
      [] { return unavailable_status("更新已安装，需要重新启动助手。"); });
}

UpdateStatusV1 TessalyUpdaterState::restore_after_install_failure(FoundRelease release, PackageBytes package,
                                                                  std::string code, std::string message) {
  return locked(
      [&](Inner& in) {
        UpdateStatusV1& s = in.status;
        s.phase = UpdatePhase::Failed;
        set_flags(s, true, true, true);
        s.blocker_code = std::move(code);
        s.blocker_message = message;
        in.pending = std::move(release);
        in.package = std::move(package);
        return s;
      },
      [&] { return unavailable_status(message); });
}

UpdateStatusV1 TessalyUpdaterState::set_failed(std::string code, std::string message) {
  return locked(
      [&](Inner& in) {
        UpdateStatusV1& s = in.status;
        s.phase = UpdatePhase::Failed;
        set_flags(s, s.configured, in.pending.has_value(), in.package.has_value());
        if (code == "UPDATE_SIGNATURE_INVALID") s.verification = UpdateVerification::Failed;
        s.blocker_code = std::move(code);
        s.blocker_message = message;
        return s;
      },
      [&] { return unavailable_status(message); });
}

UpdateStatusV1 TessalyUpdaterState::update_last_receipt(const UpdateReceiptV1& receipt) {
  return locked(
      [&](Inner& in) {
        in.status.last_update = receipt.summary();
        return in.status;
      },
      [] { return unavailable_status(std::string(kStateUnavailable)); });
}

void TessalyUpdaterState::break_lock_for_test() {
  std::lock_guard lock(mutex_);
  broken_ = true;
}

std::optional<fs::path> shell_app_data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return fs::path(xdg) / "cn.velmora.tessaly";
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return fs::path(home) / ".local" / "share" / "cn.velmora.tessaly";
}

}  // namespace tessaly::updater
