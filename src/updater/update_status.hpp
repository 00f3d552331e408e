#pragma once

// The self-update status record the page receives, and its phases.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tessaly::updater {

inline constexpr std::string_view kPlatform = "linux";
inline constexpr std::string_view kArchitecture = "x86_64";
inline constexpr std::string_view kDefaultChannel = "internal-test";

enum class UpdatePhase {
  NotConfigured,
  Idle,
  Checking,
  UpToDate,
  Available,
  Downloading,
  ReadyToInstall,
  Installing,
  RestartRequired,
  Failed,
};
std::string_view phase_name(UpdatePhase phase);
bool is_busy(UpdatePhase phase);

enum class UpdateVerification { NotStarted, Verified, Failed };
std::string_view verification_name(UpdateVerification verification);

// The short form of the last update receipt.
struct UpdateReceiptSummaryV1 {
  std::string from_version;
  std::string to_version;
  std::string status;
  std::string started_at;
  std::optional<std::string> completed_at;

  core::OrderedJson to_json() const;
};

// The one status record of self-update: 22 keys in a fixed order, nulls written.
struct UpdateStatusV1 {
  std::uint8_t schema_version = 1;
  UpdatePhase phase = UpdatePhase::NotConfigured;
  std::string current_version;
  std::string channel{kDefaultChannel};
  std::string platform{kPlatform};
  std::string architecture{kArchitecture};
  bool configured = false;
  std::optional<std::string> available_version;
  std::optional<std::string> release_notes;
  std::optional<std::string> published_at;
  std::optional<std::string> checked_at;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint8_t> progress_percent;
  UpdateVerification verification = UpdateVerification::NotStarted;
  bool can_check = false;
  bool can_download = false;
  bool can_install = false;
  bool requires_restart = false;
  std::optional<std::string> blocker_code;
  std::optional<std::string> blocker_message;
  std::optional<UpdateReceiptSummaryV1> last_update;

  core::OrderedJson to_json() const;
  std::string to_compact_json() const;
};

// The status of a state that cannot be used (not from any state).
UpdateStatusV1 unavailable_status(std::string message);

}  // namespace tessaly::updater
