// Texts of the baseball pages by language. No DOM here.

// The controller works in five languages; the settings offer more.
// "en-gb", "en-us", "de", "fr", "it", "pt" (and anything unknown) use "en".
export function controllerLang(code) {
  const c = String(code ?? '');
  if (c === 'es' || c === 'ja' || c === 'ko' || c === 'zh-TW') return c;
  if (c.toLowerCase().startsWith('zh')) return 'zh-TW';
  return 'en';
}

// English ordinal in capitals: 1ST, 2ND, 3RD, 4TH, 11TH, 12TH, 13TH, 21ST.
export function ordinal(n) {
  const v = Math.abs(n) % 100;
  if (v >= 11 && v <= 13) return `${n}TH`;
  switch (v % 10) {
    case 1: return `${n}ST`;
    case 2: return `${n}ND`;
    case 3: return `${n}RD`;
    default: return `${n}TH`;
  }
}

// The number in an inning field such as "3Top" or "12Bot" (null when none).
export function inningNumber(inning) {
  if (typeof inning === 'number') return Number.isFinite(inning) ? Math.trunc(inning) : null;
  const m = /\d+/.exec(String(inning ?? ''));
  return m ? parseInt(m[0], 10) : null;
}

// The receiver's inning text for the mini score and the big score header.
export function inningText(lang, inning, top) {
  const n = inningNumber(inning);
  const num = n === null ? '' : String(n);
  switch (lang) {
    case 'ja': return `${num}回${top ? '表' : '裏'}`;
    case 'ko': return `${num}회${top ? '초' : '말'}`;
    case 'zh-TW': return `${num}局${top ? '上' : '下'}`;
    case 'es': return `${top ? 'ALTA ' : 'BAJA '}${num}º`;
    default: return `${top ? 'TOP OF ' : 'BOTTOM OF '}${n === null ? '' : ordinal(n)}`;
  }
}

export function finalText(lang) {
  switch (lang) {
    case 'ja': return '試合終了';
    case 'ko': return '경기종료';
    case 'zh-TW': return '比賽結束';
    default: return 'FINAL';
  }
}

