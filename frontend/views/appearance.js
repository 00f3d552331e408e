// The appearance view: the look of the official Codex app (official, focus, a custom background,
// a built-in preset or a theme of the online gallery), the background import and the themed restart.
import { $, show, setBadge, hydrateIcons, outside, setWords } from '../shell/dom.js';
import { friendlyError } from '../shell/errors.js';
import { clauseOf, formatPackageSize } from '../shell/format.js';

const GALLERY_NAME = 'Velmora';
const GALLERY_SITE = 'themes.velmora.cn';
const MAX_IMAGE_BYTES = 8 * 1024 * 1024;
const CUSTOM_LABEL = '选择一张本地图片';
const APPLY_LABEL = '应用并重启 Codex';

const MARKUP = `
  <section class="panel appearance-intro">
    <div class="panel-head">
      <div>
        <h2>Codex 主题换肤</h2>
        <p>切换工作界面或导入自己的背景，不影响模型服务和 Codex 设置。</p>
      </div>
      <span class="badge neutral" id="appearanceStatus">正在准备</span>
    </div>
    <div class="appearance-body" id="appearanceBody">
      <div class="theme-grid fixed-themes">
        <button type="button" class="theme-card" data-theme="official">
          <span class="theme-preview preview-official"></span>
          <strong>官方外观</strong><span class="theme-caption">保持 Codex 默认界面</span>
          <span class="theme-check icon" data-icon="check"></span>
        </button>
        <button type="button" class="theme-card" data-theme="focus">
          <span class="theme-preview preview-focus"></span>
          <strong>专注深色</strong><span class="theme-caption">低干扰工作界面</span>
          <span class="theme-check icon" data-icon="check"></span>
        </button>
        <button type="button" class="theme-card" data-theme="custom" id="customThemeCard">
          <span class="theme-preview preview-custom" id="customThemePreview"><span class="icon" data-icon="image"></span></span>
          <strong>自定义背景</strong><span class="theme-caption" id="customThemeLabel">${CUSTOM_LABEL}</span>
          <span class="theme-check icon" data-icon="check"></span>
        </button>
      </div>
      <div class="appearance-import">
        <button type="button" class="secondary" id="chooseBackgroundButton"><span class="icon" data-icon="image"></span>选择背景图片</button>
        <span class="hint">支持 PNG、JPEG、WebP，最大 8 MB；建议使用 16:9 纯背景图。</span>
        <input type="file" class="hidden" id="backgroundFileInput" accept="image/png,image/jpeg,image/webp">
      </div>
      <div class="appearance-block">
        <h3>精选主题</h3>
        <p class="note">内置 ${GALLERY_NAME} 画廊热门作品，按原作者许可分发</p>
        <div class="theme-grid art-grid" id="presetThemeGrid"></div>
      </div>
      <div class="appearance-block">
        <div class="appearance-block-head">
          <h3>在线主题库</h3>
          <button type="button" class="ghost" id="galleryRefreshButton"><span class="icon" data-icon="refresh"></span>刷新</button>
        </div>
        <p class="note">来自 ${GALLERY_SITE} 社区画廊的热门主题，按各自许可使用；首次应用需联网下载，之后离线可用。</p>
        <div class="theme-grid art-grid" id="galleryThemeGrid"></div>
      </div>
      <div class="banner appearance-banner"><span class="icon" data-icon="info"></span><span id="appearanceMessage">主题只在从助手启动的 Codex 会话中生效，可随时恢复官方外观。</span></div>
      <p class="note" id="appearanceRestartNote">应用主题会重启 Codex，请先保存尚未发送的内容。</p>
    </div>
  </section>
`;

let shell;

const CLI_MESSAGE = '未安装 Codex 桌面应用：主题只用于桌面应用，Codex CLI 不受影响。';

const state = {
  selectedAppearance: 'official',
  customThemeReady: false,
  appearanceSupported: true,
  cliOnly: false, // only the Codex CLI is installed: no desktop app to theme
  appearanceRequestId: 0,
  presets: [],
  presetsLoading: false,
  gallery: [],
  galleryState: 'idle',
  galleryError: '',
};

function applyButton() {
  return $('applyAppearanceButton');
}

