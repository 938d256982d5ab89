// Fills an element with the lines of the pitch drawing (styles in pitch.css).
const PARTS = [
  'pl-centre', 'pl-spot pl-centre-spot', 'pl-box pl-penalty', 'pl-box pl-goal-area', 'pl-spot pl-penalty-spot',
  'pl-arc', 'pl-corner left', 'pl-corner right', 'pl-goal',
];

export function drawPitch(el) {
  if (!el || el.querySelector('.pl')) return el;
  el.classList.add('pitch');
  for (const cls of PARTS) {
    const d = document.createElement('div');
    d.className = `pl ${cls}`;
    el.append(d);
  }
  return el;
}