// Controller page texts: 75 keys in five languages.
export const CONTROLLER_TEXTS = {
  en: {
    resetAll: '⚠ RESET ALL', score: 'Score', count: 'Count', ball: 'BALL', strike: 'STRIKE', out: 'OUT',
    mBall: '-Ball', mStrike: '-Strk', mOut: '-Out', runners: 'Runners', resetCount: 'RESET', resetRun: 'Reset Runners',
    pitch: 'Pitch Clock', start: 'START', stop: 'STOP', reset: 'RESET', empty: 'Empty:', runExist: 'Runner:',
    pVis: 'VIS Pitches', pHome: 'HOME Pitches', swPitch: 'Show Pitch Count', swClock: 'Show Clock',
    cut: 'Show / Hide', fade: 'Show / Fade', pos: 'Screen Position', logo: 'Logo...', lblInnLen: 'Regulation Innings',
    btnBig: 'Big Score', btnFinal: 'Final Score', lblMapVis: 'Top (Left)', lblMapHome: 'Bot (Right)',
    lblPvVis: 'Visitor', lblPvHome: 'Home', lblNoSel: '(No Selection)', hdrSel: 'SEL', hdrOrd: 'Ord', hdrPos: 'Pos',
    hdrNum: '#', hdrName: 'Name', hdrAge: 'Age/Gr', hdrSub: 'Sub', phTourn: 'Tournament Name (optional)',
    phVenue: 'Venue Name (optional)', lblListVis: 'Visitor Lineup', lblListHome: 'Home Lineup', scnMatch: 'Matchup',
    scnStamenBoth: 'Lineup (Both)', scnStamenVis: 'Lineup (Top)', scnStamenHome: 'Lineup (Bot)',
    scnDefVis: 'Defense (Top)', scnDefHome: 'Defense (Bot)', scnDefSVis: 'Small (Top)', scnDefSHome: 'Small (Bot)',
    scnBenchVis: 'Bench (Top)', scnBenchHome: 'Bench (Bot)', scnComm: 'Comm.', scnClearComm: 'Clear',
    lblRole1: 'Role (Top)', lblName1: 'Name (Top)', lblRole2: 'Role (Middle)', lblName2: 'Name (Middle)',
    lblRole3: 'Role (Bottom)', lblName3: 'Name (Bottom)', role1Def: 'Guest', role2Def: 'Analyst', role3Def: 'Play-by-play',
    msgScoreTop: 'Add score to HOME while in Top inning?', msgScoreBot: 'Add score to VISITOR while in Bottom inning?',
    msgFinal: 'Show Final Big Score?', msgReset: 'Reset Everything?', subH: 'PH', subR: 'PR', subD: 'Def', subNone: '-',
    roleHC: 'Head Coach',
  },
  es: {
    resetAll: '⚠ REINICIAR TODO', score: 'Marcador', count: 'Cuenta', ball: 'BOLA', strike: 'STRIKE', out: 'OUT',
    mBall: '-Bola', mStrike: '-Strk', mOut: '-Out', runners: 'Corredores', resetCount: 'REINICIAR', resetRun: 'Borrar Corredores',
    pitch: 'Reloj de Lanzamiento', start: 'INICIO', stop: 'PARAR', reset: 'REINICIAR', empty: 'Vacío:', runExist: 'Corredor:',
    pVis: 'Lanz. VIS', pHome: 'Lanz. LOC', swPitch: 'Mostrar Lanzamientos', swClock: 'Mostrar Reloj',
    cut: 'Mostrar / Ocultar', fade: 'Mostrar / Fundir', pos: 'Posición en Pantalla', logo: 'Logo...', lblInnLen: 'Entradas Reglamentarias',
    btnBig: 'Marcador Grande', btnFinal: 'Marcador Final', lblMapVis: 'Alta (Izq.)', lblMapHome: 'Baja (Der.)',
    lblPvVis: 'Visitante', lblPvHome: 'Local', lblNoSel: '(Sin Selección)', hdrSel: 'SEL', hdrOrd: 'Ord', hdrPos: 'Pos',
    hdrNum: '#', hdrName: 'Nombre', hdrAge: 'Edad', hdrSub: 'Camb.', phTourn: 'Nombre del Torneo (opcional)',
    phVenue: 'Nombre del Estadio (opcional)', lblListVis: 'Alineación Visitante', lblListHome: 'Alineación Local', scnMatch: 'Enfrentamiento',
    scnStamenBoth: 'Alineación (Ambos)', scnStamenVis: 'Alineación (Alta)', scnStamenHome: 'Alineación (Baja)',
    scnDefVis: 'Defensa (Alta)', scnDefHome: 'Defensa (Baja)', scnDefSVis: 'Peq. (Alta)', scnDefSHome: 'Peq. (Baja)',
    scnBenchVis: 'Banca (Alta)', scnBenchHome: 'Banca (Baja)', scnComm: 'Coment.', scnClearComm: 'Borrar',
    lblRole1: 'Rol (Arriba)', lblName1: 'Nombre (Arriba)', lblRole2: 'Rol (Centro)', lblName2: 'Nombre (Centro)',
    lblRole3: 'Rol (Abajo)', lblName3: 'Nombre (Abajo)', role1Def: 'Invitado', role2Def: 'Analista', role3Def: 'Narrador',
    msgScoreTop: 'Add score to HOME while in Top inning?', msgScoreBot: 'Add score to VISITOR while in Bottom inning?',
    msgFinal: 'Show Final Big Score?', msgReset: 'Reset Everything?', subH: 'EB', subR: 'CE', subD: 'Def', subNone: '-',
    roleHC: 'Mánager',
  },
  ja: {
    resetAll: '⚠ 全リセット', score: 'スコア', count: 'カウント', ball: 'ボール', strike: 'ストライク', out: 'アウト',
    mBall: '-ボール', mStrike: '-ストライク', mOut: '-アウト', runners: 'ランナー', resetCount: 'リセット', resetRun: 'ランナー消去',
    pitch: 'ピッチクロック', start: '開始', stop: '停止', reset: 'リセット', empty: '走者なし:', runExist: '走者あり:',
    pVis: '先攻 球数', pHome: '後攻 球数', swPitch: '球数を表示', swClock: 'クロックを表示',
    cut: '表示 / 非表示', fade: '表示 / フェード', pos: '表示位置', logo: 'ロゴ...', lblInnLen: '規定イニング',
    btnBig: 'ビッグスコア', btnFinal: '最終スコア', lblMapVis: '先攻 (左)', lblMapHome: '後攻 (右)',
    lblPvVis: '先攻', lblPvHome: '後攻', lblNoSel: '(未選択)', hdrSel: '選択', hdrOrd: '打順', hdrPos: '守備',
    hdrNum: '背番号', hdrName: '氏名', hdrAge: '年齢/学年', hdrSub: '交代', phTourn: '大会名 (任意)',
    phVenue: '球場名 (任意)', lblListVis: '先攻 オーダー', lblListHome: '後攻 オーダー', scnMatch: '対戦カード',
    scnStamenBoth: 'スタメン (両方)', scnStamenVis: 'スタメン (先攻)', scnStamenHome: 'スタメン (後攻)',
    scnDefVis: '守備 (先攻)', scnDefHome: '守備 (後攻)', scnDefSVis: '守備小 (先攻)', scnDefSHome: '守備小 (後攻)',
    scnBenchVis: '控え (先攻)', scnBenchHome: '控え (後攻)', scnComm: '実況解説', scnClearComm: '消去',
    lblRole1: '役割 (上)', lblName1: '名前 (上)', lblRole2: '役割 (中)', lblName2: '名前 (中)',
    lblRole3: '役割 (下)', lblName3: '名前 (下)', role1Def: 'ゲスト', role2Def: '解説', role3Def: '実況',
    msgScoreTop: 'Add score to HOME while in Top inning?', msgScoreBot: 'Add score to VISITOR while in Bottom inning?',
    msgFinal: 'Show Final Big Score?', msgReset: 'Reset Everything?', subH: '代打', subR: '代走', subD: '守備', subNone: '-',
    roleHC: '監督',
  },
  ko: {
    resetAll: '⚠ 전체 초기화', score: '점수', count: '카운트', ball: '볼', strike: '스트라이크', out: '아웃',
    mBall: '-볼', mStrike: '-스트', mOut: '-아웃', runners: '주자', resetCount: '초기화', resetRun: '주자 지우기',
    pitch: '피치 클록', start: '시작', stop: '정지', reset: '초기화', empty: '주자 없음:', runExist: '주자 있음:',
    pVis: '원정 투구수', pHome: '홈 투구수', swPitch: '투구수 표시', swClock: '클록 표시',
    cut: '표시 / 숨기기', fade: '표시 / 페이드', pos: '화면 위치', logo: '로고...', lblInnLen: '정규 이닝',
    btnBig: '빅 스코어', btnFinal: '최종 스코어', lblMapVis: '초 (왼쪽)', lblMapHome: '말 (오른쪽)',
    lblPvVis: '원정', lblPvHome: '홈', lblNoSel: '(미선택)', hdrSel: '선택', hdrOrd: '타순', hdrPos: '포지션',
    hdrNum: '#', hdrName: '이름', hdrAge: '나이/학년', hdrSub: '교체', phTourn: '대회명 (선택)',
    phVenue: '구장명 (선택)', lblListVis: '원정 라인업', lblListHome: '홈 라인업', scnMatch: '매치업',
    scnStamenBoth: '라인업 (양팀)', scnStamenVis: '라인업 (초)', scnStamenHome: '라인업 (말)',
    scnDefVis: '수비 (초)', scnDefHome: '수비 (말)', scnDefSVis: '소형 (초)', scnDefSHome: '소형 (말)',
    scnBenchVis: '벤치 (초)', scnBenchHome: '벤치 (말)', scnComm: '중계진', scnClearComm: '지우기',
    lblRole1: '역할 (위)', lblName1: '이름 (위)', lblRole2: '역할 (가운데)', lblName2: '이름 (가운데)',
    lblRole3: '역할 (아래)', lblName3: '이름 (아래)', role1Def: '초대 손님', role2Def: '해설', role3Def: '캐스터',
    msgScoreTop: 'Add score to HOME while in Top inning?', msgScoreBot: 'Add score to VISITOR while in Bottom inning?',
    msgFinal: 'Show Final Big Score?', msgReset: 'Reset Everything?', subH: '대타', subR: '대주', subD: '수비', subNone: '-',
    roleHC: '감독',
  },
  'zh-TW': {
    resetAll: '⚠ 全部重設', score: '比分', count: '球數', ball: '壞球', strike: '好球', out: '出局',
    mBall: '-壞球', mStrike: '-好球', mOut: '-出局', runners: '跑者', resetCount: '重設', resetRun: '清除跑者',
    pitch: '投球計時', start: '開始', stop: '停止', reset: '重設', empty: '無跑者:', runExist: '有跑者:',
    pVis: '客隊 用球數', pHome: '主隊 用球數', swPitch: '顯示用球數', swClock: '顯示計時',
    cut: '顯示 / 隱藏', fade: '顯示 / 淡入淡出', pos: '畫面位置', logo: '標誌...', lblInnLen: '正規局數',
    btnBig: '大比分', btnFinal: '最終比分', lblMapVis: '上半 (左)', lblMapHome: '下半 (右)',
    lblPvVis: '客隊', lblPvHome: '主隊', lblNoSel: '(未選擇)', hdrSel: '選擇', hdrOrd: '棒次', hdrPos: '守位',
    hdrNum: '背號', hdrName: '姓名', hdrAge: '年齡/年級', hdrSub: '替補', phTourn: '賽事名稱 (選填)',
    phVenue: '球場名稱 (選填)', lblListVis: '客隊 先發名單', lblListHome: '主隊 先發名單', scnMatch: '對戰組合',
    scnStamenBoth: '先發 (雙方)', scnStamenVis: '先發 (上半)', scnStamenHome: '先發 (下半)',
    scnDefVis: '守備 (上半)', scnDefHome: '守備 (下半)', scnDefSVis: '小守備 (上半)', scnDefSHome: '小守備 (下半)',
    scnBenchVis: '板凳 (上半)', scnBenchHome: '板凳 (下半)', scnComm: '轉播', scnClearComm: '清除',
    lblRole1: '角色 (上)', lblName1: '姓名 (上)', lblRole2: '角色 (中)', lblName2: '姓名 (中)',
    lblRole3: '角色 (下)', lblName3: '姓名 (下)', role1Def: '來賓', role2Def: '球評', role3Def: '主播',
    msgScoreTop: 'Add score to HOME while in Top inning?', msgScoreBot: 'Add score to VISITOR while in Bottom inning?',
    msgFinal: 'Show Final Big Score?', msgReset: 'Reset Everything?', subH: '代打', subR: '代跑', subD: '守備', subNone: '-',
    roleHC: '總教練',
  },
};

