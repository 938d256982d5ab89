// The football controller's own language table: 43 label keys in the nine
// languages the settings offer. DOM-free.

export const LANG_KEYS = ['tab_match', 'tab_set', 'tab_lineup', 'tab_form', 'tab_event', 'scoreboard', 'period_disp',
  'show_scorers', 'show_board', 'show_matchup', 'form_title', 'starters', 'subs', 'clear', 'intro_ctrl', 'comm_title',
  'on_air', 'off', 'log_title', 'subs_title', 'sub_exec', 'cards_title', 'card_y', 'card_r', 'card_exec', 'stats_title',
  'stats_show', 'stats_hide', 'hide_matchup', 'hide_scorers', 'hide_board', '1st', '2nd', 'ht', 'ft', 'at', 'et1', 'et2',
  'poss', 'shots', 'sot', 'ck', 'offside'];

const table = (list) => Object.freeze(Object.fromEntries(LANG_KEYS.map((k, i) => [k, list[i]])));

const EN_GB = ['MATCH', 'SETTINGS', 'LINEUP', 'FORMATION', 'EVENTS', 'Match Status Controls', 'Period / Score Display',
  'Show Scorers (Goal Log)', 'Show Scorebug', 'Show Matchup (VS)', 'FORMATION', 'Starting Lineup', 'Substitutes', 'Clear',
  'Intro Controls', '🎙 Commentary', 'On Air', 'Off', 'Goal Log (Scorers)', 'Substitution', 'Execute Substitution', 'Cards',
  'Yellow', 'Red', 'Execute Card', 'STATS', 'Show Stats', 'Hide Stats', 'Hide Matchup', 'Hide Scorers', 'Hide Scorebug',
  '1st Half', '2nd Half', 'Half Time', 'Full Time', 'AT', 'ET 1st', 'ET 2nd', 'Possession', 'Attempts', 'Shot on Target',
  'Corner Kicks', 'Offsides'];

const EN_US_CHANGES = {
  tab_lineup: 'ROSTER', scoreboard: 'Match Controls', show_scorers: 'Show Scorers', show_matchup: 'Show Matchup',
  starters: 'Starters', subs: 'Bench', log_title: 'Goal Log', sub_exec: 'Execute Sub', stats_title: 'TEAM STATS',
  ht: 'Halftime', ft: 'Final', at: 'Add', et1: 'OT 1st', et2: 'OT 2nd', shots: 'Shots', sot: 'S.O.G.',
};

const ES = ['PARTIDO', 'AJUSTES', 'ALINEACIÓN', 'FORMACIÓN', 'EVENTOS', 'Control del partido', 'Periodo / Marcador',
  'Mostrar goleadores', 'Mostrar marcador', 'Mostrar enfrentamiento', 'FORMACIÓN', 'Titulares', 'Suplentes', 'Borrar',
  'Control de intro', '🎙 Comentarios', 'En el aire', 'Apagar', 'Registro de goles', 'Sustitución', 'Ejecutar sustitución',
  'Tarjetas', 'Amarilla', 'Roja', 'Ejecutar tarjeta', 'ESTADÍSTICAS', 'Mostrar estadísticas', 'Ocultar estadísticas',
  'Ocultar enfrentamiento', 'Ocultar goleadores', 'Ocultar marcador', '1.ª parte', '2.ª parte', 'Descanso', 'Final',
  'Añadido', 'Prórroga 1', 'Prórroga 2', 'Posesión', 'Remates', 'Remates a puerta', 'Saques de esquina', 'Fueras de juego'];

const DE = ['SPIEL', 'EINSTELLUNGEN', 'AUFSTELLUNG', 'FORMATION', 'EREIGNISSE', 'Spielsteuerung', 'Periode / Spielstand',
  'Torschützen zeigen', 'Scorebug zeigen', 'Paarung zeigen', 'FORMATION', 'Startelf', 'Ersatzbank', 'Löschen',
  'Intro-Steuerung', '🎙 Kommentar', 'Auf Sendung', 'Aus', 'Torliste', 'Auswechslung', 'Auswechslung ausführen', 'Karten',
  'Gelb', 'Rot', 'Karte ausführen', 'STATISTIK', 'Statistik zeigen', 'Statistik ausblenden', 'Paarung ausblenden',
  'Torschützen ausblenden', 'Scorebug ausblenden', '1. Halbzeit', '2. Halbzeit', 'Halbzeit', 'Abpfiff', 'Nachspielzeit',
  'Verl. 1', 'Verl. 2', 'Ballbesitz', 'Torschüsse', 'Schüsse aufs Tor', 'Eckbälle', 'Abseits'];

const FR = ['MATCH', 'RÉGLAGES', 'COMPOSITION', 'FORMATION', 'ÉVÉNEMENTS', 'Contrôle du match', 'Période / Score',
  'Afficher les buteurs', 'Afficher le score', 'Afficher l’affiche', 'FORMATION', 'Titulaires', 'Remplaçants', 'Effacer',
  'Contrôle intro', '🎙 Commentaires', 'À l’antenne', 'Arrêt', 'Liste des buts', 'Remplacement', 'Effectuer le remplacement',
  'Cartons', 'Jaune', 'Rouge', 'Afficher le carton', 'STATISTIQUES', 'Afficher les stats', 'Masquer les stats',
  'Masquer l’affiche', 'Masquer les buteurs', 'Masquer le score', '1re mi-temps', '2e mi-temps', 'Mi-temps', 'Fin du match',
  'Temps add.', 'Prol. 1', 'Prol. 2', 'Possession', 'Tirs', 'Tirs cadrés', 'Corners', 'Hors-jeu'];

