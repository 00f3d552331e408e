#pragma once

// The command surface: the one dispatcher behind which every named command of the page runs.

#include <functional>
#include <memory>
#include <string>

#include "core/event_sink.hpp"

namespace tessaly::app {

class CommandRegistry;

// How one invocation ended.
struct Reply {
  enum class Kind {
    Value,       // `json` is the command's result
    Rejection,   // `json` is the rejection value: an error envelope object (or a JSON string)
    ShellError,  // `json` is a plain text: unreadable arguments or an unregistered command
  };
  Kind kind;
  std::string json;
};

// The 38 named commands behind one dispatcher. Events go to the sink given at construction.
class CommandSurface {
 public:
  // The commands of the subsystems built into this program (register_program_commands).
  explicit CommandSurface(core::EventSink& events);
  // Exactly the bodies of `registry` (tests bind stand-ins here).
  CommandSurface(core::EventSink& events, CommandRegistry registry);
  ~CommandSurface();  // waits for running tasks
  CommandSurface(const CommandSurface&) = delete;
  CommandSurface& operator=(const CommandSurface&) = delete;

  // Starts the command on the blocking pool. `done` is called exactly once: on a pool thread, or
  // before `invoke` returns for an immediate rejection.
  void invoke(std::string name, std::string args_json, std::function<void(Reply)> done);
  Reply invoke_blocking(std::string name, std::string args_json);

  // Asks the Codex CLI again on the pool (official_app::recheck_codex_cli): once per start of a long-lived
  // surface, so that an answer kept by an earlier start does not stay when it is no longer true.
  void recheck_codex_cli();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaly::app
