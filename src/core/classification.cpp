#include "core/classification.hpp"

#include <initializer_list>
#include <string>

namespace tessaly::core {
namespace {

// Unicode lower-casing as far as matching needs it. Every needle is ASCII or caseless CJK text,
// so a code point matters only when its lower-case form contains ASCII: A-Z, U+0130 (to "i"
// and a combining dot above) and U+212A KELVIN SIGN (to "k"). Everything else is kept.
std::string lower_for_matching(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (text.compare(i, 2, "\xC4\xB0") == 0) {
      out += "i\xCC\x87";
      ++i;
    } else if (text.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Punctuation that ends a path in running text: ASCII quotes, and the full-width quotes, comma,
// stops, colon and brackets of Chinese text. Length of the one at `i`, else 0.
std::size_t path_stop_length(std::string_view s, std::size_t i) {
  const char c = s[i];
  if (is_ascii_space(c) || c == '"' || c == '\'' || c == '`') return 1;
  for (std::string_view stop :
       {"\u201C", "\u201D", "\u2018", "\u2019", "\uFF0C", "\u3002", "\u3001", "\uFF1A", "\uFF08", "\uFF09"})
    if (s.compare(i, stop.size(), stop) == 0) return stop.size();
  return 0;
}

// Where a path starts at `i`: after a boundary, "/" followed later in the same word by another "/"
// ("/models" alone is an interface's path, and "http://" an address), "~/", "$HOME/", a drive
// ("C:\\", "C:/") or "%USERPROFILE%\\".
bool starts_path(std::string_view s, std::size_t i) {
  if (i > 0) {
    const auto before = static_cast<unsigned char>(s[i - 1]);
    const bool boundary = before >= 0x80 || is_ascii_space(static_cast<char>(before)) ||
                          std::string_view("\"'`([{<=,;:").find(static_cast<char>(before)) != std::string_view::npos;
    if (!boundary) return false;
  }
  std::string_view rest = s.substr(i);
  if (rest.starts_with("~/") || rest.starts_with("$HOME/") || rest.starts_with("%USERPROFILE%\\")) return true;
  if (rest.size() >= 3 && is_ascii_letter(rest[0]) && rest[1] == ':' && (rest[2] == '\\' || rest[2] == '/'))
    return true;
  if (rest.empty() || rest[0] != '/' || rest.starts_with("//")) return false;
  for (std::size_t k = 1; k < rest.size() && path_stop_length(rest, k) == 0; ++k)
    if (rest[k] == '/' || rest[k] == '\\') return k > 1;
  return false;
}

// File paths name the user's files, not the failure: each is left out before the rules look, so
// "models" and "json" in ".../runtime/models.json" or a "401" in a folder name decide nothing. A
// path runs to white space or a stop; a following word that holds a separator (not at its start)
// continues it, as in "Application Support/Tessaly".
std::string without_file_paths(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (!starts_path(text, i)) {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t end = i;
    while (true) {
      while (end < text.size() && path_stop_length(text, end) == 0) ++end;
      if (end >= text.size() || text[end] != ' ' || end + 1 >= text.size() || text[end + 1] == '/') break;
      std::size_t word_end = end + 1;
      bool separator = false;
      while (word_end < text.size() && path_stop_length(text, word_end) == 0) {
        separator = separator || text[word_end] == '/' || text[word_end] == '\\';
        ++word_end;
      }
      if (!separator) break;
      end = word_end;
    }
    out.push_back(' ');
    i = end;
  }
  return out;
}

class Message {
 public:
  explicit Message(std::string_view text) : lower_(lower_for_matching(without_file_paths(text))) {}

  bool has(std::string_view needle) const { return lower_.find(needle) != std::string::npos; }
  bool any(std::initializer_list<std::string_view> needles) const {
    for (auto n : needles)
      if (has(n)) return true;
    return false;
  }
  // A number that stands alone: no digit directly before or after it.
  bool has_number(std::string_view digits) const {
    for (std::size_t pos = lower_.find(digits); pos != std::string::npos; pos = lower_.find(digits, pos + 1)) {
      bool before = pos > 0 && is_digit(lower_[pos - 1]);
      std::size_t end = pos + digits.size();
      bool after = end < lower_.size() && is_digit(lower_[end]);
      if (!before && !after) return true;
    }
    return false;
  }
  // "返回 http " (the service texts' form) followed by a three-digit status whose first digit is `first`.
  bool has_http_status_from(int first) const {
    constexpr std::string_view kAnswered = "返回 http ";
    for (std::size_t pos = lower_.find(kAnswered); pos != std::string::npos; pos = lower_.find(kAnswered, pos + 1)) {
      const std::size_t at = pos + kAnswered.size();
      if (at + 3 > lower_.size() || lower_[at] != static_cast<char>('0' + first)) continue;
      if (!is_digit(lower_[at + 1]) || !is_digit(lower_[at + 2])) continue;
      if (at + 3 < lower_.size() && is_digit(lower_[at + 3])) continue;
      return true;
    }
    return false;
  }
  bool starts_with(std::string_view prefix) const { return lower_.compare(0, prefix.size(), prefix) == 0; }

 private:
  std::string lower_;
};

using Code = std::string_view;
constexpr Code kNone{};

bool timed_out(const Message& m) { return m.any({"timeout", "timed out", "超时"}); }

bool proxy_auth_required(const Message& m) {
  return m.any({"proxy authentication", "proxy auth", "代理认证"}) || m.has_number("407");
}

bool connection_refused(const Message& m) {
  return m.any({"connection refused", "actively refused", "os error 10061", "拒绝连接", "端口没有服务监听"});
}

// The system's own words for a disk that refuses: full, over quota, mounted read-only, failing.
bool disk_refused(const Message& m) {
  return m.any({"input/output error", "no space left on device", "disk quota exceeded", "read-only file system"});
}

bool name_unresolved(const Message& m) {
  return m.any({"dns", "resolve host", "no such host", "name or service not known", "nodename nor servname provided",
                "failed to lookup address information"});
}

Code account_rules(const Message& m) {
  if (m.has("codex 登录文件未能更新")) return "ACCOUNT_LOGIN_FILE_NOT_UPDATED";
  if (m.has("codex 登录在导入期间已变化")) return "ACCOUNT_LOGIN_CHANGED";
  if (m.any({"登录状态已过期", "缺少 access_token", "平台刷新未返回"})) return "ACCOUNT_AUTH_EXPIRED";
  if (m.has("未检测到 codex 登录")) return "ACCOUNT_NOT_LOGGED_IN";
  // The token refresh's words; the model service's network rules would name the wrong service.
  if (m.any({"登录刷新服务", "读取刷新响应"}) && timed_out(m)) return "ACCOUNT_REFRESH_TIMEOUT";
  if (m.has("无法连接登录刷新服务") && !proxy_auth_required(m) &&
      (connection_refused(m) || name_unresolved(m) || m.has("failed to connect")))
    return "ACCOUNT_REFRESH_UNREACHABLE";
  if (m.has("读取刷新响应失败")) return "ACCOUNT_REFRESH_CUT";
  if (m.has("api key 登录方式")) return "ACCOUNT_API_KEY_MODE";
  return kNone;
}

Code repair_rules(const Message& m) {
  if (m.any({"没有可安全执行", "not available"})) return "REPAIR_NOT_AVAILABLE";
  if (m.any({"方案已随系统状态变化", "plan is stale"})) return "REPAIR_PLAN_STALE";
  return kNone;
}

Code lifecycle_rules(const Message& m) {
  if (m.has("动作 id 无效")) return "LIFECYCLE_ACTION_INVALID";
  if (m.has("需要重新确认")) return "LIFECYCLE_CONFIRMATION_REQUIRED";
  if (m.has("请先恢复原配置")) return "LIFECYCLE_DATA_IN_USE";
  if (m.any({"没有可信的助手卸载入口", "没有可定位的助手应用包"})) return "ASSISTANT_UNINSTALLER_MISSING";
  return kNone;
}

Code appearance_chain(std::string_view operation, const Message& m) {
  if (m.any({"未检测到 codex", "codex 尚未安装", "请先安装官方 codex"})) return "APP_NOT_INSTALLED";
  if (m.any({"任务失败", "task failed"})) return "INTERNAL_TASK_FAILED";
  if (timed_out(m) && m.any({"在线主题库", "获取主题信息失败", "主题包失败"})) return "APPEARANCE_GALLERY_TIMEOUT";
  if (m.any({"permission denied", "access is denied", "权限", "保存外观状态失败", "创建外观状态目录失败", "保存主题",
             "提交主题"}))
    return "APPEARANCE_STORAGE_FAILED";
  if (m.any({"校验和不一致", "大小与清单不一致", "不是有效的 zip", "不安全路径", "文件数量过多", "缺少 theme.json",
             "主题包超过"}))
    return "APPEARANCE_PACKAGE_INVALID";
  if (operation == "appearance_import") return "APPEARANCE_IMAGE_INVALID";
  if (m.any({"mime", "base64", "图片不能超过", "图片尺寸过大", "无法识别主题图片"})) return "APPEARANCE_IMAGE_INVALID";
  if (m.any({"当前平台不支持", "不支持的主题", "unsupported appearance"})) return "APPEARANCE_UNSUPPORTED";
  if (operation == "appearance_gallery") return "APPEARANCE_GALLERY_UNAVAILABLE";
  if (m.has("在线主题库")) return "APPEARANCE_GALLERY_UNAVAILABLE";
  if (operation == "appearance_status" || operation == "appearance_presets") return "APPEARANCE_STATE_FAILED";
  return "APPEARANCE_APPLY_FAILED";
}

// Only the platform's refusal of the key is an invalid key: a platform that cannot be reached, is
// too slow or fails itself says nothing about the key.
Code platform_check_rules(const Message& m) {
  if (m.any({"平台 token", "platform token"})) return "PLATFORM_TOKEN_INVALID";
  if (!m.has("平台校验")) return kNone;
  if (m.any({"无法连接平台校验服务", "读取平台校验响应失败"}))
    return timed_out(m) ? "PLATFORM_TIMEOUT" : "PLATFORM_UNREACHABLE";
  if (m.has_http_status_from(5)) return "PLATFORM_SERVER_ERROR";
  return "PLATFORM_CHECK_FAILED";
}

Code common_chain(std::string_view operation, const Message& m) {
  // Codex's own reason for refusing its file can hold any words: these come first.
  if (m.starts_with("codex 无法加载 config.toml")) return "CONFIG_REFUSED_BY_CODEX";
  if (m.starts_with("codex 无法检查 config.toml")) return "CONFIG_UNCHECKED_BY_CODEX";
  if (m.starts_with("config.toml 顶层的 model_providers 是内联表")) return "CONFIG_PROVIDERS_INLINE";
  if (m.starts_with("现有 codex 配置不是有效 toml")) return "CONFIG_PARSE_FAILED";
  if (m.has("publisher") && m.any({"mismatch", "untrusted", "unknown", "不匹配", "不可信"}))
    return "APP_PACKAGE_UNTRUSTED";
  // "异常软件包" is the untrusted-app text of the environment stages.
  if (m.any({"untrusted package", "package signature", "签名不可信", "发布者不匹配", "异常软件包"}))
    return "APP_PACKAGE_UNTRUSTED";
  if (m.any(
          {"restart required", "reboot required", "需要重启系统", "退出码 3010", "exit code: 3010", "exit code 3010"}))
    return "APP_RESTART_REQUIRED";
  if (m.has("official") && m.any({"still", "仍未检测到", "未检测到 codex"})) return "APP_INSTALL_FAILED";
  if (m.any({"winget", "安装适配器"})) return "APP_INSTALL_FAILED";
  if (operation == "install_chatgpt" && m.any({"installer", "安装渠道", "官方安装命令"})) return "APP_INSTALL_FAILED";
  if (m.any({"未检测到 codex", "codex 尚未安装"})) return "APP_NOT_INSTALLED";
  if (m.any({"当前平台", "unsupported platform"})) return "UNSUPPORTED_PLATFORM";
  if (m.has("模型服务地址") && m.any({"格式", "必须使用", "缺少主机", "查询参数"})) return "ROUTER_URL_INVALID";
  // A name whose addresses answer as more than one service: the setup's own text, which names them.
  if (m.has("模型服务地址") && m.has("解析到多个地址")) return "ROUTER_ADDRESS_AMBIGUOUS";
  // The status numbers count only as whole numbers: a port such as 14013 is no 401, 40711 no 407.
  if (proxy_auth_required(m)) return "PROXY_AUTH_REQUIRED";
  if (Code c = platform_check_rules(m); !c.empty()) return c;
  if (m.any({"请输入 access key", "unauthorized", "forbidden"}) || m.has_number("401") || m.has_number("403"))
    return "ROUTER_AUTH_FAILED";
  if (m.has("windows arm64") && m.has("127.0.0.1") && m.has("windows vm")) return "ROUTER_VM_LOOPBACK";
  if (m.has("未检测到本机 ollama")) return "ROUTER_LOCAL_SERVICE_MISSING";
  if (m.has("无法连接 ollama") && m.any({"parallels", "宿主机", "网络接口"})) return "ROUTER_OLLAMA_HOST_UNREACHABLE";
  if (connection_refused(m) || m.has("未检测到 windows 本机 ollama")) return "ROUTER_CONNECTION_REFUSED";
  if (name_unresolved(m)) return "ROUTER_DNS_FAILED";
  if (timed_out(m)) return "ROUTER_TIMEOUT";
  if (m.any({"certificate", "tls", "ssl", "证书"})) return "ROUTER_TLS_FAILED";
  if (disk_refused(m)) return "LOCAL_DISK_FAILED";
  // The service's own failures come before the compatibility rules: a server error or an answer
  // cut off says nothing about whether the interface fits.
  if (m.has_http_status_from(5)) return "ROUTER_SERVER_ERROR";
  if (m.has("流在完成事件前断开") || (m.has("读取") && m.any({"流失败", "响应失败"}) && !m.has("utf-8")))
    return "ROUTER_RESPONSE_CUT";
  if (m.has("/models") && m.has("个模型，已停止处理")) return "ROUTER_MODELS_TOO_MANY";
  if (m.has("ollama 已启动，但尚未返回模型")) return "ROUTER_MODELS_INVALID";
  if (m.any({"未返回模型", "模型已不在"})) return "ROUTER_MODEL_UNAVAILABLE";
  if (operation == "validate_router_response") return "ROUTER_RESPONSES_UNSUPPORTED";
  if (m.any({"/responses unsupported", "/responses 不兼容", "/responses 无法完成"}))
    return "ROUTER_RESPONSES_UNSUPPORTED";
  if (m.has("/models") && m.any({"json", "为空", "没有返回可用模型", "返回 http", "读取"}))
    return "ROUTER_MODELS_INVALID";
  if (m.has("受管配置路径不是普通文件")) return "CONFIG_NOT_REGULAR_FILE";
  if (m.any({"permission denied", "access is denied", "权限"})) return "CONFIG_PERMISSION_DENIED";
  if (m.has("toml") && m.any({"invalid", "not valid", "不是有效"})) return "CONFIG_PARSE_FAILED";
  if (m.any({"config overridden", "managed config", "administrator config", "配置覆盖", "管理员配置"}))
    return "CONFIG_OVERRIDDEN";
  if (m.any({"安全保存 access key", "dpapi", "keychain"})) return "SECRET_STORE_FAILED";
  if (m.any({"复核失败", "verify"})) return "CONFIG_VERIFY_FAILED";
  return kNone;
}

// Proxy answers are the network's, not the platform's; a platform that did not answer in time, or
// could not be reached at all, is told as such; everything else stays the platform's text.
Code platform_rules(const Message& m) {
  if (proxy_auth_required(m)) return "PROXY_AUTH_REQUIRED";
  if ((m.starts_with("无法连接平台服务") || m.starts_with("读取平台响应失败")) && timed_out(m))
    return "PLATFORM_TIMEOUT";
  if (m.starts_with("无法连接平台服务")) return "PLATFORM_UNREACHABLE";
  return "INTERNAL_TASK_FAILED";
}

Code fallback(std::string_view operation) {
  if (operation == "repair_execute") return "REPAIR_EXECUTION_FAILED";
  if (operation == "repair_plan") return "REPAIR_PLAN_FAILED";
  if (operation == "lifecycle_action") return "LIFECYCLE_ACTION_FAILED";
  if (operation == "lifecycle_status") return "LIFECYCLE_STATUS_FAILED";
  if (operation == "install_chatgpt") return "APP_INSTALL_FAILED";
  return "INTERNAL_TASK_FAILED";
}

}  // namespace

bool is_platform_operation(std::string_view operation) {
  for (std::string_view name :
       {"platform_register", "platform_login", "platform_account", "platform_plans", "platform_payment"})
    if (operation == name) return true;
  return false;
}

std::string_view classify_legacy_error(std::string_view operation, std::string_view message) {
  const Message m(message);
  if (m.starts_with("operation_busy:")) return "OPERATION_BUSY";
  if (m.has("transaction_record_damaged:")) return "TRANSACTION_RECORD_DAMAGED";
  // A folder path the records cannot hold: neither a retry nor any operation's own rule changes it.
  if (m.has("路径不是有效的 utf-8 文本，配置记录无法写下它")) return "FOLDER_PATH_NOT_UTF8";
  if (operation == "account_import")
    if (Code c = account_rules(m); !c.empty()) return c;
  if (m.any({"diagnostic_secret_detected", "诊断包检测到疑似密钥"})) return "DIAGNOSTIC_SECRET_DETECTED";
  if (is_platform_operation(operation)) return platform_rules(m);

  if (operation == "diagnostics_export") return "DIAGNOSTIC_EXPORT_FAILED";
  if (operation == "rollback") {
    // A restore that was undone left the files as one state: only one whose undo failed did not.
    const bool undone =
        m.starts_with("恢复配置失败，已撤销本次操作") || m.starts_with("提交恢复事务失败，已撤销本次操作");
    if (undone && m.has("又被其他程序改回")) return "RESTORE_TAKEN_BACK";
    if (m.starts_with("没有可恢复的完整配置快照")) return "RESTORE_NO_BACKUP";
    if (m.starts_with("设置备份已损坏")) return "BACKUP_DAMAGED";
    // A disk that refused before anything changed, or a change that was undone whole.
    if (!m.starts_with("自动恢复失败") && disk_refused(m)) return "LOCAL_DISK_FAILED";
    if (undone) return "RESTORE_UNDONE";
    return "ROLLBACK_FAILED";
  }
  if (operation == "disconnect_router" && m.starts_with("断开模型服务失败，已撤销本次操作") &&
      m.any({"移除后仍检测到助手配置", "移除后其他程序又写回了助手管理的 codex 配置"}))
    return "DISCONNECT_UNDONE";
  if (operation == "repair_execute")
    if (Code c = repair_rules(m); !c.empty()) return c;
  if (operation == "lifecycle_action")
    if (Code c = lifecycle_rules(m); !c.empty()) return c;
  if (operation.size() >= 11 && operation.starts_with("appearance_")) return appearance_chain(operation, m);

  if (Code c = common_chain(operation, m); !c.empty()) return c;
  return fallback(operation);
}

}  // namespace tessaly::core
