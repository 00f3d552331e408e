/*
 * Keeps the chosen theme in a small JSON record and derives a status from it. Reading goes from
 * file bytes through a UTF-8 check to a strict parse; writing renders the same four keys and hands
 * them to the managed writer. A status joins the record with findings about the custom background,
 * the theme files and the app's pages, which several threads ask over DevTools against one shared
 * deadline. A record that cannot be read counts as the official look, for the status and for the
 * reset alike.
 */
#include "appearance/appearance_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "appearance/art_theme.hpp"
#include "appearance/cdp_client.hpp"
#include "appearance/custom_theme.hpp"
#include "appearance/devtools_targets.hpp"
#include "core/build_config.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/timestamps.hpp"
#include "transaction/managed_write.hpp"
#include "transaction/read_guard.hpp"

namespace tessaly::appearance {

namespace fs = std::filesystem;
using core::err;
using core::OrderedJson;
using core::Result;
using core::text_field;

namespace {

// Reads the root attribute of the page behind one target by `deadline`; nullopt when the page
// cannot be asked or has no root element. The connection is dropped once the reply is in: waiting
// for the page to answer a close would spend the read's time.
std::optional<std::string> page_theme_attribute(const CdpTarget& target,
                                                std::chrono::steady_clock::time_point deadline) {
  auto page = open_cdp_page(target.web_socket_debugger_url, kCdpStreamTimeout, deadline);
  if (!page) return std::nullopt;
  static const core::Json params = {
      {"expression",
       "(() => { const root = document.documentElement; return root ? root.dataset.tessalyTheme ?? null : null; })()"},
      {"returnByValue", true}};
  auto reply = send_cdp_command(*page, 1, "Runtime.evaluate", params);
  if (!reply) return std::nullopt;
  // The outer `result` belongs to the protocol reply, the inner one to the evaluated object. An
  // error reply lacks this path and a null value fails the string test, so both end as nullopt.
  static const core::Json::json_pointer pointer("/result/result/value");
  if (!reply->contains(pointer) || !reply->at(pointer).is_string()) return std::nullopt;
  return reply->at(pointer).get<std::string>();
}

// 65535 passes; 65536 and -1 are refused with the value in the text, while 80.0 or "80" is refused
// by its type.
Result<std::uint16_t> port_field(const OrderedJson& doc) {
  auto it = doc.find("port");
  if (it == doc.end()) return core::missing_field("port");
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > 65535) return err(fmt::format("invalid value: integer `{}`, expected u16 for `port`", v));
    return static_cast<std::uint16_t>(v);
  }
  // Unsigned numbers also pass this test, so it has to come second; from parsed text only negative
  // values get here.
  if (it->is_number_integer()) {
    return err(fmt::format("invalid value: integer `{}`, expected u16 for `port`", it->get<std::int64_t>()));
  }
  return err(fmt::format("invalid type: {}, expected u16 for `port`", it->type_name()));
}

bool is_theme_with_files(std::string_view theme) {
  return theme.starts_with("preset:") || theme.starts_with("gallery:");
}

}  // namespace

AppearanceState official_state(std::string applied_at) {
  return AppearanceState{core::build::kVersion, std::string(kOfficialTheme), kOfficialPort, std::move(applied_at)};
}

fs::path appearance_state_path(const fs::path& runtime) { return runtime / kAppearanceFileName; }

Result<AppearanceState> parse_appearance_state(std::string_view text) {
  TESSALY_TRY_ASSIGN(OrderedJson doc, core::parse_ordered_json(text));
  // The fields are looked up by key, so arrays and scalars are refused first.
  if (!doc.is_object()) return err(fmt::format("invalid type: {}, expected struct AppearanceState", doc.type_name()));
  AppearanceState s;
  // Each step returns on its first error, so with several bad keys the earliest in this order is
  // reported.
  TESSALY_TRY_ASSIGN(s.version, text_field(doc, "version"));
  TESSALY_TRY_ASSIGN(s.selected_theme, text_field(doc, "selectedTheme"));
  TESSALY_TRY_ASSIGN(s.port, port_field(doc));
  TESSALY_TRY_ASSIGN(s.applied_at, text_field(doc, "appliedAt"));
  return s;
}

