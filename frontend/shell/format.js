// Formatting of dates, sizes and architectures, and the redacted forms of outside text.

export function formatTimestamp(value) {
  if (!value) return '';
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return String(value);
  return date.toLocaleString('zh-CN', {
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
    hour12: false,
  });
}

// A backend time stamp (RFC 3339) as a local zh-CN date and time (24-hour clock): "未知" when empty,
// the text itself when it is no date. The browser's parser reads a date into almost any text that
// holds a number, so the value must begin with one.
export function formatLocalTime(value) {
  if (value === undefined || value === null || value === '') return '未知';
  if (!/^\d{4}-\d{2}-\d{2}/.test(String(value))) return String(value);
  return formatTimestamp(value);
}

export function formatBytes(value) {
  const bytes = Number(value) || 0;
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1024 ** 3) return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
  return `${(bytes / 1024 ** 3).toFixed(1)} GB`;
}

// A download's size for a caption: "0.4 MB", or whole kilobytes below 0.1 MB ("41 KB"), where one
// decimal of a megabyte would read "0.0 MB".
export function formatPackageSize(bytes) {
  const n = Number(bytes) || 0;
  if (n < 0.1 * 1048576) return `${Math.max(1, Math.round(n / 1024))} KB`;
  return `${(n / 1048576).toFixed(1)} MB`;
}

// An outside text whose isolates close inside it: its unmatched closers (U+2069) are dropped and
// the isolates it leaves open are closed, so that an isolate around it ends where it began.
export function balancedIsolates(value) {
  let open = 0;
  let out = '';
  for (const c of String(value ?? '')) {
    if (c === '\u2066' || c === '\u2067' || c === '\u2068') open += 1;
    else if (c === '\u2069') {
      if (open === 0) continue;
      open -= 1;
    }
    out += c;
  }
  return out + '\u2069'.repeat(open);
}

// Outside text joined into one of the page's own sentences where only a string can go (a native
// dialog, an <option>): between U+2068 and U+2069, an isolate, so that its direction marks (an
// override it leaves open) cannot reorder the words around it. In elements, setWords does this.
export function isolate(value) {
  return `\u2068${balancedIsolates(value)}\u2069`;
}

// A failure text to be followed by "，…": without its own closing full stop, so that the joined
// sentence does not read "。，".
export function clauseOf(text) {
  return String(text ?? '').replace(/[。.！!]+\s*$/u, '');
}

export function formatArchitecture(value) {
  if (value === undefined || value === null || value === '') return '未知架构';
  if (value === 'aarch64' || value === 'arm64') return 'ARM64';
  if (value === 'x86_64' || value === 'x64') return 'x64';
  return String(value);
}

export function redactDiagnosticText(value) {
  return String(value ?? '')
    .replace(/[A-Za-z]:\\Users\\[^\\\s)]+/gi, '%USERPROFILE%')
    .replace(/\/Users\/[^/\s)]+/g, '~')
    .replace(/\/home\/[^/\s)]+/g, '~')
    .replace(/((?:api[_-]?key|access[_-]?token|token|key)=)[^&\s]+/gi, '$1<redacted>')
    .replace(/(Bearer\s+)\S+/gi, '$1<redacted>');
}

export function safeGateway(address) {
  const text = String(address ?? '');
  if (!text) return '';
  let url;
  try {
    url = new URL(text);
  } catch {
    return redactDiagnosticText(text);
  }
  url.username = '';
  url.password = '';
  for (const name of ['key', 'token', 'api_key', 'apikey', 'access_token']) {
    if (url.searchParams.has(name)) url.searchParams.set(name, 'REDACTED');
  }
  let out = url.toString();
  if (out.endsWith('/') && !text.endsWith('/')) out = out.slice(0, -1);
  return out;
}

// Counts of tokens, credits and balances: 1.5K, 2.00M, 999 (0 when not a number).
export function formatTokenCount(value) {
  const n = typeof value === 'number' && Number.isFinite(value) ? value : 0;
  if (n >= 1000000) return `${(n / 1000000).toFixed(2)}M`;
  if (n >= 1000) return `${(n / 1000).toFixed(1)}K`;
  return String(n);
}

// Cents of the yuan: "¥12.34" (0 when not a number).
export function formatPlatformAmount(cents) {
  const n = typeof cents === 'number' && Number.isFinite(cents) ? cents : 0;
  return `¥${(n / 100).toFixed(2)}`;
}

const PLATFORM_PLAN_LABELS = { free: '免费版', plus: 'Plus', pro: 'Pro' };

// The label of a platform plan id; other ids unchanged.
export function platformPlanLabel(plan) {
  if (plan === undefined || plan === null) return '';
  return Object.hasOwn(PLATFORM_PLAN_LABELS, plan) ? PLATFORM_PLAN_LABELS[plan] : String(plan);
}

// A typed service address in the form the backend completes it to before it is saved or used, or
// null for one it refuses: white space at the ends and final slashes dropped (nothing left is the
// local Ollama server), a pasted endpoint (/models, /responses or /chat/completions) removed, the
// path ending in /v1, scheme, host and port as the URL parser writes them. A query or a fragment,
// even an empty one, or a user name or password is refused.
const SERVICE_ENDPOINTS = ['/models', '/responses', '/chat/completions'];
const OLLAMA_SERVICE_ADDRESS = 'http://127.0.0.1:11434/v1';
// What the backend drops at the ends: Unicode's white space and U+FEFF (String.prototype.trim
// keeps U+0085, which is white space).
const END_SPACE = /^[\p{White_Space}\uFEFF]+|[\p{White_Space}\uFEFF]+$/gu;
export function canonicalServiceAddress(value) {
  const typed = String(value ?? '')
    .replace(END_SPACE, '')
    .replace(/\/+$/, '');
  if (!typed) return OLLAMA_SERVICE_ADDRESS;
  let url;
  try {
    url = new URL(typed);
  } catch {
    return null;
  }
  // Outside the query and the fragment, the parser writes "?" and "#" percent-encoded.
  if (!['http:', 'https:'].includes(url.protocol) || url.username || url.password || /[?#]/.test(url.href)) return null;
  // A host holds no "%" by the URL Standard; a browser may write a space in one percent-encoded
  // instead of refusing it.
  if (url.hostname.includes('%')) return null;
  let path = url.pathname.replace(/\/+$/, '');
  const endpoint = SERVICE_ENDPOINTS.find((e) => path.endsWith(e));
  if (endpoint) path = path.slice(0, -endpoint.length).replace(/\/+$/, '');
  if (!path.endsWith('/v1')) path += '/v1';
  return `${url.origin}${path}`;
}

// Whether a typed address names the saved service once both are completed.
export function sameServiceAddress(typed, saved) {
  if (!saved || !String(typed ?? '').trim()) return false;
  const address = canonicalServiceAddress(typed);
  return address !== null && address === canonicalServiceAddress(saved);
}
