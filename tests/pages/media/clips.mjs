// Small video clips made by ffmpeg for the media-layer tests, a "/media" route
// that serves them as the application's media route does (Range requests,
// CORS), and a pixel probe of the rendered page.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, statSync, createReadStream, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, sep } from 'node:path';

// name -> ffmpeg arguments after the inputs
const COLOURS = { red: '0xff0000', blue: '0x0000ff', green: '0x00ff00' };

/**
 * Makes the clips `specs` ({ name: { colour, seconds, tone?, ext? } }) in a
 * new folder; returns { dir, path(name), cleanup() }. `ext` other than
 * "webm" keeps WebM content under another name, so the media layer plays it
 * without the transparency canvas.
 */
export function makeClips(specs) {
  const dir = mkdtempSync(join(tmpdir(), 'zemlox-clips-'));
  const paths = {};
  for (const [name, spec] of Object.entries(specs)) {
    const file = join(dir, `${name}.${spec.ext ?? 'webm'}`);
    const args = ['-v', 'error', '-y', '-f', 'lavfi', '-i', `color=c=${COLOURS[spec.colour] ?? spec.colour}:s=160x90:r=25:d=${spec.seconds}`];
    if (spec.tone) args.push('-f', 'lavfi', '-i', `sine=frequency=${spec.tone}:sample_rate=48000:duration=${spec.seconds}`);
    args.push('-c:v', 'libvpx', '-b:v', '100k', '-deadline', 'realtime', '-cpu-used', '8', '-g', '25');
    if (spec.tone) args.push('-c:a', 'libopus', '-b:a', '64k', '-ac', '2');
    args.push('-f', 'webm', file);
    const r = spawnSync('ffmpeg', args, { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`ffmpeg failed for ${name}: ${r.stderr}`);
    paths[name] = file;
  }
  return {
    dir,
    path: (name) => paths[name],
    cleanup: () => rmSync(dir, { recursive: true, force: true }),
  };
}

/** A "/media?path=" route over one folder, with byte ranges and CORS. */
export function mediaRoute(getDir, { hold } = {}) {
  return async (req, res, url) => {
    const dir = resolve(getDir());
    const file = resolve(url.searchParams.get('path') || '');
    const cors = { 'access-control-allow-origin': req.headers.origin || '*', 'accept-ranges': 'bytes', 'cache-control': 'no-store' };
    if (!file.startsWith(dir + sep)) return res.writeHead(403, cors).end('Access denied');
    let size;
    try {
      size = statSync(file).size;
    } catch {
      return res.writeHead(404, cors).end('File not found');
    }
    if (hold && hold(file)) return; // the request stays unanswered
    const type = 'video/webm';
    const m = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range || '');
    if (m) {
      const start = m[1] === '' ? Math.max(0, size - Number(m[2])) : Number(m[1]);
      const end = m[1] !== '' && m[2] !== '' ? Math.min(size - 1, Number(m[2])) : size - 1;
      res.writeHead(206, { ...cors, 'content-type': type, 'content-range': `bytes ${start}-${end}/${size}`, 'content-length': end - start + 1 });
      createReadStream(file, { start, end }).pipe(res);
      return;
    }
    res.writeHead(200, { ...cors, 'content-type': type, 'content-length': size });
    createReadStream(file).pipe(res);
  };
}

/** The colour of the page's pixel at (x, y) of the viewport, as [r, g, b]. */
export async function pixelAt(page, x, y) {
  const png = await page.screenshot({ clip: { x, y, width: 1, height: 1 } });
  const dir = mkdtempSync(join(tmpdir(), 'zemlox-px-'));
  try {
    writeFileSync(join(dir, 'p.png'), png);
    const r = spawnSync('ffmpeg', ['-v', 'error', '-i', join(dir, 'p.png'), '-f', 'rawvideo', '-pix_fmt', 'rgb24', join(dir, 'p.raw')]);
    if (r.status !== 0) throw new Error('pixel decode failed');
    return [...readFileSync(join(dir, 'p.raw')).subarray(0, 3)];
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

/** Which of red, green, blue (or 'none' for dark/transparent) a pixel mostly is. */
export function colourName([r, g, b]) {
  const max = Math.max(r, g, b);
  if (max < 100) return 'none';
  if (r === max && r > g + 60 && r > b + 60) return 'red';
  if (g === max && g > r + 60 && g > b + 60) return 'green';
  if (b === max && b > r + 60 && b > g + 60) return 'blue';
  return 'mixed';
}

/** The peak sample of a file's sound, as a fraction of full scale (ffmpeg's volumedetect). */
export function soundPeak(file) {
  const r = spawnSync('ffmpeg', ['-v', 'info', '-nostats', '-i', file, '-af', 'volumedetect', '-f', 'null', '-'], { encoding: 'utf8' });
  const m = /max_volume: (-?[\d.]+) dB/.exec(r.stderr);
  if (!m) throw new Error(`no volume of ${file}: ${r.stderr}`);
  return 10 ** (Number(m[1]) / 20);
}
