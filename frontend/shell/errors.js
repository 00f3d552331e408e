// Error values of the backend: the error envelope (an object, or its JSON text, or an Error whose
// message is either) and the text shown for any failure.

function isEnvelope(value) {
  return Boolean(value) && typeof value === 'object' && 'code' in value && 'schemaVersion' in value;
}

export function errorEnvelope(error) {
  if (isEnvelope(error)) return error;
  if (error && typeof error === 'object' && isEnvelope(error.message)) return error.message;
  let text = null;
  if (typeof error === 'string') text = error;
  else if (error && typeof error === 'object' && typeof error.message === 'string') text = error.message;
  if (text !== null) {
    try {
      const parsed = JSON.parse(text);
      if (isEnvelope(parsed)) return parsed;
    } catch {
      // not JSON
    }
  }
  return null;
}

export function errorCode(error) {
  const envelope = errorEnvelope(error);
  return envelope && envelope.code ? envelope.code : 'LEGACY_UNCLASSIFIED';
}

// The envelope's masked technical detail (its `technical.detail`), trimmed; '' without one.
export function technicalDetail(error) {
  const envelope = errorEnvelope(error);
  const technical = envelope && envelope.technical;
  const detail = technical && typeof technical.detail === 'string' ? technical.detail.trim() : '';
  return detail;
}

export function friendlyError(error) {
  const envelope = errorEnvelope(error);
  if (envelope) {
    const { title, message, code } = envelope;
    if (title && message && title !== message) return `${title}：${message}`;
    return message || title || `操作未完成（${code}）`;
  }
  let text;
  if (error && typeof error === 'object' && error.message) text = String(error.message);
  else if (error !== undefined && error !== null && error !== '') text = String(error);
  else text = '未知错误';
  return text
    .replace(/^error:\s*/i, '')
    .replace(/Transport\([^)]*\)/g, '连接失败')
    .replace(/bearer\s+\S+/gi, 'Bearer [redacted]');
}
