#include "updater/update_receipt.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/timestamps.hpp"
#include "files/atomic_write.hpp"
#include "transaction/managed_write.hpp"
#include "transaction/read_guard.hpp"

namespace tessaly::updater {
namespace fs = std::filesystem;
using files::os_error_text;

namespace {

constexpr transaction::WriteStepTexts kReceiptWriteTexts{
    .make_dir = "创建更新状态目录失败: {2}",
    .create_temp = "创建更新收据失败: {2}",
    .write = "写入更新收据失败: {2}",
    .sync_file = "写入更新收据失败: {2}",
    .other = "提交更新收据失败: {2}",
};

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
  if (!value.is_object())
    return core::err(std::string("invalid type: ") + value.type_name() + ", expected a receipt object");

  UpdateReceiptV1 receipt;
  auto version = value.find("schemaVersion");
  if (version == value.end()) return core::missing_field("schemaVersion");
  if (!version->is_number_integer() ||
      (version->is_number_integer() && (version->get<std::int64_t>() < 0 || version->get<std::int64_t>() > 255)))
    return core::err("invalid value for `schemaVersion`: expected an integer from 0 to 255");
  receipt.schema_version = static_cast<std::uint8_t>(version->get<std::int64_t>());
  TESSALY_TRY_ASSIGN(receipt.from_version, core::text_field(value, "fromVersion"));
  TESSALY_TRY_ASSIGN(receipt.to_version, core::text_field(value, "toVersion"));
  TESSALY_TRY_ASSIGN(receipt.status, core::text_field(value, "status"));
  TESSALY_TRY_ASSIGN(receipt.started_at, core::text_field(value, "startedAt"));
  TESSALY_TRY_ASSIGN(receipt.completed_at, core::optional_text_field(value, "completedAt"));
  return receipt;
}

namespace {

struct ReceiptRead {
  std::optional<std::string> bytes;       // none when nothing is at the path
  core::Result<UpdateReceiptV1> receipt;  // the receipt, or why this version cannot read the bytes
};

// The bytes at `path` and what this version reads in them; the error is a failure to read the file.
core::Result<ReceiptRead> read_receipt_file(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return ReceiptRead{std::nullopt, core::err("")};
  // A link, a device or a pipe is no receipt: opened without following a link and without
  // blocking, then refused unless it is a regular file within the size cap.
  const auto failed = [](const std::string& why) { return core::err("读取更新收据失败: " + why); };
  std::string bytes;
  if (int e = files::read_file(path, bytes, files::ReadOptions{.cap = kReceiptLimit, .refuse_link = true}))
    return failed(e == EFBIG ? "larger than " + std::to_string(kReceiptLimit) + " bytes" : os_error_text(e));
  auto receipt = parse_receipt(bytes);
  if (!receipt.ok()) return ReceiptRead{std::move(bytes), core::err("更新收据格式无效: " + receipt.error())};
  if (receipt->schema_version != 1) return ReceiptRead{std::move(bytes), core::err("更新收据版本不受支持。")};
  return ReceiptRead{std::move(bytes), std::move(receipt)};
}

// Whether a text this version cannot read as a receipt still says that an installation of
// `version` is pending: its top-level "status" and "toVersion", whatever else it holds.
bool names_pending_install(const std::string& bytes, std::string_view version) {
  auto parsed = core::parse_json(bytes);
  if (!parsed.ok() || !parsed->is_object()) return false;
  const auto status = parsed->find("status");
  const auto to = parsed->find("toVersion");
  return status != parsed->end() && to != parsed->end() && status->is_string() && to->is_string() &&
         status->get<std::string>() == kPendingInstall && to->get<std::string>() == version;
}

}  // namespace

core::Result<std::optional<UpdateReceiptV1>> read_receipt(const fs::path& path) {
  TESSALY_TRY_ASSIGN(ReceiptRead read, read_receipt_file(path));
  if (!read.bytes) return std::optional<UpdateReceiptV1>{};
  if (!read.receipt.ok()) return std::move(read.receipt).take_error();
  return std::optional<UpdateReceiptV1>(std::move(read.receipt).value());
}

core::Result<std::optional<UpdateReceiptV1>> read_receipt_setting_aside(const fs::path& path,
                                                                        std::string_view running_version) {
  TESSALY_TRY_ASSIGN(ReceiptRead read, read_receipt_file(path));
  if (!read.bytes) return std::optional<UpdateReceiptV1>{};
  if (read.receipt.ok()) return std::optional<UpdateReceiptV1>(std::move(read.receipt).value());
  if (names_pending_install(*read.bytes, running_version)) return std::move(read.receipt).take_error();
  const fs::path aside = path.parent_path() / (path.filename().string() + ".unreadable-" + core::new_uuid_simple());
  if (::rename(path.c_str(), aside.c_str()) != 0)
    return core::err(read.receipt.error() + "；移开无法读取的更新收据失败: " + os_error_text(errno));
  return std::optional<UpdateReceiptV1>{};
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