function setMessage(text) {
  $('appearanceMessage').textContent = text;
}

function safeCssColor(value, fallback) {
  const text = typeof value === 'string' ? value.trim() : '';
  if (/^#[0-9a-fA-F]{3,8}$/.test(text) || /^(rgb|hsl)a?\([0-9.,%\s]+\)$/.test(text)) return text;
  return fallback;
}

// The theme's name as words: the built-in ones are the page's own, the others come from outside.
function themeDisplayName(id) {
  if (id === 'official') return '官方外观';
  if (id === 'focus') return '专注深色';
  if (id === 'custom') return '自定义背景';
  const preset = state.presets.find((p) => p.id === id);
  if (preset) return outside(preset.name);
  const theme = state.gallery.find((g) => `gallery:${g.versionId}` === id);
  if (theme) return outside(theme.name);
  return outside(id);
}

// True while apply_appearance is in flight: no redraw may enable the button before it answers.
let applying = false;

function renderAppearanceSelection() {
  // Without a desktop app no theme would apply: the notice saying so comes first, and no card can be chosen.
  $('appearanceBody').classList.toggle('without-app', state.cliOnly);
  $('chooseBackgroundButton').disabled = state.cliOnly;
  for (const card of shell.panel('appearance').querySelectorAll('.theme-card[data-theme]')) {
    card.classList.toggle('selected', card.dataset.theme === state.selectedAppearance);
    card.disabled = state.cliOnly;
  }
  applyButton().disabled =
    applying ||
    !state.appearanceSupported ||
    state.cliOnly ||
    (state.selectedAppearance === 'custom' && !state.customThemeReady);
}

function selectAppearance(id) {
  if (state.cliOnly) return;
  if (id === 'custom' && !state.customThemeReady) {
    $('backgroundFileInput').click();
    return;
  }
  state.selectedAppearance = id;
  renderAppearanceSelection();
}

// One card of an art theme; every record text goes in as text, the caption as words for setWords.
function artCard(id, title, caption, drawPreview, badge) {
  const card = document.createElement('button');
  card.type = 'button';
  card.className = 'theme-card art-card';
  card.dataset.theme = id;
  const preview = document.createElement('span');
  preview.className = 'theme-preview art-preview';
  drawPreview(preview);
  const name = document.createElement('strong');
  setWords(name, [outside(title)]);
  if (badge) {
    const pill = document.createElement('span');
    pill.className = 'downloaded-badge';
    pill.textContent = badge;
    name.append(' ', pill);
  }
  const text = document.createElement('span');
  text.className = 'theme-caption';
  setWords(text, caption);
  const check = document.createElement('span');
  check.className = 'theme-check icon';
  check.dataset.icon = 'check';
  card.append(preview, name, text, check);
  card.addEventListener('click', () => selectAppearance(id));
  return card;
}

function gridNote(grid, text) {
  const note = document.createElement('p');
  note.className = 'note grid-note';
  note.textContent = text;
  grid.replaceChildren(note);
}

function renderPresetThemes() {
  const grid = $('presetThemeGrid');
  grid.replaceChildren(
    ...state.presets.map((preset) =>
      artCard(
        preset.id,
        preset.name,
        [outside(preset.author ?? ''), ' · ', outside(preset.license ?? '')],
        (preview) => {
          preview.style.backgroundImage = `url("${String(preset.previewDataUrl ?? '').replace(/["\\\n]/g, '')}")`;
        },
      ),
    ),
  );
  hydrateIcons(grid);
  renderAppearanceSelection();
}

function renderGalleryThemes() {
  $('galleryRefreshButton').disabled = state.galleryState === 'loading';
  const grid = $('galleryThemeGrid');
  if (state.galleryState === 'loading') {
    gridNote(grid, `正在从 ${GALLERY_SITE} 加载热门主题…`);
  } else if (state.galleryState === 'error') {
    gridNote(grid, `${clauseOf(state.galleryError) || '加载失败'}，可点击右上角“刷新”重试。`);
  } else if (state.gallery.length === 0) {
    gridNote(grid, '进入本页后自动加载热门主题。');
  } else {
    grid.replaceChildren(
      ...state.gallery.map((theme) => {
        const colors = theme.colors || {};
        const accent = safeCssColor(colors.accent, '#8095a5');
        const background = safeCssColor(colors.background, theme.appearance === 'light' ? '#f2f2f0' : '#0b1118');
        const size = theme.packageBytes ? ` · ${formatPackageSize(theme.packageBytes)}` : '';
        return artCard(
          `gallery:${theme.versionId}`,
          theme.name,
          [
            outside(theme.author ?? ''),
            ' · ',
            outside(theme.license ?? ''),
            ' · ',
            outside(theme.downloads ?? 0),
            ` 次下载${size}`,
          ],
          (preview) => {
            preview.style.backgroundImage = `linear-gradient(135deg, ${accent}, ${background})`;
          },
          theme.downloaded ? '已下载' : '',
        );
      }),
    );
  }
  hydrateIcons(grid);
  renderAppearanceSelection();
}

async function refreshAppearanceStatus() {
  if (!shell.hasBridge) {
    applyButton().disabled = true;
    return;
  }
  state.appearanceRequestId += 1;
  const requestId = state.appearanceRequestId;
  setBadge($('appearanceStatus'), '检查中', 'neutral');
  let status;
  try {
    status = await shell.invoke('get_appearance_status');
  } catch (error) {
    if (requestId !== state.appearanceRequestId) return;
    state.appearanceSupported = false;
    setBadge($('appearanceStatus'), '不可用', 'error');
    setMessage(friendlyError(error));
    applyButton().disabled = true;
    return;
  }
  if (requestId !== state.appearanceRequestId) return;
  state.selectedAppearance = status.selectedTheme || 'official';
  state.customThemeReady = Boolean(status.customThemeReady);
  state.appearanceSupported = Boolean(status.supported);
  $('customThemeLabel').textContent = status.customThemeName || CUSTOM_LABEL;
  renderAppearanceSelection();
  const official = state.selectedAppearance === 'official';
  setBadge(
    $('appearanceStatus'),
    status.active ? '已生效' : official ? '官方外观' : '等待启动',
    status.active || official ? 'success' : 'warning',
  );
  setMessage(state.cliOnly ? CLI_MESSAGE : (status.message ?? ''));
  renderAppearanceSelection();
}

function renderSystemStatus(status) {
  state.cliOnly = status.appSource === 'codex-cli';
  if (state.cliOnly) setMessage(CLI_MESSAGE);
  // Nothing is restarted without a desktop app.
  show($('appearanceRestartNote'), !state.cliOnly);
  renderAppearanceSelection();
}

async function loadPresetThemes() {
  if (!shell.hasBridge || state.presetsLoading || state.presets.length > 0) return;
  state.presetsLoading = true;
  try {
    const presets = await shell.invoke('list_preset_themes');
    state.presets = Array.isArray(presets) ? presets : [];
    renderPresetThemes();
  } catch (error) {
    gridNote($('presetThemeGrid'), friendlyError(error));
  } finally {
    state.presetsLoading = false;
  }
}

async function loadGalleryThemes(force = false) {
  if (!shell.hasBridge || state.galleryState === 'loading') return;
  if (!force && state.galleryState === 'ready') return;
  state.galleryState = 'loading';
  state.galleryError = '';
  renderGalleryThemes();
  try {
    const themes = await shell.invoke('list_gallery_themes');
    state.gallery = Array.isArray(themes) ? themes : [];
    state.galleryState = 'ready';
  } catch (error) {
    state.galleryState = 'error';
    state.galleryError = friendlyError(error);
  }
  renderGalleryThemes();
}

function readFileAsDataUrl(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(new Error('读取背景图片失败'));
    reader.readAsDataURL(file);
  });
}

