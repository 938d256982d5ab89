// The output manager's own texts. Alerts always show the English text; the
// labels marked with a message key go through the page's translator when the
// language script is loaded (see label()).
import { DEFAULT_RTMP_URL } from './config.js';
import { normalizeLang } from '../shared/lang-tables.js';

export const MSG = {
  'rec-no-path': 'No recording path selected.',
  'rec-saved': 'Recording saved successfully.',
  'rec-error': 'Recording Error: ',
  'rec-disk-warning':
    'Warning: Less than 5GB of free space at the recording destination.\nRecording may stop unexpectedly due to insufficient storage.',
  'rec-path-none': 'No File Selected',
  'stream-no-key': 'Stream Key not set. Please enter it in Preferences → Streaming (RTMP).',
  'stream-confirm-stop': 'Are you sure you want to stop streaming?',
  'stream-start-error': 'Streaming failed to start: ',
  'rtmp-invalid-url': 'Invalid RTMP URL. The URL must start with rtmp:// or rtmps://',
  'cam-not-selected': '(Not selected)',
  'cam-default-mic': 'System Default Mic',
  'cam-stop-confirm': 'Are you sure you want to stop the camera input?',
};

// A label by message key: the translated text when the language script is
// present, else English.
export function label(key) {
  const t = typeof globalThis.__t === 'function' ? globalThis.__t : null;
  if (t) {
    const v = t(key);
    if (typeof v === 'string' && v !== key) return v;
  }
  return MSG[key] ?? key;
}

// The page's button and panel texts by language (en, ja, es, ko, zh-TW);
// the language is the one the help script applied last, English before that
// and for languages without texts of their own.
const UI_ROWS = {
  'rec-start': ['● REC START', '● 録画開始', '● INICIAR GRABACIÓN', '● 녹화 시작', '● 開始錄影'],
  'rec-stop': ['■ STOP RECORDING', '■ 録画停止', '■ DETENER GRABACIÓN', '■ 녹화 중지', '■ 停止錄影'],
  'overlay-rec': ['● OVERLAY REC', '● オーバーレイ録画', '● GRABAR OVERLAY', '● 오버레이 녹화', '● 疊加錄影'],
  'overlay-stop': ['■ STOP REC', '■ 録画停止', '■ DETENER', '■ 녹화 중지', '■ 停止錄影'],
  'overlay-finishing': ['… FINISHING', '… 書き出し中', '… FINALIZANDO', '… 마무리 중', '… 完成中'],
  'overlay-png': ['📷 Save PNG', '📷 PNG 保存', '📷 Guardar PNG', '📷 PNG 저장', '📷 儲存 PNG'],
  'stream-start': ['Start Stream', '配信開始', 'Iniciar Stream', '송출 시작', '開始串流'],
  'stream-stop': ['Stop Stream', '配信停止', 'Detener Stream', '송출 중지', '停止串流'],
  'cam-start': ['Start Camera', 'カメラ開始', 'Iniciar Cámara', '카메라 시작', '開啟相機'],
  'cam-stop': ['Stop Camera', 'カメラ停止', 'Detener Cámara', '카메라 중지', '關閉相機'],
  'overlay-panel': ['Overlay Rec (Alpha)', 'オーバーレイ録画 (アルファ)', 'Grabación Overlay (Alfa)', '오버레이 녹화 (알파)', '疊加錄影 (Alpha)'],
  'sdi-panel': ['SDI Fill/Key', 'SDI フィル/キー', 'SDI Fill/Key', 'SDI 필/키', 'SDI Fill/Key'],
  'sdi-note': ['Configure in Preferences', '環境設定で設定します', 'Configurar en Preferencias', '환경설정에서 설정', '請在偏好設定中設定'],
  'ndi-panel': ['NDI Output', 'NDI 出力', 'Salida NDI', 'NDI 출력', 'NDI 輸出'],
  'ndi-note': [
    'Sends the receiver with transparency and program audio as the NDI source "Zemlox-QTV".',
    '受信画面を透過付きで番組音声とともに NDI ソース "Zemlox-QTV" として送出します。',
    'Envía el receptor con transparencia y el audio del programa como la fuente NDI "Zemlox-QTV".',
    '수신 화면을 투명도와 프로그램 오디오와 함께 NDI 소스 "Zemlox-QTV"로 송출합니다.',
    '將接收畫面連同透明度與節目音訊作為 NDI 來源 "Zemlox-QTV" 送出。',
  ],
  bitrate: ['Bitrate: ', 'ビットレート: ', 'Bitrate: ', '비트레이트: ', '位元率: '],
  'preview-reload': ['⟳ Reload Preview', '⟳ プレビュー再読み込み', '⟳ Recargar Vista Previa', '⟳ 미리보기 새로고침', '⟳ 重新載入預覽'],
  'include-audio': ['🔊 Include audio', '🔊 音声を含める', '🔊 Incluir audio', '🔊 오디오 포함', '🔊 包含音訊'],
  copy: ['Copy', 'コピー', 'Copiar', '복사', '複製'],
  open: ['↗ Open', '↗ 開く', '↗ Abrir', '↗ 열기', '↗ 開啟'],
};
const UI_LANGS = ['en', 'ja', 'es', 'ko', 'zh-TW'];

