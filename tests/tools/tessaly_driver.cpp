// tessaly-driver <command> [<json-argument-object>]
//
// Runs one command through the same command surface as the window: each event as a JSON line as it
// happens, then {"ok":true,"value":...} or {"ok":false,"error":...}; exit 0 or 1 (2 for a wrong
// command line). Uses the real environment (HOME, proxies, TESSALY_*).

#include <cstdio>
#include <optional>
#include <string>

#include "app/command_surface.hpp"
#include "app/json_lines.hpp"
#include "setup/token_helper.hpp"

namespace {

// Like `tessaly`, the driver is the token helper when argv[1] is the token-helper switch: first
// thing, before the surface starts any thread.
std::optional<int> run_token_helper_if_asked(int argc, char** argv) {
  return tessaly::setup::try_run_token_helper_from_args(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = run_token_helper_if_asked(argc, argv)) return *code;

  if (argc < 2 || argc > 3) {
    std::fputs("usage: tessaly-driver <command> [<json-argument-object>]\n", stderr);
    return 2;
  }
  std::string arguments = argc == 3 ? argv[2] : "{}";

  tessaly::app::JsonLinesSink sink(stdout);
  tessaly::app::Reply reply{tessaly::app::Reply::Kind::ShellError, ""};
  {
    tessaly::app::CommandSurface surface(sink);
    reply = surface.invoke_blocking(argv[1], std::move(arguments));
  }
  sink.write_line(tessaly::app::final_line(reply));
  return reply.kind == tessaly::app::Reply::Kind::Value ? 0 : 1;
}
