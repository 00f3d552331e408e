#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/classification.hpp"

namespace tessaly::core {
namespace {

struct Case {
  std::string operation;
  std::string message;
  std::string code;
};

const std::vector<Case> kCases = {
    // The gate's refusal wins under every operation; the code word alone is no refusal.
    {"system_status", "OPERATION_BUSY: configure_codex", "OPERATION_BUSY"},
    {"rollback", "OPERATION_BUSY: repair_execute", "OPERATION_BUSY"},
    {"diagnostics_export", "OPERATION_BUSY: operation gate is unavailable", "OPERATION_BUSY"},
    {"appearance_apply", "OPERATION_BUSY: x", "OPERATION_BUSY"},
    {"system_status", "OPERATION_BUSY", "INTERNAL_TASK_FAILED"},
    {"system_status", "failed: OPERATION_BUSY: x", "INTERNAL_TASK_FAILED"},
    // A damaged transaction record is named wherever its text travels, not retried.
    {"configure_codex", "TRANSACTION_RECORD_DAMAGED: 配置事务记录 /home/u/runtime/transaction.active.json 已损坏",
     "TRANSACTION_RECORD_DAMAGED"},
    {"disconnect_router",
     "环境检查失败: TRANSACTION_RECORD_DAMAGED: 配置事务记录 /r/x.json 已损坏（解析失败: timeout）",
     "TRANSACTION_RECORD_DAMAGED"},
    {"rollback", "TRANSACTION_RECORD_DAMAGED: 配置事务记录 /r/x.json 已损坏", "TRANSACTION_RECORD_DAMAGED"},
    // A folder path the records cannot hold is named under every operation that meets it, whatever
    // the path says; the program's own location that is not UTF-8 is another failure.
    {"preflight",
     "路径不是有效的 UTF-8 文本，配置记录无法写下它，未写入任何文件: /home/u\xEF\xBF\xBD/Library/Application "
     "Support/Tessaly/runtime",
     "FOLDER_PATH_NOT_UTF8"},
    {"rollback", "恢复任务失败: 路径不是有效的 UTF-8 文本，配置记录无法写下它，未写入任何文件: /h/timeout 401/r",
     "FOLDER_PATH_NOT_UTF8"},
    {"disconnect_router",
     "断开任务失败: 路径不是有效的 UTF-8 文本，配置记录无法写下它，未写入任何文件: /h/.codex/config.toml",
     "FOLDER_PATH_NOT_UTF8"},
    {"repair_execute", "路径不是有效的 UTF-8 文本，配置记录无法写下它，未写入任何文件: /h/r", "FOLDER_PATH_NOT_UTF8"},
    {"lifecycle_action", "应用与数据操作失败: 路径不是有效的 UTF-8 文本，配置记录无法写下它，未写入任何文件: /h/r",
     "FOLDER_PATH_NOT_UTF8"},
    {"configure_codex", "定位 Tessaly失败: 路径不是有效的 UTF-8 文本: /opt/t\xEF\xBF\xBD/tessaly",
     "INTERNAL_TASK_FAILED"},

    // Case does not matter; combined rules need both parts.
    {"validate_router", "Request TIMED Out after 30s", "ROUTER_TIMEOUT"},
    {"preflight", "Publisher Unknown", "APP_PACKAGE_UNTRUSTED"},
    {"preflight", "Publisher is fine", "INTERNAL_TASK_FAILED"},
    {"verify",
     "\xE2\x84\xAA"
     "EYCHAIN locked",
     "SECRET_STORE_FAILED"},                                   // KELVIN SIGN lowers to k
    {"verify", "DPAP\xC4\xB0 failed", "SECRET_STORE_FAILED"},  // capital I with dot above

    // 401, 403 and 407 count only as whole numbers.
    {"validate_router", "connection refused (127.0.0.1:14013)", "ROUTER_CONNECTION_REFUSED"},
    {"validate_router", "HTTP 401 from service", "ROUTER_AUTH_FAILED"},
    {"validate_router", "status=403", "ROUTER_AUTH_FAILED"},
    {"validate_router", "port 4010 closed", "INTERNAL_TASK_FAILED"},
    {"validate_router", "code 1403 and 401", "ROUTER_AUTH_FAILED"},
    {"validate_router", "HTTP 407 Proxy", "PROXY_AUTH_REQUIRED"},
    {"validate_router", "port 14070", "INTERNAL_TASK_FAILED"},
    {"validate_router", "connection refused (127.0.0.1:40711)", "ROUTER_CONNECTION_REFUSED"},
    {"validate_router", "proxy said 407", "PROXY_AUTH_REQUIRED"},

    // The untrusted-app text of the environment stages.
    {"preflight", "检测到 Codex 异常软件包，发布者、签名或安装状态不可信：ChatGPT.app", "APP_PACKAGE_UNTRUSTED"},
    {"install_chatgpt", "检测到 Codex 异常软件包，发布者、签名或安装状态不可信：x", "APP_PACKAGE_UNTRUSTED"},

    // Order decides among the common rules.
    {"validate_router", "/models 返回 HTTP 404", "ROUTER_MODELS_INVALID"},
    {"validate_router_response", "/models 返回 HTTP 404", "ROUTER_RESPONSES_UNSUPPORTED"},

    // The service's own failures are titled by their cause, under every stage that meets them.
    {"validate_router", "GET /models 返回 HTTP 500", "ROUTER_SERVER_ERROR"},
    {"validate_router_response", "POST /responses 返回 HTTP 503：upstream down", "ROUTER_SERVER_ERROR"},
    {"validate_router_response", "POST /responses 返回 HTTP 5000", "ROUTER_RESPONSES_UNSUPPORTED"},
    {"validate_router_response", "POST /responses 返回 HTTP 50", "ROUTER_RESPONSES_UNSUPPORTED"},
    {"validate_router_response", "/responses 流在完成事件前断开", "ROUTER_RESPONSE_CUT"},
    {"validate_router_response", "读取 /responses 流失败: connection closed", "ROUTER_RESPONSE_CUT"},
    {"validate_router", "读取 GET /models 响应失败: connection closed", "ROUTER_RESPONSE_CUT"},
    {"validate_router_response", "读取 /responses 流失败: stream did not contain valid UTF-8",
     "ROUTER_RESPONSES_UNSUPPORTED"},
    {"validate_router_response", "读取 /responses 流失败: operation timed out waiting for data", "ROUTER_TIMEOUT"},
    {"validate_router", "模型服务 /models 返回超过 2000 个模型，已停止处理", "ROUTER_MODELS_TOO_MANY"},
    {"validate_router_response", "read timed out", "ROUTER_TIMEOUT"},
    {"validate_router_response", "模型服务未返回模型“m”，请重新检测并选择可用模型", "ROUTER_MODEL_UNAVAILABLE"},
    {"validate_router", "Ollama 已启动，但尚未返回模型。请先运行 ollama pull <模型名> 下载至少一个模型",
     "ROUTER_MODELS_INVALID"},
    {"validate_router", "模型服务未返回模型“m”，请重新检测并选择可用模型", "ROUTER_MODEL_UNAVAILABLE"},
    {"validate_router", "未检测到本机 Ollama", "ROUTER_LOCAL_SERVICE_MISSING"},
    {"validate_router", "无法连接 Ollama，请检查宿主机", "ROUTER_OLLAMA_HOST_UNREACHABLE"},
    {"validate_router", "Windows ARM64 127.0.0.1 Windows VM", "ROUTER_VM_LOOPBACK"},
    {"validate_router", "Windows ARM64 127.0.0.1", "INTERNAL_TASK_FAILED"},
    {"validate_router", "failed to lookup address information: Name or service not known", "ROUTER_DNS_FAILED"},
    {"validate_router", "invalid peer certificate", "ROUTER_TLS_FAILED"},
    {"preflight", "模型服务地址格式不正确", "ROUTER_URL_INVALID"},
    {"preflight", "模型服务地址 is fine", "INTERNAL_TASK_FAILED"},
    // A name whose addresses answer as more than one service, whatever the failure's other words.
    {"validate_router",
     "模型服务地址 localhost 解析到多个地址（::1、127.0.0.1），其中 ::1、127.0.0.1 都有服务应答，无法确认 Codex "
     "连接到的是同一个服务，未发送访问密钥。请改填要使用的那个地址，例如 http://127.0.0.1:4010/v1",
     "ROUTER_ADDRESS_AMBIGUOUS"},
    {"validate_router_models",
     "模型服务地址 localhost 解析到多个地址（::1、127.0.0.1），它们的回答不同（127.0.0.1 的模型列表与其他地址不一致），"
     "不是同一个服务，Codex 可能连接到其中任何一个。请改填要使用的那个地址，例如 http://127.0.0.1:14013/v1",
     "ROUTER_ADDRESS_AMBIGUOUS"},
    {"validate_router", "平台 token 校验未通过", "PLATFORM_TOKEN_INVALID"},
    // Only the platform's refusal of the key makes it invalid; the check's other failures do not.
    {"validate_router_models", "平台 token 无效或已吊销，请重新获取 Access Key", "PLATFORM_TOKEN_INVALID"},
    {"validate_router_models", "无法连接平台校验服务: failed to connect to 127.0.0.1:9: Connection refused",
     "PLATFORM_UNREACHABLE"},
    {"validate_router", "无法连接平台校验服务: dns error: failed to resolve host of api.example:443",
     "PLATFORM_UNREACHABLE"},
    {"validate_router", "无法连接平台校验服务: operation timed out waiting for 127.0.0.1:9", "PLATFORM_TIMEOUT"},
    {"validate_router", "读取平台校验响应失败: operation timed out waiting for 127.0.0.1:9", "PLATFORM_TIMEOUT"},
    {"validate_router", "平台校验服务返回 HTTP 503", "PLATFORM_SERVER_ERROR"},
    {"validate_router", "平台校验服务返回 HTTP 404", "PLATFORM_CHECK_FAILED"},
    {"validate_router", "平台校验服务未返回有效 JSON", "PLATFORM_CHECK_FAILED"},
    {"validate_router", "无法连接平台校验服务: proxy error: CONNECT tunnel failed, response 407",
     "PROXY_AUTH_REQUIRED"},
    {"validate_router", "请输入 Access Key", "ROUTER_AUTH_FAILED"},
    {"validate_router", "/responses 无法完成测试请求", "ROUTER_RESPONSES_UNSUPPORTED"},
    {"configure_codex", "Permission denied (os error 13)", "CONFIG_PERMISSION_DENIED"},
    {"configure_codex", "TOML parse error: invalid key", "CONFIG_PARSE_FAILED"},
    // Texts about the user's config.toml, whatever words Codex's own reason or the file holds.
    {"preflight",
     "现有 Codex 配置不是有效 TOML: config.toml 第 63 行第 15 列不是有效的 TOML（Error while parsing boolean），"
     "Codex 无法加载这个文件。请改正这一行，然后重新检查",
     "CONFIG_PARSE_FAILED"},
    {"verify",
     "Codex 无法加载 config.toml：unknown variant `sometimes`, expected one of `read-only`, `workspace-write`, "
     "`danger-full-access`。请按这个原因修改 config.toml 中对应的内容，然后重新检查",
     "CONFIG_REFUSED_BY_CODEX"},
    {"preflight",
     "Codex 无法加载 config.toml：[model_providers.ollama] 用了 Codex 内置服务的保留名称 ollama（model_providers "
     "contains reserved built-in provider IDs: `ollama`）。请在 config.toml 中给这个表换一个名称",
     "CONFIG_REFUSED_BY_CODEX"},
    {"preflight", "Codex 无法加载 config.toml：connection timed out while reading certificate 401",
     "CONFIG_REFUSED_BY_CODEX"},
    // The CLI's silence is not a timeout of the service: its words hold "超时" and "限定时间".
    {"verify",
     "Codex 无法检查 config.toml：Codex CLI 两次都没有在限定时间内（5 秒、30 秒）回答能否加载这个文件，助手无法确认 "
     "Codex 能用它。请在终端运行 codex 确认它能正常启动，然后重新检查",
     "CONFIG_UNCHECKED_BY_CODEX"},
    {"configure_codex", "config.toml 顶层的 model_providers 是内联表（model_providers = { … }），助手无法",
     "CONFIG_PROVIDERS_INLINE"},
    {"configure_codex", "managed config present", "CONFIG_OVERRIDDEN"},
    {"verify", "Codex 设置复核失败", "CONFIG_VERIFY_FAILED"},
    {"preflight", "未检测到 Codex", "APP_NOT_INSTALLED"},
    {"preflight", "official app still missing", "APP_INSTALL_FAILED"},
    {"preflight", "当前平台暂不支持", "UNSUPPORTED_PLATFORM"},
    {"preflight", "exit code 3010", "APP_RESTART_REQUIRED"},

    // File paths decide nothing: a disk that fails under models.json is a disk failure, a folder
    // named 401 no refused key. Interface paths and addresses still count.
    {"configure_codex",
     "写入模型目录失败: 原子替换 /home/me/Library/Application Support/Tessaly/runtime/models.json 失败: Input/output "
     "error",
     "LOCAL_DISK_FAILED"},
    {"configure_codex",
     "写入模型目录失败: 原子替换 /home/me/Library/Application Support/Tessaly/runtime/models.json 失败",
     "INTERNAL_TASK_FAILED"},
    {"configure_codex", "创建临时文件 $HOME/.codex/.config.toml.1f.tmp 失败: Read-only file system",
     "LOCAL_DISK_FAILED"},
    {"configure_codex", "写入临时文件 C:\\Users\\me\\models\\x.json 失败: No space left on device",
     "LOCAL_DISK_FAILED"},
    {"verify", "写入 ~/models/401/state.json 失败: Disk quota exceeded", "LOCAL_DISK_FAILED"},
    {"verify", "读取“/srv/models/a.json”失败", "INTERNAL_TASK_FAILED"},
    {"verify", "读取 /srv/401/a 失败", "INTERNAL_TASK_FAILED"},
    {"validate_router", "GET /models 返回 HTTP 404", "ROUTER_MODELS_INVALID"},
    {"validate_router", "/models 未返回有效 JSON", "ROUTER_MODELS_INVALID"},
    {"validate_router", "无法连接模型服务：http://127.0.0.1:1/v1/models: Connection refused",
     "ROUTER_CONNECTION_REFUSED"},
    {"validate_router", "无法连接模型服务（连接超时）：connection to 10.0.0.1:9000 timed out", "ROUTER_TIMEOUT"},
    {"validate_router_response", "模型服务已连接，但没有在时限内响应（超时）：operation timed out waiting for 10.0.0.1",
     "ROUTER_TIMEOUT"},
    {"validate_router", "http://h/v1/models 返回 HTTP 400", "ROUTER_MODELS_INVALID"},
    {"configure_codex", "原子替换 /x/config.toml 失败: Permission denied", "CONFIG_PERMISSION_DENIED"},
    // A path that is a FIFO, a device or a folder (or a link to one) is no file to write.
    {"configure_codex", "受管配置路径不是普通文件: $HOME/.codex/config.toml", "CONFIG_NOT_REGULAR_FILE"},
    {"configure_codex", "受管配置路径不是普通文件: /home/u/timeout 401/.codex/config.toml", "CONFIG_NOT_REGULAR_FILE"},

    // Install-only rule and fallback.
    {"install_chatgpt", "installer timeout", "APP_INSTALL_FAILED"},
    {"validate_router", "installer timeout", "ROUTER_TIMEOUT"},
    {"install_chatgpt", "something odd", "APP_INSTALL_FAILED"},

    // Operations that stop after the secret rule.
    {"rollback", "permission denied", "ROLLBACK_FAILED"},
    // A restore undone whole left the files as one state; one whose undo failed did not.
    {"rollback", "恢复配置失败，已撤销本次操作: 配置快照不完整，缺少 /h/.codex/config.toml.bak.10", "RESTORE_UNDONE"},
    {"rollback", "提交恢复事务失败，已撤销本次操作: 原子替换 /r/transaction.last.json 失败: Permission denied",
     "RESTORE_UNDONE"},
    {"rollback", "自动恢复失败: 恢复配置失败，已撤销本次操作; 事务清单: /r/m.json", "ROLLBACK_FAILED"},
    {"rollback", "恢复后 Codex 设置又被其他程序改回，恢复未完成: x", "ROLLBACK_FAILED"},
    // Another program took a committed restore back, and the restore was undone whole.
    {"rollback", "恢复配置失败，已撤销本次操作: 恢复后 Codex 设置又被其他程序改回，恢复未完成: x",
     "RESTORE_TAKEN_BACK"},
    // Failures that changed nothing: no backup, only damaged ones, a disk that refused the first write.
    {"rollback", "没有可恢复的完整配置快照", "RESTORE_NO_BACKUP"},
    {"rollback", "设置备份已损坏，没有可用的完好备份，当前设置没有改动: /r/snapshots/a/manifest.json（x）",
     "BACKUP_DAMAGED"},
    {"rollback", "写入 /r/snapshots/a/codex-config.bak 失败: No space left on device (os error 28)",
     "LOCAL_DISK_FAILED"},
    {"rollback", "恢复配置失败，已撤销本次操作: 写入 /h/.codex/config.toml 失败: Read-only file system",
     "LOCAL_DISK_FAILED"},
    {"rollback", "自动恢复失败: 写入 /h/.codex/config.toml 失败: No space left on device; 事务清单: /r/m.json",
     "ROLLBACK_FAILED"},
    // A disconnect undone because the program's entries stayed or came back.
    {"disconnect_router", "断开模型服务失败，已撤销本次操作: 移除后其他程序又写回了助手管理的 Codex 配置",
     "DISCONNECT_UNDONE"},
    {"disconnect_router", "断开模型服务失败，已撤销本次操作: 移除后仍检测到助手配置", "DISCONNECT_UNDONE"},
    {"disconnect_router", "断开模型服务失败，已撤销本次操作: 写入 /h/.codex/config.toml 失败: No space left on device",
     "LOCAL_DISK_FAILED"},
    {"rollback", "诊断包检测到疑似密钥", "DIAGNOSTIC_SECRET_DETECTED"},
    {"diagnostics_export", "permission denied", "DIAGNOSTIC_EXPORT_FAILED"},
    {"diagnostics_export", "诊断包检测到疑似密钥", "DIAGNOSTIC_SECRET_DETECTED"},
    {"system_status", "DIAGNOSTIC_SECRET_DETECTED: x", "DIAGNOSTIC_SECRET_DETECTED"},

    // Repair and lifecycle rules, then the common chain, then their fallbacks.
    {"repair_execute", "plan is stale", "REPAIR_PLAN_STALE"},
    {"repair_execute", "repair not available", "REPAIR_NOT_AVAILABLE"},
    {"repair_execute", "timed out", "ROUTER_TIMEOUT"},
    {"repair_execute", "odd", "REPAIR_EXECUTION_FAILED"},
    {"repair_plan", "plan is stale", "REPAIR_PLAN_FAILED"},
    {"lifecycle_action", "需要重新确认", "LIFECYCLE_CONFIRMATION_REQUIRED"},
    {"lifecycle_action", "动作 ID 无效", "LIFECYCLE_ACTION_INVALID"},
    {"lifecycle_action", "请先恢复原配置", "LIFECYCLE_DATA_IN_USE"},
    {"lifecycle_action", "没有可定位的助手应用包", "ASSISTANT_UNINSTALLER_MISSING"},
    {"lifecycle_action", "odd", "LIFECYCLE_ACTION_FAILED"},
    {"lifecycle_status", "需要重新确认", "LIFECYCLE_STATUS_FAILED"},

    // The appearance chain replaces the common chain.
    {"appearance_gallery", "operation timed out", "APPEARANCE_GALLERY_UNAVAILABLE"},
    {"appearance_gallery", "不是有效的 ZIP", "APPEARANCE_PACKAGE_INVALID"},
    {"appearance_apply", "主题应用任务失败: boom", "INTERNAL_TASK_FAILED"},
    {"appearance_apply", "未检测到 Codex", "APP_NOT_INSTALLED"},
    {"appearance_apply", "保存主题失败", "APPEARANCE_STORAGE_FAILED"},
    {"appearance_apply", "bad MIME type", "APPEARANCE_IMAGE_INVALID"},
    {"appearance_apply", "不支持的主题", "APPEARANCE_UNSUPPORTED"},
    {"appearance_apply", "在线主题库不可用", "APPEARANCE_GALLERY_UNAVAILABLE"},
    {"appearance_apply", "timed out", "APPEARANCE_APPLY_FAILED"},
    // A gallery that did not answer in time is told as such; the app's own time-outs are not.
    {"appearance_gallery", "连接在线主题库失败（如网络受限可先配置代理）: operation timed out waiting for 127.0.0.1:9",
     "APPEARANCE_GALLERY_TIMEOUT"},
    {"appearance_apply", "获取主题信息失败: operation timed out waiting for 127.0.0.1:9", "APPEARANCE_GALLERY_TIMEOUT"},
    {"appearance_apply",
     "读取主题包失败: transfer from 127.0.0.1:9 timed out: fewer than 1024 bytes a second over 30 s",
     "APPEARANCE_GALLERY_TIMEOUT"},
    {"appearance_apply", "主题调试端口不可用：operation timed out waiting for 127.0.0.1:9", "APPEARANCE_APPLY_FAILED"},
    {"appearance_import", "bad mime type", "APPEARANCE_IMAGE_INVALID"},
    {"appearance_import", "anything", "APPEARANCE_IMAGE_INVALID"},
    {"appearance_import", "缺少 theme.json", "APPEARANCE_PACKAGE_INVALID"},
    {"appearance_status", "odd", "APPEARANCE_STATE_FAILED"},
    {"appearance_presets", "odd", "APPEARANCE_STATE_FAILED"},
    {"appearance_", "odd", "APPEARANCE_APPLY_FAILED"},
    {"appearance", "odd", "INTERNAL_TASK_FAILED"},
    {"appearance", "timed out", "ROUTER_TIMEOUT"},

    // Account rules come before the secret rule; the common chain still follows.
    {"account_import", "Codex 登录状态已过期。请在终端运行 codex login", "ACCOUNT_AUTH_EXPIRED"},
    {"account_import", "未检测到 Codex 登录", "ACCOUNT_NOT_LOGGED_IN"},
    {"account_import", "Codex 登录文件未能更新（写回 Codex 登录文件失败: Permission denied）",
     "ACCOUNT_LOGIN_FILE_NOT_UPDATED"},
    {"account_import", "Codex 登录在导入期间已变化（可能运行了 codex login）", "ACCOUNT_LOGIN_CHANGED"},
    {"account_import", "当前是 API Key 登录方式", "ACCOUNT_API_KEY_MODE"},
    {"account_import", "timeout", "ROUTER_TIMEOUT"},
    // A token refresh that times out is the Codex login service's, not the model service's.
    {"account_import", "无法连接登录刷新服务: operation timed out waiting for data from 127.0.0.1:9",
     "ACCOUNT_REFRESH_TIMEOUT"},
    {"account_import", "无法连接登录刷新服务: connection to 127.0.0.1:9 timed out", "ACCOUNT_REFRESH_TIMEOUT"},
    {"account_import", "读取刷新响应失败: operation timed out waiting for data from 127.0.0.1:9",
     "ACCOUNT_REFRESH_TIMEOUT"},
    // So is one that cannot reach it or whose answer breaks off; a port that holds "401" is no refusal
    // of a key, and a failed secure connection keeps its own (service-neutral) code.
    {"account_import", "无法连接登录刷新服务: failed to connect to 127.0.0.1:9: Connection refused",
     "ACCOUNT_REFRESH_UNREACHABLE"},
    {"account_import", "无法连接登录刷新服务: failed to connect to 127.0.0.1:14013: Connection refused",
     "ACCOUNT_REFRESH_UNREACHABLE"},
    {"account_import",
     "无法连接登录刷新服务: dns error: failed to resolve host of auth.example.invalid:443 (Could not resolve host)",
     "ACCOUNT_REFRESH_UNREACHABLE"},
    {"account_import", "无法连接登录刷新服务: failed to connect to 10.255.255.1:443: No route to host",
     "ACCOUNT_REFRESH_UNREACHABLE"},
    {"account_import", "无法连接登录刷新服务: failed to connect to the proxy for 127.0.0.1:9: Connection refused",
     "ACCOUNT_REFRESH_UNREACHABLE"},
    {"account_import", "读取刷新响应失败: connection closed before the end of the body", "ACCOUNT_REFRESH_CUT"},
    {"account_import", "读取刷新响应失败: connection error: Connection reset by peer", "ACCOUNT_REFRESH_CUT"},
    {"account_import", "无法连接登录刷新服务: tls error with 127.0.0.1:9: wrong version number", "ROUTER_TLS_FAILED"},
    {"account_import", "无法连接登录刷新服务: proxy error: proxy authentication required (407)", "PROXY_AUTH_REQUIRED"},
    {"account_import", "connection refused", "ROUTER_CONNECTION_REFUSED"},
    {"account_status", "未检测到 Codex 登录", "APP_NOT_INSTALLED"},

    // The platform operations keep the platform's words out of the model-service rules: a refused
    // or timed-out platform is no model service, a 401 or 403 no access key, "token" no platform key.
    {"platform_login", "OPERATION_BUSY: configure_codex", "OPERATION_BUSY"},
    {"platform_login", "邮箱或密码错误", "INTERNAL_TASK_FAILED"},
    {"platform_register", "无法连接平台服务: failed to connect to 127.0.0.1:9: Connection refused",
     "PLATFORM_UNREACHABLE"},
    {"platform_login", "无法连接平台服务: dns error: failed to resolve host 'api.example.invalid'",
     "PLATFORM_UNREACHABLE"},
    {"platform_plans", "无法连接平台服务: tls error with 127.0.0.1:9: wrong version number", "PLATFORM_UNREACHABLE"},
    {"platform_payment", "无法连接平台服务: failed to connect to 10.255.255.1:443: No route to host",
     "PLATFORM_UNREACHABLE"},
    // A redirect that was not followed reached a server: no unreachable platform.
    {"platform_login", "平台服务重定向到其他地址，请求未发送: redirect to http://127.0.0.2:9/ refused",
     "INTERNAL_TASK_FAILED"},
    {"platform_account", "无法连接平台服务: operation timed out waiting for data from 127.0.0.1:9", "PLATFORM_TIMEOUT"},
    {"platform_login", "读取平台响应失败: operation timed out waiting for 127.0.0.1:9", "PLATFORM_TIMEOUT"},
    {"platform_payment", "订单支付超时，请重新下单", "INTERNAL_TASK_FAILED"},
    {"platform_plans", "平台服务返回 HTTP 403", "INTERNAL_TASK_FAILED"},
    {"platform_payment", "平台 token 已失效 unauthorized 401", "INTERNAL_TASK_FAILED"},
    {"platform_payment", "无法连接平台服务: proxy error: CONNECT tunnel failed, response 407", "PROXY_AUTH_REQUIRED"},
    {"platform_payments", "无法连接平台服务: Connection refused", "ROUTER_CONNECTION_REFUSED"},
    {"validate_router", "无法连接平台服务: Connection refused", "ROUTER_CONNECTION_REFUSED"},

    // Operation names are compared exactly; empty inputs still get a code.
    {"ROLLBACK", "permission denied", "CONFIG_PERMISSION_DENIED"},
    {"", "", "INTERNAL_TASK_FAILED"},
    {"setup", "", "INTERNAL_TASK_FAILED"},
};

TEST(Classification, FollowsTheRuleChain) {
  for (const auto& c : kCases)
    EXPECT_EQ(classify_legacy_error(c.operation, c.message), c.code) << c.operation << " / " << c.message;
}

}  // namespace
}  // namespace tessaly::core
