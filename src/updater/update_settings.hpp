#pragma once

// The self-update settings compiled into the build, and their checks.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tessaly::updater {

// The update settings before their checks. The build fixes endpoint, key and channel; only the
// test tools set the rest (a trusted CA file, the program folder to install into).
struct UpdateSettings {
  std::string endpoint;
  std::string public_key;  // Base64 of the whole minisign public-key file
  std::string channel;
  std::optional<std::filesystem::path> ca_file;
  std::optional<std::filesystem::path> program_dir;
};

// The values compiled into this build.
UpdateSettings compiled_update_settings();

// The settings once checked.
struct UpdateConfiguration {
  std::string endpoint;
  std::string public_key;
  std::string channel;
  bool allow_loopback_http = false;
};

// Checks the settings in order; the failure text is the configuration error. No configuration and
// no error when neither endpoint nor key is set.
struct ConfigurationCheck {
  std::optional<UpdateConfiguration> config;
  std::optional<std::string> error;
};
ConfigurationCheck check_update_settings(const UpdateSettings& settings);

// The address rule for the release feed and for download addresses: a host and no credentials,
// then https, or http to localhost/127.0.0.1/[::1] when loopback http is allowed.
core::Status validate_update_url(std::string_view url, bool allow_loopback_http);

}  // namespace tessaly::updater
