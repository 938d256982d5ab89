// An X server of its own for a test: Xorg with the dummy video driver and two
// 1920×1080 outputs side by side (DUMMY0 primary at 0,0 and DUMMY1 at 1920,0),
// so GTK sees two displays. Outputs can be switched off and on with xrandr.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync, mkdirSync, existsSync } from 'node:fs';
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

// Lock files of X servers may be missing here (several test runs share the
// machine), so a display number is picked at random well above the ones that
// servers choosing their own number take, and only when its socket is free.
function freeDisplayNumber() {
  for (let i = 0; i < 100; i++) {
    const n = 200 + Math.floor(Math.random() * 700);
    if (!existsSync(`/tmp/.X11-unix/X${n}`) && !existsSync(`/tmp/.X${n}-lock`)) return n;
  }
  throw new Error('no free X display number');
}

export async function startDualDisplayServer() {
  const dir = mkdtempSync(join(tmpdir(), 'zemlox-xorg-'));
  mkdirSync(join(dir, 'conf.d'));
  writeFileSync(join(dir, 'xorg.conf'), CONF);
  let child;
  let exited;
  let number;
  for (let attempt = 0; attempt < 5 && number === undefined; attempt++) {
    const n = freeDisplayNumber();
    child = spawn('Xorg', [`:${n}`, '-config', join(dir, 'xorg.conf'), '-configdir', join(dir, 'conf.d'),
      '-noreset', '-nolisten', 'tcp', '-logfile', join(dir, `xorg.${n}.log`)], { stdio: 'ignore' });
    let gone = false;
    exited = new Promise((resolve) => child.on('exit', () => { gone = true; resolve(); }));
    try {
      await until(`Xorg on :${n}`, () => {
        if (gone) return 'gone';
        try {
          execFileSync('xrandr', ['--current'], { env: { ...process.env, DISPLAY: `:${n}` }, stdio: 'ignore' });
          return 'up';
        } catch {
          return null;
        }
      });
      if (!gone) number = n;
    } catch (e) {
      child.kill('SIGKILL');
      throw e;
    }
  }
  if (number === undefined) throw new Error('Xorg did not start');
  const display = `:${number}`;
  const xrandr = (...args) => execFileSync('xrandr', args, { env: { ...process.env, DISPLAY: display } }).toString();
  xrandr('--newmode', '1920x1080_60', ...MODE);
  xrandr('--addmode', 'DUMMY0', '1920x1080_60');
  xrandr('--addmode', 'DUMMY1', '1920x1080_60');
  const both = () => xrandr('--output', 'DUMMY0', '--mode', '1920x1080_60', '--pos', '0x0', '--primary',
    '--output', 'DUMMY1', '--mode', '1920x1080_60', '--pos', '1920x0');
  // A plain query makes the server probe its outputs again; without it,
  // clients that read the current resources only (GDK) may still see one.
  const probe = () => xrandr('--query');
  both();
  probe();
  return {
    display,
    xrandr,
    secondOff: () => { xrandr('--output', 'DUMMY1', '--off'); probe(); },
    secondOn: () => { xrandr('--output', 'DUMMY1', '--mode', '1920x1080_60', '--pos', '1920x0'); probe(); },
    async stop() {
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
