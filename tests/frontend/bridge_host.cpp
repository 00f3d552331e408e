// frontend-bridge-host <frontend-dir>
//
// The page's tests against the real backend: serves the front end on a loopback port beside a
// small bridge over the program's command surface, and runs the loopback fake model service.
//   POST /__bridge/invoke  {"name":..., "args":{...}} -> {"ok":true,"value":...} | {"ok":false,"error":...}
//   GET  /__bridge/events?after=N  events after number N (waits up to 5 s for one):
//        {"next":M,"events":[{"event":...,"payload":...},...]}
//   GET  /__bridge/events?now      no events, and the number of those sent so far: {"next":M,"events":[]}
// Prints "READY <page origin> <model service base URL>" once listening; stops when stdin closes.
// Started with the token-helper switch, it is the token helper, as `tessaly` is.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/command_surface.hpp"
#include "app/json_lines.hpp"
#include "core/json.hpp"
#include "fakes/fake_model_service.hpp"
#include "fakes/test_appearance_hooks.hpp"
#include "fakes/test_update_hooks.hpp"
#include "setup/token_helper.hpp"

namespace {

// Keeps every event as its JSON line, numbered from 1.
class QueueSink final : public tessaly::core::EventSink {
 public:
  void emit(std::string_view event, std::string_view payload_json) override {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(tessaly::app::event_line(event, payload_json));
    }
    cv_.notify_all();
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

  std::string after(std::size_t seen) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return lines_.size() > seen; });
    std::string out = "{\"next\":" + std::to_string(lines_.size()) + ",\"events\":[";
    for (std::size_t i = seen; i < lines_.size(); ++i) out += (i > seen ? "," : "") + lines_[i];
    return out + "]}";
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace

int main(int argc, char** argv) {
  // The setup names this program as Codex's token helper, as it names `tessaly` in the window.
  if (auto code = tessaly::setup::try_run_token_helper_from_args(argc, argv)) return *code;
  if (argc != 2) {
    std::fputs("usage: frontend-bridge-host <frontend-dir>\n", stderr);
    return 2;
  }
  tessaly::fakes::FakeModelService service;
  service.on("GET", tessaly::fakes::FakeModelService::kModelsPath,
             tessaly::fakes::FakeReply::json(tessaly::fakes::FakeModelService::models_body({"gpt-test", "gpt-other"})));
  // The theme gallery's test address and CA, and the themed start's wait, from the test's environment.
  tessaly::testing::install_test_appearance_hooks();
  QueueSink sink;
  tessaly::testing::install_test_update_hooks(argc, argv);
  tessaly::app::CommandSurface surface(sink);

  httplib::Server server;
  if (!server.set_mount_point("/", argv[1])) {
    std::fprintf(stderr, "no front end at %s\n", argv[1]);
    return 1;
  }
  server.Post("/__bridge/invoke", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = tessaly::core::parse_json(req.body);
    if (!body.ok() || !body->is_object() || !(*body)["name"].is_string()) {
      res.status = 400;
      return;
    }
    std::string name = (*body)["name"].get<std::string>();
    std::string args = body->contains("args") && (*body)["args"].is_object() ? (*body)["args"].dump() : "{}";
    std::promise<tessaly::app::Reply> done;
    auto reply = done.get_future();
    surface.invoke(name, args, [&done](tessaly::app::Reply r) { done.set_value(std::move(r)); });
    std::string line = tessaly::app::final_line(reply.get());
    // The events sent so far: the page delivers them before this answer, as the window does.
    res.set_header("X-Tessaly-Events", std::to_string(sink.size()));
    res.set_content(line, "application/json");
  });
  server.Get("/__bridge/events", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.has_param("now")) {
      res.set_content("{\"next\":" + std::to_string(sink.size()) + ",\"events\":[]}", "application/json");
      return;
    }
    std::size_t seen = req.has_param("after") ? std::stoul(req.get_param_value("after")) : 0;
    res.set_content(sink.after(seen), "application/json");
  });

  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0 || service.port() == 0) return 1;
  std::thread listener([&] { server.listen_after_bind(); });
  std::cout << "READY http://127.0.0.1:" << port << " " << service.base_url() << std::endl;

  for (std::string line; std::getline(std::cin, line);) {}
  server.stop();
  listener.join();
  return 0;
}
