/*
 * Installs an update package by unpacking it into a staging folder beside the program folder,
 * trying the new program there, and swapping the two folders in one step. install_package() checks
 * the program folder and the archive's entry list before it writes anything, then write_entry()
 * unpacks under size limits and run_probe() starts the result twice. Until the swap, a failure
 * removes the staging folder and leaves the installed version untouched. A lock on the staging
 * folder tells remove_stale_staging(), possibly running in another process, which leftovers are
 * still in use.
 */
#include "updater/package_install.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/executable_contract.hpp"
#include "core/ids.hpp"
#include "platform/process_launcher.hpp"
#include "transaction/read_guard.hpp"

namespace tessaly::updater {
namespace fs = std::filesystem;
using files::os_error_text;

namespace {

// The unpacked program may be larger than the package, but not without bound.
constexpr std::uint64_t kMaxUnpackedBytes = 1024ull * 1024 * 1024;
// This set decides what a package may contain, what the program folder may contain and what
// remove_staging() deletes. package_entries() repeats the names in its search for missing files,
// so a change here is needed there too.
const std::set<std::string> kProgramFiles = {"tessaly", "tessaly-app.so", "tessaly-window.so"};
constexpr std::string_view kStagingInfix = ".update-";

// The archive is only read, so it is discarded rather than closed, which would be the call that
// writes changes back.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};

// With separators and the dot names refused, joining the name to the staging folder gives a path
// directly inside that folder.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Needs the first 20 bytes: the magic, class 2 for 64-bit, data 1 for little-endian, and the
// machine number at offset 18, where 62 is x86-64 and is stored as the bytes 62, 0. The magic is
// split into two literals because the E of "ELF" would otherwise be read as another digit of the
// \x escape.
bool is_elf_x86_64(std::string_view head) {
  return head.size() >= 20 &&
         head.substr(0, 4) ==
             "\x7f"
             "ELF" &&
         head[4] == 2 && head[5] == 1 && static_cast<unsigned char>(head[18]) == 62 && head[19] == 0;
}

// Removes the program's names from a staging folder (or from a previous version swapped out to
// one), then the folder, which stays when anything else is in it. Nothing follows a link; failures
// are ignored. With `only_unlocked`, a folder that an installation holds is left alone.
void remove_staging(const fs::path& dir, bool only_unlocked = false) {
  // The files are removed through this descriptor, so they go from the folder that was opened and
  // locked even if the path is changed meanwhile. O_NOFOLLOW refuses a link in the folder's place.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // An installation keeps an exclusive lock on its staging folder. LOCK_NB makes the attempt fail
  // at once instead of waiting for that installation to end.
  if (!only_unlocked || ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    for (const std::string& name : kProgramFiles) ::unlinkat(fd, name.c_str(), 0);
    ::rmdir(dir.c_str());
  }
  ::close(fd);
}

// The name of a staging folder beside `program_dir`: ".<folder name>.update-<32 hex digits>".
bool is_staging_name(std::string_view name, std::string_view program_name) {
  // For the program folder "tessaly" the prefix is 1 + 7 + 8 = 16 characters and the whole name
  // 48. The length is compared first, so the index and the substr() calls after it stay within the
  // name.
  const std::size_t prefix = 1 + program_name.size() + kStagingInfix.size();
  if (name.size() != prefix + 32 || name[0] != '.' || name.substr(1, program_name.size()) != program_name ||
      name.substr(1 + program_name.size(), kStagingInfix.size()) != kStagingInfix)
    return false;
  for (char c : name.substr(prefix))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

struct PackageEntry {
  zip_uint64_t index;
  std::string name;
  std::uint64_t declared_size;  // as the archive states it, which may lie
};

std::string unpack_limit_text() {
  return fmt::format("the update package unpacks to more than {} bytes", kMaxUnpackedBytes);
}

// Writes one entry, never more than the archive declares for it: a deflate stream that goes on
// past that is refused where it goes past.
core::Status write_entry(zip_t* archive, const PackageEntry& entry, const fs::path& target, std::uint64_t& unpacked) {
  // `unpacked` runs on across all entries of the package, while `written` counts this entry alone.
  // The caller removes the staging folder on failure, so a partly written file may be left here.
  const zip_uint64_t index = entry.index;
  const std::string& name = entry.name;
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(zip_fopen_index(archive, index, 0), zip_fclose);
  if (!file)
    return core::err(fmt::format("the update package entry {} cannot be read: {}", name, zip_strerror(archive)));
  // O_EXCL insists on a new file, so nothing that already exists under this name is written to.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0755);
  if (fd < 0) return core::err(fmt::format("cannot create {}: {}", target.string(), os_error_text(errno)));
  std::string head;
  std::uint64_t written = 0;
  char buffer[64 * 1024];
  // Holds the first failure. Every later step asks result.ok() first, so a failure skips them all
  // but still reaches the close at the end.
  core::Status result;
  for (;;) {
    zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      result =
          core::err(fmt::format("the update package entry {} is damaged: {}", name, zip_file_strerror(file.get())));
      break;
    }
    if (n == 0) break;
    written += static_cast<std::uint64_t>(n);
    unpacked += static_cast<std::uint64_t>(n);
    // Both limits are tested before the block is written, so a stream that unpacks too far costs
    // at most one 64 KiB buffer beyond the limit, and that in memory, not on disk.
    if (unpacked > kMaxUnpackedBytes) {
      result = core::err(unpack_limit_text());
      break;
    }
    if (written > entry.declared_size) {
      result = core::err(fmt::format("the update package entry {} unpacks to more than the {} bytes it declares", name,
                                     entry.declared_size));
      break;
    }
    // Collects the first 20 bytes over as many reads as it takes, since one read may return fewer.
    // An entry shorter than that fails the ELF check below.
    if (head.size() < 20) head.append(buffer, std::min<std::size_t>(20 - head.size(), static_cast<std::size_t>(n)));
    if (int error = files::write_all(fd, std::string_view(buffer, static_cast<std::size_t>(n)), target); error != 0) {
      result = core::err(fmt::format("cannot write {}: {}", target.string(), os_error_text(error)));
      break;
    }
  }
  if (result.ok() && !is_elf_x86_64(head))
    result = core::err(fmt::format("the update package entry {} is not an x86-64 ELF program", name));
  // The mode given to open() is reduced by the umask: with 077 the file would be 0700 and other
  // users could not run it. fchmod() sets the exact mode.
  if (result.ok() && ::fchmod(fd, 0755) != 0)
    result = core::err(fmt::format("cannot set the mode of {}: {}", target.string(), os_error_text(errno)));
  // The contents must be on disk before the folders are swapped; otherwise a power cut could leave
  // the new name in place with an incomplete file behind it.
  if (result.ok())
    if (int error = files::sync_file(fd, target); error != 0)
      result = core::err(fmt::format("cannot flush {}: {}", target.string(), os_error_text(error)));
  ::close(fd);
  return result;
}

// Every entry a regular file named as one of the program's files, once; all of them there; their
// declared sizes together within the limit.
core::Result<std::vector<PackageEntry>> package_entries(zip_t* archive) {
  zip_int64_t count = zip_get_num_entries(archive, 0);
  std::vector<PackageEntry> entries;
  std::uint64_t declared = 0;
  std::set<std::string> seen;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    // A name that cannot be read becomes an empty one, which is_plain_name() refuses.
    std::string name = raw ? raw : "";
    if (!is_plain_name(name))
      return core::err(fmt::format("the update package holds an entry that is not a plain file name: {}", name));
    if (!kProgramFiles.count(name))
      return core::err(fmt::format("the update package holds {}, which is not part of Tessaly", name));
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, static_cast<zip_uint64_t>(i), 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX) {
      // Archives made on Unix keep the file mode in the upper 16 bits: 0x81ED0000 gives 0100755, a
      // regular file, while 0120777 is a symbolic link and is refused. A mode of 0 means that none
      // was recorded and is accepted.
      mode_t mode = static_cast<mode_t>(attributes >> 16);
      if (mode != 0 && !S_ISREG(mode))
        return core::err(fmt::format("the update package entry {} is not a regular file", name));
    }
    if (!seen.insert(name).second) return core::err(fmt::format("the update package holds {} more than once", name));
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE))
      return core::err(fmt::format("the update package entry {} has no size", name));
    // Each size is capped at one byte over the limit so that the sum cannot wrap. A stated size of
    // 2^64 - 1 adds 1073741825, which alone exceeds the limit of 1073741824, and names that may
    // not repeat keep the list to three entries.
    declared += std::min<std::uint64_t>(stat.size, kMaxUnpackedBytes + 1);
    entries.push_back({static_cast<zip_uint64_t>(i), name, stat.size});
  }
  if (declared > kMaxUnpackedBytes) return core::err(unpack_limit_text());
  std::string missing;
  for (const std::string& name :
       {std::string("tessaly"), std::string("tessaly-app.so"), std::string("tessaly-window.so")})
    if (!seen.count(name)) missing += (missing.empty() ? "" : ", ") + name;
  if (!missing.empty()) return core::err("the update package lacks " + missing);
  return entries;
}

