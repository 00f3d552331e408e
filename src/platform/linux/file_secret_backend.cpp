#include "platform/linux/file_secret_backend.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "files/atomic_write.hpp"
#include "files/file_ops.hpp"

namespace tessaly::platform {

namespace fs = std::filesystem;

const char* describe_secret_status(SecretStatus status) {
  switch (status) {
    case SecretStatus::Ok: return "No error.";
    case SecretStatus::ItemNotFound: return "The specified item could not be found in the keychain.";
    case SecretStatus::DuplicateItem: return "The specified item already exists in the keychain.";
    case SecretStatus::Param: return "One or more parameters passed to a function were not valid.";
    case SecretStatus::Io: return "I/O error.";
    case SecretStatus::WritePermission: return "Write permissions error.";
    case SecretStatus::NotAvailable: return "No keychain is available. You may need to restart your computer.";
    case SecretStatus::Decode: return "Unable to decode the provided data.";
  }
  return "I/O error.";
}

namespace {

// Longest item name that still leaves room for the temporary name ".{name}.{32 hex}.tmp" (NAME_MAX 255).
constexpr std::size_t kMaxItemNameBytes = 200;

using files::UniqueFd;

void append_hex(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0F]);
  }
}

// What a write killed before its rename left: a temporary file of an item, which holds a secret too.
void remove_leftovers(const fs::path& dir) {
  (void)files::remove_unheld_files(dir, [](std::string_view name) {
    auto target = files::temp_target_of(name);
    return target && target->ends_with(".item");
  });
}

SecretStatus write_status_of(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
    case EROFS: return SecretStatus::WritePermission;
    case ENAMETOOLONG: return SecretStatus::Param;
    default: return SecretStatus::Io;
  }
}

