// Browser test: Debian's headless Chromium, driven by playwright-core, against the built
// wyr_host on a free loopback port. It browses a fixture folder the way a person would:
// the root listing in page order and its icons, a page of 200 entries whose icons come over
// fewer connections than requests (kept connections), a folder with a space in its name and back,
// files whose names carry "#", "%" and "?", a folder and files named beyond ASCII (and one
// whose name is not UTF-8), a UTF-8 text file shown with its letters, an <audio> element that
// seeks in a WAV file, the upload form (with its script: two files chosen at once, a
// throttled upload that shows its progress, files dropped on the page and no file at all;
// without scripts, the form posted as a plain form with one file, two files and none), a
// page asked for with a URL that spells another host, uploaded pages whose scripts must not
// run beside a page of the share whose script does, the pages on a phone (390x844 CSS px at a
// device scale of 3, touch, a mobile user agent): text and tap targets measured, nothing wider
// than the screen, and the desktop layout the same with the phone's style as without it; over
// HTTPS, from a host with a certificate made at start that the browser trusts only by the key
// of the certificate whose fingerprint the host printed: the listing, a file and an upload, and
// another such host's certificate refused; and a share behind a password (--auth), and one
// that asks only uploads for it (--auth-uploads-only), the users' passwords given to the
// browser's contexts.
//
//   WYR_BUILD_DIR=build node tests/e2e/browser_test.mjs
//
// Prints one line per step as it passes and a closing "N passed, N failed" line; leaves a
// screenshot of the root page at $WYR_BUILD_DIR/root-page.png.
import { spawn, execFileSync } from 'node:child_process';
import { createHash, randomBytes, X509Certificate } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = path.resolve(process.env.WYR_BUILD_DIR || path.join(here, '..', '..', 'build'));
const hostProgram = path.join(buildDir, 'wyr_host');

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  console.error(`playwright-core is missing: run "npm ci" in ${here} (make test does it)`);
  process.exit(1);
}

function findBrowser() {
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
    } catch { /* try the next name */ }
  }
  console.error('chromium is not on PATH: apt-get install chromium (.ci/run does it)');
  process.exit(1);
}

// A port from the kernel's range for outgoing connections can be taken by any client between
// this check and the host's listen: free_port.py picks one below it.
function freePort() {
  return Number(execFileSync('python3', [fileURLToPath(new URL('./free_port.py', import.meta.url))]).toString());
}

function waitForPort(port, child, deadlineMs) {
  const started = Date.now();
  return new Promise((resolve, reject) => {
    const attempt = () => {
      if (child.exitCode !== null) return reject(new Error(`wyr_host exited with ${child.exitCode}`));
      const socket = net.connect(port, '127.0.0.1');
      socket.once('connect', () => { socket.destroy(); resolve(); });
      socket.once('error', () => {
        socket.destroy();
        if (Date.now() - started > deadlineMs) reject(new Error('wyr_host did not start listening'));
        else setTimeout(attempt, 50);
      });
    };
    attempt();
  });
}

// Starts a host that serves HTTPS with a certificate it makes at start, and resolves with the
// fingerprint it printed (null when this wyr_host was built without OpenSSL).
function startTlsHost(port, extra) {
  const child = spawn(hostProgram, ['--port', String(port), '--tls-self-signed', '--quiet', ...extra, shared],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  const printed = new Promise((resolve, reject) => {
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const found = /SHA-256 fingerprint:\n\s*([0-9A-F:]{95})\n/.exec(out);
      if (found) resolve(found[1]);
    });
    child.stderr.on('data', (chunk) => { err += chunk; });
    child.once('exit', () => (/HTTPS is not built in/.test(err) ? resolve(null)
      : reject(new Error(`the HTTPS host ended: ${out}${err}`))));
  });
  printed.catch(() => {});  // reported where it is awaited
  return { child, printed, output: () => out };
}

// The certificate a TLS server on `port` presents, taken without trusting it.
function servedCertificate(port) {
  return new Promise((resolve, reject) => {
    const socket = tls.connect({ host: '127.0.0.1', port, rejectUnauthorized: false, ALPNProtocols: ['http/1.1'] }, () => {
      const certificate = new X509Certificate(socket.getPeerCertificate(true).raw);
      socket.end();
      resolve(certificate);
    });
    socket.once('error', reject);
  });
}

// What Chromium's --ignore-certificate-errors-spki-list takes: the SHA-256 of the key's
// SubjectPublicKeyInfo, in base64.
function spkiHash(certificate) {
  return createHash('sha256').update(certificate.publicKey.export({ type: 'spki', format: 'der' })).digest('base64');
}

// A WAV file of `seconds` of a 440 Hz tone: 16-bit PCM, mono, 16 kHz, which every browser
// plays without a codec.
function toneWav(seconds) {
  const rate = 16000;
  const samples = seconds * rate;
  const wav = Buffer.alloc(44 + 2 * samples);
  wav.write('RIFF', 0, 'ascii');
  wav.writeUInt32LE(36 + 2 * samples, 4);
  wav.write('WAVEfmt ', 8, 'ascii');
  wav.writeUInt32LE(16, 16);       // size of the fmt chunk
  wav.writeUInt16LE(1, 20);        // PCM
  wav.writeUInt16LE(1, 22);        // mono
  wav.writeUInt32LE(rate, 24);
  wav.writeUInt32LE(2 * rate, 28); // bytes per second
  wav.writeUInt16LE(2, 32);        // bytes per frame
  wav.writeUInt16LE(16, 34);       // bits per sample
  wav.write('data', 36, 'ascii');
  wav.writeUInt32LE(2 * samples, 40);
  for (let i = 0; i < samples; i += 1) {
    wav.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + 2 * i);
  }
  return wav;
}
const toneSeconds = 30;

// Each page's script would write to its element and post the upload form with a file of its
// own: uploaded by a visitor, it must do neither; kept in the share, it does both.
const scriptPage = (file) => `<!doctype html><html><body><p id="out">untouched</p><script>
document.getElementById('out').textContent = 'script ran';
const form = new FormData();
form.append('filetoupload', new Blob(['posted by a script']), '${file}');
fetch('/f2.htm', { method: 'POST', body: form });
</script></body></html>`;
const scriptSvg = (file) => `<svg xmlns="http://www.w3.org/2000/svg" width="200" height="50">
<text id="out" x="10" y="20">untouched</text><script>
document.getElementById('out').textContent = 'script ran';
const form = new FormData();
form.append('filetoupload', new Blob(['posted by a script']), '${file}');
fetch('/f2.htm', { method: 'POST', body: form });
</script></svg>`;

