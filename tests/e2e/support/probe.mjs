// What ffprobe reads of a recorded file.
import { spawnSync } from 'node:child_process';

// The container's duration in seconds (NaN when the file cannot be read).
export function formatDuration(file) {
  const r = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'json', file],
    { encoding: 'utf8' });
  return r.status === 0 ? Number(JSON.parse(r.stdout).format?.duration) : NaN;
}

// Presentation times of the video packets, in order; throws when the file
// cannot be read.
export function videoTimes(file) {
  const r = spawnSync('ffprobe', ['-v', 'error', '-select_streams', 'v', '-show_entries', 'packet=pts_time',
    '-of', 'csv=p=0', file], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`ffprobe ${file}: ${r.stderr}`);
  return r.stdout.split('\n').filter(Boolean).map(Number).sort((a, b) => a - b);
}
