/*
 * Builds a text listing of a bundle's signing team from a plain file inside it. Each failed check
 * returns early with exit code 1 and one line in `err`; a readable team file gives exit code 0.
 * `out` stays empty on every path.
 */
#include "platform/code_signature.hpp"

#include <fstream>
#include <system_error>

#include "platform/plist_reader.hpp"

namespace tessaly::platform {
namespace {

namespace fs = std::filesystem;

// A team identifier is ten characters; the cap only keeps a stray large file out of memory.
constexpr std::size_t kMaxTeamFileBytes = 4096;

std::string trim_ascii(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  auto begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(kSpace);
  return std::string(text.substr(begin, end - begin + 1));
}

}  // namespace

SignatureListing code_signature_listing(const fs::path& bundle) {
  SignatureListing listing;
  std::error_code ec;
  // With `ec` a failed lookup yields false instead of throwing, so it counts as missing.
  if (!fs::exists(bundle, ec)) {
    listing.exit_code = 1;
    listing.err = bundle.string() + ": No such file or directory\n";
    return listing;
  }

  const fs::path team_file = bundle / "Contents" / "_CodeSignature" / "TeamIdentifier";
  if (!fs::is_regular_file(team_file, ec)) {
    listing.exit_code = 1;
    listing.err = bundle.string() + ": code object is not signed at all\n";
    return listing;
  }
  std::ifstream in(team_file, std::ios::binary);
  std::string content(kMaxTeamFileBytes, '\0');
  if (in.is_open()) in.read(content.data(), static_cast<std::streamsize>(content.size()));
  // A file shorter than the buffer sets eofbit and failbit, so only bad() means a read error.
  if (!in.is_open() || in.bad()) {
    listing.exit_code = 1;
    listing.err = bundle.string() + ": code object is not signed at all\n";
    return listing;
  }
  // Drops the unread NUL padding, which trim_ascii would keep.
  content.resize(static_cast<std::size_t>(in.gcount()));
  // Without a newline, npos takes the whole text; " AB \r\nCD" gives "AB".
  std::string team = trim_ascii(std::string_view(content).substr(0, content.find('\n')));
  if (team.empty()) team = "not set";

  if (auto identifier = read_plist_value(bundle / "Contents" / "Info.plist", "CFBundleIdentifier"))
    listing.err += "Identifier=" + *identifier + "\n";
  listing.err += "TeamIdentifier=" + team + "\n";
  return listing;
}

}  // namespace tessaly::platform
