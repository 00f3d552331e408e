// tessaly-driver <command> [<json-argument-object>]
// tessaly-driver --session
//
// Runs commands through the same command surface as the window. One command: each event as a JSON
// line as it happens, then {"ok":true,"value":...} or {"ok":false,"error":...}; exit 0 or 1 (2 for a
// wrong command line). Session: reads lines "[&]<command>[ <json>]" from standard input as they
// come and runs them on one surface, each awaited unless it starts with "&"; events as they happen,
// per command {"command":"<name>","ok":...,"value"|"error":...}; at the end of the input it waits
// for the running commands and exits 0; like the window, a session asks the Codex CLI again once
// in the background. Uses the real environment (HOME, proxies, TESSALY_*); the
// test settings of fakes/test_appearance_hooks.hpp, fakes/test_fault_hooks.hpp,
// fakes/test_stop_hooks.hpp and fakes/test_update_hooks.hpp included.

#include <condition_variable>
#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "app/argument_decoding.hpp"
#include "app/command_surface.hpp"
#include "app/json_lines.hpp"
#include "core/json.hpp"
#include "fakes/test_appearance_hooks.hpp"
#include "fakes/test_fault_hooks.hpp"
#include "fakes/test_stop_hooks.hpp"
#include "fakes/test_update_hooks.hpp"
#include "setup/token_helper.hpp"

namespace {

using tessaly::app::Reply;

// Like `tessaly`, the driver is the token helper when argv[1] is the token-helper switch: first
// thing, before the surface starts any thread.
std::optional<int> run_token_helper_if_asked(int argc, char** argv) {
  return tessaly::setup::try_run_token_helper_from_args(argc, argv);
}

std::string command_line(const std::string& name, const Reply& reply) {
  auto parsed = tessaly::core::parse_ordered_json(tessaly::app::final_line(reply));
  tessaly::core::OrderedJson line = tessaly::core::OrderedJson::object();
  line["command"] = tessaly::app::bounded_echo(name);  // as the shell repeats it
  for (auto& [key, value] : parsed->items()) line[key] = value;
  return tessaly::core::to_compact(line);
}

int run_session(tessaly::app::JsonLinesSink& sink, tessaly::app::CommandSurface& surface) {
  std::mutex mutex;
  std::condition_variable idle;
  int running = 0;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    bool detached = !line.empty() && line.front() == '&';
    if (detached) line.erase(0, 1);
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    std::size_t start = line.find_first_not_of(" \t");
    std::size_t end = line.find_first_of(" \t", start);
    std::string name = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string arguments = "{}";
    if (end != std::string::npos) {
      std::size_t from = line.find_first_not_of(" \t", end);
      if (from != std::string::npos) arguments = line.substr(from);
    }

    {
      std::lock_guard lock(mutex);
      ++running;
    }
    auto finished = std::make_shared<std::promise<void>>();
    auto done = finished->get_future();
    surface.invoke(name, std::move(arguments), [&, name, finished](Reply reply) {
      sink.write_line(command_line(name, reply));
      finished->set_value();
      // The last touch of the session's state, under its lock: once `running` reads 0 the session
      // may end and take the mutex and the condition with it.
      std::lock_guard lock(mutex);
      --running;
      idle.notify_all();
    });
    if (!detached) done.wait();
  }
  std::unique_lock lock(mutex);
  idle.wait(lock, [&] { return running == 0; });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = run_token_helper_if_asked(argc, argv)) return *code;

  bool session = argc == 2 && std::string(argv[1]) == "--session";
  if (!session && (argc < 2 || argc > 3)) {
    std::fputs("usage: tessaly-driver <command> [<json-argument-object>] | tessaly-driver --session\n", stderr);
    return 2;
  }

  tessaly::app::JsonLinesSink sink(stdout);
  tessaly::testing::install_test_update_hooks(argc, argv);
  tessaly::testing::install_test_appearance_hooks();
  tessaly::testing::install_test_fault_hooks();
  tessaly::testing::install_test_stop_hooks();
  if (session) {
    tessaly::app::CommandSurface surface(sink);
    surface.recheck_codex_cli();  // a long-lived start, as the window's
    return run_session(sink, surface);
  }

  std::string arguments = argc == 3 ? argv[2] : "{}";
  Reply reply{Reply::Kind::ShellError, ""};
  {
    tessaly::app::CommandSurface surface(sink);
    reply = surface.invoke_blocking(argv[1], std::move(arguments));
  }
  sink.write_line(tessaly::app::final_line(reply));
  return reply.kind == Reply::Kind::Value ? 0 : 1;
}
