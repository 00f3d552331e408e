#pragma once

// The code-signature listing of an app bundle, which on Linux reads a stand-in team file.

#include <filesystem>
#include <string>

namespace tessaly::platform {

// What a code-signature display tool reports for a bundle: exit code and both output streams.
struct SignatureListing {
  int exit_code = 0;
  std::string out;
  std::string err;
};

// Linux has no code signatures. The stand-in reads the plain-text team file
// Contents/_CodeSignature/TeamIdentifier of `bundle` and lists, on `err` as the tool does:
//   Identifier=<CFBundleIdentifier>   (when Contents/Info.plist names one)
//   TeamIdentifier=<first line of the team file, trimmed; "not set" when that is empty>
// A bundle without a team file is unsigned: "<bundle>: code object is not signed at all", exit 1.
// A missing bundle: "<bundle>: No such file or directory", exit 1.
SignatureListing code_signature_listing(const std::filesystem::path& bundle);

}  // namespace tessaly::platform
