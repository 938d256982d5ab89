// The commentary boxes' microphone: the Material Design microphone icon as
// an SVG element, filled cyan (#00eaff). Each receiver sizes it through its
// own style sheet and adds the glow there.
//
// Exports (stable): micIcon(className) -> SVGSVGElement
const SVG = 'http://www.w3.org/2000/svg';
const MIC_PATH =
  'M12 14c1.66 0 3-1.34 3-3V5c0-1.66-1.34-3-3-3S9 3.34 9 5v6c0 1.66 1.34 3 3 3zm5.3-3c0 3-2.54 5.1-5.3 5.1S6.7 14 6.7 11H5c0 3.41 2.72 6.23 6 6.72V21h2v-3.28c3.28-.48 6-3.3 6-6.72h-1.7z';

export function micIcon(className) {
  const s = document.createElementNS(SVG, 'svg');
  s.setAttribute('viewBox', '0 0 24 24');
  if (className) s.setAttribute('class', className);
  const p = document.createElementNS(SVG, 'path');
  p.setAttribute('d', MIC_PATH);
  p.setAttribute('fill', '#00eaff');
  s.append(p);
  return s;
}