// The folder must hold only the program's own files, so that swapping it loses nothing else.
core::Status check_program_dir(const fs::path& dir) {
  // Missing program files are no error here, only foreign ones are. If the folder cannot be
  // opened, the loop runs zero times and `ec` is reported after it.
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return core::err(fmt::format("the program folder {} is missing", dir.string()));
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (!kProgramFiles.count(name))
      return core::err(fmt::format("the program folder {} holds {}, which is not part of Tessaly; it is left as it is",
                                   dir.string(), name));
  }
  if (ec) return core::err(fmt::format("the program folder {} cannot be read: {}", dir.string(), ec.message()));
  return {};
}

// Filled for a program that ended by itself. A failed start, a timeout and death by signal come
// back as errors from run_probe(), so `exit_code` is not mistaken for an answer in those cases.
struct ProbeOutcome {
  int exit_code = 0;
  std::string errors;  // the start of what it wrote to its standard error
};

// `program` run with `arg` alone, without a display to open, its standard output discarded and
// the start of its standard error kept; killed after `limit`.
core::Result<ProbeOutcome> run_probe(const fs::path& program, const char* arg, std::chrono::milliseconds limit) {
  std::vector<std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    // The '=' is part of the comparison, so only these two variables are dropped and others whose
    // names merely begin alike are passed on.
    if (text.rfind("DISPLAY=", 0) != 0 && text.rfind("WAYLAND_DISPLAY=", 0) != 0) environment.emplace_back(text);
  }
  int errors[2];
  if (::pipe2(errors, O_CLOEXEC) != 0) return core::err(os_error_text(errno));
  platform::SpawnOptions options;
  options.streams = {platform::kNullStream, platform::kNullStream, errors[1]};
  options.environment = std::move(environment);
  int pid = -1;
  if (int error = platform::spawn_child(program.string(), {arg}, options, pid); error != 0) {
    ::close(errors[0]);
    ::close(errors[1]);
    return core::err(os_error_text(error));
  }
  ::close(errors[1]);
  // The parent's copy of the write end has just been closed; while it stayed open, the read end
  // would not report the end of the output.
  ProbeOutcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool open = true;
  int status = 0;
  for (;;) {
    // Reading and waiting take turns, and the loop ends with the child rather than with the pipe,
    // so a process that inherited the pipe cannot hold it up. Once the pipe is closed, a short
    // sleep replaces the poll to keep the loop from spinning.
    if (open) {
      pollfd ready{errors[0], POLLIN, 0};
      if (::poll(&ready, 1, 50) > 0) {
        char buffer[4096];
        ssize_t n = ::read(errors[0], buffer, sizeof buffer);
        // Output past 2048 bytes is still read, then dropped. If it were left in the pipe, a
        // talkative child would block on a full pipe and run into the time limit.
        if (n > 0 && outcome.errors.size() < 2048)
          outcome.errors.append(buffer,
                                std::min<std::size_t>(static_cast<std::size_t>(n), 2048 - outcome.errors.size()));
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) open = false;
      }
    } else {
      ::usleep(10 * 1000);
    }
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      // Saved first, because close() may overwrite errno.
      int error = errno;
      ::close(errors[0]);
      return core::err(os_error_text(error));
    }
    // SIGKILL cannot be caught, so the blocking wait that follows ends soon and leaves no zombie.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ::close(errors[0]);
      return core::err(fmt::format("it did not end within {} seconds", limit.count() / 1000));
    }
  }
  ::close(errors[0]);
  while (!outcome.errors.empty() && (outcome.errors.back() == '\n' || outcome.errors.back() == '\r'))
    outcome.errors.pop_back();
  if (WIFSIGNALED(status))
    return core::err(fmt::format("it was ended by signal {} ({})", WTERMSIG(status),
                                 outcome.errors.empty() ? strsignal(WTERMSIG(status)) : outcome.errors));
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

