#pragma once

// The model catalog that Codex reads through `model_catalog_json`: `models.json` in the runtime
// directory, one entry per available model with fixed capability values.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "setup/install_state.hpp"

namespace tessaly::setup {

// "text" first, then "image" and "audio" in the order the list names them, each once; other words
// are left out. Without a list: "text", "image".
std::vector<std::string> catalog_input_modalities(const std::vector<std::string>* modalities);

// The document {"models": [...]} for the state's `availableModels`, in their order.
core::Json model_catalog_document(const InstallState& state);

// Writes `models.json` atomically and returns its path. Failure texts: "校验模型目录失败: {}",
// "写入模型目录失败: {}".
core::Result<std::filesystem::path> write_model_catalog(const std::filesystem::path& runtime,
                                                        const InstallState& state);

// The modality map of a model list: every entry that carries a modality list (`input_modalities`,
// an optional list of texts), under its `id`; of entries sharing an id the later one's list stands.
template <class Entries>
ModalityMap build_modality_map(const Entries& entries) {
  ModalityMap map;
  for (const auto& entry : entries) {
    if (entry.input_modalities) map[entry.id] = *entry.input_modalities;
  }
  return map;
}

}  // namespace tessaly::setup
