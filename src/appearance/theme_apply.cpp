#include "appearance/theme_apply.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "appearance/apply_record.hpp"
#include "appearance/cdp_client.hpp"
#include "appearance/devtools_targets.hpp"
#include "appearance/gallery_install.hpp"
#include "appearance/theme_style_sheets.hpp"
#include "core/build_config.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/redaction.hpp"
#include "core/text.hpp"
#include "core/timestamps.hpp"
#include "official_app/app_processes.hpp"
#include "official_app/official_app.hpp"
#include "official_app/official_app_control.hpp"

namespace tessaly::appearance {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::mutex g_timings_mutex;
ApplyTimings g_timings;

// Runs one probe of a page's readiness; ids from 10.
constexpr const char* kProbeExpression =
    "(() => { const text = (document.body && document.body.innerText) || \"\"; "
    "return { pending: /Finish Windows setup/i.test(text), readyState: document.readyState, "
    "textLength: text.length }; })()";

void pause(milliseconds d) { std::this_thread::sleep_for(d); }

AppearanceState themed_state(const std::string& theme, std::uint16_t port) {
  return AppearanceState{core::build::kVersion, theme, port, core::unix_timestamp()};
}

const core::Json* result_value(const core::Json& reply) {
  static const core::Json::json_pointer pointer("/result/result/value");
  return reply.contains(pointer) ? &reply.at(pointer) : nullptr;
}

enum class PageProbe { Ready, Pending, NotReady };

core::Result<PageProbe> probe_page(CdpPage& page, const ApplyTimings& timings) {
  core::Json params = {{"expression", kProbeExpression}, {"awaitPromise", true}, {"returnByValue", true}};
  const auto until = std::chrono::steady_clock::now() + timings.probe_window;
  for (std::uint64_t id = 10;; ++id) {
    auto reply = send_cdp_command(page, id, "Runtime.evaluate", params);
    if (!reply) return std::move(reply).take_error();
    if (const core::Json* v = result_value(*reply); v != nullptr && v->is_object()) {
      auto pending = v->find("pending");
      if (pending != v->end() && pending->is_boolean() && pending->get<bool>()) return PageProbe::Pending;
      auto state = v->find("readyState");
      auto length = v->find("textLength");
      if (state != v->end() && *state == "complete" && length != v->end() && length->is_number_integer() &&
          length->get<std::int64_t>() > 20)
        return PageProbe::Ready;
    }
    if (std::chrono::steady_clock::now() + timings.probe_pause >= until) return PageProbe::NotReady;
    pause(timings.probe_pause);
  }
}

core::Result<std::vector<CdpTarget>> wait_for_targets(std::uint16_t port, const ApplyTimings& timings) {
  auto deadline = std::chrono::steady_clock::now() + timings.target_wait;
  std::string last_error = "Codex 尚未开放主题调试端口";
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return core::err("45 秒内未能连接 Codex：" + last_error);
    auto targets = fetch_cdp_targets(port);
    if (!targets)
      last_error = targets.error();
    else if (!targets->empty())
      return std::move(targets).value();
    else
      last_error = "主题调试端口已启动，但还没有 Codex 页面";
    pause(timings.target_poll);
  }
}

core::Status inject_theme(std::uint16_t port, const PreparedTheme& theme, const std::vector<CdpTarget>& targets,
                          const official_app::DesktopAppInfo& app, const ApplyTimings& timings) {
  TESSALY_TRY(validate_cdp_owner(port, app));
  const ThemeInjection injection = build_theme_injection(theme);

  for (const CdpTarget& target : targets) {
    if (!valid_cdp_websocket_url(target.web_socket_debugger_url, port))
      return core::err("拒绝连接非回环地址的主题调试目标");
    auto page = open_cdp_page(target.web_socket_debugger_url);
    if (!page) return std::move(page).take_error();
    auto probe = probe_page(*page, timings);
    if (!probe) return std::move(probe).take_error();
    page->close();
    if (*probe == PageProbe::Pending)
      return core::err("请先在 Codex 中完成一次 Finish Windows setup，再返回助手应用主题");
  }

  int themed = 0;
  std::optional<std::string> last_error;
  for (const CdpTarget& target : targets) {
    auto page = open_cdp_page(target.web_socket_debugger_url);
    if (!page) {
      last_error = page.error();
      continue;
    }
    auto confirmed = inject_into_page(*page, injection);
    if (!confirmed) {
      last_error = confirmed.error();
      continue;
    }
    page->close();
    if (*confirmed)
      ++themed;
    else
      last_error = "Codex 页面未确认主题已生效";
  }
  if (themed > 0) return {};
  return core::err(last_error.value_or("没有可注入的 Codex 页面"));
}

