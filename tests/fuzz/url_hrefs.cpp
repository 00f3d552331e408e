// Prints, for each file named, one JSON line with what the URL parser makes of its bytes alone
// and against the base that url_fuzz uses: {"absolute": href or null, "relative": href or null}.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "core/json.hpp"
#include "core/url.hpp"

int main(int argc, char** argv) {
  using namespace tessaly;
  const core::Url base = *core::parse_url("http://user:pass@example.org:8080/a/b/c?q#f");
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    core::Json line = core::Json::object();
    auto absolute = core::parse_url(bytes);
    auto relative = core::parse_url(bytes, base);
    line["absolute"] = absolute.ok() ? core::Json(absolute->href()) : core::Json(nullptr);
    line["relative"] = relative.ok() ? core::Json(relative->href()) : core::Json(nullptr);
    std::printf("%s\n", core::to_compact(line).c_str());
  }
  return 0;
}
