#pragma once

// What one of Codex's configuration layers says about where its model providers send, read by a
// scan of the text that neither builds a statement list nor judges the rest of the file: it looks
// at the lines that can place a key under `model_providers` (tables, dotted keys, inline tables)
// and skips every other statement by its extent alone, whatever TOML 1.0 or 1.1 form it has. The
// managed provider's lines, and those that hold it (`model_providers = {...}`), are read in full
// (TOML 1.1: `\e` and `\xHH` escapes, inline tables over several lines with a trailing comma); a
// fault there is the scan's error. Another provider's `base_url` and `auth` are read too, and one
// that does not read is noted as no string. Nothing inside a multi-line string, an array or under an
// array of tables is at a path.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tessaly::setup {

// A value found at a path: the decoded text of a string, or none for any other value.
using ScannedValue = std::optional<std::string>;

// One provider id's lines, in every form TOML puts a key at `model_providers.<id>`.
struct ScannedProvider {
  std::vector<ScannedValue> base_urls;
  // `auth.command` or `auth.args` is set, or `auth` is no table.
  bool auth_command_set = false;
  // Every `auth.args` array; an element that is no string is none. An array that does not read
  // holds one none.
  std::vector<std::vector<ScannedValue>> auth_args;
};

struct ProviderScan {
  // Only ids with a `base_url` or an `auth` key.
  std::map<std::string, ScannedProvider> providers;
};

// Scans one layer's text (a byte-order mark is skipped). `managed_id` names the provider whose
// lines are read in full. The error names the line and column, as "expected ']' at line 1, column 32".
core::Result<ProviderScan> scan_codex_providers(std::string_view text, std::string_view managed_id);

}  // namespace tessaly::setup