// Back to the official look: the app stopped and waited for, the official state, a normal start
// confirmed running. A failed write of the state is passed over; a stop or start that failed is
// the answer.
core::Status fall_back(const fs::path& runtime, const official_app::DesktopAppInfo& app) {
  auto stopped = official_app::stop_official_app(app);
  (void)write_appearance_state(runtime, official_state(core::unix_timestamp()));
  TESSALY_TRY(stopped);
  return official_app::start_official_app_confirmed(app);
}

enum class Caller { Command, PreferredLaunch };

core::Result<AppearanceStatus> apply(const std::string& theme, bool download, Caller caller) {
  if (theme != "official" && !is_themed_selection(theme)) return core::err("不支持的主题");
  official_app::DesktopAppInfo app = official_app::detect_official_app();
  if (official_app::is_codex_cli(app)) return core::err(std::string(official_app::kNoDesktopAppText));
  if (!app.installed) return core::err("请先安装官方 Codex");
  auto paths = core::resolve_paths();
  if (!paths) return std::move(paths).take_error();
  const fs::path& runtime = paths->runtime;
  std::error_code ec;
  fs::create_directories(runtime, ec);
  if (ec) return core::err("创建外观状态目录失败: " + ec.message());
  const ApplyTimings timings = apply_timings();
  (void)recover_interrupted_apply(runtime, true);

  // The record of this change goes first: a process ended while the app is stopped or started
  // with its port leaves it for the next start to settle.
  auto stop_app = [&](std::uint16_t port) -> core::Status {
    (void)write_apply_record(runtime, this_process_record(!official_app::app_processes(app).empty(), port));
    auto stopped = official_app::stop_official_app(app);
    if (!stopped) remove_apply_record(runtime);
    return stopped;
  };

  if (theme == "official") {
    TESSALY_TRY(stop_app(0));
    // The app is started again whatever the write did; a failed write is reported after that.
    auto written = write_appearance_state(runtime, official_state(core::unix_timestamp()));
    auto started = official_app::start_official_app_confirmed(app);
    remove_apply_record(runtime);
    TESSALY_TRY(started);
    TESSALY_TRY(written);
    return collect_appearance_status();
  }

  // The preferred launch must not leave the app closed: a theme it cannot show opens it normally.
  auto open_normally = [&](const std::string& failure) -> core::Error {
    if (auto started = official_app::start_official_app_confirmed(app); !started)
      return core::err(std::string(kNotRestoredText) + started.error() + "；" + core::friendly_error(failure));
    return core::err(std::string(kFallbackText) + core::friendly_error(failure));
  };

  GalleryInstaller install;
  if (download)
    install = [](const fs::path& dir, std::string_view version_id) {
      return download_gallery_theme(dir, std::string(version_id));
    };
  auto prepared = prepare_theme(theme, runtime, install);
  if (!prepared) {
    if (caller == Caller::PreferredLaunch) return open_normally(prepared.error());
    return std::move(prepared).take_error();
  }

  // The port is chosen while the app still runs, so that no free port leaves it untouched.
  auto port = select_appearance_port();
  if (!port) {
    if (caller == Caller::PreferredLaunch) return open_normally(port.error());
    return std::move(port).take_error();
  }
  TESSALY_TRY(stop_app(*port));

  auto themed = [&]() -> core::Status {
    TESSALY_TRY(official_app::launch_official_app_with_cdp(app, *port));
    TESSALY_TRY_ASSIGN(auto targets, wait_for_targets(*port, timings));
    return inject_theme(*port, *prepared, targets, app, timings);
  }();
  if (!themed) {
    auto restored = fall_back(runtime, app);
    remove_apply_record(runtime);
    if (!restored)
      return core::err(std::string(kNotRestoredText) + restored.error() + "；" + core::friendly_error(themed.error()));
    return core::err(std::string(kFallbackText) + core::friendly_error(themed.error()));
  }
  auto written = write_appearance_state(runtime, themed_state(theme, *port));
  remove_apply_record(runtime);
  TESSALY_TRY(written);
  // A page confirmed the theme just now; asking the pages again could only miss a slow one.
  return applied_appearance_status_in(runtime);
}

}  // namespace

ApplyTimings apply_timings() {
  std::lock_guard lock(g_timings_mutex);
  return g_timings;
}

