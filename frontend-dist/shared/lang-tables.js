// Language tables of the operator pages' help: help panels, tooltips, panel
// labels and page messages in English, Japanese, Spanish, Korean and
// Traditional Chinese, with the rules for picking a language. DOM-free.
//
// Exports (stable):
//   SETTINGS_LANGUAGES   the codes the settings page offers, with their labels
//   normalizeLang(code)  "" -> "en"; "en…" -> "en"; "zh…" -> "zh-TW"; others unchanged
//   HELP_PANELS, TOOLTIPS, PANEL_LABELS, MESSAGES   { key: { lang: text } }
//   pick(table, key, code)   the text in the normalised language, else English, else undefined
//   translate(key, code)     a page message in the language, else English, else the key
//   englishMessage(key)      the English page message, else the key

export const SETTINGS_LANGUAGES = Object.freeze([
  { code: 'en-us', label: '🇺🇸 English (US)' },
  { code: 'en-gb', label: '🇬🇧 English (UK)' },
  { code: 'es', label: '🇪🇸 Español' },
  { code: 'de', label: '🇩🇪 Deutsch' },
  { code: 'fr', label: '🇫🇷 Français' },
  { code: 'it', label: '🇮🇹 Italiano' },
  { code: 'pt', label: '🇧🇷 Português' },
  { code: 'ja', label: '🇯🇵 日本語' },
  { code: 'ko', label: '🇰🇷 한국어' },
]);

export function normalizeLang(code) {
  if (code === undefined || code === null || code === '') return 'en';
  const c = String(code);
  if (c.startsWith('en')) return 'en';
  if (c.startsWith('zh')) return 'zh-TW';
  return c;
}

const panel = (heading, body) => `<h4>${heading}</h4>${body}`;

