/*
 * Keeps one binding per command name and brings both kinds of plain body to the same two-step
 * form: the binding takes the argument and returns a PreparedBody, which the surface runs later
 * with the context.
 */
#include "app/command_registry.hpp"

#include <stdexcept>

#include "app/command_table.hpp"

namespace tessaly::app {

void CommandRegistry::bind_raw(std::string_view name, CommandBinding binding) {
  if (!find_command(name)) throw std::logic_error("no command named " + std::string(name));
  if (!binding) throw std::logic_error("empty binding for " + std::string(name));
  // emplace leaves an existing entry alone, so the first binding stands when a second one throws.
  if (!bindings_.emplace(std::string(name), std::move(binding)).second)
    throw std::logic_error("command bound twice: " + std::string(name));
}

void CommandRegistry::bind(std::string_view name, std::function<CommandOutcome(CommandContext&)> body) {
  bind_raw(name,
           [body = std::move(body)](const core::Json&) -> core::Result<PreparedBody> { return PreparedBody(body); });
}

void CommandRegistry::bind(std::string_view name,
                           std::function<CommandOutcome(CommandContext&, const core::Json&)> body) {
  // The argument is captured by copy because the prepared body can run on a pool thread after the
  // caller's JSON is gone.
  bind_raw(name, [body = std::move(body)](const core::Json& argument) -> core::Result<PreparedBody> {
    return PreparedBody([body, argument](CommandContext& ctx) { return body(ctx, argument); });
  });
}

const CommandBinding* CommandRegistry::find(std::string_view name) const {
  auto it = bindings_.find(name);
  return it == bindings_.end() ? nullptr : &it->second;
}

}  // namespace tessaly::app
