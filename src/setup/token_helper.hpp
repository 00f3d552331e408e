#pragma once

#include <optional>
#include <string_view>

namespace tessaly::setup {

// The switch that Codex's configuration passes, and the older one still accepted.
inline constexpr std::string_view kTokenHelperSwitch = "--tessaly-token-helper";
inline constexpr std::string_view kLegacyTokenHelperSwitch = "--orvane-codex-token-helper";

// Token-helper mode: `argv[1]` is one of the switches, `argv[2]` the install-state path, `argv[3]`
// the address of the service the provider entry sends to (absent in entries written before it was
// named; anything after it is ignored). Prints the bearer and a line feed on standard output,
// nothing for a service without a key, or the error and a line feed on standard error; the key of
// a state for another service, or one the state does not name by its digest, is never printed
// (gateway_bearer_from_config), nor a key while a layer of Codex's configuration may send it to
// another address than the state's: the managed provider in config.toml ($CODEX_HOME, else
// ~/.codex), in a profile file beside it (`<name>.config.toml`, what `codex --profile <name>`
// layers) or in a `-c`/`--config` override of the Codex process that runs the helper (read from
// /proc, through the shells in between), and any other provider whose auth runs this helper with
// this state. Only the managed provider's lines are read in full (codex_config_scan.hpp).
// Returns the exit code (0, 1, or 2 when the path is missing), or nullopt when the command line
// does not ask for this mode.
// Needs no display, thread or network; maps nothing but libc.
std::optional<int> try_run_token_helper_from_args(int argc, const char* const* argv);

}  // namespace tessaly::setup