// "{port}" in a panel stands for the local server's port in use (filled in
// where the panel is shown).
export const HELP_PANELS = Object.freeze({
  'pop-image-overlay-help': {
    en: panel(
      'Custom Image Overlay',
      '<p>Up to 12 image slots. One click on a slot shows its image on air; another click hides it.</p>' +
        '<ul><li>Formats: PNG, JPEG, GIF, WebP and SVG.</li><li>Set the position (X / Y) and the scale of each slot; changes apply live.</li></ul>' +
        '<p class="help-tip">Tip: use transparent PNG files for logos and lower thirds so the video shows through around them.</p>',
    ),
    ja: panel(
      'カスタム画像オーバーレイ',
      '<p>最大12個の画像スロット。スロットを1回クリックすると画像がオンエアに表示され、もう一度クリックすると非表示になります。</p>' +
        '<ul><li>対応形式: PNG、JPEG、GIF、WebP、SVG。</li><li>スロットごとに位置 (X / Y) と拡大率を設定でき、変更はすぐに反映されます。</li></ul>' +
        '<p class="help-tip">ヒント: ロゴやテロップには透過PNGを使うと、周囲の映像が透けて見えます。</p>',
    ),
    es: panel(
      'Superposición de imagen',
      '<p>Hasta 12 ranuras de imagen. Un clic en una ranura muestra su imagen en el aire; otro clic la oculta.</p>' +
        '<ul><li>Formatos: PNG, JPEG, GIF, WebP y SVG.</li><li>Ajuste la posición (X / Y) y la escala de cada ranura; los cambios se aplican en vivo.</li></ul>' +
        '<p class="help-tip">Consejo: use PNG transparentes para logotipos y rótulos, así el vídeo se ve alrededor.</p>',
    ),
    ko: panel(
      '커스텀 이미지 오버레이',
      '<p>최대 12개의 이미지 슬롯. 슬롯을 한 번 클릭하면 이미지가 송출되고, 다시 클릭하면 숨겨집니다.</p>' +
        '<ul><li>형식: PNG, JPEG, GIF, WebP, SVG.</li><li>슬롯마다 위치(X / Y)와 크기를 설정할 수 있으며 변경은 즉시 반영됩니다.</li></ul>' +
        '<p class="help-tip">팁: 로고와 자막에는 투명 PNG를 사용하면 주변 영상이 비쳐 보입니다.</p>',
    ),
    'zh-TW': panel(
      '自訂圖片疊加',
      '<p>最多 12 個圖片欄位。點一下欄位即在播出畫面顯示圖片，再點一下即隱藏。</p>' +
        '<ul><li>格式：PNG、JPEG、GIF、WebP、SVG。</li><li>可為每個欄位設定位置（X / Y）與縮放，變更立即生效。</li></ul>' +
        '<p class="help-tip">提示：標誌與字幕請使用透明 PNG，周圍的影像才會透出來。</p>',
    ),
  },
  'pop-video-control-help': {
    en: panel(
      'Video Control',
      '<p>Up to 8 video slots. Click a slot to play its clip on air.</p>' +
        '<ul><li>Loop and volume can be set for each slot.</li><li>The master volume scales every slot.</li>' +
        '<li>Clips with transparency (alpha channel) are converted once into a transparent format the receiver can play; the slot shows "⟳ Converting..." and then "α Ready".</li></ul>' +
        '<p class="help-tip">Tip: convert long alpha clips before the show; the result is cached.</p>',
    ),
    ja: panel(
      'ビデオコントロール',
      '<p>最大8個のビデオスロット。スロットをクリックするとクリップがオンエアで再生されます。</p>' +
        '<ul><li>スロットごとにループと音量を設定できます。</li><li>マスター音量はすべてのスロットに掛かります。</li>' +
        '<li>透過 (アルファチャンネル) 付きのクリップは、受信画面で再生できる透過形式に一度だけ変換されます。変換中は「⟳ Converting...」、完了すると「α Ready」と表示されます。</li></ul>' +
        '<p class="help-tip">ヒント: 長いアルファ付きクリップは本番前に変換しておきましょう。結果はキャッシュされます。</p>',
    ),
    es: panel(
      'Control de vídeo',
      '<p>Hasta 8 ranuras de vídeo. Haga clic en una ranura para reproducir su clip en el aire.</p>' +
        '<ul><li>Bucle y volumen se ajustan por ranura.</li><li>El volumen maestro afecta a todas las ranuras.</li>' +
        '<li>Los clips con transparencia (canal alfa) se convierten una vez a un formato transparente que el receptor puede reproducir; la ranura muestra "⟳ Converting..." y luego "α Ready".</li></ul>' +
        '<p class="help-tip">Consejo: convierta los clips alfa largos antes del programa; el resultado queda en caché.</p>',
    ),
    ko: panel(
      '비디오 컨트롤',
      '<p>최대 8개의 비디오 슬롯. 슬롯을 클릭하면 클립이 송출됩니다.</p>' +
        '<ul><li>슬롯마다 반복과 볼륨을 설정할 수 있습니다.</li><li>마스터 볼륨은 모든 슬롯에 적용됩니다.</li>' +
        '<li>투명(알파 채널) 클립은 수신 화면에서 재생 가능한 투명 형식으로 한 번 변환됩니다. 변환 중에는 "⟳ Converting...", 완료되면 "α Ready"가 표시됩니다.</li></ul>' +
        '<p class="help-tip">팁: 긴 알파 클립은 방송 전에 미리 변환하세요. 결과는 캐시됩니다.</p>',
    ),
    'zh-TW': panel(
      '影片控制',
      '<p>最多 8 個影片欄位。點選欄位即在播出畫面播放該片段。</p>' +
        '<ul><li>每個欄位可設定循環與音量。</li><li>主音量作用於所有欄位。</li>' +
        '<li>含透明（Alpha 通道）的片段會轉換一次成接收畫面可播放的透明格式；轉換時顯示「⟳ Converting...」，完成後顯示「α Ready」。</li></ul>' +
        '<p class="help-tip">提示：較長的 Alpha 片段請在節目前先轉換，結果會被快取。</p>',
    ),
  },
  'pop-output-help': {
    en: panel(
      'Output Manager',
      '<ul><li><b>REC</b> records the program output to a file. Set the folder, codec and bit rate in Preferences → Recording Settings.</li>' +
        '<li><b>STREAM</b> sends the program output to an RTMP/RTMPS server. Set the Stream URL and Key in Preferences → Streaming (RTMP).</li>' +
        '<li><b>CAM</b> puts the camera picture behind the graphics. Choose the camera and microphone in Preferences → Camera &amp; Audio Device.</li></ul>' +
        '<p>The bit rate shown while recording or streaming is the average of the last 10 seconds.</p>' +
        '<p class="help-tip">Tip: check the free disk space before a long recording.</p>',
    ),
    ja: panel(
      '出力マネージャー',
      '<ul><li><b>REC</b> は番組出力をファイルに録画します。保存先・コーデック・ビットレートは 環境設定 → 録画設定 で設定します。</li>' +
        '<li><b>STREAM</b> は番組出力を RTMP/RTMPS サーバーへ配信します。ストリームURLとキーは 環境設定 → 配信 (RTMP) で設定します。</li>' +
        '<li><b>CAM</b> はグラフィックの背面にカメラ映像を表示します。カメラとマイクは 環境設定 → カメラ＆オーディオデバイス で選びます。</li></ul>' +
        '<p>録画・配信中に表示されるビットレートは直近10秒間の平均です。</p>' +
        '<p class="help-tip">ヒント: 長時間の録画の前にディスクの空き容量を確認してください。</p>',
    ),
    es: panel(
      'Gestor de salida',
      '<ul><li><b>REC</b> graba la salida del programa en un archivo. Ajuste la carpeta, el códec y la tasa de bits en Preferencias → Grabación.</li>' +
        '<li><b>STREAM</b> envía la salida a un servidor RTMP/RTMPS. Ajuste la URL y la clave en Preferencias → Streaming (RTMP).</li>' +
        '<li><b>CAM</b> coloca la imagen de la cámara detrás de los gráficos. Elija cámara y micrófono en Preferencias → Cámara y audio.</li></ul>' +
        '<p>La tasa de bits mostrada durante la grabación o el streaming es la media de los últimos 10 segundos.</p>' +
        '<p class="help-tip">Consejo: compruebe el espacio libre en disco antes de una grabación larga.</p>',
    ),
    ko: panel(
      '출력 관리자',
      '<ul><li><b>REC</b>는 프로그램 출력을 파일로 녹화합니다. 저장 폴더, 코덱, 비트레이트는 환경설정 → 녹화 설정에서 지정합니다.</li>' +
        '<li><b>STREAM</b>은 프로그램 출력을 RTMP/RTMPS 서버로 송출합니다. 스트림 URL과 키는 환경설정 → 스트리밍 (RTMP)에서 지정합니다.</li>' +
        '<li><b>CAM</b>은 그래픽 뒤에 카메라 영상을 표시합니다. 카메라와 마이크는 환경설정 → 카메라 및 오디오 장치에서 선택합니다.</li></ul>' +
        '<p>녹화·송출 중 표시되는 비트레이트는 최근 10초 평균입니다.</p>' +
        '<p class="help-tip">팁: 긴 녹화 전에는 디스크 여유 공간을 확인하세요.</p>',
    ),
    'zh-TW': panel(
      '輸出管理',
      '<ul><li><b>REC</b> 將節目輸出錄製成檔案。儲存資料夾、編碼與位元率請在 偏好設定 → 錄影設定 中設定。</li>' +
        '<li><b>STREAM</b> 將節目輸出推送到 RTMP/RTMPS 伺服器。串流網址與金鑰請在 偏好設定 → 串流 (RTMP) 中設定。</li>' +
        '<li><b>CAM</b> 將相機畫面放在圖形後方。相機與麥克風請在 偏好設定 → 相機與音訊裝置 中選擇。</li></ul>' +
        '<p>錄影或串流時顯示的位元率為最近 10 秒的平均值。</p>' +
        '<p class="help-tip">提示：長時間錄影前請先確認磁碟剩餘空間。</p>',
    ),
  },
  'pop-zxlink-help': {
    en: panel(
      'What is ZX-LINK?',
      '<p>ZX-LINK lets a browser or broadcast software on another machine of the local network open the receiver. Turn it on and open the address shown in that browser.</p>' +
        '<ul><li>When the computer is on several networks (Wi-Fi and wired, for example), choose the address of the network the other machine is on.</li>' +
        '<li>The camera audio is relayed to the browser receiver as well; enable it there with the audio button.</li></ul>' +
        '<p class="help-tip">Tip: both machines must be on the same network; a firewall must allow port {port}.</p>',
    ),
    ja: panel(
      'ZX-LINK とは？',
      '<p>ZX-LINK を使うと、同じローカルネットワーク上の別のマシンのブラウザや配信ソフトで受信画面を開けます。オンにして、表示されたアドレスをそのブラウザで開いてください。</p>' +
        '<ul><li>パソコンが複数のネットワーク（Wi-Fi と有線など）に接続している場合は、相手のマシンがいるネットワークのアドレスを選んでください。</li>' +
        '<li>カメラの音声もブラウザ側の受信画面へ中継されます。ブラウザ側の音声ボタンで有効にしてください。</li></ul>' +
        '<p class="help-tip">ヒント: 両方のマシンが同じネットワークにある必要があります。ファイアウォールでポート {port} を許可してください。</p>',
    ),
    es: panel(
      '¿Qué es ZX-LINK?',
      '<p>ZX-LINK permite abrir el receptor en un navegador o software de emisión de otra máquina de la red local. Actívelo y abra la dirección mostrada en ese navegador.</p>' +
        '<ul><li>Si el equipo está en varias redes (Wi-Fi y cable, por ejemplo), elija la dirección de la red en la que está la otra máquina.</li>' +
        '<li>El audio de la cámara también se retransmite al receptor del navegador; actívelo allí con el botón de audio.</li></ul>' +
        '<p class="help-tip">Consejo: ambas máquinas deben estar en la misma red; el cortafuegos debe permitir el puerto {port}.</p>',
    ),
    ko: panel(
      'ZX-LINK란?',
      '<p>ZX-LINK를 켜면 같은 로컬 네트워크의 다른 기기에서 브라우저나 방송 소프트웨어로 수신 화면을 열 수 있습니다. 켠 뒤 표시된 주소를 그 브라우저에서 여세요.</p>' +
        '<ul><li>컴퓨터가 여러 네트워크(Wi-Fi와 유선 등)에 연결되어 있으면 상대 기기가 있는 네트워크의 주소를 선택하세요.</li>' +
        '<li>카메라 오디오도 브라우저 수신 화면으로 중계됩니다. 브라우저 쪽 오디오 버튼으로 켜세요.</li></ul>' +
        '<p class="help-tip">팁: 두 기기가 같은 네트워크에 있어야 하며 방화벽에서 포트 {port}을 허용해야 합니다.</p>',
    ),
    'zh-TW': panel(
      '什麼是 ZX-LINK？',
      '<p>ZX-LINK 讓同一區域網路上另一台機器的瀏覽器或播出軟體開啟接收畫面。開啟後，在該瀏覽器中打開顯示的網址。</p>' +
        '<ul><li>電腦同時連接多個網路（例如 Wi-Fi 與有線）時，請選擇對方機器所在網路的網址。</li>' +
        '<li>相機音訊也會轉送到瀏覽器的接收畫面；請在該處以音訊按鈕啟用。</li></ul>' +
        '<p class="help-tip">提示：兩台機器須在同一網路，防火牆須允許 {port} 埠。</p>',
    ),
  },
  'pop-sponsor-help': {
    en: panel(
      'Sponsor Display',
      '<p>Two groups, A and B, of up to 5 images each.</p>' +
        '<ul><li>Carousel: the images of a group take turns in one place.</li><li>Banner: the images of a group are shown side by side.</li>' +
        '<li>Anchoring: a group can be attached to the scoreboard and moves with it.</li></ul>' +
        '<p class="help-tip">Tip: logos on a transparent background look best.</p>',
    ),
    ja: panel(
      'スポンサー表示',
      '<p>A と B の2グループ、各最大5枚の画像。</p>' +
        '<ul><li>カルーセル: グループの画像が同じ場所で順番に切り替わります。</li><li>バナー: グループの画像を横に並べて表示します。</li>' +
        '<li>アンカー: グループをスコアボードに付けると、スコアボードと一緒に動きます。</li></ul>' +
        '<p class="help-tip">ヒント: 透過背景のロゴがきれいに見えます。</p>',
    ),
    es: panel(
      'Patrocinadores',
      '<p>Dos grupos, A y B, de hasta 5 imágenes cada uno.</p>' +
        '<ul><li>Carrusel: las imágenes de un grupo se turnan en un mismo lugar.</li><li>Banner: las imágenes de un grupo se muestran una al lado de otra.</li>' +
        '<li>Anclaje: un grupo puede unirse al marcador y moverse con él.</li></ul>' +
        '<p class="help-tip">Consejo: los logotipos con fondo transparente se ven mejor.</p>',
    ),
    ko: panel(
      '스폰서 표시',
      '<p>A와 B 두 그룹, 각 그룹 최대 5장의 이미지.</p>' +
        '<ul><li>캐러셀: 그룹의 이미지가 한 자리에서 차례로 바뀝니다.</li><li>배너: 그룹의 이미지를 나란히 표시합니다.</li>' +
        '<li>고정: 그룹을 스코어보드에 붙이면 스코어보드와 함께 움직입니다.</li></ul>' +
        '<p class="help-tip">팁: 투명 배경의 로고가 가장 보기 좋습니다.</p>',
    ),
    'zh-TW': panel(
      '贊助商顯示',
      '<p>A、B 兩組，每組最多 5 張圖片。</p>' +
        '<ul><li>輪播：同組圖片在同一位置輪流顯示。</li><li>橫幅：同組圖片並排顯示。</li>' +
        '<li>錨定：群組可附著於記分板並隨之移動。</li></ul>' +
        '<p class="help-tip">提示：透明背景的標誌效果最好。</p>',
    ),
  },
  'pop-table-overview': {
    en: panel(
      'Table Overlay Usage',
      '<p>Load a spreadsheet (Excel file or Google Sheet) laid out like this:</p>' +
        '<ul><li>Row 1: the title.</li><li>Row 2: the column headers.</li><li>Row 3 on: the data, split into pages of the chosen number of rows.</li></ul>' +
        '<p>Show and hide the table, and step through its pages with Prev / Next.</p>' +
        '<p class="help-tip">Tip: each sheet tab can keep its own theme and position (Save to tab).</p>',
    ),
    ja: panel(
      'テーブルオーバーレイの使い方',
      '<p>次の形式のスプレッドシート（Excel ファイルまたは Google スプレッドシート）を読み込みます:</p>' +
        '<ul><li>1行目: タイトル</li><li>2行目: 列見出し</li><li>3行目以降: データ（指定した行数ごとにページ分割）</li></ul>' +
        '<p>表の表示・非表示と、前へ／次へでのページ送りができます。</p>' +
        '<p class="help-tip">ヒント: シートのタブごとにテーマや位置を保存できます（タブに保存）。</p>',
    ),
    es: panel(
      'Uso de la tabla',
      '<p>Cargue una hoja de cálculo (archivo Excel u hoja de Google) con este formato:</p>' +
        '<ul><li>Fila 1: el título.</li><li>Fila 2: los encabezados de columna.</li><li>Desde la fila 3: los datos, divididos en páginas del número de filas elegido.</li></ul>' +
        '<p>Muestre u oculte la tabla y recorra sus páginas con Anterior / Siguiente.</p>' +
        '<p class="help-tip">Consejo: cada pestaña puede guardar su propio tema y posición.</p>',
    ),
    ko: panel(
      '테이블 오버레이 사용법',
      '<p>다음 형식의 스프레드시트(Excel 파일 또는 Google 시트)를 불러옵니다:</p>' +
        '<ul><li>1행: 제목</li><li>2행: 열 머리글</li><li>3행부터: 데이터(지정한 행 수마다 페이지로 나뉨)</li></ul>' +
        '<p>표를 표시·숨기고 이전/다음으로 페이지를 넘깁니다.</p>' +
        '<p class="help-tip">팁: 시트 탭마다 테마와 위치를 저장할 수 있습니다.</p>',
    ),
    'zh-TW': panel(
      '表格疊加使用方式',
      '<p>載入如下格式的試算表（Excel 檔或 Google 試算表）：</p>' +
        '<ul><li>第 1 列：標題</li><li>第 2 列：欄位標題</li><li>第 3 列起：資料，依設定的列數分頁</li></ul>' +
        '<p>可顯示或隱藏表格，並以上一頁／下一頁切換。</p>' +
        '<p class="help-tip">提示：每個分頁可儲存各自的主題與位置。</p>',
    ),
  },
  'pop-data-format': {
    en: panel(
      'Spreadsheet Data Format',
      '<p>The workbook (or Google Sheet) needs two sheets. Row 1 of each is a header.</p>' +
        '<ul><li><b>TEAMS</b>: id, name, short name, logo</li><li><b>PLAYERS</b>: team id, number, name, age, profile, second profile</li></ul>' +
        '<p class="help-tip">Tip: a player with the number MGR is the team\'s manager.</p>',
    ),
    ja: panel(
      'スプレッドシートのデータ形式',
      '<p>ブック（または Google スプレッドシート）には2つのシートが必要です。各シートの1行目は見出しです。</p>' +
        '<ul><li><b>TEAMS</b>: id、チーム名、略称、ロゴ</li><li><b>PLAYERS</b>: チームid、背番号、名前、年齢、プロフィール、プロフィール2</li></ul>' +
        '<p class="help-tip">ヒント: 背番号が MGR の選手は監督として扱われます。</p>',
    ),
    es: panel(
      'Formato de datos',
      '<p>El libro (u hoja de Google) necesita dos hojas. La fila 1 de cada una es el encabezado.</p>' +
        '<ul><li><b>TEAMS</b>: id, nombre, nombre corto, logotipo</li><li><b>PLAYERS</b>: id de equipo, número, nombre, edad, perfil, segundo perfil</li></ul>' +
        '<p class="help-tip">Consejo: un jugador con el número MGR es el mánager del equipo.</p>',
    ),
    ko: panel(
      '스프레드시트 데이터 형식',
      '<p>통합 문서(또는 Google 시트)에는 두 개의 시트가 필요합니다. 각 시트의 1행은 머리글입니다.</p>' +
        '<ul><li><b>TEAMS</b>: id, 팀 이름, 약칭, 로고</li><li><b>PLAYERS</b>: 팀 id, 등번호, 이름, 나이, 프로필, 프로필2</li></ul>' +
        '<p class="help-tip">팁: 등번호가 MGR인 선수는 감독으로 처리됩니다.</p>',
    ),
    'zh-TW': panel(
      '試算表資料格式',
      '<p>活頁簿（或 Google 試算表）需要兩個工作表，各自的第 1 列為標題列。</p>' +
        '<ul><li><b>TEAMS</b>：id、隊名、簡稱、標誌</li><li><b>PLAYERS</b>：隊伍 id、背號、姓名、年齡、簡介、簡介 2</li></ul>' +
        '<p class="help-tip">提示：背號為 MGR 的球員視為總教練。</p>',
    ),
  },
});

