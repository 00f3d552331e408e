#include "setup/token_helper.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/service_address.hpp"
#include "files/file_ops.hpp"
#include "secrets/access_key.hpp"
#include "setup/codex_config_scan.hpp"
#include "setup/install_state.hpp"

namespace tessaly::setup {

namespace {

using core::err;

constexpr std::string_view kProfileSuffix = ".config.toml";

// The folder Codex reads its configuration from: CODEX_HOME when set, else ~/.codex.
std::string codex_home() {
  if (const char* home = std::getenv("CODEX_HOME"); home != nullptr && *home != '\0') return home;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    const passwd* user = ::getpwuid(::getuid());
    home = user != nullptr ? user->pw_dir : "";
  }
  return std::string(home) + "/.codex";
}

// A file's bytes, mapped rather than copied: a config.toml that grows with every trusted folder is
// not read into memory of the helper's own.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }

  // 0, an errno value, or files::kNotRegularFile. A FIFO is refused without waiting for a writer.
  int open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st {};
    int e = 0;
    if (::fstat(fd, &st) != 0) {
      e = errno;
    } else if (S_ISDIR(st.st_mode)) {
      e = EISDIR;
    } else if (!S_ISREG(st.st_mode)) {
      e = files::kNotRegularFile;
    } else if (static_cast<std::uint64_t>(st.st_size) > files::kReadCap) {
      e = EFBIG;
    } else if (st.st_size > 0) {
      void* data = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (data == MAP_FAILED) {
        e = errno;
      } else {
        data_ = data;
        size_ = static_cast<std::size_t>(st.st_size);
      }
    }
    ::close(fd);
    return e;
  }
  std::string_view text() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

std::string read_error_text(int e) {
  return e == files::kNotRegularFile || e == EISDIR ? "not a regular file" : std::strerror(e);
}

// One layer of Codex's configuration, as far as its providers go.
struct Layer {
  std::string label;  // "Codex config", "Codex profile p.config.toml", "Codex command line (-c ...)"
  ProviderScan scan;
  bool replaces_managed = false;  // an override of the whole provider table or of `model_providers`
};

core::Result<ProviderScan> scan_file(const std::string& path, const std::string& label) {
  MappedFile file;
  if (int e = file.open(path)) return err("Read " + label + ": " + read_error_text(e));
  auto scan = scan_codex_providers(file.text(), kProviderId);
  if (!scan) return err("Parse " + label + ": " + scan.error());
  return scan;
}

// The profile files beside config.toml that `codex --profile <name>` layers over it, by name. A
// name that is no regular file when opened is left out: Codex cannot layer it either.
core::Status read_profiles(const std::string& home, std::vector<Layer>& layers) {
  DIR* dir = ::opendir(home.c_str());
  if (dir == nullptr) return {};
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name.size() > kProfileSuffix.size() && name.substr(name.size() - kProfileSuffix.size()) == kProfileSuffix)
      names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string label = "Codex profile " + name;
    MappedFile file;
    int e = file.open(home + "/" + name);
    if (e == ENOENT || e == EISDIR || e == files::kNotRegularFile) continue;
    if (e != 0) return err("Read " + label + ": " + read_error_text(e));
    auto scan = scan_codex_providers(file.text(), kProviderId);
    if (!scan) return err("Parse " + label + ": " + scan.error());
    if (!scan->providers.empty()) layers.push_back(Layer{label, std::move(*scan)});
  }
  return {};
}

// ---- Codex's command line

bool read_small_file(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > (1u << 20)) break;
  }
  ::close(fd);
  return true;
}

