// Benchmark helper: `runs` calls of one command on one command surface (as the window makes them),
// in the environment's HOME. start_setup sets up a loopback model service of its own with the key
// and model below; get_system_status and restore_codex_config take no arguments. Prints the wall
// time of each call in milliseconds, one line each, the first call first. Exits 1 when a call
// fails (a setup that does not succeed included).
//   bench-snapshot-history <start_setup|get_system_status|restore_codex_config> [runs]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "app/command_surface.hpp"
#include "core/event_sink.hpp"
#include "fakes/fake_model_service.hpp"

namespace {

class NoEvents final : public tessaly::core::EventSink {
 public:
  void emit(std::string_view, std::string_view) override {}
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: bench-snapshot-history <command> [runs]\n", stderr);
    return 2;
  }
  const std::string command = argv[1];
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;

  tessaly::fakes::FakeModelService service;
  service.on("GET", tessaly::fakes::FakeModelService::kModelsPath,
             tessaly::fakes::FakeReply::json(tessaly::fakes::FakeModelService::models_body({"bench-model"})));
  std::string arguments = "{}";
  if (command == "start_setup") {
    arguments =
        nlohmann::json{{"options", {{"gateway", service.origin()}, {"model", "bench-model"}, {"key", "sk-bench-1234"}}}}
            .dump();
  }

  NoEvents events;
  tessaly::app::CommandSurface surface(events);
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    tessaly::app::Reply reply = surface.invoke_blocking(command, arguments);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    const auto answer = nlohmann::json::parse(reply.json, nullptr, false);
    const bool failed = reply.kind != tessaly::app::Reply::Kind::Value ||
                        (command == "start_setup" && !(answer.is_object() && answer.value("success", false)));
    if (failed) {
      std::fprintf(stderr, "%s failed: %s\n", command.c_str(), reply.json.c_str());
      return 1;
    }
    std::printf("%.3f\n", took.count());
  }
  return 0;
}