std::string render_appearance_state(const AppearanceState& s) {
  // The ordered type keeps insertion order, so the assignments below fix the key order in the
  // file.
  OrderedJson doc = OrderedJson::object();
  doc["version"] = s.version;
  doc["selectedTheme"] = s.selected_theme;
  doc["port"] = s.port;
  doc["appliedAt"] = s.applied_at;
  return core::to_pretty(doc) + "\n";
}

Result<AppearanceState> read_appearance_state(const fs::path& runtime) {
  std::string text;
  if (int e = files::read_file(appearance_state_path(runtime), text)) {
    return err(files::os_error_text(e));
  }
  // Checked before parsing, so that bad bytes give this text and not a parser error.
  if (!core::is_valid_utf8(text)) return err("stream did not contain valid UTF-8");
  return parse_appearance_state(text);
}

core::Status write_appearance_state(const fs::path& runtime, const AppearanceState& state) {
  // The writer replaces invalid UTF-8 instead of failing; such a record is refused, not altered.
  for (const std::string* field : {&state.version, &state.selected_theme, &state.applied_at}) {
    if (!core::is_valid_utf8(*field)) return err("生成外观状态失败: invalid UTF-8 in a text field");
  }
  if (auto written = transaction::managed_write(appearance_state_path(runtime), render_appearance_state(state));
      !written) {
    return err("保存外观状态失败: " + written.error());
  }
  return {};
}

OrderedJson AppearanceStatus::to_json() const {
  OrderedJson doc = OrderedJson::object();
  doc["supported"] = supported;
  doc["selectedTheme"] = selected_theme;
  doc["active"] = active;
  doc["requiresRestart"] = requires_restart;
  doc["customThemeReady"] = custom_theme_ready;
  doc["customThemeName"] = custom_theme_name ? OrderedJson(*custom_theme_name) : OrderedJson(nullptr);
  doc["message"] = message;
  return doc;
}

AppearanceStatus derive_appearance_status(const std::string& selected_theme, const AppearanceFindings& found) {
  AppearanceStatus st;
  st.selected_theme = selected_theme;
  const bool official = selected_theme == kOfficialTheme;
  // For a themed selection exactly one of the two flags is true. For the official one both stay
  // false, even when found.active is set.
  st.active = !official && found.active;
  st.requires_restart = !official && !found.active;
  st.custom_theme_ready = found.custom_theme_name.has_value();
  st.custom_theme_name = found.custom_theme_name;
  // The first match wins, so missing files outrank an active page: "custom" without a background,
  // while a page still shows it, gives active = true together with the missing-file message.
  if (official) {
    st.message = kStatusOfficial;
  } else if (selected_theme == "custom" && !st.custom_theme_ready) {
    st.message = kStatusCustomMissing;
  } else if (is_theme_with_files(selected_theme) && !found.theme_files_usable) {
    st.message = kStatusThemeFilesMissing;
  } else if (st.active) {
    st.message = kStatusActive;
  } else {
    st.message = kStatusSaved;
  }
  return st;
}

namespace {

enum class PageLook { Ask, Shown };

AppearanceStatus status_in(const fs::path& runtime, PageLook look) {
  auto stored = read_appearance_state(runtime);
  // The fallback also skips the theme file check and the port query below, since its selection is
  // the official one.
  const AppearanceState state = stored.ok() ? stored.value() : official_state("");

  AppearanceFindings found;
  // Looked up whatever the selection is, so a ready custom background is reported even while
  // another theme is chosen.
  if (auto custom = read_custom_theme(runtime); custom.ok()) found.custom_theme_name = custom->info.file_name;
  if (is_theme_with_files(state.selected_theme)) {
    found.theme_files_usable = resolve_art_theme(runtime, state.selected_theme).ok();
  }
  // With PageLook::Shown the `||` stops before the port is asked.
  if (state.selected_theme != kOfficialTheme)
    found.active = look == PageLook::Shown || theme_shown_on_port(state.port, state.selected_theme);
  return derive_appearance_status(state.selected_theme, found);
}

}  // namespace

