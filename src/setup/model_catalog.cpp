/*
 * Builds the list of model entries from an install state and writes it to the runtime directory.
 * Ids, the chosen model, the provider's name, the address and the modalities come from the state;
 * the other values are constants. The rendered text is parsed back before the file is replaced, so
 * a failed check leaves the earlier catalog in place.
 */
#include "setup/model_catalog.hpp"

#include <algorithm>

#include "transaction/managed_files.hpp"
#include "transaction/managed_write.hpp"

namespace tessaly::setup {

namespace fs = std::filesystem;
using core::err;
using core::Json;

namespace {

constexpr const char* kBaseInstructions =
    "You are Codex, a coding agent. Follow the user's instructions and use the available tools carefully.";

Json reasoning_levels() {
  static const std::pair<const char*, const char*> levels[] = {
      {"minimal", "Minimal reasoning"}, {"low", "Light reasoning"},   {"medium", "Balanced reasoning"},
      {"high", "More reasoning"},       {"xhigh", "Extra reasoning"},
  };
  Json out = Json::array();
  // Braced pairs that each begin with a text become one JSON object, not an array of arrays.
  for (const auto& [effort, description] : levels) out.push_back({{"description", description}, {"effort", effort}});
  return out;
}

}  // namespace

std::vector<std::string> catalog_input_modalities(const std::vector<std::string>* modalities) {
  // A null pointer means the state says nothing about the model. An empty list is an answer, and
  // gives "text" alone.
  if (modalities == nullptr) return {"text", "image"};
  std::vector<std::string> out{"text"};
  for (const auto& word : *modalities) {
    // Searching the output drops repeats: audio, text, image, audio gives text, audio, image.
    if ((word == "image" || word == "audio") && std::find(out.begin(), out.end(), word) == out.end()) {
      out.push_back(word);
    }
  }
  return out;
}

Json model_catalog_document(const InstallState& state) {
  Json models = Json::array();
  for (const auto& id : state.available_models) {
    auto found = state.model_input_modalities.find(id);
    // Points into the state's map, which stays unchanged during the call, so no list is copied.
    const auto* modalities = found == state.model_input_modalities.end() ? nullptr : &found->second;
    Json entry = Json::object();
    entry["base_instructions"] = kBaseInstructions;
    entry["default_reasoning_level"] = "medium";
    entry["default_reasoning_summary"] = "none";
    entry["default_verbosity"] = "low";
    entry["description"] = id + " via " + state.gateway_base_url;
    entry["display_name"] = id + " \xC2\xB7 " + state.provider_display_name;
    entry["experimental_supported_tools"] = Json::array();
    entry["input_modalities"] = catalog_input_modalities(modalities);
    // The configured model gets 0 and the others 10. If that model is not in the available list,
    // no entry gets 0.
    entry["priority"] = id == state.model ? 0 : 10;
    entry["shell_type"] = "shell_command";
    entry["slug"] = id;
    entry["support_verbosity"] = false;
    entry["supported_in_api"] = true;
    entry["supported_reasoning_levels"] = reasoning_levels();
    entry["supports_parallel_tool_calls"] = true;
    entry["supports_reasoning_summaries"] = false;
    entry["truncation_policy"] = {{"limit", 10000}, {"mode", "tokens"}};
    entry["visibility"] = "list";
    models.push_back(std::move(entry));
  }
  return Json{{"models", std::move(models)}};
}

core::Result<fs::path> write_model_catalog(const fs::path& runtime, const InstallState& state) {
  fs::path target = runtime / transaction::kModelCatalogFile;
  // Serialising cannot fail (invalid UTF-8 is replaced); the read-back guards what is written.
  std::string text = core::to_pretty(model_catalog_document(state));
  if (auto back = core::parse_json(text); !back) return err("校验模型目录失败: " + back.error());
  text += '\n';
  if (auto written = transaction::managed_write(target, text); !written) {
    return err("写入模型目录失败: " + written.error());
  }
  return target;
}

}  // namespace tessaly::setup
