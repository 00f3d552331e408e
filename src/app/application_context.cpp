/*
 * Builds the application's fixed description (identity, main window, icons and updater settings)
 * from build constants and literals. build_application_context runs generate_application_context
 * on a short-lived thread with a stack of its own size and waits for it. The outcome comes back
 * through a Job on the caller's stack, and failures are returned as error results.
 */
#include "app/application_context.hpp"

#include <pthread.h>

#include <exception>
#include <optional>
#include <string>

#include "core/build_config.hpp"
#include "core/executable_contract.hpp"

namespace tessaly::app {

// Checked at compile time, so a malformed version stops the build instead of surfacing at run
// time.
static_assert(is_semantic_version(core::build::kVersion), "the program version must be a semantic version");

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

}  // namespace

ApplicationContext generate_application_context() {
  ApplicationContext context;
  // Values are matched to fields by position, so their order must follow the declaration of
  // ProductIdentity.
  context.product = ProductIdentity{
      "Tessaly", "tessaly", core::build::kVersion, core::kBundleIdentifier, "Tessaly", {},
  };
  context.window.label = "main";
  context.window.title = "Tessaly";
  context.window.content_path = core::kWindowContentPath;
  context.window.width = 940;
  context.window.height = 720;
  context.window.min_width = 820;
  context.window.min_height = 640;
  context.window.icon_path = "/assets/tessaly-icon-32.png";
#ifndef NDEBUG
  // Set only when NDEBUG is not defined; other builds keep the field's default.
  context.window.developer_tools = true;
#endif
  context.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                          "icons/icon.ico"};
  // Mirrors the self-update subsystem's own build settings.
  context.updater = UpdaterSettings{{core::build::kUpdateEndpoint}, core::build::kUpdatePublicKey, "passive"};
  return context;
}

core::Result<ApplicationContext> build_application_context() {
  // Shared by both threads without a lock: the new thread writes it, and the caller reads it only
  // after the join. An empty context means that generation failed.
  struct Job {
    std::optional<ApplicationContext> context;
    std::string failure;
  } job;

  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return core::err("unable to create thread with 8MiB stack");
  pthread_t thread;
  // If the stack size is refused, the && skips pthread_create and no thread starts. Both cases end
  // in the same error.
  bool created = pthread_attr_setstacksize(&attr, kContextStack) == 0 && pthread_create(
                                                                             &thread, &attr,
                                                                             [](void* arg) -> void* {
                                                                               auto* job = static_cast<Job*>(arg);
                                                                               // An exception leaving a thread's start function
                                                                               // would end the process, so each one is turned into
                                                                               // text for the caller.
                                                                               try {
                                                                                 job->context =
                                                                                     generate_application_context();
                                                                               } catch (const std::exception& ex) {
                                                                                 job->failure = ex.what();
                                                                               } catch (...) {
                                                                                 job->failure = "unknown failure";
                                                                               }
                                                                               return nullptr;
                                                                             },
                                                                             &job) == 0;
  // Done on success and failure alike; a thread already created is not affected by destroying its
  // attributes.
  pthread_attr_destroy(&attr);
  // Must come before the join, since the thread handle holds no usable value when creation failed.
  if (!created) return core::err("unable to create thread with 8MiB stack");
  // The thread writes into this function's local job, so the function must not return before it
  // ends.
  pthread_join(thread, nullptr);
  if (!job.context) return core::err("the generated application context panicked during its creation: " + job.failure);
  return std::move(*job.context);
}

}  // namespace tessaly::app
