/*
 * Holds the fixed list of commands the page can call, one row each, and finds a row by name. The
 * registry accepts bindings just for names found here, and the surface follows the row through a
 * call: which argument key and type to read, which gate to enter, where to run and how a failure
 * is worded. Since the table is a compile-time constant, pointers into it stay valid for the whole
 * run and threads can read it without a lock.
 */
#include "app/command_table.hpp"

namespace tessaly::app {
namespace {

using A = ArgumentKind;
// Runs the body inside invoke on the calling thread, so the caller waits for it.
constexpr auto kImmediate = Execution::Immediate;
// The default, spelled out just where a busy code has to follow it in the parameter list.
constexpr auto kEnvelope = FailureAnswer::Envelope;
// Turns a body's failure, or a task that could not run, into the value null. The two rows using it
// therefore leave operation and failure text empty; unreadable arguments are still a shell error.
constexpr auto kNull = FailureAnswer::Null;
constexpr auto kBlocking = Execution::Blocking;

// The defaults cover the common row: run on the pool, failures as envelopes, and a taken gate
// answered with the gate's own text. The "{}" in failed_task is where the surface puts the
// description of what went wrong.
constexpr CommandSpec row(std::string_view name, std::string_view key, ArgumentKind kind, std::string_view gate,
                          std::string_view operation, std::string_view failed_task,
                          Execution execution = Execution::Blocking, FailureAnswer answer = FailureAnswer::Envelope,
                          std::string_view busy_code = {}) {
  return CommandSpec{name, key, kind, gate, operation, failed_task, execution, answer, busy_code};
}

// Example: platform_create_payment with {"amountCents": 1250} reads the integer under that key,
// enters no gate because its gate is empty, and runs on the pool; run_repair must first get the
// gate "repair_execute". More rows than kCommandCount do not compile.
constexpr std::array<CommandSpec, kCommandCount> kTable = {
    row("get_system_status", "", A::None, "", "system_status", "读取状态失败: {}"),
    row("run_deep_diagnosis", "", A::None, "", "deep_diagnosis", "深度诊断任务失败: {}"),
    row("export_diagnostics", "request", A::Record, "", "diagnostics_export", "诊断包生成任务失败: {}"),
    row("get_repair_plan", "request", A::Record, "", "repair_plan", "生成修复方案失败: {}"),
    row("run_repair", "request", A::Record, "repair_execute", "repair_execute", "执行修复任务失败: {}"),
    row("discover_models", "request", A::Record, "", "validate_router_models", "模型检测任务失败: {}"),
    // Invalid options fail under "preflight" (the binding names that operation).
    row("start_setup", "options", A::Record, "configure_codex", "setup", "配置任务失败: {}"),
    row("install_chatgpt_app", "", A::None, "install_chatgpt", "install_chatgpt", "安装任务失败: {}"),
    row("launch_chatgpt", "", A::None, "", "launch_chatgpt", "启动任务失败: {}"),
    row("restart_chatgpt", "", A::None, "restart_chatgpt", "restart_chatgpt", "重启任务失败: {}"),
    row("restore_codex_config", "", A::None, "restore_codex_config", "rollback", "恢复任务失败: {}"),
    row("disconnect_router", "", A::None, "disconnect_router", "disconnect_router", "断开任务失败: {}"),
    row("get_lifecycle_status", "", A::None, "", "lifecycle_status", "读取应用与数据状态失败: {}"),
    row("run_lifecycle_action", "request", A::Record, "lifecycle_action", "lifecycle_action", "应用与数据操作失败: {}"),
    row("complete_assistant_uninstall_handoff", "", A::None, "assistant_uninstall", "lifecycle_action", "", kImmediate),
    row("get_appearance_status", "", A::None, "", "appearance_status", "读取外观状态任务失败: {}"),
    row("apply_appearance", "theme", A::Text, "appearance_apply", "appearance_apply", "应用外观任务失败: {}"),
    row("get_codex_account_status", "", A::None, "", "account_status", "读取账号状态任务失败: {}"),
    row("import_codex_account", "", A::None, "account_import", "account_import", "导入账号任务失败: {}"),
    row("check_codex_connectivity", "", A::None, "account_connectivity", "account_connectivity",
        "连接检测任务失败: {}"),
    row("get_platform_account_status", "", A::None, "", "platform_account", "读取平台账号任务失败: {}"),
    row("platform_register", "request", A::Record, "platform_register", "platform_register", "注册任务失败: {}"),
    row("platform_login", "request", A::Record, "platform_login", "platform_login", "登录任务失败: {}"),
    row("platform_logout", "", A::None, "", "platform_account", "退出登录任务失败: {}"),
    row("platform_create_payment", "amountCents", A::Int64, "", "platform_payment", "创建订单任务失败: {}"),
    row("platform_query_payment", "outTradeNo", A::Text, "", "platform_payment", "查询订单任务失败: {}"),
    row("platform_payment_qr", "content", A::Text, "", "platform_payment", "生成二维码任务失败: {}"),
    row("platform_list_plans", "", A::None, "", "platform_plans", "拉取套餐任务失败: {}"),
    row("platform_list_recharge_tiers", "", A::None, "", "", "", kBlocking, kNull),
    row("platform_upgrade_plan", "plan", A::Text, "", "platform_plans", "升级套餐任务失败: {}"),
    row("import_theme_image", "request", A::Record, "appearance_import", "appearance_import",
        "导入主题图片任务失败: {}"),
    row("list_preset_themes", "", A::None, "", "appearance_presets", "读取内置主题任务失败: {}"),
    row("list_gallery_themes", "", A::None, "", "appearance_gallery", "读取在线主题库任务失败: {}"),
    // The update commands answer envelopes built from their own codes; the error operation is
    // their stage.
    row("confirm_assistant_update_health", "", A::None, "", "update_health", ""),
    row("install_assistant_update", "", A::None, "assistant_update_install", "update_install", "", kBlocking, kEnvelope,
        "UPDATE_BUSY"),
    row("download_assistant_update", "", A::None, "", "update_download", ""),
    row("check_for_assistant_update", "", A::None, "", "update_check", ""),
    row("get_assistant_update_status", "", A::None, "", "", "", kBlocking, kNull),
};

}  // namespace

const std::array<CommandSpec, kCommandCount>& command_table() { return kTable; }

// Compares the whole name, case included, row by row; if a name stood twice, the first row would
// win. A null result is how the registry and the surface recognise an unknown command.
const CommandSpec* find_command(std::string_view name) {
  for (const auto& spec : kTable)
    if (spec.name == name) return &spec;
  return nullptr;
}

}  // namespace tessaly::app
