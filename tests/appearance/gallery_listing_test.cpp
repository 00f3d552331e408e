// The gallery's listing read from its body: an answer nested deeper than the gallery's reader
// allows is an invalid answer, with the listing's own text, before its items are walked.

#include <string>

#include <gtest/gtest.h>

#include "appearance/gallery_client.hpp"
#include "fakes/temp_dir.hpp"

namespace tessaly::appearance {
namespace {

TEST(GalleryListing, DeeplyNestedAnswersAreInvalid) {
  fakes::TempDir runtime;
  const std::string deep = std::string(150'000, '[') + std::string(150'000, ']');
  for (const std::string& body : {deep, R"({"items":[{"id":"x","tags":)" + deep + "}]}"}) {
    auto listed = parse_gallery_listing(body, runtime.path());
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error(), "解析在线主题库响应失败: JSON nested deeper than 32 levels");
  }
}

}  // namespace
}  // namespace tessaly::appearance
