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