void set_apply_timings(ApplyTimings timings) {
  std::lock_guard lock(g_timings_mutex);
  g_timings = timings;
}

core::Result<std::uint16_t> select_appearance_port() {
  for (int port = kFirstDevtoolsPort; port <= kLastDevtoolsPort; ++port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    // As the app's own listener does: a port whose old connections linger in TIME_WAIT is free.
    int reuse = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    if (bound) return static_cast<std::uint16_t>(port);
  }
  return core::err("本机没有可用的主题调试端口");
}

core::Status validate_cdp_owner(std::uint16_t port, const official_app::DesktopAppInfo& app) {
  const std::string process_name = official_app::app_process_name(app);
  constexpr const char* kUnverified = "无法验证主题调试端口所有者";
  // The listening IPv4 sockets of 127.0.0.1:port, by inode, then the processes holding one of them.
  std::ifstream table("/proc/net/tcp");
  if (!table) return core::err(kUnverified);
  const std::string local = fmt::format("0100007F:{:04X}", port);
  std::set<std::string> inodes;
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues, timer, retransmits, uid, timeouts, inode;
    if (!(fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeouts >> inode))
      continue;
    if (address == local && state == "0A" && inode != "0") inodes.insert("socket:[" + inode + "]");
  }
  if (inodes.empty()) return core::err(kUnverified);
  // Processes and descriptors come and go while they are listed: every step takes an error code.
  std::set<std::string> holders;
  std::error_code ec;
  for (fs::directory_iterator process("/proc", ec), end; !ec && process != end; process.increment(ec)) {
    const std::string pid = process->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    for (fs::directory_iterator fd(process->path() / "fd", fd_ec); !fd_ec && fd != end; fd.increment(fd_ec)) {
      std::error_code link_ec;
      const fs::path target = fs::read_symlink(fd->path(), link_ec);
      if (!link_ec && inodes.contains(target.string())) holders.insert(pid);
    }
  }
  if (holders.size() != 1) return core::err(kUnverified);
  std::ifstream comm_file("/proc/" + *holders.begin() + "/comm");
  std::string command;
  if (!std::getline(comm_file, command)) return core::err(kUnverified);
  // The name first, as ps shows it; then what the process runs, which a program that only shares
  // the name does not.
  const auto location = official_app::app_location(app);
  if (command.find(process_name) == std::string::npos || !location ||
      !official_app::process_runs_app(std::stoi(*holders.begin()), *location))
    return core::err("主题调试端口被其他程序占用，已中止");
  return {};
}

namespace {

std::string script_literal(std::string_view text) { return core::to_compact(core::Json(std::string(text))); }

// Revokes the blob of an earlier image, makes one of `bytes` with `type` and points --tessaly-art at it.
constexpr const char* kBlobPart =
    "if (window.__tessalyThemeBlobUrl) URL.revokeObjectURL(window.__tessalyThemeBlobUrl);\n"
    "    const blobUrl = URL.createObjectURL(new Blob([bytes], { type }));\n"
    "    window.__tessalyThemeBlobUrl = blobUrl;\n"
    "    root.style.setProperty(\"--tessaly-art\", \"url(\\\"\" + blobUrl + \"\\\")\");\n";

// The statements that install the theme, with `image_part` run first inside apply(), where `root`
// is the root element; they end in a return of whether the theme took.
std::string theme_statements(std::string_view attribute, std::string_view style_sheet, std::string_view image_part) {
  return "  const id = \"tessaly-theme-style\";\n"
         "  const sheet = " +
         script_literal(style_sheet) +
         ";\n"
         "  const attribute = " +
         script_literal(attribute) +
         ";\n"
         "  const apply = () => {\n"
         "    const root = document.documentElement;\n"
         "    " +
         std::string(image_part) +
         "    let style = document.getElementById(id);\n"
         "    if (!style) {\n"
         "      style = document.createElement(\"style\");\n"
         "      style.id = id;\n"
         "      root.appendChild(style);\n"
         "    }\n"
         "    style.textContent = sheet;\n"
         "    root.dataset.tessalyTheme = attribute;\n"
         "    return style.isConnected && root.dataset.tessalyTheme === attribute;\n"
         "  };\n"
         "  if (document.documentElement) return apply();\n"
         "  const observer = new MutationObserver(() => {\n"
         "    if (!document.documentElement) return;\n"
         "    observer.disconnect();\n"
         "    apply();\n"
         "  });\n"
         "  observer.observe(document, { childList: true });\n"
         "  return false;\n";
}

// Creates the file input through which the page receives an image file; it is never attached to
// the document.
constexpr const char* kFileInputExpression =
    "(() => { const input = document.createElement(\"input\"); input.type = \"file\"; return input; })()";

const core::Json* reply_at(const core::Json& reply, const char* pointer) {
  const core::Json::json_pointer at(pointer);
  return reply.contains(at) ? &reply.at(at) : nullptr;
}

}  // namespace