async function importBackgroundImage() {
  const input = $('backgroundFileInput');
  const file = input.files && input.files[0];
  if (!file || !shell.hasBridge) return;
  const button = $('chooseBackgroundButton');
  const content = Array.from(button.childNodes);
  button.disabled = true;
  button.textContent = '正在导入…';
  state.appearanceRequestId += 1;
  try {
    if (file.size > MAX_IMAGE_BYTES) throw new Error('图片不能超过 8 MB');
    let dataUrl;
    try {
      dataUrl = await readFileAsDataUrl(file);
    } catch {
      throw new Error('读取背景图片失败');
    }
    const status = await shell.invoke('import_theme_image', {
      request: { fileName: file.name, mimeType: file.type || '', dataUrl },
    });
    state.customThemeReady = Boolean(status.customThemeReady);
    state.selectedAppearance = 'custom';
    $('customThemeLabel').textContent = status.customThemeName || file.name;
    const preview = $('customThemePreview');
    preview.style.backgroundImage = `url("${dataUrl.replace(/["\\\n]/g, '')}")`;
    preview.classList.add('has-image');
    renderAppearanceSelection();
    setMessage('背景已安全保存。点击“应用并重启 Codex”即可生效。');
    shell.toast('背景图片已导入');
  } catch (error) {
    const text = friendlyError(error);
    setMessage(text);
    shell.toast(text, true);
  } finally {
    input.value = '';
    button.replaceChildren(...content);
    button.disabled = state.cliOnly;
    hydrateIcons(button);
  }
}

