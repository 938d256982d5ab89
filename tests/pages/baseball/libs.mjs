// The page libraries the embedded tree carries from node_modules, for the
// page-test server (it serves frontend-dist only).
import { readFile } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';

const GSAP = fileURLToPath(new URL('../../../node_modules/gsap/dist/gsap.min.js', import.meta.url));

export const gsapRoute = {
  '/gsap.min.js': async (req, res) => {
    res.writeHead(200, { 'content-type': 'text/javascript; charset=utf-8' });
    res.end(await readFile(GSAP));
  },
};
