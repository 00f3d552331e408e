#include "appearance/apply_record.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <vector>

#include "core/json.hpp"
#include "core/paths.hpp"
#include "setup/app_processes.hpp"
#include "setup/official_app.hpp"
#include "setup/official_app_control.hpp"
#include "transaction/atomic_write.hpp"
#include "transaction/file_ops.hpp"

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

core::Result<ApplyRecord> parse_apply_record(std::string_view text) {
  TESSALY_TRY_ASSIGN(core::Json doc, core::parse_json(text));
  if (!doc.is_object()) return core::err("the record is not an object");
  ApplyRecord r;
  try {
    r.pid = doc.at("pid").get<int>();
    r.process_start = doc.at("processStart").get<unsigned long long>();
    r.app_was_running = doc.at("appWasRunning").get<bool>();
    r.port = doc.at("port").get<std::uint16_t>();
  } catch (const std::exception& e) {
    return core::err(std::string("the record is incomplete: ") + e.what());
  }
  return r;
}

ApplyRecord this_process_record(bool app_was_running, std::uint16_t port) {
  const int pid = static_cast<int>(::getpid());
  return ApplyRecord{pid, setup::process_start_ticks(pid).value_or(0), app_was_running, port};
}

core::Status write_apply_record(const fs::path& runtime, const ApplyRecord& record) {
  return transaction::atomic_write(apply_record_path(runtime), render_apply_record(record));
}

void remove_apply_record(const fs::path& runtime) { (void)transaction::fsops::remove_file(apply_record_path(runtime)); }

bool recover_interrupted_apply(const fs::path& runtime, bool start) {
  std::string text;
  if (transaction::fsops::read_file(apply_record_path(runtime), text) != 0) return false;
  auto record = parse_apply_record(text);
  if (record) {
    auto started = setup::process_start_ticks(record->pid);
    if (started && *started == record->process_start) return false;  // a change under way
  }
  if (record) {
    setup::DesktopAppInfo app = setup::detect_chatgpt_app();
    bool themed_leftover = false;
    if (record->port != 0) {
      const std::string port_argument = fmt::format("--remote-debugging-port={}", record->port);
      for (int pid : setup::app_processes(app))
        for (const std::string& arg : setup::process_arguments(pid)) themed_leftover = themed_leftover || arg == port_argument;
    }
    bool stopped = !themed_leftover || setup::stop_chatgpt(app).ok();
    if (start && stopped && (record->app_was_running || themed_leftover) && app.installed &&
        setup::app_processes(app).empty())
      (void)setup::start_chatgpt_confirmed(app);
  }
  remove_apply_record(runtime);
  return true;
}

bool recover_interrupted_apply(bool start) {
  auto paths = core::resolve_paths();
  if (!paths) return false;
  return recover_interrupted_apply(paths->runtime, start);
}

}  // namespace tessaly::appearance