std::string_view base_name(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

pid_t parent_of(pid_t pid) {
  std::string stat;
  if (!read_small_file("/proc/" + std::to_string(pid) + "/stat", stat)) return 0;
  // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  int ppid = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) != 1) return 0;
  return static_cast<pid_t>(ppid);
}

// The arguments of the Codex process that runs this helper: the parent, or the first ancestor above
// the shells it may run the command through. None when that process is no Codex, or cannot be read.
std::optional<std::vector<std::string>> codex_arguments() {
  static constexpr std::string_view kShells[] = {"sh", "bash", "dash", "zsh", "ksh", "mksh", "fish", "busybox"};
  pid_t pid = ::getppid();
  for (int step = 0; step < 4 && pid > 1; ++step) {
    std::string cmdline;
    if (!read_small_file("/proc/" + std::to_string(pid) + "/cmdline", cmdline) || cmdline.empty()) return std::nullopt;
    std::vector<std::string> args;
    for (std::size_t at = 0; at < cmdline.size();) {
      std::size_t end = cmdline.find('\0', at);
      if (end == std::string::npos) end = cmdline.size();
      args.emplace_back(cmdline.substr(at, end - at));
      at = end + 1;
    }
    std::string_view name = base_name(args.front());
    if (!name.empty() && name.front() == '-') name.remove_prefix(1);  // a login shell
    if (std::find(std::begin(kShells), std::end(kShells), name) != std::end(kShells)) {
      pid = parent_of(pid);
      continue;
    }
    if (name.substr(0, 5) != "codex") return std::nullopt;
    return args;
  }
  return std::nullopt;
}

// The `-c`/`--config` overrides of a Codex command line, in order, up to a `--`.
std::vector<std::string> config_overrides(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") break;
    if (a == "-c" || a == "--config") {
      if (i + 1 < args.size()) out.push_back(args[++i]);
    } else if (a.substr(0, 9) == "--config=") {
      out.emplace_back(a.substr(9));
    } else if (a.size() > 2 && a[0] == '-' && a[1] == 'c') {
      a.remove_prefix(a[2] == '=' ? 3 : 2);
      out.emplace_back(a);
    }
  }
  return out;
}