const T = (en, ja, es, ko, zh) => ({ en, ja, es, ko, 'zh-TW': zh });

export const TOOLTIPS = Object.freeze({
  'btn-rec': T(
    'Start/stop recording. Set the save folder in Preferences → Recording Settings first.',
    '録画を開始/停止します。先に 環境設定 → 録画設定 で保存先を設定してください。',
    'Iniciar/detener la grabación. Primero defina la carpeta en Preferencias → Grabación.',
    '녹화를 시작/중지합니다. 먼저 환경설정 → 녹화 설정에서 저장 폴더를 지정하세요.',
    '開始/停止錄影。請先在 偏好設定 → 錄影設定 指定儲存資料夾。',
  ),
  'btn-stream': T(
    'Start/stop RTMP streaming. Set the Stream URL and Key in Preferences → Streaming (RTMP).',
    'RTMP配信を開始/停止します。ストリームURLとキーは 環境設定 → 配信 (RTMP) で設定します。',
    'Iniciar/detener el streaming RTMP. Defina la URL y la clave en Preferencias → Streaming (RTMP).',
    'RTMP 송출을 시작/중지합니다. 스트림 URL과 키는 환경설정 → 스트리밍 (RTMP)에서 지정합니다.',
    '開始/停止 RTMP 串流。串流網址與金鑰請在 偏好設定 → 串流 (RTMP) 設定。',
  ),
  'btn-cam': T(
    'Start/stop camera input. Select the camera device in Preferences → Camera & Audio Device.',
    'カメラ入力を開始/停止します。カメラは 環境設定 → カメラ＆オーディオデバイス で選択します。',
    'Iniciar/detener la entrada de cámara. Elija la cámara en Preferencias → Cámara y audio.',
    '카메라 입력을 시작/중지합니다. 카메라는 환경설정 → 카메라 및 오디오 장치에서 선택합니다.',
    '開始/停止相機輸入。相機請在 偏好設定 → 相機與音訊裝置 選擇。',
  ),
  'btn-stop-all-videos': T('Stop all currently playing videos.', '再生中のすべての動画を停止します。', 'Detener todos los vídeos en reproducción.', '재생 중인 모든 영상을 정지합니다.', '停止所有正在播放的影片。'),
  'btn-data-help': T(
    'Show spreadsheet column format for Teams and Players.',
    'チームと選手のスプレッドシート列形式を表示します。',
    'Mostrar el formato de columnas de equipos y jugadores.',
    '팀과 선수 스프레드시트의 열 형식을 표시합니다.',
    '顯示隊伍與球員試算表的欄位格式。',
  ),
  'btn-hide': T('Hide the telop overlay.', 'テロップを非表示にします。', 'Ocultar el rótulo.', '자막을 숨깁니다.', '隱藏字幕疊加。'),
  'btn-show': T('Show the telop overlay.', 'テロップを表示します。', 'Mostrar el rótulo.', '자막을 표시합니다.', '顯示字幕疊加。'),
  'btn-table-help': T('Open help.', 'ヘルプを開きます。', 'Abrir la ayuda.', '도움말을 엽니다.', '開啟說明。'),
  'btn-reload-unified': T('Reload the current data source.', '現在のデータソースを再読み込みします。', 'Recargar la fuente de datos actual.', '현재 데이터 소스를 다시 불러옵니다.', '重新載入目前的資料來源。'),
  'btn-open-sheet': T('Open the file/sheet in the app.', 'ファイル/シートをアプリで開きます。', 'Abrir el archivo/hoja en su aplicación.', '파일/시트를 앱에서 엽니다.', '在應用程式中開啟檔案/試算表。'),
  'btn-psd-import': T('Select and import a PSD file.', 'PSDファイルを選択して読み込みます。', 'Seleccionar e importar un archivo PSD.', 'PSD 파일을 선택해 가져옵니다.', '選擇並匯入 PSD 檔案。'),
  'btn-psd-reload': T(
    'Reload the selected template from the same file (picks up your Photoshop edits).',
    '選択したテンプレートを同じファイルから再読み込みします（Photoshopでの編集を反映）。',
    'Recargar la plantilla seleccionada del mismo archivo (recoge sus cambios de Photoshop).',
    '선택한 템플릿을 같은 파일에서 다시 불러옵니다 (Photoshop 편집 반영).',
    '從同一檔案重新載入所選範本（套用 Photoshop 的修改）。',
  ),
  'btn-psd-delete': T('Delete the selected template.', '選択したテンプレートを削除します。', 'Eliminar la plantilla seleccionada.', '선택한 템플릿을 삭제합니다.', '刪除所選範本。'),
  'btn-load': T('Select and load an Excel file.', 'Excelファイルを選択して読み込みます。', 'Seleccionar y cargar un archivo Excel.', 'Excel 파일을 선택해 불러옵니다.', '選擇並載入 Excel 檔案。'),
  'btn-reload': T('Reload the file.', 'ファイルを再読み込みします。', 'Recargar el archivo.', '파일을 다시 불러옵니다.', '重新載入檔案。'),
  'btn-gs-load': T('Load a Google Spreadsheet.', 'Googleスプレッドシートを読み込みます。', 'Cargar una hoja de cálculo de Google.', 'Google 스프레드시트를 불러옵니다.', '載入 Google 試算表。'),
  'btn-gs-reload': T('Reload the spreadsheet.', 'スプレッドシートを再読み込みします。', 'Recargar la hoja de cálculo.', '스프레드시트를 다시 불러옵니다.', '重新載入試算表。'),
  'tt-shift-click-hint': T(
    'Shift+click to show multiple tabs simultaneously.',
    'Shift+クリックで複数のタブを同時に表示します。',
    'Mayús+clic para mostrar varias pestañas a la vez.',
    'Shift+클릭으로 여러 탭을 동시에 표시합니다.',
    'Shift+點選可同時顯示多個分頁。',
  ),
  'btn-prev': T('Show the previous page.', '前のページを表示します。', 'Mostrar la página anterior.', '이전 페이지를 표시합니다.', '顯示上一頁。'),
  'btn-next': T('Show the next page.', '次のページを表示します。', 'Mostrar la página siguiente.', '다음 페이지를 표시합니다.', '顯示下一頁。'),
  'btn-save-tab': T(
    'Save the current settings (theme, position, etc.) to this tab.',
    '現在の設定（テーマ、位置など）をこのタブに保存します。',
    'Guardar los ajustes actuales (tema, posición, etc.) en esta pestaña.',
    '현재 설정(테마, 위치 등)을 이 탭에 저장합니다.',
    '將目前設定（主題、位置等）儲存到此分頁。',
  ),
  'tt-rows-per-page-hint': T(
    'Number of data rows per page. Changing after loading rebuilds the pages.',
    '1ページあたりのデータ行数。読み込み後に変更するとページが再構成されます。',
    'Filas de datos por página. Cambiarlo tras cargar reconstruye las páginas.',
    '페이지당 데이터 행 수. 불러온 뒤 변경하면 페이지가 다시 구성됩니다.',
    '每頁的資料列數。載入後變更會重新分頁。',
  ),
  'tt-auto-advance-hint': T('Check to automatically advance pages.', 'チェックするとページを自動で送ります。', 'Marque para avanzar las páginas automáticamente.', '체크하면 페이지를 자동으로 넘깁니다.', '勾選後自動翻頁。'),
  'btn-live-a': T('Toggle Group A sponsor display ON/OFF.', 'グループAのスポンサー表示をON/OFFします。', 'Activar/desactivar los patrocinadores del grupo A.', '그룹 A 스폰서 표시를 켜고 끕니다.', '切換 A 組贊助商顯示 開/關。'),
  'btn-live-b': T('Toggle Group B sponsor display ON/OFF.', 'グループBのスポンサー表示をON/OFFします。', 'Activar/desactivar los patrocinadores del grupo B.', '그룹 B 스폰서 표시를 켜고 끕니다.', '切換 B 組贊助商顯示 開/關。'),
  'btn-hide-all-sponsors': T('Hide all currently displayed sponsors.', '表示中のすべてのスポンサーを非表示にします。', 'Ocultar todos los patrocinadores visibles.', '표시 중인 모든 스폰서를 숨깁니다.', '隱藏所有正在顯示的贊助商。'),
});

