#pragma once

// Stages 5 and 6 of the setup run: change the managed files inside the run's configuration
// transaction, then prove the result and commit.

#include "core/event_sink.hpp"
#include "core/result.hpp"
#include "setup/install_context.hpp"

namespace tessaly::setup {

inline constexpr const char* kConfigureOperation = "configure";

// "保存 Codex 设置": requires the completed Responses result for the chosen model, opens the run's
// transaction (kept in the context from then on, also on failure, for the run's rollback), marks it
// writing, then handles the key file, writes models.json, config.json and config.toml in that order.
core::Result<StageOutcome> configure_provider(core::EventSink& events, InstallContext& context);

// "最终检查": reads back the install state and config.toml, asks the service for its models again,
// detects the app and commits the transaction, which then leaves the context. A failed commit
// leaves it there.
core::Result<StageOutcome> verify_setup(core::EventSink& events, InstallContext& context);

}  // namespace tessaly::setup