const IT = ['PARTITA', 'IMPOSTAZIONI', 'FORMAZIONE', 'SCHIERAMENTO', 'EVENTI', 'Controllo partita', 'Periodo / Punteggio',
  'Mostra marcatori', 'Mostra punteggio', 'Mostra sfida', 'SCHIERAMENTO', 'Titolari', 'Panchina', 'Cancella',
  'Controllo intro', '🎙 Telecronaca', 'In onda', 'Spento', 'Marcatori', 'Sostituzione', 'Esegui sostituzione', 'Cartellini',
  'Giallo', 'Rosso', 'Esegui cartellino', 'STATISTICHE', 'Mostra statistiche', 'Nascondi statistiche', 'Nascondi sfida',
  'Nascondi marcatori', 'Nascondi punteggio', '1º tempo', '2º tempo', 'Intervallo', 'Finale', 'Recupero', 'Suppl. 1',
  'Suppl. 2', 'Possesso palla', 'Tiri', 'Tiri in porta', 'Calci d’angolo', 'Fuorigioco'];

const PT = ['PARTIDA', 'AJUSTES', 'ESCALAÇÃO', 'FORMAÇÃO', 'EVENTOS', 'Controle da partida', 'Período / Placar',
  'Mostrar artilheiros', 'Mostrar placar', 'Mostrar confronto', 'FORMAÇÃO', 'Titulares', 'Reservas', 'Limpar',
  'Controle de intro', '🎙 Comentários', 'No ar', 'Desligar', 'Registro de gols', 'Substituição', 'Executar substituição',
  'Cartões', 'Amarelo', 'Vermelho', 'Executar cartão', 'ESTATÍSTICAS', 'Mostrar estatísticas', 'Ocultar estatísticas',
  'Ocultar confronto', 'Ocultar artilheiros', 'Ocultar placar', '1º tempo', '2º tempo', 'Intervalo', 'Fim de jogo',
  'Acréscimos', 'Prorr. 1', 'Prorr. 2', 'Posse de bola', 'Finalizações', 'Chutes no gol', 'Escanteios', 'Impedimentos'];

const JA = ['試合', '設定', 'メンバー', 'フォーメーション', 'イベント', '試合ステータス', 'ピリオド / スコア表示',
  '得点者を表示', 'スコアボードを表示', '対戦カードを表示', 'フォーメーション', '先発メンバー', '控えメンバー', 'クリア',
  'イントロ操作', '🎙 実況・解説', 'オンエア', 'オフ', '得点記録', '選手交代', '交代を実行', 'カード', 'イエロー', 'レッド',
  'カードを実行', 'スタッツ', 'スタッツを表示', 'スタッツを隠す', '対戦カードを隠す', '得点者を隠す', 'スコアボードを隠す',
  '前半', '後半', 'ハーフタイム', '試合終了', 'AT', '延長前半', '延長後半', 'ポゼッション', 'シュート', '枠内シュート',
  'コーナーキック', 'オフサイド'];

const KO = ['경기', '설정', '라인업', '포메이션', '이벤트', '경기 상태', '피리어드 / 스코어 표시', '득점자 표시',
  '스코어보드 표시', '대진 표시', '포메이션', '선발 명단', '교체 명단', '지우기', '인트로 제어', '🎙 중계', '온에어', '끄기',
  '득점 기록', '선수 교체', '교체 실행', '카드', '옐로', '레드', '카드 실행', '스탯', '스탯 표시', '스탯 숨기기', '대진 숨기기',
  '득점자 숨기기', '스코어보드 숨기기', '전반', '후반', '하프타임', '경기 종료', '추가시간', '연장 전반', '연장 후반',
  '점유율', '슈팅', '유효 슈팅', '코너킥', '오프사이드'];

export const LANG_TABLES = Object.freeze({
  'en-gb': table(EN_GB),
  'en-us': Object.freeze({ ...table(EN_GB), ...EN_US_CHANGES }),
  es: table(ES),
  de: table(DE),
  fr: table(FR),
  it: table(IT),
  pt: table(PT),
  ja: table(JA),
  ko: table(KO),
});

export const LANGS = Object.keys(LANG_TABLES);

// The page language for a settings code: one of the nine, else "en-gb".
export function pageLang(code) {
  const c = String(code ?? '').toLowerCase();
  if (LANG_TABLES[c]) return c;
  if (c === 'en') return 'en-gb';
  return 'en-gb';
}

// The text of a key in a language, or undefined (the control keeps its label).
export function langText(lang, key) {
  const t = LANG_TABLES[lang];
  return t ? t[key] : undefined;
}

// Toggle labels: the language's text in upper case, else the built-in English.
export const TOGGLE_FALLBACK = Object.freeze({
  show_board: 'SHOW SCOREBUG', hide_board: 'HIDE SCOREBUG',
  show_matchup: 'SHOW MATCHUP (VS)', hide_matchup: 'HIDE MATCHUP',
  show_scorers: 'SHOW SCORERS (GOAL LOG)', hide_scorers: 'HIDE SCORERS',
  stats_show: 'SHOW STATS', stats_hide: 'HIDE STATS',
  on_air: 'ON AIR', sub_exec: 'EXECUTE SUBSTITUTION',
});

export function toggleLabel(lang, key) {
  const t = langText(lang, key);
  return t ? t.toUpperCase() : TOGGLE_FALLBACK[key];
}

// The phase indicator: the language's text of the phase in upper case.
export function phaseIndicator(lang, phase) {
  const t = langText(lang, phase);
  return t ? t.toUpperCase() : String(phase).toUpperCase();
}