export const PANEL_LABELS = Object.freeze({
  'rec-panel-label': T('Recording', '録画', 'Grabación', '녹화', '錄影'),
  'rtmp-panel-label': T('RTMP Stream', 'RTMPストリーム', 'Stream RTMP', 'RTMP 스트림', 'RTMP 串流'),
  'cam-panel-label': T('Camera Input', 'カメラ入力', 'Entrada Cámara', '카메라 입력', '相機輸入'),
  'zxlink-panel-label': T('ZX-LINK', 'ZX-LINK', 'ZX-LINK', 'ZX-LINK', 'ZX-LINK'),
  'preview-area-label': T('Receiver Preview', '受信画面プレビュー', 'Vista Previa', '수신 화면 미리보기', '接收畫面預覽'),
});

const AUDIO_WARNING =
  'Recording saved, but the audio track appears to be empty or very short.\n\nPlease check:\n• Preferences → Camera & Audio Device\n• macOS Audio MIDI Setup → Multi-Output Device';
const AUDIO_SETUP_CONFIRM =
  "[IMPORTANT] Have you completed your Mac audio settings?\n\nTo record/stream with high quality, you must select 'Multi-Output Device' in Mac's 'Audio MIDI Setup'.\n\nDo you want to proceed anyway? (Audio may be silent)";