std::string trimmed(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// `text` as a TOML basic string.
std::string basic_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The overrides that reach a provider, as one layer: each `key=value` is what Codex makes of it, the
// key split at its dots and the value read as TOML or, when it does not read, as the text itself.
Layer overrides_layer(const std::vector<std::string>& overrides) {
  Layer layer{"Codex command line (-c)", {}};
  for (const auto& override : overrides) {
    std::size_t eq = override.find('=');
    if (eq == std::string::npos) continue;
    std::vector<std::string> parts;
    std::string_view key = std::string_view(override).substr(0, eq);
    for (std::size_t at = 0;;) {
      std::size_t dot = key.find('.', at);
      std::string part = trimmed(key.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
      // A quoted part counts as what it quotes, should Codex ever read it so.
      if (part.size() >= 2 && (part.front() == '"' || part.front() == '\'') && part.back() == part.front())
        part = part.substr(1, part.size() - 2);
      parts.push_back(std::move(part));
      if (dot == std::string_view::npos) break;
      at = dot + 1;
    }
    if (parts.front() != "model_providers") continue;
    if (parts.size() <= 2 && (parts.size() == 1 || parts[1] == kProviderId)) {
      layer.replaces_managed = true;
      layer.label = "Codex command line (-c " + trimmed(key) + ")";
      continue;
    }
    std::string path;
    for (const auto& part : parts) {
      if (!path.empty()) path += '.';
      path += basic_string(part);
    }
    const std::string value = std::string(std::string_view(override).substr(eq + 1));
    // The provider it reaches is read in full, so that a value TOML does not read is Codex's text.
    const std::string_view id = parts.size() > 1 ? std::string_view(parts[1]) : kProviderId;
    auto scan = scan_codex_providers(path + " = " + value + "\n", id);
    if (!scan) scan = scan_codex_providers(path + " = " + basic_string(trimmed(value)) + "\n", id);
    if (!scan) continue;
    for (auto& [provider_id, found] : scan->providers) {
      auto& into = layer.scan.providers[provider_id];
      into.base_urls.insert(into.base_urls.end(), found.base_urls.begin(), found.base_urls.end());
      into.auth_command_set = into.auth_command_set || found.auth_command_set;
      into.auth_args.insert(into.auth_args.end(), found.auth_args.begin(), found.auth_args.end());
    }
  }
  return layer;
}

// ---- the check

class CodexReading {
 public:
  explicit CodexReading(const char* state_path) : state_path_(state_path) {
    struct stat st {};
    if (::stat(state_path, &st) == 0) state_id_ = std::make_pair(st.st_dev, st.st_ino);
  }

  core::Status check(std::string_view address) {
    const std::string home = codex_home();
    std::vector<Layer> layers;
    auto config = scan_file(home + "/config.toml", "Codex config");
    if (!config) return std::move(config).take_error();
    layers.push_back(Layer{"Codex config", std::move(*config)});
    TESSALY_TRY(read_profiles(home, layers));
    if (auto args = codex_arguments()) {
      Layer overrides = overrides_layer(config_overrides(*args));
      if (overrides.replaces_managed) return err(overrides.label + " replaces the Tessaly provider");
      if (!overrides.scan.providers.empty()) layers.push_back(std::move(overrides));
    }

    // config.toml holds the managed provider, with one address: the state's.
    const auto& base = layers.front().scan.providers;
    auto managed = base.find(std::string(kProviderId));
    if (managed == base.end() || managed->second.base_urls.size() != 1 ||
        !sends_to(managed->second.base_urls.front(), address))
      return err("Codex config sends the Tessaly provider to another service");
    // A layer above it keeps the address and the auth command, or gives this helper's own.
    for (std::size_t i = 1; i < layers.size(); ++i) {
      auto it = layers[i].scan.providers.find(std::string(kProviderId));
      if (it == layers[i].scan.providers.end()) continue;
      for (const auto& url : it->second.base_urls)
        if (!sends_to(url, address)) return err(layers[i].label + " sends the Tessaly provider to another service");
      if (it->second.auth_command_set && !runs_this_helper(it->second))
        return err(layers[i].label + " gives the Tessaly provider another auth command");
    }
    // Any other provider that runs this helper with this state sends to the state's address in
    // every layer that gives it one, and some layer does.
    std::set<std::string> copies;
    for (const auto& layer : layers)
      for (const auto& [id, provider] : layer.scan.providers)
        if (id != kProviderId && runs_this_helper(provider)) copies.insert(id);
    for (const auto& id : copies) {
      const std::string* where = nullptr;
      bool addressed = false;
      for (const auto& layer : layers) {
        auto it = layer.scan.providers.find(id);
        if (it == layer.scan.providers.end()) continue;
        if (where == nullptr && runs_this_helper(it->second)) where = &layer.label;
        for (const auto& url : it->second.base_urls) {
          if (!sends_to(url, address)) return err(copy_text(layer.label, id));
          addressed = true;
        }
      }
      if (!addressed) return err(copy_text(*where, id));
    }
    return {};
  }

 private:
  static bool sends_to(const ScannedValue& url, std::string_view address) {
    return url && core::same_service_address(*url, address);
  }
  static std::string copy_text(const std::string& label, const std::string& id) {
    return label + " sends provider `" + id + "`, which runs the Tessaly token helper, to another service";
  }

  // Whether some `auth.args` of the provider is this helper's switch followed by this state's path.
  bool runs_this_helper(const ScannedProvider& provider) const {
    for (const auto& args : provider.auth_args) {
      for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (!args[i] || (*args[i] != kTokenHelperSwitch && *args[i] != kLegacyTokenHelperSwitch)) continue;
        if (args[i + 1] && names_the_state(*args[i + 1])) return true;
      }
    }
    return false;
  }
  bool names_the_state(const std::string& path) const {
    if (path == state_path_) return true;
    struct stat st {};
    return state_id_ && ::stat(path.c_str(), &st) == 0 && std::make_pair(st.st_dev, st.st_ino) == *state_id_;
  }

  std::string state_path_;
  std::optional<std::pair<dev_t, ino_t>> state_id_;
};

bool write_line(int fd, std::string text) {
  text.push_back('\n');
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<int> try_run_token_helper_from_args(int argc, const char* const* argv) {
  if (argc < 2 || argv[1] == nullptr) return std::nullopt;
  std::string_view mode = argv[1];
  if (mode != kTokenHelperSwitch && mode != kLegacyTokenHelperSwitch) return std::nullopt;
  if (argc < 3 || argv[2] == nullptr) {
    write_line(STDERR_FILENO, "Missing Tessaly state path");
    return 2;
  }
  std::optional<std::string_view> service;
  if (argc > 3 && argv[3] != nullptr) service = argv[3];
  CodexReading reading(argv[2]);
  auto bearer = secrets::gateway_bearer_from_config(argv[2], service,
                                                    [&](std::string_view address) { return reading.check(address); });
  if (!bearer) {
    write_line(STDERR_FILENO, bearer.error());
    return 1;
  }
  if (!bearer->has_value()) return 0;
  // A bearer that did not reach the reader is a failure, not a success.
  return write_line(STDOUT_FILENO, std::move(**bearer)) ? 0 : 1;
}

}  // namespace tessaly::setup
