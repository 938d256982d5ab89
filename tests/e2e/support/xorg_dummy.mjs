// An X server of its own for a test: Xorg with the dummy video driver and two
// 1920×1080 outputs side by side (DUMMY0 primary at 0,0 and DUMMY1 at 1920,0),
// so GTK sees two displays. Outputs can be switched off and on with xrandr.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, readFileSync, rmSync, mkdirSync, openSync, closeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const CONF = `Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "mon"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "mon"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 3840 1080
  EndSubSection
EndSection
`;

const MODE = ['148.50', '1920', '2008', '2052', '2200', '1080', '1084', '1089', '1125', '+hsync', '+vsync'];

async function until(what, fn, deadlineMs = 15000) {
  const start = Date.now();
  for (;;) {
    const v = fn();
    if (v) return v;
    if (Date.now() - start > deadlineMs) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

export async function startDualDisplayServer() {
  const dir = mkdtempSync(join(tmpdir(), 'zemlox-xorg-'));
  mkdirSync(join(dir, 'conf.d'));
  writeFileSync(join(dir, 'xorg.conf'), CONF);
  const fdFile = join(dir, 'display');
  const fd = openSync(fdFile, 'w');
  const child = spawn('Xorg', ['-displayfd', '3', '-config', join(dir, 'xorg.conf'), '-configdir', join(dir, 'conf.d'),
    '-noreset', '-nolisten', 'tcp', '-logfile', join(dir, 'xorg.log')],
  { stdio: ['ignore', 'ignore', 'ignore', fd] });
  closeSync(fd);
  const exited = new Promise((resolve) => child.on('exit', resolve));
  let number;
  try {
    number = await until('Xorg display number', () => {
      const t = readFileSync(fdFile, 'utf8').trim();
      return t.length > 0 ? t : null;
    });
  } catch (e) {
    child.kill('SIGKILL');
    throw e;
  }
  const display = `:${number}`;
  const xrandr = (...args) => execFileSync('xrandr', args, { env: { ...process.env, DISPLAY: display } }).toString();
  xrandr('--newmode', '1920x1080_60', ...MODE);
  xrandr('--addmode', 'DUMMY0', '1920x1080_60');
  xrandr('--addmode', 'DUMMY1', '1920x1080_60');
  const both = () => xrandr('--output', 'DUMMY0', '--mode', '1920x1080_60', '--pos', '0x0', '--primary',
    '--output', 'DUMMY1', '--mode', '1920x1080_60', '--pos', '1920x0');
  both();
  return {
    display,
    xrandr,
    secondOff: () => xrandr('--output', 'DUMMY1', '--off'),
    secondOn: () => xrandr('--output', 'DUMMY1', '--mode', '1920x1080_60', '--pos', '1920x0'),
    async stop() {
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