async function applyAppearance() {
  const id = state.selectedAppearance;
  if (!shell.hasBridge || !id || applying) return;
  const name = themeDisplayName(id);
  const galleryTheme = id.startsWith('gallery:') ? state.gallery.find((g) => `gallery:${g.versionId}` === id) : null;
  const needsDownload = Boolean(galleryTheme) && !galleryTheme.downloaded;
  let accepted;
  if (id === 'official') {
    accepted = await shell.confirm(
      '恢复官方外观？',
      '恢复官方外观需要重新启动 Codex。请先保存尚未发送的内容。',
      '应用并重启',
    );
  } else if (needsDownload) {
    accepted = await shell.confirm(
      ['应用主题「', name, '」？'],
      [
        `将先从 ${GALLERY_SITE} 下载该主题（约 ${formatPackageSize(galleryTheme.packageBytes)}，许可：`,
        outside(galleryTheme.license ?? ''),
        '），然后重启 Codex 应用。请先保存尚未发送的内容。',
      ],
      '应用并重启',
    );
  } else {
    accepted = await shell.confirm(
      ['应用主题「', name, '」？'],
      '应用外观需要重新启动 Codex。请先保存尚未发送的内容。',
      '应用并重启',
    );
  }
  if (!accepted || applying) return;
  applying = true;
  state.appearanceRequestId += 1;
  const button = applyButton();
  button.disabled = true;
  button.textContent = needsDownload ? '正在下载并应用…' : '正在重启并应用…';
  setBadge($('appearanceStatus'), '应用中', 'warning');
  try {
    const status = await shell.invoke('apply_appearance', { theme: id });
    if (galleryTheme) {
      galleryTheme.downloaded = true;
      renderGalleryThemes();
    }
    setBadge($('appearanceStatus'), status.active ? '已生效' : '官方外观', 'success');
    setMessage(status.message ?? '');
    shell.toast('Codex 外观已更新');
  } catch (error) {
    setBadge($('appearanceStatus'), '应用失败', 'error');
    const text = friendlyError(error);
    setMessage(text);
    shell.toast(text, true);
  } finally {
    applying = false;
    button.disabled = false;
    button.textContent = APPLY_LABEL;
  }
}

export function init(theShell) {
  shell = theShell;
  shell.linkStyle('./views/appearance.css');
  const panel = shell.render(shell.panel('appearance'), MARKUP);
  for (const card of panel.querySelectorAll('.fixed-themes .theme-card')) {
    card.addEventListener('click', () => selectAppearance(card.dataset.theme));
  }
  $('chooseBackgroundButton').addEventListener('click', () => $('backgroundFileInput').click());
  $('backgroundFileInput').addEventListener('change', importBackgroundImage);
  $('galleryRefreshButton').addEventListener('click', () => loadGalleryThemes(true));
  applyButton().addEventListener('click', applyAppearance);
  renderGalleryThemes();
  renderAppearanceSelection();
  if (shell.hasBridge) refreshAppearanceStatus();
  else applyButton().disabled = true;
  return {
    status: renderSystemStatus,
    shown() {
      refreshAppearanceStatus();
      loadPresetThemes();
      loadGalleryThemes();
    },
  };
}
