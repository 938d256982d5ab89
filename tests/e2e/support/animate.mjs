// A page script for the receiver: every pixel of it changes on every frame,
// as on a moving stage.
export const ANIMATE = `
  const stage = document.createElement('div');
  stage.style.cssText = 'position:fixed;inset:0;z-index:2147483647';
  document.body.appendChild(stage);
  let n = 0;
  const step = () => {
    n += 1;
    stage.style.background = 'hsl(' + ((n * 7) % 360) + ',60%,40%)';
    requestAnimationFrame(step);
  };
  requestAnimationFrame(step);
  return true;`;
