// System status records and setup answers shared by the page's tests, as page source text.

// A status with a saved, reachable service and a stored key; `patch` is merged into its parts.
export function status(patch = {}) {
  const base = {
    schemaVersion: 1, overall: 'ready', platform: 'macOS', architecture: 'aarch64', platformKeyPrefix: 'pv-',
    app: { state: 'installed', installed: true, name: 'Codex', version: '1.0.0', detail: 'ChatGPT.app 1.0.0', trusted: true, source: 'bundle' },
    router: { reachable: true, detail: '模型列表可用', gateway: 'https://api.example.com/v1', model: 'gpt-saved', keyConfigured: true,
      lastVerifiedAt: null },
    config: { present: true, path: '/tmp/home/.codex/config.toml', backupAvailable: true },
    recommendedAction: { id: 'open_chatgpt', label: '打开 Codex' },
  };
  const out = { ...base, ...patch };
  for (const part of ['app', 'router', 'config']) out[part] = { ...base[part], ...(patch[part] || {}) };
  if ('recommendedAction' in patch) out.recommendedAction = patch.recommendedAction;
  return out;
}

export const NO_CONFIG = status({
  overall: 'action_required',
  router: { reachable: false, gateway: null, model: null, keyConfigured: false, detail: '尚未设置模型服务' },
  config: { present: false, path: '', backupAvailable: false },
  recommendedAction: { id: 'configure_router', label: '开始设置' },
});

export const discovery = (gateway, models = ['gpt-a', 'gpt-b'], extra = {}) =>
  ({ gateway, models, modelInputModalities: {}, modelPrices: {}, message: `已读取 ${models.length} 个模型`, ...extra });

// The stages of a run that ended at `failedAt` (or succeeded), with the rollback's status.
export function stages(operationId, failedAt = null, rollback = null) {
  const ids = ['preflight', 'install_chatgpt', 'validate_router', 'validate_router_response', 'configure_codex', 'verify'];
  const out = [];
  for (const id of ids) {
    if (failedAt && ids.indexOf(id) > ids.indexOf(failedAt)) break;
    out.push({ operationId, stage: id, label: `阶段 ${id}`, status: id === failedAt ? 'failed' : 'complete',
      message: id === failedAt ? `${id} 出错了` : `${id} ok`, current: ids.indexOf(id) + 1, total: 6 });
  }
  if (rollback) out.push({ operationId, stage: 'rollback', label: '恢复设置', status: rollback, message: `恢复 ${rollback}`, current: 6, total: 6 });
  return out;
}

export const finished = (operationId, failedAt = null, rollback = null, error = null) => ({
  operationId, success: !failedAt, code: failedAt ? 1 : 0, summary: failedAt ? `${failedAt} 出错了` : '设置完成',
  stages: stages(operationId, failedAt, rollback), error,
});

// Responders source: status from `statusValue`, discovery echoing the address, start_setup
// deferred so that the test decides when and how the run ends.
export function responders(statusValue = status(), { discover = null } = {}) {
  return `{
    get_system_status: () => (${JSON.stringify(statusValue)}),
    discover_models: (args, fake) => fake.discover ? fake.discover(args) : (${JSON.stringify(discover)} ||
      { gateway: args.request.gateway || 'https://gateway.example.com/v1', models: ['gpt-a', 'gpt-b'], message: '已读取 2 个模型' }),
    start_setup: (args, fake) => fake.defer('start_setup'),
    restart_chatgpt: () => null,
    launch_chatgpt: () => null,
  }`;
}
