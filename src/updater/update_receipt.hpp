#pragma once

// The update receipt update-state.json, which carries an installation's outcome across the restart.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "updater/update_status.hpp"

namespace tessaly::updater {

inline constexpr std::string_view kPendingInstall = "pending_install";
inline constexpr std::string_view kInstallFailed = "install_failed";
inline constexpr std::string_view kHealthy = "healthy";

// update-state.json: what an installation started and how it ended, across the restart.
struct UpdateReceiptV1 {
  std::uint8_t schema_version = 1;
  std::string from_version;
  std::string to_version;
  std::string status;  // read as free text
  std::string started_at;
  std::optional<std::string> completed_at;

  UpdateReceiptSummaryV1 summary() const;
  // Pretty form, keys in file order, completedAt null when absent, one final newline.
  std::string to_file_text() const;
};

// The current UTC time in RFC 3339 ("1970-01-01T00:00:00Z" if it cannot be written).
std::string now_rfc3339();

// Reads the receipt by the strict rules: five required keys, completedAt absent or null, other
// keys ignored; a duplicate key, a wrong type or trailing text refuse the file.
core::Result<UpdateReceiptV1> parse_receipt(std::string_view text);

inline constexpr std::size_t kReceiptLimit = 64 * 1024;

// No receipt when nothing can be found at the path; otherwise the receipt or a failure text. A
// link, anything but a regular file, or a file over kReceiptLimit bytes is a read failure; the
// read never follows a link and never waits for a writer.
core::Result<std::optional<UpdateReceiptV1>> read_receipt(const std::filesystem::path& path);

// read_receipt, except for a receipt this version cannot read (one of another version's format, left
// after a downgrade, or damaged): unless it still says that an installation of `running_version` is
// pending, it is renamed to "<name>.unreadable-<32 hex digits>" beside it, kept there, and counts as
// no receipt. A failure to move it fails with the read's text and the rename's.
core::Result<std::optional<UpdateReceiptV1>> read_receipt_setting_aside(const std::filesystem::path& path,
                                                                        std::string_view running_version);

// Replaces the receipt with an atomic write (files/atomic_write.hpp). Anything but a regular file at
// the path is first renamed to "<name>.moved-<32 hex digits>" beside it.
core::Status write_receipt(const std::filesystem::path& path, const UpdateReceiptV1& receipt);

// The receipt's file name.
inline constexpr std::string_view kReceiptFileName = "update-state.json";
// True for the names write_receipt gives its temporary files, and ".update-state-<uuid>.tmp" of
// the writes of earlier versions.
bool is_receipt_temp_name(std::string_view name);
// Removes the temporary files that a write ended by a kill left beside the receipt (regular
// files only; one that a write still holds is kept).
void remove_stale_receipt_files(const std::filesystem::path& receipt_path);

}  // namespace tessaly::updater