export function controllerText(lang, key) {
  const table = CONTROLLER_TEXTS[controllerLang(lang)] || CONTROLLER_TEXTS.en;
  return table[key] ?? CONTROLLER_TEXTS.en[key] ?? key;
}

// The controller's panel titles and other fixed labels (beside the 75 keys):
// one row per key, texts in en, es, ja, ko, zh-TW.
const PANEL_ROWS = {
  secLineScore: ['Line Score Editor', 'Editor de Marcador por Entradas', 'ラインスコア編集', '라인 스코어 편집', '逐局比分編輯'],
  secStats: ['Stats Correction', 'Corrección de Estadísticas', 'スタッツ修正', '기록 수정', '數據修正'],
  secSystem: ['System', 'Sistema', 'システム', '시스템', '系統'],
  secData: ['Data', 'Datos', 'データ', '데이터', '資料'],
  secMapping: ['Team Mapping', 'Asignación de Equipos', 'チーム割り当て', '팀 지정', '球隊對應'],
  secTeamConfig: ['Team Config', 'Configuración de Equipos', 'チーム設定', '팀 설정', '球隊設定'],
  secRules: ['Game Rules', 'Reglas del Juego', '試合ルール', '경기 규칙', '比賽規則'],
  secClockSet: ['Clock Settings', 'Ajustes del Reloj', 'クロック設定', '클록 설정', '計時設定'],
  secToggles: ['Display Toggles', 'Opciones de Visualización', '表示設定', '표시 설정', '顯示設定'],
  secScenes: ['Scene Control', 'Control de Escenas', 'シーン操作', '장면 제어', '場景控制'],
  secLineup: ['Lineup & Player Card', 'Alineación y Tarjeta de Jugador', 'オーダーと選手カード', '라인업 및 선수 카드', '名單與球員卡'],
  secMedia: ['MEDIA CONTROL', 'CONTROL DE MEDIOS', 'メディア操作', '미디어 제어', '媒體控制'],
  tabMain: ['MAIN', 'PRINCIPAL', 'メイン', '메인', '主畫面'],
  tabSettings: ['SETTINGS', 'AJUSTES', '設定', '설정', '設定'],
  outTitle: ['Output [C]', 'Salida [C]', '出力 [C]', '출력 [C]', '輸出 [C]'],
  hintCut: ['C: Show / Hide', 'C: Mostrar / Ocultar', 'C: 表示 / 非表示', 'C: 표시 / 숨기기', 'C: 顯示 / 隱藏'],
  hintFade: ['Shift+C: Show / Fade', 'Shift+C: Mostrar / Fundir', 'Shift+C: 表示 / フェード', 'Shift+C: 표시 / 페이드', 'Shift+C: 顯示 / 淡入淡出'],
  hintReset: ['R: Reset count', 'R: Reiniciar cuenta', 'R: カウントリセット', 'R: 카운트 초기화', 'R: 重設球數'],
  btnReload: ['Reload', 'Recargar', '再読み込み', '새로고침', '重新載入'],
  btnOpenSheet: ['Open Sheet', 'Abrir Hoja', 'シートを開く', '시트 열기', '開啟試算表'],
  srcGoogle: ['Google Sheets', 'Hojas de Google', 'Google スプレッドシート', 'Google 스프레드시트', 'Google 試算表'],
  srcLocal: ['Local Excel File', 'Archivo Excel Local', 'ローカル Excel ファイル', '로컬 Excel 파일', '本機 Excel 檔案'],
  btnLoadWeb: ['Load Web', 'Cargar Web', 'Web から読み込み', '웹에서 불러오기', '從網路載入'],
  btnSelectExcel: ['Select Excel File', 'Elegir Archivo Excel', 'Excel ファイルを選択', 'Excel 파일 선택', '選擇 Excel 檔案'],
  lblVisName: ['VISITOR NAME', 'NOMBRE VISITANTE', '先攻チーム名', '원정팀 이름', '客隊名稱'],
  lblHomeName: ['HOME NAME', 'NOMBRE LOCAL', '後攻チーム名', '홈팀 이름', '主隊名稱'],
  lblShort: ['SHORT', 'CORTO', '略称', '약칭', '簡稱'],
  lblClockEmpty: ['Empty (sec)', 'Vacío (seg)', '走者なし (秒)', '주자 없음 (초)', '無跑者 (秒)'],
  lblClockRunner: ['Runner (sec)', 'Corredor (seg)', '走者あり (秒)', '주자 있음 (초)', '有跑者 (秒)'],
  lblSwap: ['Swap Matchup Sides (Home Left)', 'Invertir Lados (Local a la Izq.)', '対戦カードの左右入替 (後攻を左)', '매치업 좌우 바꾸기 (홈 왼쪽)', '對戰左右互換 (主隊在左)'],
  lblBsoStyle: ['BSO Style', 'Estilo BSO', 'BSO 表示形式', 'BSO 스타일', 'BSO 樣式'],
  lblDesign: ['Design Theme', 'Tema de Diseño', 'デザインテーマ', '디자인 테마', '設計主題'],
  btnMedia: ['Media Controller', 'Control de Medios', 'メディアコントローラー', '미디어 컨트롤러', '媒體控制器'],
  btnTable: ['Table Overlay', 'Tabla en Pantalla', 'テーブルオーバーレイ', '표 오버레이', '表格疊加'],
  btnSponsor: ['Sponsor Display', 'Patrocinadores', 'スポンサー表示', '스폰서 표시', '贊助商顯示'],
  zvxTitle: ['SAVE PROJECT', 'GUARDAR PROYECTO', 'プロジェクトを保存', '프로젝트 저장', '儲存專案'],
  zvxAsk: ['Select what to include in the .zvx file:', 'Elija qué incluir en el archivo .zvx:', '.zvx ファイルに含める内容を選択:', '.zvx 파일에 포함할 항목 선택:', '選擇要包含在 .zvx 檔案中的內容:'],
  zvxLogos: ['Include logo images', 'Incluir logotipos', 'ロゴ画像を含める', '로고 이미지 포함', '包含標誌圖片'],
  zvxPhotos: ['Include player photos', 'Incluir fotos de jugadores', '選手写真を含める', '선수 사진 포함', '包含球員照片'],
  zvxKey: ['Include stream key', 'Incluir clave de transmisión', 'ストリームキーを含める', '스트림 키 포함', '包含串流金鑰'],
  zvxCancel: ['Cancel', 'Cancelar', 'キャンセル', '취소', '取消'],
  zvxSave: ['Save', 'Guardar', '保存', '저장', '儲存'],
};
const PANEL_LANGS = ['en', 'es', 'ja', 'ko', 'zh-TW'];

export const CONTROLLER_PANEL_TEXTS = Object.fromEntries(
  PANEL_LANGS.map((lang, i) => [lang, Object.fromEntries(Object.entries(PANEL_ROWS).map(([k, row]) => [k, row[i]]))]),
);

export function controllerPanelText(lang, key) {
  const table = CONTROLLER_PANEL_TEXTS[controllerLang(lang)] || CONTROLLER_PANEL_TEXTS.en;
  return table[key] ?? CONTROLLER_PANEL_TEXTS.en[key] ?? key;
}