// ---- the fixture: visible files and folders, hidden ones, awkward names, an upload folder
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'wyr-e2e-'));
const shared = path.join(work, 'shared');
const files = {
  'readme.txt': Buffer.from('Shared with wyr.\n'),
  'a#b.txt': Buffer.from('hash in the name\n'),
  '100%.txt': Buffer.from('percent in the name\n'),
  'why?.txt': Buffer.from('question mark in the name\n'),
  // A text file opens in the browser. Binary data is downloaded and compared from the saved
  // file.
  'my folder/notes 1.txt': Buffer.from('Line one\nLine two, with tabs\tand spaces  \n'),
  'réunion.txt': Buffer.from('réunion — été\n'),
  'a-file-name-far-too-long-for-one-line-on-a-phone-screen-so-it-must-wrap.txt': Buffer.from('long\n'),
  'my folder/data 1.bin': randomBytes(200 * 1024),
  'my folder/deeper/x.txt': Buffer.from('x\n'),
  'Ελληνικά.txt': Buffer.from('Greek name\n'),
  'café ünï/日本語 ファイル.txt': Buffer.from('Japanese name in a folder with accents\n'),
  '.secret.txt': Buffer.from('never listed\n'),
  '.hidden/inside.txt': Buffer.from('never listed either\n'),
  'uploads/.keep': Buffer.alloc(0),
  'media/tone.wav': toneWav(toneSeconds),
  'site/page.html': Buffer.from(scriptPage('from-site.txt')),
};
for (const [name, bytes] of Object.entries(files)) {
  fs.mkdirSync(path.join(shared, path.dirname(name)), { recursive: true });
  fs.writeFileSync(path.join(shared, name), bytes);
}
// An old Latin-1 name: the byte 0xE9 alone is not UTF-8. Node and the browser both read it
// as U+FFFD, so the listing comparison below covers it as well.
const latin1Name = Buffer.concat([Buffer.from('latin'), Buffer.from([0xE9]), Buffer.from('.txt')]);
const latin1Bytes = Buffer.from('a name that is not UTF-8\n');
fs.writeFileSync(Buffer.concat([Buffer.from(shared + '/'), latin1Name]), latin1Bytes);
// A folder of 200 entries, files and folders, each row with its icon.
const manyFolder = path.join(shared, 'media', '200 entries');
for (let i = 0; i < 200; i += 1) {
  if (i % 4 === 0) fs.mkdirSync(path.join(manyFolder, `folder ${i}`), { recursive: true });
  else fs.writeFileSync(path.join(manyFolder, `file ${i}.txt`), `${i}\n`);
}
const uploadDir = path.join(shared, 'uploads');
// Folders first, then files; natural order, bytes beyond ASCII after letters.
const rootOrder = ['café ünï', 'media', 'my folder', 'site', 'uploads', '100%.txt', 'a#b.txt',
  'a-file-name-far-too-long-for-one-line-on-a-phone-screen-so-it-must-wrap.txt', 'latin\uFFFD.txt',
  'readme.txt', 'réunion.txt', 'why?.txt', 'Ελληνικά.txt'];
const visibleAtRoot = [...rootOrder].sort();
const folderEntries = ['data 1.bin', 'deeper', 'notes 1.txt'];

// Looked up before the host starts: a missing browser must not leave the host running.
const browserProgram = findBrowser();
const port = await freePort();
const base = `http://127.0.0.1:${port}`;
const host = spawn(hostProgram, ['--port', String(port), '--upload-dir', 'uploads', shared],
  { stdio: ['ignore', 'ignore', 'inherit'] });
// The same folder over HTTPS with a certificate made at start, which the browser is told to
// trust by its key alone; and a second such host whose certificate it is not told of.
const tlsPort = await freePort();
const tlsBase = `https://127.0.0.1:${tlsPort}`;
const tlsHost = startTlsHost(tlsPort, ['--upload-dir', 'uploads']);
const strangerPort = await freePort();
const strangerHost = startTlsHost(strangerPort, []);

const userData = fs.mkdtempSync(path.join(os.tmpdir(), 'wyr-e2e-profile-'));
const asRoot = typeof process.getuid === 'function' && process.getuid() === 0;
let context;
let passed = 0;
let failed = 0;

async function step(name, body) {
  try {
    await body();
    passed += 1;
    console.log(`ok - ${name}`);
  } catch (error) {
    failed += 1;
    console.log(`FAIL - ${name}\n    ${String(error && error.stack || error).split('\n').join('\n    ')}`);
  }
}

async function waitForFile(file, timeoutMs = 5000) {
  for (const started = Date.now(); Date.now() - started < timeoutMs;) {
    if (fs.existsSync(file)) return true;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return false;
}

function check(condition, message) {
  if (!condition) throw new Error(message);
}

function sameBytes(actual, expected, what) {
  check(Buffer.compare(Buffer.from(actual), Buffer.from(expected)) === 0,
    `${what}: got ${actual.length} bytes that differ from the ${expected.length} expected`);
}

// Names and hrefs of the entry links of a listing page (the parent link is a separate <h3>).
async function listedEntries(page) {
  return page.$$eval('pre a', (links) => links.map((a) => ({ name: a.textContent.trim(), href: a.getAttribute('href') })));
}

async function iconsLoaded(page) {
  const icons = await page.$$eval('img', (images) =>
    images.map((img) => ({ src: img.getAttribute('src'), complete: img.complete, width: img.naturalWidth })));
  check(icons.length > 0, 'the page has no icons');
  for (const icon of icons) {
    check(icon.complete && icon.width === 16, `icon ${icon.src} did not load (naturalWidth ${icon.width})`);
  }
  return icons.length;
}

// Runs in the page: the size of every piece of text and of the tap targets, and how wide the
// page is laid out and at what zoom.
function measurePage() {
  const small = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.textContent.trim();
    if (!text) continue;
    const size = parseFloat(getComputedStyle(node.parentElement).fontSize);
    const range = document.createRange();
    range.selectNodeContents(node);
    // Pieces of no width are the line breaks of the <pre>, not text.
    const lowest = Math.min(...[...range.getClientRects()].filter((r) => r.width > 0).map((r) => r.height));
    if (size < 16 || lowest < 16) small.push(`"${text.slice(0, 30)}": ${size}px, line ${lowest}px`);
  }
  for (const input of document.querySelectorAll('input')) {
    const size = parseFloat(getComputedStyle(input).fontSize);
    if (size < 16) small.push(`input ${input.type}: ${size}px`);
  }
  const box = (element) => {
    const r = element.getBoundingClientRect();
    return { what: (element.textContent || element.type).trim().slice(0, 40), height: r.height, left: r.left, right: r.right };
  };
  return {
    scale: window.visualViewport.scale,
    width: window.innerWidth,
    scrollWidth: document.documentElement.scrollWidth,
    small,
    links: [...document.querySelectorAll('pre a, h3 a')].map(box),
    controls: [...document.querySelectorAll('input')].map(box),
  };
}

