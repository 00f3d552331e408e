/*
 * Keeps a record of a theme change under way and cleans up after one whose process ended without
 * removing it. The record names its process by pid and start ticks; recovery compares both with
 * the live process and leaves a matching record alone. Otherwise it stops an app still running
 * with the recorded debugging port, may start the app again, and removes the record last.
 */
#include "appearance/apply_record.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/paths.hpp"
#include "official_app/app_processes.hpp"
#include "official_app/official_app.hpp"
#include "official_app/official_app_control.hpp"
#include "transaction/managed_write.hpp"
#include "transaction/read_guard.hpp"

namespace tessaly::appearance {

namespace fs = std::filesystem;

fs::path apply_record_path(const fs::path& runtime) { return runtime / kApplyRecordFileName; }

std::string render_apply_record(const ApplyRecord& r) {
  core::OrderedJson doc = core::OrderedJson::object();
  doc["pid"] = r.pid;
  doc["processStart"] = r.process_start;
  doc["appWasRunning"] = r.app_was_running;
  doc["port"] = r.port;
  return core::to_pretty(doc) + "\n";
}

namespace {

// The member `key` as a T: a JSON integer (no fraction, no exponent) within T's range.
template <class T>
core::Result<T> integer_field(const core::Json& doc, const char* key) {
  auto missing = [&](const char* why) { return core::err(fmt::format("the record is incomplete: `{}` {}", key, why)); };
  const auto it = doc.find(key);
  if (it == doc.end()) return missing("is missing");
  // Tested first because unsigned numbers also pass the integer test below. For the port, 70000
  // exceeds 65535 and falls through to the range error.
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(value);
  } else if (it->is_number_integer()) {
    const auto value = it->get<std::int64_t>();
    // std::in_range compares by value without sign conversion, so -1 is refused for `processStart`
    // and `port` but accepted for `pid`.
    if (std::in_range<T>(value)) return static_cast<T>(value);
  } else {
    return missing("is no integer");
  }
  return missing("is out of range");
}

}  // namespace

core::Result<ApplyRecord> parse_apply_record(std::string_view text) {
  TESSALY_TRY_ASSIGN(core::Json doc, core::parse_json(text));
  if (!doc.is_object()) return core::err("the record is not an object");
  ApplyRecord r;
  TESSALY_TRY_ASSIGN(r.pid, integer_field<int>(doc, "pid"));
  TESSALY_TRY_ASSIGN(r.process_start, integer_field<unsigned long long>(doc, "processStart"));
  const auto running = doc.find("appWasRunning");
  if (running == doc.end() || !running->is_boolean()) return core::err("the record is incomplete: `appWasRunning`");
  r.app_was_running = running->get<bool>();
  TESSALY_TRY_ASSIGN(r.port, integer_field<std::uint16_t>(doc, "port"));
  return r;
}

ApplyRecord this_process_record(bool app_was_running, std::uint16_t port) {
  const int pid = static_cast<int>(::getpid());
  // A pid can be reused later, so the start ticks are stored with it to tell the processes apart;
  // 0 is stored when they cannot be read.
  return ApplyRecord{pid, official_app::process_start_ticks(pid).value_or(0), app_was_running, port};
}

core::Status write_apply_record(const fs::path& runtime, const ApplyRecord& record) {
  return transaction::managed_write(apply_record_path(runtime), render_apply_record(record));
}

void remove_apply_record(const fs::path& runtime) { (void)transaction::fsops::remove_file(apply_record_path(runtime)); }

bool recover_interrupted_apply(const fs::path& runtime, bool start) {
  std::string text;
  if (files::read_file(apply_record_path(runtime), text) != 0) return false;
  auto record = parse_apply_record(text);
  // A record that does not parse skips both blocks: it is only removed, and the call still returns
  // true.
  if (record) {
    auto started = official_app::process_start_ticks(record->pid);
    if (started && *started == record->process_start) return false;  // a change under way
  }
  if (record) {
    official_app::DesktopAppInfo app = official_app::detect_official_app();
    bool themed_leftover = false;
    if (record->port != 0) {
      // Compared as a whole argument, so a recorded port 933 does not match an app started with
      // 9335.
      const std::string port_argument = fmt::format("--remote-debugging-port={}", record->port);
      for (int pid : official_app::app_processes(app))
        for (const std::string& arg : official_app::process_arguments(pid))
          themed_leftover = themed_leftover || arg == port_argument;
    }
    // Without a leftover nothing is stopped and this counts as success, so an app running without
    // that port is left alone.
    bool stopped = !themed_leftover || official_app::stop_official_app(app).ok();
    // The processes are listed anew because the stop may have changed them; one still running
    // rules out a second start.
    if (start && stopped && (record->app_was_running || themed_leftover) && app.installed &&
        official_app::app_processes(app).empty())
      (void)official_app::start_official_app_confirmed(app);
  }
  // Comes last so that a recovery cut short leaves the record for the next call. It is reached
  // after a failed stop or start too.
  remove_apply_record(runtime);
  return true;
}

bool recover_interrupted_apply(bool start) {
  auto paths = core::resolve_paths();
  // Unresolved paths are answered like a missing record.
  if (!paths) return false;
  return recover_interrupted_apply(paths->runtime, start);
}

}  // namespace tessaly::appearance