// RENAME_EXCHANGE swaps both names atomically, so the program folder's path exists at every
// moment. Both paths must exist and lie on the same file system. Returns 0 or the errno value.
int exchange(const fs::path& a, const fs::path& b) {
  if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) return errno;
  return 0;
}

}  // namespace

// Covers the descriptors open at this moment; later ones need O_CLOEXEC of their own. The three
// standard streams are left as they are, and a descriptor that is gone by the time it is looked at
// is skipped.
void mark_descriptors_close_on_exec() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(entry.path().filename().c_str());
    if (fd <= 2) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// Gives an empty path when the executable is unknown, which install_package() reports and
// remove_stale_staging() treats as nothing to do.
fs::path running_program_dir() {
  fs::path executable;
  if (files::executable_path(executable) != 0) return {};
  return executable.parent_path();
}

core::Status install_package(const PackageBytes& package, const fs::path& program_dir) {
  if (program_dir.empty()) return core::err("the program folder is unknown");
  TESSALY_TRY(check_program_dir(program_dir));

  zip_error_t error;
  zip_error_init(&error);
  // The ZIP reader reads the package's file through a descriptor of its own, which it closes.
  zip_source_t* source = nullptr;
  // An empty package may have no descriptor to duplicate, so an empty buffer stands in for it. It
  // is refused at the latest when package_entries() finds the program files missing.
  if (package.empty()) {
    source = zip_source_buffer_create(nullptr, 0, 0, &error);
  } else {
    // A duplicate has its own lifetime but shares the file offset with the package. Appending left
    // that offset at the end, hence the rewind, which moves it for package.fd() as well.
    const int fd = ::fcntl(package.fd(), F_DUPFD_CLOEXEC, 0);
    FILE* file = fd < 0 ? nullptr : ::fdopen(fd, "rb");
    if (!file) {
      const int os_error = errno;
      if (fd >= 0) ::close(fd);
      return core::err(fmt::format("the update package cannot be opened: {}", os_error_text(os_error)));
    }
    std::rewind(file);
    // From here the source owns `file`, so fclose() is called directly only when no source was
    // made.
    source = zip_source_filep_create(file, 0, static_cast<zip_int64_t>(package.size()), &error);
    if (!source) std::fclose(file);
  }
  if (!source) return core::err(fmt::format("the update package cannot be opened: {}", zip_error_strerror(&error)));
  // On success the archive takes over the source; on failure the source still belongs to this
  // function and must be freed. ZIP_CHECKCONS adds stricter consistency checks on the archive's
  // structure.
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!archive) {
    zip_source_free(source);
    std::string text = fmt::format("the update package is not a valid ZIP archive: {}", zip_error_strerror(&error));
    zip_error_fini(&error);
    return core::err(text);
  }
  TESSALY_TRY_ASSIGN(auto entries, package_entries(archive.get()));

  // Placed in the parent folder so that it is on the same file system as the program folder, as
  // the swap normally requires. For /opt/tessaly the path is /opt/.tessaly.update- plus the unique
  // part, the form is_staging_name() recognises.
  const fs::path staging = program_dir.parent_path() / fmt::format(".{}{}{}", program_dir.filename().string(),
                                                                   kStagingInfix, core::new_uuid_simple());
  if (::mkdir(staging.c_str(), 0755) != 0)
    return core::err(fmt::format("cannot create the staging folder {}: {}", staging.string(), os_error_text(errno)));
  ::chmod(staging.c_str(), 0755);
  // Held for the whole installation, so that another process's clean-up leaves it alone.
  const int staging_lock = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // The lock belongs to this descriptor, so a second open of the folder conflicts with it even in
  // this process. That is why the clean-up calls in this function do not ask remove_staging() for
  // unlocked folders only.
  if (staging_lock >= 0) ::flock(staging_lock, LOCK_EX);
  struct LockCloser {
    int fd;
    ~LockCloser() {
      if (fd >= 0) ::close(fd);
    }
  } closer{staging_lock};

  std::uint64_t unpacked = 0;
  for (const PackageEntry& entry : entries) {
    if (auto written = write_entry(archive.get(), entry, staging / entry.name, unpacked); !written.ok()) {
      remove_staging(staging);
      return written;
    }
  }
  // Syncing the files does not cover their names in the folder, so the folder is flushed as well
  // before it can become the installed one.
  if (int sync_error = files::sync_dir(staging); sync_error != 0) {
    remove_staging(staging);
    return core::err(fmt::format("cannot flush {}: {}", staging.string(), os_error_text(sync_error)));
  }

  // The new program must at least start and know its token-helper switch; and load what window
  // mode loads, with every library they need and the entries it looks up.
  auto probe = run_probe(staging / "tessaly", "--tessaly-token-helper", std::chrono::seconds(5));
  // Exit code 2 is the one answer accepted for the switch given alone; even 0 counts as a failed
  // start.
  if (!probe.ok() || probe->exit_code != 2) {
    remove_staging(staging);
    return core::err(probe.ok()
                         ? fmt::format("the new tessaly does not start correctly (exit code {})", probe->exit_code)
                         : "the new tessaly does not start: " + probe.error());
  }
  // Done from the staging folder, so a library missing on this system shows up while the old
  // version is still in place. A special exit code is required because a program that ignored the
  // switch could also end with 0.
  auto loaded = run_probe(staging / "tessaly", core::kModuleCheckSwitch, std::chrono::seconds(30));
  if (!loaded.ok() || loaded->exit_code != core::kModuleCheckPassed) {
    remove_staging(staging);
    if (!loaded.ok()) return core::err("the new version cannot load its modules: " + loaded.error());
    return core::err(loaded->errors.empty()
                         ? fmt::format("the new version cannot load its modules (exit code {})", loaded->exit_code)
                         : "the new version cannot load its modules: " + loaded->errors);
  }

  // Up to here the installed version has not been touched. The lock stays with the folder and not
  // its path, so after the swap it is held on the new program folder.
  if (int swap_error = exchange(staging, program_dir); swap_error != 0) {
    remove_staging(staging);
    return core::err(
        fmt::format("cannot put the new version in place of {}: {}", program_dir.string(), os_error_text(swap_error)));
  }
  // Flushes the swapped names. The result is not used, since the new version is already in place
  // and there is nothing left to undo.
  files::sync_dir(program_dir.parent_path());
  // The staging path now names the previous version. A file that was written into the program
  // folder meanwhile is there too, and stays there with that folder.
  remove_staging(staging);
  return {};
}

// Clears what interrupted installations left beside the program folder. It is best effort: an
// unreadable parent folder or an entry that cannot be removed is passed over without a report.
void remove_stale_staging(const fs::path& program_dir) {
  if (program_dir.empty() || !program_dir.has_parent_path()) return;
  const std::string program_name = program_dir.filename().string();
  const fs::path parent = program_dir.parent_path();
  std::vector<std::string> names;
  if (files::list_dir(parent, names) != 0) return;
  for (const std::string& name : names) {
    if (!is_staging_name(name, program_name)) continue;
    struct stat info {};
    // lstat() looks at the entry itself, so a link or a plain file that happens to carry a staging
    // name is left alone.
    if (::lstat((parent / name).c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    remove_staging(parent / name, true);
  }
}

}  // namespace tessaly::updater
