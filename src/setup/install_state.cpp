/*
 * Converts the install record between its struct and JSON text, and reads and replaces the file
 * that holds it. Reading goes from the file's bytes through a UTF-8 check into the parser; writing
 * goes from the renderer through that same parser before the file is replaced. The two sides must
 * therefore agree on the key names and on which keys may be absent. Parsing stops at the first
 * field that fails and hands back its error.
 */
#include "setup/install_state.hpp"

#include "core/json.hpp"
#include "core/text.hpp"
#include "transaction/managed_files.hpp"
#include "transaction/managed_write.hpp"
#include "transaction/read_guard.hpp"

namespace tessaly::setup {

namespace fs = std::filesystem;
using core::err;
using core::OrderedJson;
using core::Result;

namespace {

// One element of the wrong type fails the whole list, and the error carries the name of the list's
// key. An empty array gives an empty list.
Result<std::vector<std::string>> text_list(const OrderedJson& v, std::string_view key) {
  if (!v.is_array()) return core::invalid_type(v, "a sequence", key);
  std::vector<std::string> out;
  for (const auto& item : v) {
    if (!item.is_string()) return core::invalid_type(item, "a string", key);
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

fs::path state_path(const fs::path& runtime) { return runtime / transaction::kRuntimeStateFile; }

Result<InstallState> parse_state(std::string_view text) {
  TESSALY_TRY_ASSIGN(OrderedJson doc, core::parse_ordered_json(text));
  // A bare array or number is valid JSON too, so the type is settled before the first field is
  // looked up.
  if (!doc.is_object()) return err(std::string("invalid type: ") + doc.type_name() + ", expected struct InstallState");

  InstallState s;
  TESSALY_TRY_ASSIGN(s.version, core::text_field(doc, "version"));
  TESSALY_TRY_ASSIGN(s.provider_id, core::text_field(doc, "providerId"));
  TESSALY_TRY_ASSIGN(s.provider_display_name, core::text_field(doc, "providerDisplayName"));
  TESSALY_TRY_ASSIGN(s.model, core::text_field(doc, "model"));
  TESSALY_TRY_ASSIGN(s.gateway_base_url, core::text_field(doc, "gatewayBaseUrl"));
  TESSALY_TRY_ASSIGN(s.token_mode, core::text_field(doc, "tokenMode"));
  TESSALY_TRY_ASSIGN(s.wire_api, core::text_field(doc, "wireApi"));
  // An absent key leaves the list empty. A null is present and is no array, so it fails here,
  // unlike a null in the optional text keys below.
  if (auto it = doc.find("availableModels"); it != doc.end()) {
    TESSALY_TRY_ASSIGN(s.available_models, text_list(*it, "availableModels"));
  }
  if (auto it = doc.find("modelInputModalities"); it != doc.end()) {
    if (!it->is_object()) return core::invalid_type(*it, "a map", "modelInputModalities");
    for (const auto& [model, list] : it->items()) {
      // A model with an empty list still gets an entry. That differs from having no entry: the
      // model catalog gives the first "text" alone and the second "text" and "image".
      TESSALY_TRY_ASSIGN(s.model_input_modalities[model], text_list(list, "modelInputModalities"));
    }
  }
  TESSALY_TRY_ASSIGN(s.key_path, core::optional_text_field(doc, "keyPath"));
  TESSALY_TRY_ASSIGN(s.secret_storage, core::optional_text_field(doc, "secretStorage"));
  TESSALY_TRY_ASSIGN(s.key_sha256, core::optional_text_field(doc, "keySha256"));
  TESSALY_TRY_ASSIGN(s.model_catalog_path, core::optional_text_field(doc, "modelCatalogPath"));
  TESSALY_TRY_ASSIGN(s.responses_verified_at, core::optional_text_field(doc, "responsesVerifiedAt"));
  TESSALY_TRY_ASSIGN(s.responses_protocol, core::optional_text_field(doc, "responsesProtocol"));
  TESSALY_TRY_ASSIGN(s.transaction_id, core::optional_text_field(doc, "transactionId"));
  TESSALY_TRY_ASSIGN(s.installed_at, core::text_field(doc, "installedAt"));
  // Absent or null keeps no record, while {} gives a record with no lines in it. The shape is read
  // only inside this branch, so a shape without lines is ignored.
  if (auto it = doc.find("codexUserLines"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return core::invalid_type(*it, "a map", "codexUserLines");
    CodexUserLines lines;
    for (const auto& [key, line] : it->items()) {
      if (!line.is_string()) return core::invalid_type(line, "a string", "codexUserLines");
      lines[key] = line.get<std::string>();
    }
    if (auto shape = doc.find("codexUserFileShape"); shape != doc.end() && !shape->is_null()) {
      if (!shape->is_object()) return core::invalid_type(*shape, "an object", "codexUserFileShape");
      CodexFileShape taken;
      TESSALY_TRY_ASSIGN(taken.head, core::text_field(*shape, "head"));
      TESSALY_TRY_ASSIGN(taken.tail, core::text_field(*shape, "tail"));
      // A shape needs all three members; a missing `crlf` fails the whole state instead of falling
      // back to false.
      auto crlf = shape->find("crlf");
      if (crlf == shape->end()) return core::missing_field("crlf");
      if (!crlf->is_boolean()) return core::invalid_type(*crlf, "a boolean", "crlf");
      taken.crlf = crlf->get<bool>();
      lines.shape = std::move(taken);
    }
    s.codex_user_lines = std::move(lines);
  }
  return s;
}

// The order of the assignments is the order of the keys in the file, so moving a line here moves
// its key.
std::string render_state(const InstallState& s) {
  OrderedJson doc = OrderedJson::object();
  doc["version"] = s.version;
  doc["providerId"] = s.provider_id;
  doc["providerDisplayName"] = s.provider_display_name;
  doc["model"] = s.model;
  doc["gatewayBaseUrl"] = s.gateway_base_url;
  doc["tokenMode"] = s.token_mode;
  doc["wireApi"] = s.wire_api;
  doc["availableModels"] = s.available_models;
  // A left-out map reads back as an empty one, so nothing is lost by omitting it.
  if (!s.model_input_modalities.empty()) {
    OrderedJson map = OrderedJson::object();
    for (const auto& [model, list] : s.model_input_modalities) map[model] = list;
    doc["modelInputModalities"] = std::move(map);
  }
  // Writes no key for an absent value, never a null. A present but empty text is still written, so
  // the two stay apart on reading.
  auto optional = [&](const char* key, const std::optional<std::string>& value) {
    if (value) doc[key] = *value;
  };
  optional("keyPath", s.key_path);
  optional("secretStorage", s.secret_storage);
  optional("keySha256", s.key_sha256);
  optional("modelCatalogPath", s.model_catalog_path);
  optional("responsesVerifiedAt", s.responses_verified_at);
  optional("responsesProtocol", s.responses_protocol);
  optional("transactionId", s.transaction_id);
  doc["installedAt"] = s.installed_at;
  if (s.codex_user_lines) {
    OrderedJson lines = OrderedJson::object();
    // The loop sees only the map's entries. The shape is a separate member of the record and gets
    // its own key below.
    for (const auto& [key, line] : *s.codex_user_lines) lines[key] = line;
    doc["codexUserLines"] = std::move(lines);
    if (const auto& shape = s.codex_user_lines->shape) {
      OrderedJson taken = OrderedJson::object();
      taken["head"] = shape->head;
      taken["tail"] = shape->tail;
      taken["crlf"] = shape->crlf;
      doc["codexUserFileShape"] = std::move(taken);
    }
  }
  return core::to_pretty(doc);
}

// There is no default record: a file that cannot be read is a failure, and
// forget_codex_user_lines, for one, takes that as nothing to do.
Result<InstallState> read_state(const fs::path& runtime) {
  std::string text;
  if (int e = files::read_file(state_path(runtime), text)) return err(files::os_error_text(e));
  // Checked before parsing so that bad bytes are reported with this text and not as a JSON error.
  if (!core::is_valid_utf8(text)) return err("stream did not contain valid UTF-8");
  return parse_state(text);
}

core::Status write_state(const fs::path& runtime, const InstallState& state) {
  if (int e = files::make_dirs(runtime)) return err("创建数据目录失败: " + files::os_error_text(e));
  std::string text = render_state(state);
  // The writer never fails on its own: invalid UTF-8 is replaced. The read-back catches anything
  // that would not come back as written.
  if (auto back = parse_state(text); !back) return err("校验助手状态失败: " + back.error());
  // Added after the check; the parser accepts white space after the object, so the file reads back
  // the same.
  text += '\n';
  if (auto written = transaction::managed_write(state_path(runtime), text); !written) {
    return err("写入助手状态失败: " + written.error());
  }
  return {};
}

core::Status forget_codex_user_lines(const fs::path& runtime) {
  auto state = read_state(runtime);
  if (!state || !state->codex_user_lines) return {};
  // The shape lives inside the record and goes with it, so neither key is rendered. The file is
  // rebuilt from the parsed fields, so keys the parser ignores are not carried over.
  state->codex_user_lines.reset();
  return write_state(runtime, *state);
}

}  // namespace tessaly::setup
