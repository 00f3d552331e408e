#pragma once

// The note a themed start leaves while it has the app stopped or started with its DevTools port:
// `appearance-apply.json` in the runtime directory, written before the app is stopped and removed
// once the start has ended either way. Found after the process that wrote it has ended, it tells
// that the app may be closed or running with an open port and no theme.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tessaly::appearance {

inline constexpr std::string_view kApplyRecordFileName = "appearance-apply.json";

struct ApplyRecord {
  int pid = 0;                           // the process that changes the app
  unsigned long long process_start = 0;  // its start time, which tells it from a later process of that id
  bool app_was_running = false;
  std::uint16_t port = 0;  // the DevTools port of the themed start; 0 for a plain one

  bool operator==(const ApplyRecord&) const = default;
};

std::filesystem::path apply_record_path(const std::filesystem::path& runtime);
std::string render_apply_record(const ApplyRecord& record);
core::Result<ApplyRecord> parse_apply_record(std::string_view text);

// This process's record of a change of the app.
ApplyRecord this_process_record(bool app_was_running, std::uint16_t port);
core::Status write_apply_record(const std::filesystem::path& runtime, const ApplyRecord& record);
void remove_apply_record(const std::filesystem::path& runtime);

// When a record is left by a process that has ended: the app started with the record's DevTools
// port is stopped, the app is started normally when it ran before or was left running that way
// and nothing of it runs now (unless `start` is false, for a caller that starts it next), and the
// record is removed. A record that cannot be read is removed. A record of a live process (a
// change under way) is left alone. Answers whether a record was settled.
bool recover_interrupted_apply(const std::filesystem::path& runtime, bool start);
// The same in the shared runtime directory; does nothing when the paths cannot be resolved.
bool recover_interrupted_apply(bool start);

}  // namespace tessaly::appearance