export function uiText(key, code = globalThis.__zemloxCurrentLang) {
  const row = UI_ROWS[key];
  if (!row) return key;
  const i = UI_LANGS.indexOf(normalizeLang(code));
  return row[i < 0 ? 0 : i];
}

// Relabels the page's fixed texts (elements marked data-ui) in the current language.
export function applyUiTexts(root = globalThis.document) {
  for (const el of root.querySelectorAll('[data-ui]')) el.textContent = uiText(el.dataset.ui);
}

// The text of a failure: commands reject with their error text.
export function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

export const DISK_MIN_FREE = 5_368_709_120;

export function recStartFailureText(error, folder) {
  if (/no such file or directory|ENOENT|Recording directory does not exist/i.test(error)) {
    return (
      'Recording folder not found:\n' + folder +
      '\n\nPlease verify the folder exists in Preferences → Recording Settings.'
    );
  }
  return 'Recording failed to start:\n' + error;
}

// The hint appended to a stream start failure.
export function streamFailureHint(error, url) {
  if (error.includes("Can't assign requested address") || error.includes('EADDRNOTAVAIL')) {
    if (url.startsWith('rtmp://')) {
      return (
        '\n\nTip: If this keeps failing, try switching the Stream URL to:\n' + DEFAULT_RTMP_URL +
        '\n(port 443 instead of 1935)'
      );
    }
    if (url.startsWith('rtmps://')) {
      return '\n\nConnection failed. Check your network, Stream URL and Stream Key.';
    }
    return '';
  }
  if (error.includes('Connection refused') || error.includes('timed out')) {
    return '\n\nCould not reach the server. Check the Stream URL, Stream Key and network connection.';
  }
  return '';
}

export function streamStartFailureText(error, url) {
  return MSG['stream-start-error'] + error + streamFailureHint(error, url);
}

// Stopping is shown as done only once the back end has answered; these are
// the alerts when it answers with an error.
export function streamStopFailureText(error) {
  return 'Streaming failed to stop: ' + error + '\n\nThe stream may still be running.';
}

export function overlayStopFailureText(error) {
  return 'Failed to stop overlay recording:\n' + error;
}

