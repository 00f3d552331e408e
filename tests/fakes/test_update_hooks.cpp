/*
 * Sets up the updater for a test program: compiled settings, overridden from the environment, go
 * into a shared updater state, which is handed to the update host with a restart callback. That
 * callback replaces the running process with the program in the chosen folder, passing on the
 * original arguments.
 */
#include "fakes/test_update_hooks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/update_host.hpp"
#include "updater/package_install.hpp"
#include "updater/updater_state.hpp"

namespace tessaly::testing {
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

void install_test_update_hooks(int argc, char** argv) {
  updater::UpdateSettings settings = updater::compiled_update_settings();
  const char* keys[] = {"TESSALY_TEST_UPDATE_ENDPOINT", "TESSALY_TEST_UPDATE_PUBKEY", "TESSALY_TEST_UPDATE_CHANNEL"};
  bool any = false;
  for (const char* key : keys) any = any || std::getenv(key) != nullptr;
  // One variable set replaces all three values: with only the endpoint given, key and channel
  // become empty and no compiled value is mixed in.
  if (any) {
    settings.endpoint = env(keys[0]);
    settings.public_key = env(keys[1]);
    settings.channel = env(keys[2]);
  }
  if (auto ca = env("TESSALY_TEST_UPDATE_CA_FILE"); !ca.empty()) settings.ca_file = ca;
  if (auto dir = env("TESSALY_TEST_UPDATE_PROGRAM_DIR"); !dir.empty()) settings.program_dir = dir;

  auto state = std::make_shared<updater::TessalyUpdaterState>(settings, updater::shell_app_data_dir());
  std::filesystem::path program_dir = settings.program_dir.value_or(updater::running_program_dir());
  // Copied and shared so that the callback owns the strings whose pointers it gives to execv.
  auto args = std::make_shared<std::vector<std::string>>(argv, argv + argc);
  auto restart = [program_dir, args]() -> core::Status {
    std::vector<char*> list;
    for (std::string& arg : *args) list.push_back(arg.data());
    list.push_back(nullptr);
    updater::mark_descriptors_close_on_exec();
    // execv discards unwritten stdio buffers, so they are flushed first.
    std::fflush(nullptr);
    const std::string program = (program_dir / "tessaly").string();
    ::execv(program.c_str(), list.data());
    // Reached only when execv fails, since on success it does not return.
    return core::err(std::string("restart: ") + std::strerror(errno));
  };
  app::install_update_host({std::move(state), restart});
}

}  // namespace tessaly::testing
