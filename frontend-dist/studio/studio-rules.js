// Studio mode's rules without a DOM: the controller's texts by language, its
// tool windows, and the studio project file (node tests import it directly).
//
// Exports (stable):
//   STUDIO_TEXTS                 { lang: { title, back } }
//   studioLang(code)             the table language of a settings language code
//   TOOL_WINDOWS                 { menuId: { label, url, title, width, height } }
//   DIALOG_TEXTS                 the English dialog texts
//   buildStudioProject(parts)    the project text from the stored parts
//   readStudioProject(text)      { error } | { project }
//   refusalText(sport)           the message for a project of another sport
//   mergeIoSettings(projectText, storedText)   the settings text to store on load

export const STUDIO_TEXTS = Object.freeze({
  en: { title: 'Studio Mode', back: '← Back to Launcher' },
  ja: { title: 'Studio モード', back: '← ランチャーに戻る' },
  es: { title: 'Modo Studio', back: '← Volver al Launcher' },
  de: { title: 'Studio-Modus', back: '← Zurück zum Launcher' },
  fr: { title: 'Mode Studio', back: '← Retour au Launcher' },
  it: { title: 'Modalità Studio', back: '← Torna al Launcher' },
  pt: { title: 'Modo Studio', back: '← Voltar ao Launcher' },
  ko: { title: 'Studio 모드', back: '← 런처로 돌아가기' },
  'zh-TW': { title: 'Studio 模式', back: '← 返回啟動器' },
});

export function studioLang(code) {
  const c = typeof code === 'string' ? code : '';
  if (c.startsWith('en')) return 'en';
  if (c.startsWith('zh')) return 'zh-TW';
  return Object.prototype.hasOwnProperty.call(STUDIO_TEXTS, c) ? c : 'en';
}

export const TOOL_WINDOWS = Object.freeze({
  open_media: { label: 'media-controller', url: '../media-controller/media-controller.html', title: 'Media Controller', width: 600, height: 900 },
  open_table_telop: { label: 'table-telop', url: '../table-telop/table-controller.html', title: 'Table Overlay', width: 1080, height: 800 },
  open_sponsor: { label: 'sponsor', url: '../media-controller/sponsor-display.html', title: 'Sponsor Display', width: 420, height: 850 },
  open_out: { label: 'output', url: '../output.html?sport=studio', title: 'Output Manager', width: 420, height: 900 },
});

// The pad's tool buttons carry the application menu's key for the same
// window: Cmd and the digit on Apple systems, Ctrl+ and the digit elsewhere
// (where Ctrl stands for Cmd in the menus).
const TOOL_BUTTONS = Object.freeze({ open_media: ['4', 'Media'], open_table_telop: ['5', 'Table'], open_sponsor: ['6', 'Sponsor'] });
export const isAppleSystem = (userAgent) => /Mac|iPhone|iPad|iPod/.test(String(userAgent ?? ''));
export function toolButtonLabel(id, apple) {
  const b = TOOL_BUTTONS[id];
  if (!b) return '';
  return `${apple ? '⌘' : 'Ctrl+'}${b[0]} ${b[1]}`;
}

export const DIALOG_TEXTS = Object.freeze({
  confirmBack: 'Return to Launcher?',
  busy: 'Streaming, recording, or another live output is still active.\nPlease stop it before returning to the launcher.',
  ok: 'OK',
  cancel: 'Cancel',
});

const text = (v) => (typeof v === 'string' ? v : null);

// parts: { ioSettings, media, sponsor, textSlots, ttState, fillkeyOutput } as
// stored texts (or null); the stream key never goes into a project.
export function buildStudioProject(parts) {
  let io = text(parts.ioSettings);
  if (io !== null) {
    try {
      const obj = JSON.parse(io);
      if (obj && typeof obj === 'object' && !Array.isArray(obj)) {
        delete obj.rtmpKey;
        io = JSON.stringify(obj);
      }
    } catch {
      // kept as stored
    }
  }
  const local = {};
  if (typeof parts.fillkeyOutput === 'string') local.zemlox_fillkey_output = parts.fillkeyOutput;
  return JSON.stringify({
    version: 1,
    sport: 'studio',
    io_settings: io,
    media_data: text(parts.media),
    sponsor_data: text(parts.sponsor),
    text_slots: text(parts.textSlots),
    tt_state: text(parts.ttState),
    local_settings: local,
  });
}

export function refusalText(sport) {
  return `This project is for "${sport}", not Studio.`;
}

export function readStudioProject(raw) {
  let doc;
  try {
    doc = typeof raw === 'string' ? JSON.parse(raw) : raw;
  } catch {
    return { error: 'unreadable' };
  }
  if (!doc || typeof doc !== 'object' || Array.isArray(doc)) return { error: 'unreadable' };
  if (doc.sport !== 'studio') return { error: 'sport', sport: String(doc.sport) };
  return { project: doc };
}

// The project's settings with the stored stream key kept when the project has none.
export function mergeIoSettings(projectIo, storedText) {
  if (projectIo === null || projectIo === undefined) return null;
  let obj;
  try {
    obj = typeof projectIo === 'string' ? JSON.parse(projectIo) : projectIo;
  } catch {
    return typeof projectIo === 'string' ? projectIo : null;
  }
  if (!obj || typeof obj !== 'object' || Array.isArray(obj)) return typeof projectIo === 'string' ? projectIo : JSON.stringify(obj);
  if (!obj.rtmpKey) {
    try {
      const stored = JSON.parse(storedText);
      if (stored && typeof stored.rtmpKey === 'string' && stored.rtmpKey) obj.rtmpKey = stored.rtmpKey;
    } catch {
      // nothing stored
    }
  }
  return JSON.stringify(obj);
}