const REC_DISK_WARNING = 'Warning: Less than 5GB of free space at the recording destination.\nRecording may stop unexpectedly due to insufficient storage.';
const STREAM_CONFIRM_STOP = 'Are you sure you want to stop streaming?';
const CAM_STOP_CONFIRM = 'Are you sure you want to stop the camera input?';

// The Japanese entries of the confirmation and warning texts stay English.
export const MESSAGES = Object.freeze({
  'rec-no-path': T('No recording path selected.', '録画の保存先が選択されていません。', 'No se ha seleccionado la carpeta de grabación.', '녹화 경로가 선택되지 않았습니다.', '尚未選擇錄影路徑。'),
  'rec-saved': T('Recording saved successfully.', '録画を保存しました。', 'Grabación guardada correctamente.', '녹화가 저장되었습니다.', '錄影已成功儲存。'),
  'stream-no-key': T(
    'Stream Key not set. Please enter it in Preferences → Streaming (RTMP).',
    'ストリームキーが設定されていません。環境設定 → 配信 (RTMP) で入力してください。',
    'No hay clave de stream. Introdúzcala en Preferencias → Streaming (RTMP).',
    '스트림 키가 설정되지 않았습니다. 환경설정 → 스트리밍 (RTMP)에서 입력하세요.',
    '尚未設定串流金鑰。請在 偏好設定 → 串流 (RTMP) 輸入。',
  ),
  'stream-confirm-stop': T(STREAM_CONFIRM_STOP, STREAM_CONFIRM_STOP, '¿Seguro que desea detener el streaming?', '송출을 중지하시겠습니까?', '確定要停止串流嗎？'),
  'cam-not-selected': T('(Not selected)', '（未選択）', '(No seleccionada)', '(선택 안 됨)', '（未選擇）'),
  'cam-default-mic': T('System Default Mic', 'システム標準マイク', 'Micrófono predeterminado', '시스템 기본 마이크', '系統預設麥克風'),
  'rec-path-none': T('No File Selected', 'ファイル未選択', 'Ningún archivo seleccionado', '선택된 파일 없음', '未選擇檔案'),
  'audio-warning': T(
    AUDIO_WARNING,
    AUDIO_WARNING,
    'Grabación guardada, pero la pista de audio parece vacía o muy corta.\n\nCompruebe:\n• Preferencias → Cámara y audio\n• macOS Configuración de Audio MIDI → Dispositivo de salida múltiple',
    '녹화는 저장되었지만 오디오 트랙이 비어 있거나 매우 짧습니다.\n\n확인하세요:\n• 환경설정 → 카메라 및 오디오 장치\n• macOS 오디오 MIDI 설정 → 다중 출력 기기',
    '錄影已儲存，但音軌似乎是空的或非常短。\n\n請檢查：\n• 偏好設定 → 相機與音訊裝置\n• macOS 音訊 MIDI 設定 → 多重輸出裝置',
  ),
  'alpha-converting': T('⟳ Converting...', '⟳ 変換中...', '⟳ Convirtiendo...', '⟳ 변환 중...', '⟳ 轉換中...'),
  'alpha-ready': T('α Ready', 'α 準備完了', 'α Listo', 'α 준비됨', 'α 就緒'),
  'audio-setup-confirm': T(
    AUDIO_SETUP_CONFIRM,
    AUDIO_SETUP_CONFIRM,
    "[IMPORTANTE] ¿Ha completado la configuración de audio del Mac?\n\nPara grabar/emitir con buena calidad debe seleccionar 'Dispositivo de salida múltiple' en 'Configuración de Audio MIDI' del Mac.\n\n¿Desea continuar de todos modos? (El audio puede quedar en silencio)",
    "[중요] Mac 오디오 설정을 완료하셨습니까?\n\n고품질로 녹화/송출하려면 Mac의 '오디오 MIDI 설정'에서 '다중 출력 기기'를 선택해야 합니다.\n\n그래도 계속하시겠습니까? (오디오가 무음일 수 있습니다)",
    "[重要] 您已完成 Mac 的音訊設定了嗎？\n\n若要以高品質錄影/串流，必須在 Mac 的「音訊 MIDI 設定」中選擇「多重輸出裝置」。\n\n仍要繼續嗎？（可能沒有聲音）",
  ),
  'rec-disk-warning': T(
    REC_DISK_WARNING,
    REC_DISK_WARNING,
    'Aviso: menos de 5 GB libres en el destino de la grabación.\nLa grabación puede detenerse por falta de espacio.',
    '경고: 녹화 저장 위치의 여유 공간이 5GB 미만입니다.\n공간 부족으로 녹화가 중단될 수 있습니다.',
    '警告：錄影目的地的剩餘空間不足 5GB。\n錄影可能因空間不足而中斷。',
  ),
  'rec-error': T('Recording Error: ', '録画エラー: ', 'Error de grabación: ', '녹화 오류: ', '錄影錯誤：'),
  'rtmp-invalid-url': T(
    'Invalid RTMP URL. The URL must start with rtmp:// or rtmps://',
    'RTMP URLが無効です。rtmp:// または rtmps:// で始まる必要があります。',
    'URL RTMP no válida. Debe empezar por rtmp:// o rtmps://',
    'RTMP URL이 올바르지 않습니다. rtmp:// 또는 rtmps://로 시작해야 합니다.',
    'RTMP 網址無效。必須以 rtmp:// 或 rtmps:// 開頭。',
  ),
  'stream-start-error': T('Streaming failed to start: ', '配信を開始できませんでした: ', 'No se pudo iniciar el streaming: ', '송출을 시작하지 못했습니다: ', '串流無法開始：'),
  'cam-stop-confirm': T(CAM_STOP_CONFIRM, CAM_STOP_CONFIRM, '¿Seguro que desea detener la entrada de cámara?', '카메라 입력을 중지하시겠습니까?', '確定要停止相機輸入嗎？'),
});

export function pick(table, key, code) {
  const entry = table[key];
  if (!entry) return undefined;
  const base = normalizeLang(code);
  if (entry[base] !== undefined) return entry[base];
  return entry.en;
}

export function translate(key, code) {
  const text = pick(MESSAGES, key, code);
  return text === undefined ? key : text;
}

export function englishMessage(key) {
  const entry = MESSAGES[key];
  return entry && entry.en !== undefined ? entry.en : key;
}