// A stop answers once its output has ended. One that waited its bound while
// the output still ends answers so instead (the back end's own sentence,
// shown as it is); the file's end follows as an event.
export const isRecStillFinishing = (error) => error.startsWith('Recording is still finishing');
export const isStreamStillEnding = (error) => error.startsWith('Streaming is still ending');
export const isOverlayStillFinishing = (error) => error.startsWith('Overlay recording is still finishing');
// The late end of a recording file whose stop answered it was still
// finishing, when it could not be finished ("pipeline_error", kind "rec").
export const isLateRecordingFailure = (message) => message.startsWith('Recording could not be finished');
// The overlay recording ended with a failure when it was stopped: the reason
// after the prefix, else null.
const OVERLAY_FAILED = 'Overlay recording failed: ';
export const overlayStopFailure = (error) => (error.startsWith(OVERLAY_FAILED) ? error.slice(OVERLAY_FAILED.length) : null);
export const OVERLAY_SAVED = 'Overlay recording saved.';

export const OVERLAY_START_FAILED = 'Failed to start overlay recording:\n';
export const OVERLAY_MAX_REACHED =
  'Overlay recording reached the configured max duration and stopped automatically.';
export const overlayErrorText = (message) => '⚠ Overlay recording error:\n' + (message || 'Unknown error');

export const pngSavedText = (path) => 'PNG saved:\n' + path;
export const pngFailedText = (error) => 'Failed to save PNG:\n' + error;

export const ndiStartFailedText = (error) => 'NDI start failed: ' + error;
export const NDI_SEND_CRASHED =
  '⚠ NDI output has stopped unexpectedly. Please turn NDI Send off and on again to restart it.';

export const decklinkErrorText = (message) => '⚠ SDI Fill/Key output error:\n' + (message || 'Unknown error');

export const CAMERA_THREAD_CRASHED =
  '⚠ Camera input has stopped unexpectedly. Please turn Camera Input off and on again to restart it.';
export const cameraErrorText = (error) => 'Camera Error: ' + error;
export const ndiCameraErrorText = (error) => 'NDI Camera Error: ' + error;

// The pipeline's message already says what stopped; the alert says it once.
const reasonOnly = (message) => String(message).replace(/^(Recording|Streaming) stopped unexpectedly: /, '');
// A file taken away while it was written (deleted, or its folder moved) is
// no disk-space matter: the hint says what did happen.
const FILE_REMOVED = /^the recording file was removed\b/;
export const recUnexpectedStopText = (message) => {
  const reason = reasonOnly(message);
  const hint = FILE_REMOVED.test(reason)
    ? '\n\nThe file or its folder was deleted or moved while recording. Please check the recording folder before starting again.'
    : '\n\nThis is often caused by insufficient disk space. Please check available storage before starting again.';
  return '⚠ Recording stopped unexpectedly:\n' + reason + hint;
};
export const streamUnexpectedStopText = (message) =>
  '⚠ Streaming stopped unexpectedly:\n' + reasonOnly(message) + '\n\nPlease check your network connection and try again.';

// The message of a "pipeline_error" payload.
export function pipelineErrorMessage(payload) {
  if (payload && typeof payload === 'object' && payload.message != null && payload.message !== '') {
    return String(payload.message);
  }
  if (typeof payload === 'string') return payload !== '' ? payload : 'Unknown error';
  if (payload == null) return 'Unknown error';
  if (typeof payload === 'object') return JSON.stringify(payload);
  return String(payload);
}

export const MIC_STALL_TEXT = '⚠ No mic input detected';

export const PERMISSION_TITLE = 'Screen Recording permission required';
export const PERMISSION_INSTRUCTION =
  'Turn on "Zemlox-QTV" in System Settings → Privacy & Security → Screen & System Audio Recording, then restart the app.';
export const PERMISSION_DIALOG_TEXT =
  'ZEMLOX-QTV needs Screen Recording permission to show the preview, record, and stream.\n\n' + PERMISSION_INSTRUCTION;
export const PERMISSION_NOTICE_TITLE = '⚠ Screen Recording permission is required';
export const openSettingsFailedText = (error) => 'Could not open System Settings:\n' + error;
export const restartFailedText = (error) => 'Could not restart:\n' + error;

export const NO_NETWORK = 'No network — connect Wi-Fi or LAN';
