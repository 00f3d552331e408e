// The TOML editor and the managed write and clean of Codex's config.toml:
// - a document the editor reads renders back to the same bytes, and the parse (TOML 1.1, as Codex
//   reads it) accepts nothing that the editor refuses;
// - installing the managed provider and removing it again keeps every key and value of the
//   user's (the parsed trees are compared) and every comment line, in order;
// - a write that fails leaves the file's bytes as they were.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <toml++/toml.h>

#include "core/text.hpp"
#include "fakes/toml_compare.hpp"
#include "fuzz_check.hpp"
#include "setup/codex_config_clean.hpp"
#include "setup/codex_config_facts.hpp"
#include "setup/codex_config_filter.hpp"
#include "setup/codex_config_text.hpp"
#include "setup/codex_config_writer.hpp"
#include "setup/toml_editor.hpp"

using namespace tessaly;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProviderIds[] = {"tessaly_router", "local_lmstudio", "local_ollama",
                                             "orvane_gateway", "custom_noauth",  "orvane"};

// The text as Codex reads it (TOML 1.1).
std::optional<toml::table> parse(std::string_view text) {
  auto parsed = setup::parse_toml(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The tree without what the program owns.
toml::table user_part(toml::table tree) {
  for (const char* key : {"model", "model_provider", "model_catalog_json", "model_reasoning_effort"}) tree.erase(key);
  if (auto* providers = tree.get_as<toml::table>("model_providers")) {
    for (auto id : kProviderIds) providers->erase(id);
    if (providers->empty()) tree.erase("model_providers");
  }
  return tree;
}

// Whole-line comments (not inside a multi-line value), trimmed.
std::vector<std::string> comment_lines(std::string_view text) {
  std::string normalized;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      normalized += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      normalized += text[i];
    }
  }
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < normalized.size();) {
    std::size_t end = normalized.find('\n', start);
    if (end == std::string::npos) end = normalized.size();
    lines.push_back(std::string_view(normalized).substr(start, end - start));
    start = end + 1;
  }
  auto scans = setup::scan_toml_lines(lines);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string line = core::trim(lines[i]);
    if (line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
    if (!scans[i].continuation && line.starts_with('#')) out.push_back(line);
  }
  return out;
}

bool in_order(const std::vector<std::string>& wanted, const std::vector<std::string>& have) {
  std::size_t j = 0;
  for (const auto& line : have)
    if (j < wanted.size() && line == wanted[j]) ++j;
  return j == wanted.size();
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void put(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

const fs::path& config_path() {
  static const fs::path path = [] {
    std::string base = fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
    std::string dir = base + "/tessaly-toml-fuzz-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    fs::create_directories(fs::path(dir) / ".codex");
    return fs::path(dir) / ".codex" / "config.toml";
  }();
  return path;
}

setup::InstallState state() {
  setup::InstallState s;
  s.provider_id = "tessaly_router";
  s.provider_display_name = "Tessaly Router";
  s.model = "gpt-5-codex";
  s.gateway_base_url = "https://api.example.com/v1";
  s.token_mode = "static";
  s.wire_api = "responses";
  s.model_catalog_path = "/home/u/runtime/models.json";
  return s;
}

const setup::TokenHelperCommand kCommand{"/opt/Tessaly/tessaly",
                                         {"--tessaly-token-helper", "/home/u/runtime/config.json"}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1 << 16) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool utf8 = core::is_valid_utf8(text);
  const auto original = utf8 ? parse(text) : std::nullopt;

  auto doc = setup::TomlDocument::parse(text);
  if (doc.ok()) FUZZ_CHECK(doc->render() == text, fuzz::printable(text));
  FUZZ_CHECK(doc.ok() || !original, fuzz::printable(text) + "\nrefused by the editor: " + doc.error());

  const fs::path& path = config_path();
  put(path, text);
  auto written = setup::write_codex_config(path, state(), kCommand);
  if (!written.ok()) {
    FUZZ_CHECK(fs::exists(path) && read_all(path) == text, fuzz::printable(text) + "\nfailed: " + written.error());
    return 0;
  }
  const std::string after_write = read_all(path);
  const auto written_tree = parse(after_write);
  FUZZ_CHECK(written_tree.has_value(), fuzz::printable(text) + "\nwrote " + fuzz::printable(after_write));
  FUZZ_CHECK(setup::codex_config_matches(path, state()), fuzz::printable(after_write));

  setup::ManagedCodexEntries entries;
  entries.catalog_path = state().model_catalog_path;
  auto cleaned = setup::clean_codex_config(path, entries);
  FUZZ_CHECK(cleaned.ok(), fuzz::printable(after_write) + "\n" + (cleaned.ok() ? "" : cleaned.error()));
  const std::string after_clean = fs::exists(path) ? read_all(path) : std::string();
  // Unless the user's own text names what the presence check looks for.
  const std::string users_text = setup::remove_managed_blocks(text);
  bool names_managed = false;
  for (const char* sought :
       {"tessaly_router", "model_catalog_json", "# >>> Tessaly Managed Config", "# >>> OrvaneCodex Gateway PoC"})
    names_managed = names_managed || users_text.find(sought) != std::string::npos;
  if (!names_managed)
    FUZZ_CHECK(!setup::managed_config_present(path, entries).value_or(true), fuzz::printable(after_clean));
  fs::create_directories(path.parent_path());  // a clean that leaves nothing removes the folder

  if (!original) return 0;
  const auto cleaned_tree = parse(after_clean);
  FUZZ_CHECK(cleaned_tree.has_value(), fuzz::printable(after_clean));
  // The write puts these at the top level with the values that the clean removes.
  for (const char* key : {"model", "model_provider", "model_catalog_json"})
    FUZZ_CHECK(!cleaned_tree->contains(key), std::string(key) + " left in\n" + fuzz::printable(after_clean));
  FUZZ_CHECK(fakes::same_node(user_part(*original), user_part(*cleaned_tree)),
             fuzz::printable(text) + "\nwritten:\n" + fuzz::printable(after_write) + "\ncleaned:\n" +
                 fuzz::printable(after_clean));

  // The comments that the line filter keeps, unless the write had more of the program's
  // entries to remove (sections in other forms go with the comments in them).
  const std::string& filtered = users_text;
  const auto filtered_tree = parse(filtered);
  bool filter_got_all = filtered_tree.has_value();
  // A managed key written as a table goes with its section when the write sets it.
  for (const char* key : {"model", "model_provider", "model_catalog_json", "model_reasoning_effort"})
    filter_got_all = filter_got_all && !(filtered_tree && filtered_tree->get_as<toml::table>(key));
  if (const auto* providers = filtered_tree ? filtered_tree->get_as<toml::table>("model_providers") : nullptr) {
    for (auto id : kProviderIds) filter_got_all = filter_got_all && !providers->contains(id);
  }
  if (filter_got_all) {
    const auto comments = comment_lines(filtered);
    FUZZ_CHECK(in_order(comments, comment_lines(after_write)),
               fuzz::printable(text) + "\nwritten:\n" + fuzz::printable(after_write));
    FUZZ_CHECK(in_order(comments, comment_lines(after_clean)),
               fuzz::printable(text) + "\ncleaned:\n" + fuzz::printable(after_clean));
  }
  return 0;
}
