// The first load of a listing page in headless Chromium (Debian's, driven by the tests'
// playwright-core), as a first visit sees it: a fresh browser context with its cache off, so
// the page and every image on it are asked for. For each URL, `--loads` loads one after the
// other; each prints the time from the navigation's start to the load event, the requests
// made and the connections they used (Chromium's own connection ids).
//
//   node bench/browser_load.mjs --loads 5 ours=http://127.0.0.1:18301/dir200/ nginx=...
//
// Prints "RESULT name=NAME ms=M requests=R connections=C images=I" per load, or
// "FAILED name=NAME reason" for a load that went wrong.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const { chromium } = await import(path.join(here, '..', 'tests', 'e2e', 'node_modules', 'playwright-core', 'index.mjs'));

let loads = 5;
const targets = [];
for (let i = 2; i < process.argv.length; i += 1) {
  const arg = process.argv[i];
  if (arg === '--loads') loads = Number(process.argv[++i]);
  else targets.push(arg.split(/=(.*)/s).slice(0, 2));
}

const browserProgram = execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'],
  { encoding: 'utf8' }).trim();
const asRoot = process.getuid && process.getuid() === 0;
const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
if (asRoot) args.push('--no-sandbox');
const browser = await chromium.launch({ executablePath: browserProgram, headless: true,
  chromiumSandbox: !asRoot, args, timeout: 30000 });

async function loadOnce(url) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  try {
    const page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
    const responses = [];
    cdp.on('Network.responseReceived', ({ response }) => responses.push(response));
    const response = await page.goto(url, { waitUntil: 'load', timeout: 30000 });
    if (!response || response.status() !== 200) throw new Error(`status ${response ? response.status() : 'none'}`);
    const ms = await page.evaluate(() => {
      const [nav] = performance.getEntriesByType('navigation');
      return nav.loadEventStart - nav.startTime;
    });
    const images = await page.$$eval('img', (all) => all.filter((img) => img.complete && img.naturalWidth > 0).length);
    const connections = new Set(responses.map((r) => r.connectionId));
    return { ms, requests: responses.length, connections: connections.size, images };
  } finally {
    await context.close();
  }
}

try {
  for (const [name, url] of targets) {
    for (let i = 0; i < loads; i += 1) {
      try {
        const r = await loadOnce(url);
        console.log(`RESULT name=${name} ms=${r.ms.toFixed(1)} requests=${r.requests} connections=${r.connections} images=${r.images}`);
      } catch (error) {
        console.log(`FAILED name=${name} ${String(error.message).split('\n')[0]}`);
      }
    }
  }
} finally {
  await browser.close();
}
