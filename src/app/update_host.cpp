/*
 * Keeps the process's one UpdateHost behind a mutex, so it can be set and read from different
 * threads.
 */
#include "app/update_host.hpp"

#include <mutex>
#include <utility>

namespace tessaly::app {
namespace {

std::mutex& host_mutex() {
  static std::mutex mutex;
  return mutex;
}
UpdateHost& host_slot() {
  static UpdateHost host;
  return host;
}

}  // namespace

void install_update_host(UpdateHost host) {
  std::lock_guard lock(host_mutex());
  host_slot() = std::move(host);
}

UpdateHost update_host() {
  // Returns a copy, whose shared pointer keeps the state alive after unlocking.
  std::lock_guard lock(host_mutex());
  return host_slot();
}

}  // namespace tessaly::app