AppearanceStatus appearance_status_in(const fs::path& runtime) { return status_in(runtime, PageLook::Ask); }

AppearanceStatus applied_appearance_status_in(const fs::path& runtime) { return status_in(runtime, PageLook::Shown); }

std::string theme_attribute(const std::string& selection) {
  // Seven is the length of "preset:", so "preset:dawn" gives "art-dawn".
  if (selection.starts_with("preset:")) return "art-" + selection.substr(7);
  if (selection.starts_with("gallery:")) {
    // "gallery:ver_12" leaves "ver_12" here and ends as "art-g-12". The four characters are
    // dropped without being compared to "ver_". With fewer than four left, substr(4) would throw,
    // so the result is then just "art-g-".
    std::string version = selection.substr(8);
    return "art-g-" + (version.size() >= 4 ? version.substr(4) : std::string());
  }
  return selection;
}

bool is_themed_selection(std::string_view selection) {
  return selection == "focus" || selection == "custom" || selection.starts_with("preset:") ||
         selection.starts_with("gallery:");
}

bool theme_shown_on_port(std::uint16_t port, const std::string& selection, std::chrono::milliseconds budget) {
  // Taken before the target list is fetched, so the time spent on the list comes off what the page
  // reads have left.
  const auto deadline = std::chrono::steady_clock::now() + budget;
  auto targets = fetch_cdp_targets(port);  // bounded on its own, well within the budget
  if (!targets || targets->empty()) return false;
  const std::string wanted = theme_attribute(selection);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> shown{false};
  auto read_pages = [&] {
    // The atomic counter hands each index to a single reader. A hit keeps the readers from picking
    // further pages, but reads already under way still run to their end.
    for (std::size_t i = next++; i < targets->size() && !shown; i = next++) {
      // A page that gave no answer returns nullopt, which equals no string and so cannot count as
      // a match.
      if (page_theme_attribute((*targets)[i], deadline) == wanted) shown = true;
    }
  };
  std::vector<std::thread> readers;
  // The calling thread is one of the readers, hence the loop from 1: 3 targets start 2 threads, 40
  // targets start 15.
  const std::size_t count = std::min(targets->size(), kStatusPageReaders);
  try {
    for (std::size_t i = 1; i < count; ++i) readers.emplace_back(read_pages);
  } catch (const std::system_error&) {
    // Fewer readers than pages is only slower.
  }
  read_pages();
  // The readers use locals of this call by reference, and destroying a joinable std::thread
  // terminates the process, so they are joined before the return.
  for (auto& reader : readers) reader.join();
  return shown;
}

Result<AppearanceStatus> collect_appearance_status() {
  TESSALY_TRY_ASSIGN(auto paths, core::resolve_paths());
  return appearance_status_in(paths.runtime);
}

Result<std::string> clear_appearance_session_in(const fs::path& runtime) {
  auto stored = read_appearance_state(runtime);
  // An unreadable file is answered as already official and left as it is. The error test comes
  // first because `stored->` needs a value.
  if (!stored.ok() || stored->selected_theme == kOfficialTheme) return std::string(kSessionAlreadyOfficial);
  // A failed write returns its error here, so the cleared text is given only after a successful
  // write.
  TESSALY_TRY(write_appearance_state(runtime, official_state(core::unix_timestamp())));
  return std::string(kSessionCleared);
}

Result<std::string> clear_appearance_session() {
  TESSALY_TRY_ASSIGN(auto paths, core::resolve_paths());
  return clear_appearance_session_in(paths.runtime);
}

}  // namespace tessaly::appearance
