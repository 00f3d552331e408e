/*
 * Tests the model catalog that setup writes as models.json next to the install state, and the two
 * helpers that prepare its modalities. The file tests go from an InstallState through
 * write_model_catalog to the bytes on disk. The helper tests cover the list written for one model
 * and the map built from a service's entries.
 */
#include "setup/model_catalog.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "router/router_client.hpp"
#include "transaction/read_guard.hpp"
#include "transaction/test_support.hpp"

namespace tessaly::setup {
namespace {

using transaction::testing::read_bytes;
using transaction::testing::TempDir;

// Model a has no modality entry, and the list of b is out of order and holds video, so both paths
// of the modality rule reach the golden file.
InstallState catalog_state() {
  InstallState s;
  s.provider_display_name = "Tessaly Router";
  s.gateway_base_url = "https://api.example.com/v1";
  s.available_models = {"a", "b"};
  s.model = "b";
  s.model_input_modalities = {{"b", {"image", "video", "text"}}};
  return s;
}

TEST(ModelCatalog, FileMatchesGolden) {
  TempDir dir;
  auto path = write_model_catalog(dir / "runtime", catalog_state());
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, dir / "runtime" / "models.json");
  auto golden = read_bytes(std::filesystem::path(TESSALY_SOURCE_DIR) / "tests/setup/data/toml/catalog.models.json");
  // Without this check two unreadable files would compare equal as empty optionals.
  ASSERT_TRUE(golden.has_value());
  EXPECT_EQ(read_bytes(*path), golden);
}

TEST(ModelCatalog, NoModelsGiveAnEmptyList) {
  TempDir dir;
  InstallState state = catalog_state();
  state.available_models.clear();
  auto path = write_model_catalog(dir.path(), state);
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(read_bytes(*path), "{\n  \"models\": []\n}\n");
}

TEST(ModelCatalog, FailedWriteKeepsThePreviousCatalog) {
  TempDir dir;
  ASSERT_TRUE(write_model_catalog(dir.path(), catalog_state()).ok());
  auto before = read_bytes(dir / "models.json");
  files::ScopedFaultHook hook(
      [](files::FsOp op, const std::filesystem::path&) { return op == files::FsOp::write ? ENOSPC : 0; });
  // An empty state would give a different catalog, so unchanged bytes show that the failed write
  // replaced nothing.
  auto failed = write_model_catalog(dir.path(), InstallState{});
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().starts_with("写入模型目录失败: ")) << failed.error();
  EXPECT_EQ(read_bytes(dir / "models.json"), before);
}

TEST(ModelCatalog, InputModalitiesFollowTheListedOrder) {
  using List = std::vector<std::string>;
  // No list at all means text and image, while an empty list means text alone. Text is put in even
  // when it was not given, repeats collapse and video is dropped.
  const std::pair<std::optional<List>, List> cases[] = {
      {std::nullopt, {"text", "image"}},
      {List{"image", "text"}, {"text", "image"}},
      {List{"audio", "image", "audio"}, {"text", "audio", "image"}},
      {List{"video"}, {"text"}},
      {List{}, {"text"}},
      {List{"text", "text", "image"}, {"text", "image"}},
  };
  for (const auto& [given, expected] : cases) {
    EXPECT_EQ(catalog_input_modalities(given ? &*given : nullptr), expected);
  }
}

TEST(ModelCatalog, ModalityMapKeepsListedEntriesAndTheLastListOfAnId) {
  // The entry without a list gets no key, the empty list keeps its key, and the second z replaces
  // the first.
  std::vector<router::ModelEntry> entries = {
      {"z", std::vector<std::string>{"text"}},
      {"a", std::nullopt},
      {"m", std::vector<std::string>{}},
      {"z", std::vector<std::string>{"image"}},
  };
  ModalityMap expected = {{"m", {}}, {"z", {"image"}}};
  EXPECT_EQ(build_modality_map(entries), expected);
}

}  // namespace
}  // namespace tessaly::setup