// Clicks the entry link named `name` and returns the response of the navigation it starts.
async function follow(page, name) {
  const link = page.locator('pre a', { hasText: name });
  check(await link.count() === 1, `expected exactly one link named ${name}`);
  const [response] = await Promise.all([page.waitForNavigation(), link.click()]);
  check(response !== null, `clicking ${name} did not navigate`);
  return response;
}

try {
  await waitForPort(port, host, 5000);
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'];
  if (asRoot) args.push('--no-sandbox');
  const printedFingerprint = await tlsHost.printed;
  let servedFingerprint = null;
  if (printedFingerprint !== null) {
    await strangerHost.printed;
    const served = await servedCertificate(tlsPort);
    servedFingerprint = served.fingerprint256;
    // Trusted by the key of the certificate served, but only if that is the one printed.
    if (servedFingerprint === printedFingerprint) args.push(`--ignore-certificate-errors-spki-list=${spkiHash(served)}`);
  }
  context = await chromium.launchPersistentContext(userData, {
    executablePath: browserProgram,
    headless: true,
    chromiumSandbox: !asRoot,
    args,
    viewport: { width: 640, height: 360 },
    acceptDownloads: true,
    timeout: 15000,
  });
  context.setDefaultTimeout(5000);
  const page = context.pages()[0] || await context.newPage();

  await step('root page lists every visible entry in page order and no hidden one', async () => {
    const response = await page.goto(`${base}/`);
    check(response.status() === 200, `root page answered ${response.status()}`);
    const names = (await listedEntries(page)).map((e) => e.name);
    check(JSON.stringify(names) === JSON.stringify(rootOrder),
      `listed ${JSON.stringify(names)}, expected ${JSON.stringify(rootOrder)}`);
    check(await page.title() === '/', `the title reads ${await page.title()}`);
    // As shown: the text of the form's script is no entry.
    const text = await page.innerText('body');
    check(!text.includes('.secret') && !text.includes('.hidden'), 'a hidden entry shows on the page');
  });

  await step('root page icons loaded (naturalWidth 16)', async () => {
    await page.waitForLoadState('load');
    await iconsLoaded(page);
  });

  await step('a page of 200 entries loads its icons over fewer connections than requests', async () => {
    // A fresh page with the cache off: every icon is asked for, as on a first visit, and
    // again when it is loaded once more. One load alone asks for fewer URLs than Chromium
    // opens connections to a host at once (6), so a slow server may see one per request; the
    // second load's requests find the first one's connections kept.
    const fresh = await context.newPage();
    const cdp = await context.newCDPSession(fresh);
    await cdp.send('Network.enable');
    await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
    const responses = [];
    cdp.on('Network.responseReceived', ({ response }) => responses.push(response));
    try {
      for (let load = 0; load < 2; load += 1) {
        const response = await fresh.goto(`${base}/media/200%20entries/`);
        check(response.status() === 200, `the folder answered ${response.status()}`);
        await fresh.waitForLoadState('load');
        check(await iconsLoaded(fresh) > 200, 'not an icon per row');
      }
      const connections = new Set(responses.map((r) => r.connectionId));
      check(responses.length >= 10, `only ${responses.length} requests: ${responses.map((r) => r.url)}`);
      check(connections.size < responses.length,
        `${responses.length} requests over ${connections.size} connections: ${responses.map((r) => r.url)}`);
      console.log(`    ${responses.length} requests over ${connections.size} connections`);
    } finally {
      await cdp.detach();
      await fresh.close();
    }
  });

  await step('root page screenshot saved', async () => {
    const shot = path.join(buildDir, 'root-page.png');
    await page.screenshot({ path: shot, fullPage: true });
    check(fs.statSync(shot).size > 0, 'empty screenshot');
    console.log(`    screenshot: ${shot}`);
  });

  await step('folder with a space: listed, file bytes exact, icons loaded', async () => {
    const folder = await follow(page, 'my folder');
    check(folder.status() === 200, `folder answered ${folder.status()}`);
    check(decodeURIComponent(new URL(page.url()).pathname).startsWith('/my folder'), `landed on ${page.url()}`);
    const names = (await listedEntries(page)).map((e) => e.name).sort();
    check(JSON.stringify(names) === JSON.stringify(folderEntries), `listed ${JSON.stringify(names)}`);
    await page.waitForLoadState('load');
    await iconsLoaded(page);
    const file = await follow(page, 'notes 1.txt');
    check(file.status() === 200, `file answered ${file.status()}`);
    sameBytes(await file.body(), files['my folder/notes 1.txt'], 'notes 1.txt');
    await page.goBack();
    const [download] = await Promise.all([page.waitForEvent('download'),
      page.locator('pre a', { hasText: 'data 1.bin' }).click()]);
    check(download.suggestedFilename() === 'data 1.bin', `download named ${download.suggestedFilename()}`);
    sameBytes(fs.readFileSync(await download.path()), files['my folder/data 1.bin'], 'downloaded data 1.bin');
  });

  await step('"Parent Folder" from the folder lands on the root listing', async () => {
    const parent = page.locator('h3 a', { hasText: 'Parent Folder' });
    check(await parent.count() === 1, 'no Parent Folder link');
    const [response] = await Promise.all([page.waitForNavigation(), parent.click()]);
    check(response.status() === 200, `parent answered ${response.status()}`);
    check(new URL(page.url()).pathname === '/', `landed on ${page.url()}`);
    const names = (await listedEntries(page)).map((e) => e.name).sort();
    check(JSON.stringify(names) === JSON.stringify(visibleAtRoot), 'the parent is not the root listing');
  });

  await step('"Parent Folder" from a nested folder lands on its parent folder', async () => {
    await page.goto(`${base}/`);
    await follow(page, 'my folder');
    await follow(page, 'deeper');
    const [response] = await Promise.all([page.waitForNavigation(),
      page.locator('h3 a', { hasText: 'Parent Folder' }).click()]);
    check(response.status() === 200, `parent answered ${response.status()}`);
    const names = (await listedEntries(page)).map((e) => e.name).sort();
    check(JSON.stringify(names) === JSON.stringify(folderEntries), `landed on ${page.url()}, listing ${JSON.stringify(names)}`);
  });

  await step('the button of a folder\'s page saves its archive under the folder\'s name, whole', async () => {
    for (const [url, name, top] of [[`${base}/my%20folder/`, 'my folder.zip', 'my folder'],
      [`${base}/`, `${path.basename(shared)}.zip`, path.basename(shared)]]) {
      await page.goto(url);
      const [download] = await Promise.all([page.waitForEvent('download'),
        page.click('input[type=submit][value="Download this folder as .zip"]')]);
      check(download.suggestedFilename() === name, `saved as ${download.suggestedFilename()}, not ${name}`);
      const saved = await download.path();
      execFileSync('unzip', ['-tq', saved]);
      const listed = execFileSync('unzip', ['-Z1', saved], { encoding: 'utf8' }).split('\n').filter(Boolean);
      for (const [file, bytes] of Object.entries(files)) {
        const inside = url.endsWith('/my%20folder/') ? file.startsWith('my folder/') : true;
        const hidden = file.split('/').some((part) => part.startsWith('.'));
        const entry = `${top}/${url.endsWith('/my%20folder/') ? file.slice('my folder/'.length) : file}`;
        if (!inside) continue;
        check(listed.includes(entry) !== hidden, `${entry} is ${hidden ? '' : 'not '}in ${name}`);
        if (!hidden) sameBytes(execFileSync('unzip', ['-p', saved, entry]), bytes, `${entry} in ${name}`);
      }
    }
  });

  for (const name of ['a#b.txt', '100%.txt', 'why?.txt']) {
    await step(`link to "${name}" gives the file's bytes`, async () => {
      await page.goto(`${base}/`);
      const response = await follow(page, name);
      check(response.status() === 200, `${name} answered ${response.status()}`);
      sameBytes(await response.body(), files[name], name);
    });
  }

  await step('names beyond ASCII show as written and their links reach the folder and the files', async () => {
    await page.goto(`${base}/`);
    const greek = await follow(page, 'Ελληνικά.txt');
    check(greek.status() === 200, `Ελληνικά.txt answered ${greek.status()}`);
    sameBytes(await greek.body(), files['Ελληνικά.txt'], 'Ελληνικά.txt');
    await page.goto(`${base}/`);
    const folder = await follow(page, 'café ünï');
    check(folder.status() === 200, `café ünï answered ${folder.status()}`);
    const heading = await page.textContent('h1');
    check(heading.endsWith('/café ünï/'), `heading reads ${heading}`);
    const names = (await listedEntries(page)).map((e) => e.name);
    check(JSON.stringify(names) === JSON.stringify(['日本語 ファイル.txt']), `listed ${JSON.stringify(names)}`);
    const file = await follow(page, '日本語 ファイル.txt');
    check(file.status() === 200, `日本語 ファイル.txt answered ${file.status()}`);
    sameBytes(await file.body(), files['café ünï/日本語 ファイル.txt'], '日本語 ファイル.txt');
  });

  await step('a UTF-8 text file shows its letters', async () => {
    await page.goto(`${base}/`);
    const response = await follow(page, 'réunion.txt');
    check(response.headers()['content-type'] === 'text/plain; charset=utf-8',
      `sent as ${response.headers()['content-type']}`);
    const text = await page.textContent('body');
    check(text === 'réunion — été\n', `shows ${JSON.stringify(text)}`);
  });

  await step('a name that is not UTF-8 is listed and its link gives the file', async () => {
    await page.goto(`${base}/`);
    const link = page.locator('pre a[href="/latin%E9.txt"]');
    check(await link.count() === 1, 'no link to the Latin-1 name');
    const [response] = await Promise.all([page.waitForNavigation(), link.click()]);
    check(response.status() === 200, `answered ${response.status()}`);
    sameBytes(await response.body(), latin1Bytes, 'the Latin-1 file');
  });

  // Without byte ranges a media element counts the file as a stream: seekable is [0, 0] and
  // a seek lands back at the start.
  await step('an <audio> element playing a WAV file from the share can seek', async () => {
    await page.goto(`${base}/`);
    const target = 21.5;
    const media = await page.evaluate(async ({ src, to }) => {
      const audio = new Audio();
      audio.preload = 'auto';
      const event = (name) => new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no ${name} event within 10 s`)), 10000);
        audio.addEventListener(name, () => { clearTimeout(timer); resolve(); }, { once: true });
        audio.addEventListener('error', () => { clearTimeout(timer); reject(new Error(`media error ${audio.error.code}`)); },
          { once: true });
      });
      const metadata = event('loadedmetadata');
      audio.src = src;
      await metadata;
      const seekable = [];
      for (let i = 0; i < audio.seekable.length; i += 1) seekable.push([audio.seekable.start(i), audio.seekable.end(i)]);
      const seeked = event('seeked');
      audio.currentTime = to;
      await seeked;
      return { duration: audio.duration, seekable, currentTime: audio.currentTime };
    }, { src: '/media/tone.wav', to: target });
    const near = (a, b) => Math.abs(a - b) < 0.1;
    check(near(media.duration, toneSeconds), `duration ${media.duration}`);
    check(media.seekable.length === 1 && media.seekable[0][0] === 0 && near(media.seekable[0][1], toneSeconds),
      `seekable ranges ${JSON.stringify(media.seekable)}`);
    check(near(media.currentTime, target), `currentTime ${media.currentTime} after a seek to ${target}`);
  });

  // ---- the upload form with its script: the page stays, its lines come under the form
  const stored = () => fs.readdirSync(uploadDir).filter((n) => n !== '.keep').sort();
  const clearUploads = () => { for (const name of stored()) fs.rmSync(path.join(uploadDir, name)); };
  const resultLines = (where) => where.$$eval('#wyr-result li', (items) => items.map((li) => li.textContent));

  await step('two files with names beyond ASCII chosen at once are stored and each named in the result', async () => {
    clearUploads();
    const chosen = { 'Ünïcödé ☕ notes.txt': randomBytes(30000), '日本語 データ.bin': randomBytes(250 * 1024) };
    const sources = Object.keys(chosen).map((name) => {
      fs.writeFileSync(path.join(work, name), chosen[name]);
      return path.join(work, name);
    });
    await page.goto(`${base}/`);
    await page.setInputFiles('input[type=file][name=filetoupload]', sources);
    await page.click('input[type=submit][name=submit]');
    await page.waitForSelector('#wyr-result li', { timeout: 10000 });
    check(new URL(page.url()).pathname === '/', `the page went to ${page.url()}`);
    const heading = await page.textContent('#wyr-result strong');
    check(heading === 'File is uploaded successfully!', `the result says ${heading}`);
    const lines = await resultLines(page);
    const expected = Object.keys(chosen).map((name) => `Stored as ${name}`);
    check(JSON.stringify(lines) === JSON.stringify(expected), `lines ${JSON.stringify(lines)}`);
    check(JSON.stringify(stored()) === JSON.stringify(Object.keys(chosen).sort()), `stored ${JSON.stringify(stored())}`);
    for (const [name, bytes] of Object.entries(chosen)) sameBytes(fs.readFileSync(path.join(uploadDir, name)), bytes, name);
    check(!(await page.isDisabled('input[type=submit][name=submit]')), 'the button stays disabled after the upload');
  });

  await step('a throttled upload shows its progress bar, bytes sent and time left, the button disabled', async () => {
    clearUploads();
    const bytes = randomBytes(2 * 1024 * 1024);
    const source = path.join(work, 'slow upload.bin');
    fs.writeFileSync(source, bytes);
    await page.goto(`${base}/`);
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Network.emulateNetworkConditions',
      { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 512 * 1024 });
    try {
      await page.setInputFiles('input[type=file][name=filetoupload]', source);
      await page.click('input[type=submit][name=submit]');
      await page.waitForFunction(() => /left$/.test(document.querySelector('#wyr-upload span').textContent),
        null, { timeout: 10000 });
      const progress = await page.$eval('#wyr-upload', (panel) => {
        const bar = panel.querySelector('progress');
        return { shown: !panel.hidden && panel.offsetHeight > 0, value: bar.value, max: bar.max,
          text: panel.querySelector('span').textContent };
      });
      check(progress.shown, 'the progress line is not shown');
      check(progress.value > 0 && progress.value < progress.max, `progress ${progress.value} of ${progress.max}`);
      check(/^ [\d.]+ (bytes|KB|MB) of 2\.0 MB sent, about \d+ s left$/.test(progress.text), `it says "${progress.text}"`);
      check(await page.isDisabled('input[type=submit][name=submit]'), 'the button can be pressed while sending');
      await page.waitForSelector('#wyr-result li', { timeout: 20000 });
      check(await page.isHidden('#wyr-upload'), 'the progress line stays after the upload');
      const lines = await resultLines(page);
      check(JSON.stringify(lines) === JSON.stringify(['Stored as slow upload.bin']), `lines ${JSON.stringify(lines)}`);
      sameBytes(fs.readFileSync(path.join(uploadDir, 'slow upload.bin')), bytes, 'stored upload');
    } finally {
      await cdp.send('Network.emulateNetworkConditions',
        { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
      await cdp.detach();
    }
  });

  await step('files dropped on the page are uploaded, and a refused name says why', async () => {
    clearUploads();
    await page.goto(`${base}/`);
    const drop = await page.evaluateHandle(() => {
      const data = new DataTransfer();
      data.items.add(new File(['dropped one\n'], 'dropped ☕.txt', { type: 'text/plain' }));
      data.items.add(new File(['never stored\n'], '.hidden', { type: 'text/plain' }));
      return data;
    });
    await page.dispatchEvent('body', 'dragover', { dataTransfer: drop });
    await page.dispatchEvent('body', 'drop', { dataTransfer: drop });
    await page.waitForSelector('#wyr-result li', { timeout: 10000 });
    const heading = await page.textContent('#wyr-result strong');
    check(heading === 'Failed to upload file!', `the result says ${heading}`);
    const lines = await resultLines(page);
    check(JSON.stringify(lines) === JSON.stringify(['Stored as dropped ☕.txt', 'Not stored: .hidden: name refused']),
      `lines ${JSON.stringify(lines)}`);
    check(fs.readFileSync(path.join(uploadDir, 'dropped ☕.txt'), 'utf8') === 'dropped one\n', 'the dropped file differs');
    check(JSON.stringify(stored()) === JSON.stringify(['dropped ☕.txt']), `stored ${JSON.stringify(stored())}`);
  });

  await step('the form sent with no file chosen says so under the form', async () => {
    await page.goto(`${base}/`);
    await page.click('input[type=submit][name=submit]');
    await page.waitForSelector('#wyr-result li', { timeout: 10000 });
    const lines = await resultLines(page);
    check(JSON.stringify(lines) === JSON.stringify(['Not stored: no file in the form']), `lines ${JSON.stringify(lines)}`);
  });

  // ---- the same form without scripts: posted as a plain form, answered by the result page
  const plain = await context.newPage();
  const plainCdp = await context.newCDPSession(plain);
  await plainCdp.send('Emulation.setScriptExecutionDisabled', { value: true });

  await step('without scripts: a few MiB of random bytes through the form are stored byte-identical', async () => {
    clearUploads();
    const source = path.join(work, 'random upload.bin');
    const bytes = randomBytes(3 * 1024 * 1024 + 12345);
    fs.writeFileSync(source, bytes);
    await plain.goto(`${base}/`);
    check(await plain.$('#wyr-upload') === null, 'the script ran');
    await plain.setInputFiles('input[type=file][name=filetoupload]', source);
    const [response] = await Promise.all([plain.waitForNavigation({ timeout: 10000 }), plain.click('input[type=submit][name=submit]')]);
    check(response.status() === 200, `upload answered ${response.status()}`);
    const text = await plain.textContent('body');
    check(text.includes('File is uploaded successfully!'), `page says: ${text.trim().slice(0, 200)}`);
    sameBytes(fs.readFileSync(path.join(uploadDir, 'random upload.bin')), bytes, 'stored upload');
    check(JSON.stringify(stored()) === JSON.stringify(['random upload.bin']), `the upload folder holds ${JSON.stringify(stored())}`);
  });

  await step('without scripts: two files, one named beyond ASCII with a ";", are stored and listed on the result page', async () => {
    clearUploads();
    const chosen = { 'naïve; ☕ 日本語 Ελλάδα.txt': randomBytes(20000), 'second & <last>.bin': randomBytes(5000) };
    const sources = Object.keys(chosen).map((name) => {
      fs.writeFileSync(path.join(work, name), chosen[name]);
      return path.join(work, name);
    });
    await plain.goto(`${base}/`);
    await plain.setInputFiles('input[type=file][name=filetoupload]', sources);
    const [response] = await Promise.all([plain.waitForNavigation(), plain.click('input[type=submit][name=submit]')]);
    check(response.status() === 200, `upload answered ${response.status()}`);
    check(await plain.textContent('h1') === 'File is uploaded successfully!', 'the heading');
    const items = await plain.$$eval('li', (list) => list.map((li) => li.textContent));
    const expected = Object.keys(chosen).map((name) => `Stored as ${name}`);
    check(JSON.stringify(items) === JSON.stringify(expected), `lines ${JSON.stringify(items)}`);
    check(JSON.stringify(stored()) === JSON.stringify(Object.keys(chosen).sort()), `stored ${JSON.stringify(stored())}`);
    for (const [name, bytes] of Object.entries(chosen)) sameBytes(fs.readFileSync(path.join(uploadDir, name)), bytes, name);
    const [back] = await Promise.all([plain.waitForNavigation(), plain.click('a[href="/"]')]);
    check(back.status() === 200 && new URL(plain.url()).pathname === '/', `the link back went to ${plain.url()}`);
  });

  await step('without scripts: the form submitted without a file says "Failed to upload file!" with a 400', async () => {
    await plain.goto(`${base}/`);
    const [response] = await Promise.all([plain.waitForNavigation(), plain.click('input[type=submit][name=submit]')]);
    check(response !== null && response.status() === 400, `answered ${response && response.status()}`);
    const text = await plain.textContent('body');
    check(text.includes('Failed to upload file!') && text.includes('Not stored: no file in the form'),
      `page says: ${text.trim().slice(0, 200)}`);
  });

  await step('on a phone the pages need no zoom: 16 px text, 44 px tap targets, nothing wider than the screen', async () => {
    const phoneBrowser = await chromium.launch({ executablePath: browserProgram, headless: true,
      chromiumSandbox: !asRoot, args, timeout: 15000 });
    try {
      const phone = await phoneBrowser.newContext({
        viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, isMobile: true, hasTouch: true,
        userAgent: 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) '
          + 'Chrome/120.0.0.0 Mobile Safari/537.36',
      });
      const phonePage = await phone.newPage();
      // The root page with the form and a name too long for a line; a folder page with its
      // parent link.
      for (const url of [`${base}/`, `${base}/my%20folder/`]) {
        const response = await phonePage.goto(url);
        check(response.status() === 200, `${url} answered ${response.status()}`);
        const m = await phonePage.evaluate(measurePage);
        check(m.scale === 1 && m.width === 390, `${url}: laid out ${m.width} px wide at a zoom of ${m.scale}`);
        check(m.scrollWidth <= 390, `${url}: the page is ${m.scrollWidth} px wide`);
        check(m.small.length === 0, `${url}: text below 16 px: ${m.small.slice(0, 5).join('; ')}`);
        check(m.links.length > 2, `${url}: only ${m.links.length} links`);
        for (const target of [...m.links, ...m.controls]) {
          check(target.height >= 44, `${url}: "${target.what}" is ${target.height} px tall`);
          check(target.left >= 0 && target.right <= 390, `${url}: "${target.what}" spans ${target.left}-${target.right} px`);
        }
        // The archive's button and the upload form's two.
        if (url === `${base}/`) check(m.controls.length === 3, `${url}: ${m.controls.length} form controls`);
      }
      await phonePage.goto(`${base}/`);
      const [opened] = await Promise.all([phonePage.waitForNavigation(),
        phonePage.locator('pre a', { hasText: 'my folder' }).tap()]);
      check(opened.status() === 200 && decodeURIComponent(new URL(phonePage.url()).pathname) === '/my folder/',
        `a tap on "my folder" led to ${phonePage.url()}`);
    } finally {
      await phoneBrowser.close();
    }
  });

  await step('on a desktop the page lays out exactly as it does without its style', async () => {
    await page.setViewportSize({ width: 1280, height: 800 });
    try {
      for (const url of [`${base}/`, `${base}/my%20folder/`]) {
        await page.goto(url);
        const { styles, before, after } = await page.evaluate(() => {
          const layout = () => [...document.body.querySelectorAll('*')].map((element) => {
            const r = element.getBoundingClientRect();
            return `${element.tagName} ${r.x},${r.y} ${r.width}x${r.height} ${getComputedStyle(element).fontSize}`;
          });
          const styles = document.querySelectorAll('style').length;
          const before = layout();
          document.querySelectorAll('style').forEach((style) => style.remove());
          return { styles, before, after: layout() };
        });
        check(styles === 1, `${url}: ${styles} style elements`);
        const differs = before.findIndex((line, i) => line !== after[i]);
        check(differs < 0 && before.length === after.length,
          `${url}: with the style ${before[differs]}, without it ${after[differs]}`);
      }
    } finally {
      await page.setViewportSize({ width: 640, height: 360 });
    }
  });

  await step('links of a page asked for as //evil.example/..%2f all lead to this host', async () => {
    const response = await page.goto(`${base}//evil.example/..%2fmy%20folder/`);
    check(response.status() === 200, `answered ${response.status()}`);
    const hrefs = await page.$$eval('a', (links) => links.map((a) => a.href));
    check(hrefs.length === folderEntries.length + 1, `links ${JSON.stringify(hrefs)}`);
    for (const href of hrefs) check(href.startsWith(`${base}/`), `a link leads to ${href}`);
    const file = await follow(page, 'notes 1.txt');
    check(file.url() === `${base}/my%20folder/notes%201.txt`, `the row led to ${file.url()}`);
  });

  const posted = [];
  context.on('request', (request) => { if (request.method() === 'POST') posted.push(request.url()); });
  const outText = async (shown) => shown.evaluate(() => document.getElementById('out')?.textContent ?? null)
    .catch(() => null);

  for (const [name, content] of [['page.html', scriptPage('from-html.txt')], ['image.svg', scriptSvg('from-svg.txt')],
    ['no-extension', scriptPage('from-bare.txt')]]) {
    await step(`uploaded ${name} opened in the browser runs no script`, async () => {
      const source = path.join(work, name);
      fs.writeFileSync(source, content);
      await page.goto(`${base}/`);
      await page.setInputFiles('input[type=file][name=filetoupload]', source);
      await page.click('input[type=submit][name=submit]');
      await page.waitForSelector('#wyr-result li', { timeout: 10000 });
      sameBytes(fs.readFileSync(path.join(uploadDir, name)), Buffer.from(content), `stored ${name}`);
      posted.length = 0;
      const shown = await context.newPage();
      try {
        const response = await shown.goto(`${base}/uploads/${name}`);
        check(response.status() === 200, `answered ${response.status()}`);
        await shown.waitForTimeout(500);
        const text = await outText(shown);
        // Shown as a page with its element as written, or (with no type to go by) as text.
        check(text === 'untouched' || (text === null && !name.includes('.')), `the element reads "${text}"`);
        check(posted.length === 0, `the page posted to ${JSON.stringify(posted)}`);
        const stored = fs.readdirSync(uploadDir).filter((n) => n.startsWith('from-'));
        check(stored.length === 0, `a script stored ${JSON.stringify(stored)}`);
        check(response.headers()['content-security-policy'] === 'sandbox', `headers ${JSON.stringify(response.headers())}`);
      } finally {
        await shown.close();
      }
    });
  }

  await step('a page kept in the share outside the upload folder runs its script', async () => {
    posted.length = 0;
    await page.goto(`${base}/site/page.html`);
    await page.waitForFunction(() => document.getElementById('out').textContent === 'script ran');
    check(await waitForFile(path.join(uploadDir, 'from-site.txt')), 'its form post stored nothing');
    check(posted.some((url) => url.endsWith('/f2.htm')), `posts seen: ${JSON.stringify(posted)}`);
  });

  // ---- HTTPS with a certificate made at start, trusted by the fingerprint the host printed
  if (printedFingerprint === null) {
    console.log('skip - HTTPS: this wyr_host was built without OpenSSL');
  } else {
    await step('HTTPS: the certificate served has the fingerprint the host printed', async () => {
      check(servedFingerprint === printedFingerprint, `printed ${printedFingerprint}, served ${servedFingerprint}`);
      check(tlsHost.output().includes(`Serving ${shared} at https://`), `the host said: ${tlsHost.output()}`);
    });

    const secure = await context.newPage();
    await step('HTTPS: the root page lists in page order, its icons load, over TLS with that certificate', async () => {
      const cdp = await context.newCDPSession(secure);
      await cdp.send('Network.enable');
      const response = await secure.goto(`${tlsBase}/`);
      check(response.status() === 200, `root page answered ${response.status()}`);
      const names = (await listedEntries(secure)).map((e) => e.name);
      check(JSON.stringify(names) === JSON.stringify(rootOrder), `listed ${JSON.stringify(names)}`);
      await secure.waitForLoadState('load');
      await iconsLoaded(secure);
      const details = await response.securityDetails();
      check(['TLS 1.2', 'TLS 1.3'].includes(details.protocol), `protocol ${details.protocol}`);
      // What the browser itself holds as the site's certificate.
      const { tableNames } = await cdp.send('Network.getCertificate', { origin: tlsBase });
      check(tableNames.length > 0, `the browser holds no certificate for ${tlsBase}: ${JSON.stringify(tableNames)}`);
      const held = new X509Certificate(Buffer.from(tableNames[0], 'base64'));
      check(held.fingerprint256 === printedFingerprint, `the browser holds ${held.fingerprint256}`);
      await cdp.detach();
    });

    await step('HTTPS: a folder with a space and its file through their links, byte-exact', async () => {
      await secure.goto(`${tlsBase}/`);
      await follow(secure, 'my folder');
      check(secure.url() === `${tlsBase}/my%20folder/`, `landed on ${secure.url()}`);
      const file = await follow(secure, 'notes 1.txt');
      check(file.status() === 200, `file answered ${file.status()}`);
      sameBytes(await file.body(), files['my folder/notes 1.txt'], 'notes 1.txt');
      await secure.goBack();
      const [download] = await Promise.all([secure.waitForEvent('download'),
        secure.locator('pre a', { hasText: 'data 1.bin' }).click()]);
      sameBytes(fs.readFileSync(await download.path()), files['my folder/data 1.bin'], 'downloaded data 1.bin');
    });

    await step('HTTPS: the upload form with its script stores two files byte-exact', async () => {
      clearUploads();
      const chosen = { 'über TLS.bin': randomBytes(3 * 1024 * 1024 + 777), 'small.txt': randomBytes(1000) };
      const sources = Object.keys(chosen).map((name) => {
        fs.writeFileSync(path.join(work, name), chosen[name]);
        return path.join(work, name);
      });
      await secure.goto(`${tlsBase}/`);
      await secure.setInputFiles('input[type=file][name=filetoupload]', sources);
      await secure.click('input[type=submit][name=submit]');
      await secure.waitForSelector('#wyr-result li', { timeout: 10000 });
      const heading = await secure.textContent('#wyr-result strong');
      check(heading === 'File is uploaded successfully!', `the result says ${heading}`);
      check(JSON.stringify(stored()) === JSON.stringify(Object.keys(chosen).sort()), `stored ${JSON.stringify(stored())}`);
      for (const [name, bytes] of Object.entries(chosen)) sameBytes(fs.readFileSync(path.join(uploadDir, name)), bytes, name);
    });

    await step('HTTPS: a host with another certificate made at start is refused', async () => {
      let refused = null;
      await secure.goto(`https://127.0.0.1:${strangerPort}/`).catch((error) => { refused = String(error); });
      check(refused !== null && /ERR_CERT_/.test(refused), `the page opened (${refused})`);
    });
    await secure.close();
  }

  // ---- passwords: a host of its own for each mode, its users' lines made by --hash-password
  const usersFile = path.join(work, 'users');
  const line = (user, password) =>
    execFileSync(hostProgram, ['--hash-password', user], { input: `${password}\n`, encoding: 'utf8' }).trim();
  fs.writeFileSync(usersFile, `${line('ann', 'open sesame')}\n${line('rob', 'read only')}:read\n`);
  // Runs `body` with the base URL of a host serving the share with `options`, and a browser
  // that opens a context per visitor (given `credentials`, or none).
  const withHost = async (options, body) => {
    const authPort = await freePort();
    const authHost = spawn(hostProgram, ['--port', String(authPort), '--bind', '127.0.0.1', ...options, shared],
      { stdio: ['ignore', 'ignore', 'inherit'] });
    const browser = await chromium.launch({ executablePath: browserProgram, headless: true,
      chromiumSandbox: !asRoot, args, timeout: 15000 });
    try {
      await waitForPort(authPort, authHost, 5000);
      const visitor = async (credentials) => {
        const visit = await browser.newContext(credentials ? { httpCredentials: credentials } : {});
        visit.setDefaultTimeout(5000);
        return visit.newPage();
      };
      await body(`http://127.0.0.1:${authPort}`, visitor);
    } finally {
      await browser.close();
      authHost.kill('SIGTERM');
      await new Promise((resolve) => (authHost.exitCode !== null ? resolve() : authHost.once('exit', resolve)));
    }
  };

  await step('a share behind --auth: 401 without the password; with it, its pages, icons and files', async () => {
    await withHost(['--auth', usersFile], async (authBase, visitor) => {
      // The browser, asked for a password it has not got, gives up on the page.
      const stranger = await visitor(null);
      const refusal = await stranger.goto(`${authBase}/`).then(() => 'the page', (error) => error.message);
      check(refusal.includes('ERR_INVALID_AUTH_CREDENTIALS'), `without a password the browser showed ${refusal}`);
      const refused = await stranger.context().request.get(`${authBase}/`);
      check(refused.status() === 401, `without a password the root page answered ${refused.status()}`);
      const challenge = refused.headers()['www-authenticate'];
      check(challenge === 'Basic realm="wyr", charset="UTF-8"', `the challenge reads ${challenge}`);
      check(!(await refused.text()).includes('readme.txt'), 'the refusal shows the listing');

      const ann = await visitor({ username: 'ann', password: 'open sesame' });
      const root = await ann.goto(`${authBase}/`);
      check(root.status() === 200, `with the password the root page answered ${root.status()}`);
      const names = (await listedEntries(ann)).map((e) => e.name);
      check(JSON.stringify(names) === JSON.stringify(rootOrder), `listed ${JSON.stringify(names)}`);
      await ann.waitForLoadState('load');
      await iconsLoaded(ann);
      const folder = await follow(ann, 'my folder');
      check(folder.status() === 200, `the folder answered ${folder.status()}`);
      const file = await ann.goto(`${authBase}/my%20folder/notes%201.txt`);
      sameBytes(await file.body(), files['my folder/notes 1.txt'], 'notes 1.txt');

      // Last: a wrong password makes this address wait a second before its next attempt.
      const guesser = await visitor({ username: 'ann', password: 'open sesame!' });
      const guessed = await guesser.goto(`${authBase}/`).then((r) => `status ${r.status()}`, (error) => error.message);
      check(/status 401|ERR_INVALID_AUTH_CREDENTIALS|ERR_HTTP_RESPONSE_CODE_FAILURE/.test(guessed),
        `a wrong password got ${guessed}`);
    });
  });

  await step('--auth-uploads-only: anyone reads; the form stores a file with the password alone', async () => {
    clearUploads();
    await withHost(['--auth', usersFile, '--auth-uploads-only', '--upload-dir', 'uploads'], async (authBase, visitor) => {
      const source = path.join(work, 'with a password.bin');
      const bytes = randomBytes(300 * 1024);
      fs.writeFileSync(source, bytes);
      const upload = async (page) => {
        await page.goto(`${authBase}/`);
        await page.setInputFiles('input[type=file][name=filetoupload]', source);
        await page.click('input[type=submit][name=submit]');
        await page.waitForSelector('#wyr-result p', { timeout: 10000 });
        return page.textContent('#wyr-result p');
      };
      const stranger = await visitor(null);
      const root = await stranger.goto(`${authBase}/`);
      check(root.status() === 200, `the root page answered ${root.status()} to a visitor without a password`);
      check((await listedEntries(stranger)).length === rootOrder.length, 'the listing is not whole');
      // A browser without the password would ask its user for one (headless, it has no one to
      // ask): the form's request as it sends it, refused.
      const refused = await stranger.context().request.post(`${authBase}/f2.htm`, {
        multipart: { filetoupload: { name: 'with a password.bin', mimeType: 'application/octet-stream', buffer: bytes } },
      });
      check(refused.status() === 401, `without a password the upload got ${refused.status()}`);
      const reader = await upload(await visitor({ username: 'rob', password: 'read only' }));
      check(reader === 'HTTP 403', `a user who may only read is told ${reader}`);
      check(stored().length === 0, `refused uploads stored ${JSON.stringify(stored())}`);
      const ann = await visitor({ username: 'ann', password: 'open sesame' });
      const heading = await upload(ann);
      check(heading === 'File is uploaded successfully!', `with the password the form says ${heading}`);
      sameBytes(fs.readFileSync(path.join(uploadDir, 'with a password.bin')), bytes, 'the file uploaded');
    });
  });
} catch (error) {
  failed += 1;
  console.log(`FAIL - setting up: ${error && error.stack || error}`);
} finally {
  if (context) await context.close().catch(() => {});
  for (const child of [host, tlsHost.child, strangerHost.child]) {
    child.kill('SIGTERM');
    await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
  }
  fs.rmSync(work, { recursive: true, force: true });
  fs.rmSync(userData, { recursive: true, force: true });
}

console.log(`browser: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
