// The URL parser: what it accepts is an http(s) URL whose serialisation reads back as itself,
// alone and against a base, with a host free of forbidden code points. Agreement with Node's
// URL on the corpus is checked by url_node_check.js.

#include "core/url.hpp"
#include "fuzz_check.hpp"

using namespace tessaly;

namespace {

bool forbidden_in_domain(unsigned char c) {
  return c <= 0x20 || c == 0x7F || c >= 0x80 ||
         std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

void check_url(std::string_view input, const core::Url& url) {
  const std::string href = url.href();
  const std::string where = fuzz::printable(input) + " gave " + fuzz::printable(href);
  FUZZ_CHECK(url.scheme == "http" || url.scheme == "https", where);
  FUZZ_CHECK(!url.host.empty(), where);
  if (url.host_kind == core::Url::HostKind::domain) {
    for (char c : url.host) FUZZ_CHECK(!forbidden_in_domain(static_cast<unsigned char>(c)), where);
  }
  for (char c : href) FUZZ_CHECK(static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F, where);
  FUZZ_CHECK(href.starts_with(url.scheme + "://") && url.origin() == url.scheme + "://" + url.host_and_port(), where);

  auto again = core::parse_url(href);
  FUZZ_CHECK(again.ok(), where + ": " + (again.ok() ? "" : again.error()));
  FUZZ_CHECK(again->href() == href, where + " then " + again->href());
  auto against_base = core::parse_url(href, url);
  FUZZ_CHECK(against_base.ok() && against_base->href() == href, where);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto url = core::parse_url(input); url.ok()) check_url(input, *url);
  static const core::Url base = *core::parse_url("http://user:pass@example.org:8080/a/b/c?q#f");
  if (auto url = core::parse_url(input, base); url.ok()) check_url(input, *url);
  return 0;
}