std::string build_injection_script(std::string_view attribute, std::string_view style_sheet,
                                   const std::optional<std::string>& image_data_url) {
  std::string image_part;
  if (image_data_url) {
    image_part = "const image = " + script_literal(*image_data_url) +
                 ";\n"
                 "    const comma = image.indexOf(\",\");\n"
                 "    const type = image.slice(5, comma).split(\";\")[0] || \"application/octet-stream\";\n"
                 "    const binary = atob(image.slice(comma + 1));\n"
                 "    const bytes = new Uint8Array(binary.length);\n"
                 "    for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);\n"
                 "    " +
                 std::string(kBlobPart);
  } else {
    image_part =
        "if (window.__tessalyThemeBlobUrl) URL.revokeObjectURL(window.__tessalyThemeBlobUrl);\n"
        "    delete window.__tessalyThemeBlobUrl;\n"
        "    root.style.removeProperty(\"--tessaly-art\");\n";
  }
  return "(() => {\n" + theme_statements(attribute, style_sheet, image_part) + "})()";
}

std::string build_file_injection_function(std::string_view attribute, std::string_view style_sheet,
                                          std::string_view mime) {
  std::string image_part = "const type = " + script_literal(mime) + ";\n    " + kBlobPart;
  return "async function () {\n"
         "  const file = this.files && this.files[0];\n"
         "  if (!file) return false;\n"
         "  const bytes = await file.arrayBuffer();\n" +
         theme_statements(attribute, style_sheet, image_part) + "}";
}

ThemeInjection build_theme_injection(const PreparedTheme& theme) {
  ThemeInjection injection;
  // A script registered for new documents lives only as long as this connection's session, which
  // ends right after the injection; it goes without the image, which a new document could not
  // reach anyway (the blob and the file input belong to the document they were made in).
  injection.new_document_script = build_injection_script(theme.attribute, theme.style_sheet, std::nullopt);
  if (theme.image_file) {
    injection.script = build_file_injection_function(theme.attribute, theme.style_sheet, theme.image_file->mime);
    injection.image_file = theme.image_file->path;
  } else if (theme.image) {
    injection.script = build_injection_script(theme.attribute, theme.style_sheet, theme.image);
  } else {
    injection.script = injection.new_document_script;
  }
  return injection;
}

core::Result<bool> inject_into_page(CdpPage& page, const ThemeInjection& injection) {
  TESSALY_TRY(
      send_cdp_command(page, 1, "Page.addScriptToEvaluateOnNewDocument", {{"source", injection.new_document_script}}));
  core::Json evaluated;
  if (!injection.image_file) {
    TESSALY_TRY_ASSIGN(
        evaluated,
        send_cdp_command(page, 2, "Runtime.evaluate",
                         {{"expression", injection.script}, {"awaitPromise", true}, {"returnByValue", true}}));
  } else {
    // The image goes to the page as a file it reads itself, not inside a DevTools message.
    TESSALY_TRY_ASSIGN(core::Json input,
                       send_cdp_command(page, 2, "Runtime.evaluate", {{"expression", kFileInputExpression}}));
    const core::Json* object_id = reply_at(input, "/result/result/objectId");
    if (object_id == nullptr || !object_id->is_string()) return false;
    TESSALY_TRY(
        send_cdp_command(page, 3, "DOM.setFileInputFiles",
                         {{"files", core::Json::array({injection.image_file->string()})}, {"objectId", *object_id}}));
    TESSALY_TRY_ASSIGN(evaluated, send_cdp_command(page, 4, "Runtime.callFunctionOn",
                                                   {{"awaitPromise", true},
                                                    {"functionDeclaration", injection.script},
                                                    {"objectId", *object_id},
                                                    {"returnByValue", true}}));
  }
  const core::Json* value = reply_at(evaluated, "/result/result/value");
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

core::Result<AppearanceStatus> apply_appearance_with_download(const std::string& theme, bool download) {
  return apply(theme, download, Caller::Command);
}

core::Status reapply_saved_appearance(const std::string& theme) {
  auto status = apply(theme, false, Caller::PreferredLaunch);
  if (!status) return std::move(status).take_error();
  return {};
}

}  // namespace tessaly::appearance
