#include "updater/update_receipt.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/timestamps.hpp"
#include "files/atomic_write.hpp"
#include "transaction/atomic_write.hpp"
#include "transaction/file_ops.hpp"

namespace tessaly::updater {
namespace fs = std::filesystem;
using transaction::os_error_text;

namespace {

constexpr transaction::WriteStepTexts kReceiptWriteTexts{
    .make_dir = "创建更新状态目录失败: {2}",
    .create_temp = "创建更新收据失败: {2}",
    .write = "写入更新收据失败: {2}",
    .sync_file = "写入更新收据失败: {2}",
    .other = "提交更新收据失败: {2}",
};

std::string json_type_name(const core::Json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "a boolean";
  if (value.is_number_integer()) return "an integer";
  if (value.is_number()) return "a floating point number";
  if (value.is_string()) return "a string";
  if (value.is_array()) return "a sequence";
  return "a map";
}

core::Result<std::string> required_text(const core::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return core::err(std::string("missing field `") + key + "`");
  if (!it->is_string())
    return core::err("invalid type: " + json_type_name(*it) + ", expected a string for `" + key + "`");
  return it->get<std::string>();
}

}  // namespace

UpdateReceiptSummaryV1 UpdateReceiptV1::summary() const {
  return UpdateReceiptSummaryV1{from_version, to_version, status, started_at, completed_at};
}

std::string UpdateReceiptV1::to_file_text() const {
  core::OrderedJson out = core::OrderedJson::object();
  out["schemaVersion"] = schema_version;
  out["fromVersion"] = from_version;
  out["toVersion"] = to_version;
  out["status"] = status;
  out["startedAt"] = started_at;
  out["completedAt"] = completed_at ? core::OrderedJson(*completed_at) : core::OrderedJson(nullptr);
  return core::to_pretty(out) + "\n";
}

std::string now_rfc3339() {
  auto text = core::rfc3339_timestamp();
  return text.ok() ? *text : std::string("1970-01-01T00:00:00Z");
}

core::Result<UpdateReceiptV1> parse_receipt(std::string_view text) {
  auto parsed = core::parse_json(text);
  if (!parsed.ok()) return std::move(parsed).take_error();
  const core::Json& value = *parsed;
  if (!value.is_object()) return core::err("invalid type: " + json_type_name(value) + ", expected a receipt object");

  UpdateReceiptV1 receipt;
  auto version = value.find("schemaVersion");
  if (version == value.end()) return core::err("missing field `schemaVersion`");
  if (!version->is_number_integer() ||
      (version->is_number_integer() && (version->get<std::int64_t>() < 0 || version->get<std::int64_t>() > 255)))
    return core::err("invalid value for `schemaVersion`: expected an integer from 0 to 255");
  receipt.schema_version = static_cast<std::uint8_t>(version->get<std::int64_t>());
  TESSALY_TRY_ASSIGN(receipt.from_version, required_text(value, "fromVersion"));
  TESSALY_TRY_ASSIGN(receipt.to_version, required_text(value, "toVersion"));
  TESSALY_TRY_ASSIGN(receipt.status, required_text(value, "status"));
  TESSALY_TRY_ASSIGN(receipt.started_at, required_text(value, "startedAt"));
  if (auto it = value.find("completedAt"); it != value.end() && !it->is_null()) {
    if (!it->is_string())
      return core::err("invalid type: " + json_type_name(*it) + ", expected a string for `completedAt`");
    receipt.completed_at = it->get<std::string>();
  }
  return receipt;
}

core::Result<std::optional<UpdateReceiptV1>> read_receipt(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::optional<UpdateReceiptV1>{};
  // A link, a device or a pipe is no receipt: opened without following a link and without
  // blocking, then refused unless it is a regular file within the size cap.
  const auto failed = [](const std::string& why) { return core::err("读取更新收据失败: " + why); };
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return failed(os_error_text(errno));
  std::string bytes;
  std::string problem;
  if (::fstat(fd, &info) != 0) {
    problem = os_error_text(errno);
  } else if (S_ISDIR(info.st_mode)) {
    problem = os_error_text(EISDIR);
  } else if (!S_ISREG(info.st_mode)) {
    problem = "not a regular file";
  } else if (static_cast<std::uint64_t>(info.st_size) > kReceiptLimit) {
    problem = "larger than " + std::to_string(kReceiptLimit) + " bytes";
  } else {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        problem = os_error_text(errno);
        break;
      }
      if (n == 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
      if (bytes.size() > kReceiptLimit) {  // it grew while being read
        problem = "larger than " + std::to_string(kReceiptLimit) + " bytes";
        break;
      }
    }
  }
  ::close(fd);
  if (!problem.empty()) return failed(problem);
  auto receipt = parse_receipt(bytes);
  if (!receipt.ok()) return core::err("更新收据格式无效: " + receipt.error());
  if (receipt->schema_version != 1) return core::err("更新收据版本不受支持。");
  return std::optional<UpdateReceiptV1>(std::move(receipt).value());
}

core::Status write_receipt(const fs::path& path, const UpdateReceiptV1& receipt) {
  if (!path.has_parent_path() || !path.has_filename()) return core::err("更新收据路径无效。");
  const fs::path folder = path.parent_path();
  if (int error = files::make_dirs(folder); error != 0)
    return core::err("创建更新状态目录失败: " + os_error_text(error));
  // Anything but a regular file at the path (a folder, a pipe, a link) would block the rename or
  // be lost to it: it is moved aside, beside the receipt under a name of its own.
  struct stat there {};
  if (::lstat(path.c_str(), &there) == 0 && !S_ISREG(there.st_mode)) {
    const fs::path aside = folder / (path.filename().string() + ".moved-" + core::new_uuid_simple());
    if (::rename(path.c_str(), aside.c_str()) != 0) {
      return core::err("移开更新收据位置上的内容失败: " + os_error_text(errno));
    }
  }
  auto failure = files::atomic_write(path, receipt.to_file_text());
  if (!failure) return {};
  return core::err(transaction::write_failure_text(*failure, path, kReceiptWriteTexts));
}

bool is_receipt_temp_name(std::string_view name) {
  if (files::is_temp_name_for(name, kReceiptFileName)) return true;
  constexpr std::string_view kPrefix = ".update-state-";
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() != kPrefix.size() + 36 + kSuffix.size() || name.rfind(kPrefix, 0) != 0 ||
      name.substr(name.size() - kSuffix.size()) != kSuffix)
    return false;
  std::string_view id = name.substr(kPrefix.size(), 36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = id[i];
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void remove_stale_receipt_files(const fs::path& receipt_path) {
  const fs::path folder = receipt_path.parent_path();
  struct stat st {};
  // A link in the folder's place is not followed.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  (void)files::remove_unheld_files(folder, is_receipt_temp_name);
}

}  // namespace tessaly::updater