// Creates the missing components of `dir` with mode 0700; an existing one is left as it is.
int make_dirs(const fs::path& dir) {
  std::string path;
  for (const auto& part : dir) {
    if (part == "/") {
      path.assign(1, '/');
      continue;
    }
    if (!path.empty() && path.back() != '/') path.push_back('/');
    path += part.native();
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

// Opens the store directory for writing, creating it when missing and narrowing it to 0700.
SecretStatus open_store_for_write(const fs::path& dir, UniqueFd& out) {
  if (int error = make_dirs(dir); error != 0) return write_status_of(error);
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return write_status_of(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return SecretStatus::Io;
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return write_status_of(errno);
  out.reset(fd.release());
  return SecretStatus::Ok;
}

}  // namespace

std::string FileSecretBackend::item_file_name(std::string_view service, std::string_view account) {
  std::string name;
  name.reserve(2 * (service.size() + account.size()) + 6);
  append_hex(name, service);
  name.push_back('-');
  append_hex(name, account);
  name += ".item";
  return name;
}

std::optional<fs::path> FileSecretBackend::directory() const {
  if (dir_) return dir_;
  return default_secret_store_dir();
}

SecretStatus FileSecretBackend::add(std::string_view service, std::string_view account, std::string_view data) {
  return write(Mode::Add, service, account, data);
}

SecretStatus FileSecretBackend::update(std::string_view service, std::string_view account, std::string_view data) {
  return write(Mode::Update, service, account, data);
}

SecretStatus FileSecretBackend::write(Mode mode, std::string_view service, std::string_view account,
                                      std::string_view data) {
  if (data.size() > kMaxSecretBytes) return SecretStatus::Param;
  const std::string name = item_file_name(service, account);
  if (name.size() > kMaxItemNameBytes) return SecretStatus::Param;
  auto dir = directory();
  if (!dir) return SecretStatus::NotAvailable;

  UniqueFd dirfd;
  if (SecretStatus s = open_store_for_write(*dir, dirfd); s != SecretStatus::Ok) return s;

  struct stat existing {};
  bool exists = ::fstatat(dirfd.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return SecretStatus::Io;
  if (mode == Mode::Update && !exists) return SecretStatus::ItemNotFound;
  if (mode == Mode::Add && exists) return SecretStatus::DuplicateItem;

  remove_leftovers(*dir);

  files::LockedTemp temp;
  if (int error = files::create_locked_temp(*dir, name, 0600, temp); error != 0) return write_status_of(error);
  const std::string tmp = temp.path.filename().native();
  auto fail = [&](SecretStatus status) {
    temp.fd.reset();
    ::unlinkat(dirfd.get(), tmp.c_str(), 0);
    return status;
  };
  // The creation mask may have narrowed the mode further; the item is exactly owner read/write.
  if (::fchmod(temp.fd.get(), 0600) != 0) return fail(write_status_of(errno));
  if (int error = files::write_all(temp.fd.get(), data, temp.path); error != 0) return fail(write_status_of(error));
  if (files::sync_file(temp.fd.get(), temp.path) != 0) return fail(SecretStatus::Io);
  // The lock stays until the rename: a clean-up leaves the file while this write runs.
  if (int error = files::check_fault(files::FsOp::rename, *dir / name); error != 0) return fail(write_status_of(error));

  if (mode == Mode::Add) {
    // Never replaces an item that appeared meanwhile.
    if (::renameat2(dirfd.get(), tmp.c_str(), dirfd.get(), name.c_str(), RENAME_NOREPLACE) != 0) {
      int error = errno;
      if (error == EEXIST) return fail(SecretStatus::DuplicateItem);
      if (error != EINVAL && error != ENOSYS) return fail(write_status_of(error));
      // File systems without RENAME_NOREPLACE: a hard link is just as exclusive.
      if (::linkat(dirfd.get(), tmp.c_str(), dirfd.get(), name.c_str(), 0) != 0) {
        error = errno;
        return fail(error == EEXIST ? SecretStatus::DuplicateItem : write_status_of(error));
      }
      ::unlinkat(dirfd.get(), tmp.c_str(), 0);
    }
  } else if (::renameat(dirfd.get(), tmp.c_str(), dirfd.get(), name.c_str()) != 0) {
    return fail(write_status_of(errno));
  }
  if (::close(temp.fd.release()) != 0) return SecretStatus::Io;
  if (files::sync_dir(*dir) != 0) return SecretStatus::Io;
  return SecretStatus::Ok;
}

SecretRead FileSecretBackend::read(std::string_view service, std::string_view account) {
  const std::string name = item_file_name(service, account);
  // Writes refuse such names, so no item can exist under one.
  if (name.size() > kMaxItemNameBytes) return {SecretStatus::ItemNotFound, {}};
  auto dir = directory();
  if (!dir) return {SecretStatus::NotAvailable, {}};

  remove_leftovers(*dir);
  // A link, a FIFO or a file past the cap is no item of ours; a planted FIFO does not hang the read.
  std::string data;
  int error = files::read_file(*dir / name, data, files::ReadOptions{.cap = kMaxSecretBytes, .refuse_link = true});
  if (error == ENOENT) return {SecretStatus::ItemNotFound, {}};
  if (error == ELOOP || error == EISDIR || error == EFBIG || error == files::kNotRegularFile)
    return {SecretStatus::Decode, {}};
  if (error != 0) return {SecretStatus::Io, {}};
  return {SecretStatus::Ok, std::move(data)};
}

std::optional<fs::path> default_secret_store_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
    return fs::path(xdg) / "tessaly-keychain";
  }
  const char* home = std::getenv("HOME");
  std::string home_text = home ? home : "";
  if (home_text.empty()) {
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
      home_text = found->pw_dir;
    }
  }
  if (home_text.empty()) return std::nullopt;
  return fs::path(home_text) / ".local" / "share" / "tessaly-keychain";
}

SecretBackend& default_secret_backend() {
  static FileSecretBackend backend;
  return backend;
}

}  // namespace tessaly::platform
