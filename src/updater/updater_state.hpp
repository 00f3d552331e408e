#pragma once

// The process's one self-update state and the transitions between its phases.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "core/error_envelope.hpp"
#include "core/result.hpp"
#include "updater/package_bytes.hpp"
#include "updater/update_receipt.hpp"
#include "updater/update_settings.hpp"
#include "updater/update_status.hpp"

namespace tessaly::updater {

// A release that the feed offered, as the check found it.
struct FoundRelease {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> published_at;  // RFC 3339 with the release's own offset
  std::string url;
  std::string signature;  // Base64 of the whole minisign signature file
};

// A value, or the refusal envelope of a transition whose condition did not hold.
template <class T>
using Refusable = std::variant<T, core::ErrorEnvelopeV1>;

struct DownloadStart {
  FoundRelease release;
  UpdateStatusV1 status;
};
struct InstallStart {
  FoundRelease release;
  PackageBytes package;
  UpdateStatusV1 status;
};

// The one self-update state of the process. Every transition takes the lock once, changes the
// record, copies the status and lets go; nothing else is done under it. An exception inside a
// change marks the lock broken for good.
class TessalyUpdaterState {
 public:
  // The checks of the settings, the receipt path under the shell's data folder and the last
  // receipt read from it.
  TessalyUpdaterState(const UpdateSettings& settings, std::optional<std::filesystem::path> app_data_dir);

  // Before the state is shared: drops the configuration, keeping `message` as its error.
  void mark_unconfigured(std::string message);

  const std::optional<UpdateConfiguration>& config() const { return config_; }
  const std::optional<std::string>& config_error() const { return config_error_; }
  const std::optional<std::filesystem::path>& receipt_path() const { return receipt_path_; }
  // Test tools only: a trusted CA file instead of the system's, and the folder installed into.
  const std::optional<std::filesystem::path>& ca_file() const { return ca_file_; }
  const std::optional<std::filesystem::path>& program_dir() const { return program_dir_; }

  UpdateStatusV1 snapshot() const;

  Refusable<UpdateStatusV1> reset_for_check();
  UpdateStatusV1 set_check_result(std::optional<FoundRelease> release);
  Refusable<DownloadStart> begin_download();
  // Ends the running download (it fails as cancelled); a later download starts afresh.
  void cancel_download() { download_cancelled_ = true; }
  bool download_cancelled() const { return download_cancelled_; }
  std::optional<UpdateStatusV1> record_progress(std::size_t chunk, std::optional<std::uint64_t> content_length);
  UpdateStatusV1 finish_download(PackageBytes package);
  Refusable<InstallStart> begin_install();
  UpdateStatusV1 set_restart_required();
  UpdateStatusV1 restore_after_install_failure(FoundRelease release, PackageBytes package, std::string code,
                                               std::string message);
  UpdateStatusV1 set_failed(std::string code, std::string message);
  UpdateStatusV1 update_last_receipt(const UpdateReceiptV1& receipt);

  // Tests: what a change that throws leaves behind.
  void break_lock_for_test();

 private:
  struct Inner {
    UpdateStatusV1 status;
    std::optional<FoundRelease> pending;
    std::optional<PackageBytes> package;
  };

  // Runs `change` under the lock, or returns `broken()` when the lock is broken.
  template <class Change, class Broken>
  auto locked(Change&& change, Broken&& broken) -> decltype(broken());

  std::optional<UpdateConfiguration> config_;
  std::optional<std::string> config_error_;
  std::optional<std::filesystem::path> receipt_path_;
  std::optional<std::filesystem::path> ca_file_;
  std::optional<std::filesystem::path> program_dir_;

  mutable std::mutex mutex_;
  std::atomic<bool> download_cancelled_{false};
  bool broken_ = false;
  Inner inner_;
};

// The shell's application data folder: $XDG_DATA_HOME/cn.velmora.tessaly, else
// ~/.local/share/cn.velmora.tessaly; nullopt without a home.
std::optional<std::filesystem::path> shell_app_data_dir();

}  // namespace tessaly::updater
