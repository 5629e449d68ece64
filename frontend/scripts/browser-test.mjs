// Drives Debian's Chromium against the built page (dist/) served on loopback, with a stand-in
// for the shell's page-side API, checks layout and colours, and saves screenshots under
// test-results/. Run after `npm run build`.
import { createServer } from 'node:http';
import { mkdtemp, mkdir, readFile, readdir, rm, stat } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { createRequire } from 'node:module';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { crc32, deflateSync } from 'node:zlib';
import { chromium } from 'playwright-core';
import { contrast, extremePixels } from './lib/contrast.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
const DIST = resolve(here, '..', 'dist');
const RESULTS = resolve(here, '..', 'test-results');
const CHROMIUM = process.env.TOLVAR_CHROMIUM || '/usr/bin/chromium';
const VIEW = { width: 420, height: 870 };

// A QR-like 25x25 black-and-white picture as a PNG data URL, made here so the test needs nothing.
function patternPng(n = 25, scale = 8) {
  const side = n * scale;
  const dark = (x, y) => {
    const finder = (cx, cy) => {
      const dx = x - cx;
      const dy = y - cy;
      if (dx < 0 || dy < 0 || dx > 6 || dy > 6) return null;
      const ring = Math.max(Math.abs(dx - 3), Math.abs(dy - 3));
      return ring !== 2;
    };
    const f = finder(0, 0) ?? finder(n - 7, 0) ?? finder(0, n - 7);
    return f ?? ((x * 7 + y * 13 + x * y) % 3 === 0);
  };
  const rows = [];
  for (let py = 0; py < side; py += 1) {
    const row = Buffer.alloc(1 + side);
    for (let px = 0; px < side; px += 1) row[1 + px] = dark(Math.floor(px / scale), Math.floor(py / scale)) ? 0 : 255;
    rows.push(row);
  }
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(Buffer.concat([Buffer.from(type), data])));
    return Buffer.concat([len, Buffer.from(type), data, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(side, 0);
  ihdr.writeUInt32BE(side, 4);
  ihdr.set([8, 0, 0, 0, 0], 8); // 8-bit greyscale
  const png = Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(Buffer.concat(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
  return 'data:image/png;base64,' + png.toString('base64');
}
const CODE = patternPng();
const RUNNING = { status: 'running', message: '' };
const LONG = 'ERROR '.repeat(5) + 'x'.repeat(300) + ' tail-that-must-not-show';
const LONG_NAME = 'gemma-3n-E4B-it-' + 'UD-Q4_K_XL-'.repeat(12) + '.gguf';
// A failure's text longer than the window can show at once, with a word too long for a line.
const LONG_ERROR = 'Failed to download llama.cpp: archive failed verification: sha256 ' + 'ab12'.repeat(40) +
  ', expected ' + 'cd34'.repeat(16) + '. ' + 'The release service answered, but not with the pinned archive. '.repeat(12) + 'END-OF-ERROR';

// ---- tiny harness ------------------------------------------------------------------------
let passed = 0;
let failed = 0;
async function check(name, fn) {
  try {
    await fn();
    passed += 1;
    console.log(`  ok   ${name}`);
  } catch (err) {
    failed += 1;
    console.log(`  FAIL ${name}\n       ${String(err && err.stack ? err.stack : err).split('\n').slice(0, 3).join('\n       ')}`);
  }
}
function expectEq(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${what}: expected ${e}, got ${a}`);
}
function expectNear(actual, expected, what, tolerance = 0.6) {
  if (!(Math.abs(actual - expected) <= tolerance)) throw new Error(`${what}: expected ${expected}, got ${actual}`);
}
function expectTrue(value, what) {
  if (!value) throw new Error(what);
}

// ---- static server for dist ---------------------------------------------------------------
const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};
function serve(root) {
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = normalize(join(root, path === '/' ? 'index.html' : path));
    if (!file.startsWith(root + sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'content-type': TYPES[extname(file)] || 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end('not found');
    }
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server)));
}

// ---- the stand-in shell API, installed before the page's script runs ----------------------
function installFakeShell(answers) {
  const handlers = {};
  window.__fake = { handlers, asked: [] };
  window.__send = (name, payload) => {
    if (!handlers[name]) throw new Error(`nothing subscribed to ${name}`);
    handlers[name](payload);
  };
  window.tolvar = {
    call(name) {
      window.__fake.asked.push(name);
      // "New link" as the shell does it: the next code query answers the new code.
      if (name === 'NewLink' && answers.__nextCode) answers.GetQRCode = answers.__nextCode;
      return name in answers ? Promise.resolve(answers[name]) : Promise.reject(new Error(name));
    },
    on(name, handler) {
      handlers[name] = handler;
    },
  };
}

const idle = (overrides = {}) => ({
  GetUpdateRequired: { needUpdate: false, message: '' },
  GetStatus: 'initializing',
  GetQRCode: '',
  GetDownloadProgress: 0,
  GetDownloadingWhat: '',
  GetLatestLog: 'App starting...',
  GetChatPageQRCode: '',
  GetError: '',
  GetLlamaStatus: { status: 'stopped', message: '' },
  GetRuntime: { gpu: '', gpuLayers: 0, totalLayers: 0, tokensPerSecond: 0, note: '' },
  ...overrides,
});

async function openPage(context, base, answers) {
  const page = await context.newPage();
  await page.addInitScript(installFakeShell, answers);
  await page.goto(base + '/', { waitUntil: 'load' });
  await page.waitForFunction(() => window.__fake.asked.includes('GetUpdateRequired'));
  // Let init's queries settle: the last one asked, then its answer drawn (a task runs only after
  // the answers' continuations).
  await page.waitForFunction(
    () => window.__fake.asked.includes('GetLatestLog') || document.querySelector('.update-required'),
  );
  await page.evaluate(() => new Promise((done) => setTimeout(done, 0)));
  return page;
}

const send = (page, name, payload) => page.evaluate(([n, p]) => window.__send(n, p), [name, payload]);
const rect = (page, selector) =>
  page.$eval(selector, (el) => {
    const r = el.getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width, height: r.height, right: r.right, bottom: r.bottom };
  });
// Layout size, untouched by the transforms of running animations.
const size = (page, selector) => page.$eval(selector, (el) => [el.offsetWidth, el.offsetHeight]);
const css = (page, selector, props, pseudo = null) =>
  page.$eval(
    selector,
    (el, [names, pseudoElt]) => {
      const style = getComputedStyle(el, pseudoElt);
      return Object.fromEntries(names.map((n) => [n, style.getPropertyValue(n).trim()]));
    },
    [props, pseudo],
  );
const shot = (page, name) => page.screenshot({ path: join(RESULTS, `${name}.png`) });

// What the page's renderer does over `ms`, from a trace: frames the compositor drew and the
// times the page was painted. `during` runs once the trace has started.
async function drawingOver(page, ms, during = async () => {}) {
  const cdp = await page.context().newCDPSession(page);
  const names = [];
  cdp.on('Tracing.dataCollected', (e) => e.value.forEach((ev) => names.push(ev.name)));
  const complete = new Promise((ok) => cdp.once('Tracing.tracingComplete', ok));
  await cdp.send('Tracing.start', {
    traceConfig: { includedCategories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'disabled-by-default-devtools.timeline.frame'] },
    transferMode: 'ReportEvents',
  });
  await during();
  await page.waitForTimeout(ms);
  await cdp.send('Tracing.end');
  await complete;
  await cdp.detach();
  const count = (name) => names.filter((n) => n === name).length;
  return { frames: count('DrawFrame'), paints: count('Paint') };
}
const animations = (page) =>
  page.evaluate(() => document.getAnimations().map((a) => `${a.animationName}:${a.playState}`).sort());
// Marks the root as the shell does, then lets the frame that shows the change go by.
async function markWindow(page, state) {
  await page.evaluate((s) => {
    if (s) document.documentElement.setAttribute('data-window', s);
    else document.documentElement.removeAttribute('data-window');
  }, state);
  await page.waitForTimeout(250);
}

// ---- the checks ---------------------------------------------------------------------------
async function checkDist() {
  await check('dist holds index.html, one hashed script module and one hashed stylesheet', async () => {
    const html = await readFile(join(DIST, 'index.html'), 'utf8');
    const assets = await readdir(join(DIST, 'assets'));
    const scripts = [...html.matchAll(/<script\b[^>]*>/g)].map((m) => m[0]);
    const sheets = [...html.matchAll(/<link\b[^>]*rel="stylesheet"[^>]*>/g)].map((m) => m[0]).filter((l) => l.includes('/assets/'));
    expectEq(scripts.length, 1, 'script tags');
    expectTrue(/type="module"/.test(scripts[0]) && /crossorigin/.test(scripts[0]), `module script with crossorigin: ${scripts[0]}`);
    expectTrue(/src="\/assets\/[\w.-]+-[\w-]{6,}\.js"/.test(scripts[0]), `hashed script under /assets/: ${scripts[0]}`);
    expectEq(sheets.length, 1, 'stylesheets under /assets/');
    expectTrue(/crossorigin/.test(sheets[0]) && /href="\/assets\/[\w.-]+-[\w-]{6,}\.css"/.test(sheets[0]), `hashed stylesheet: ${sheets[0]}`);
    expectEq(assets.filter((f) => f.endsWith('.js')).length, 1, 'script files in assets/');
    expectEq(assets.filter((f) => f.endsWith('.css')).length, 1, 'stylesheets in assets/');
  });
}

async function run() {
  await stat(join(DIST, 'index.html')).catch(() => {
    throw new Error(`no build in ${DIST}: run "npm run build" first`);
  });
  await mkdir(RESULTS, { recursive: true });
  await checkDist();

  const server = await serve(DIST);
  const base = `http://127.0.0.1:${server.address().port}`;
  const profile = await mkdtemp(join(tmpdir(), 'tolvar-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: VIEW,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  // Generous waits: the machine may be busy with builds.
  context.setDefaultTimeout(60_000);
  // Nothing leaves the machine: the font service is unreachable here and must not stall a load.
  await context.route('**/*', (route) => {
    const host = new URL(route.request().url()).hostname;
    const loopback = host === '127.0.0.1' || host === 'localhost' || host === '[::1]';
    return loopback || route.request().url().startsWith('data:') ? route.continue() : route.abort();
  });

  try {
    await scenarios(context, base);
  } finally {
    await context.close();
    server.close();
    await rm(profile, { recursive: true, force: true });
  }
}

async function scenarios(context, base) {
  const page = await openPage(context, base, idle());

  await check('main screen: tokens, body, card, header and hint', async () => {
    expectEq((await css(page, 'body', ['background-color'])), { 'background-color': 'rgb(10, 10, 15)' }, 'body');
    expectEq(await css(page, 'body', ['color', 'overflow']), { color: 'rgb(240, 240, 245)', overflow: 'hidden' }, 'body text');
    const card = await rect(page, '.qr-container');
    expectEq([card.width, card.height], [220, 220], 'card size');
    expectNear(card.x + card.width / 2, VIEW.width / 2, 'card centred');
    expectEq(
      await css(page, '.qr-container', ['background-color', 'padding-top', 'border-top-left-radius']),
      { 'background-color': 'rgb(255, 255, 255)', 'padding-top': '16px', 'border-top-left-radius': '20px' },
      'card style',
    );
    const rim = await css(page, '.qr-container', ['position', 'top', 'left', 'z-index', 'opacity', 'border-top-left-radius'], '::before');
    expectEq(rim, { position: 'absolute', top: '-2px', left: '-2px', 'z-index': '-1', opacity: '0.6', 'border-top-left-radius': '22px' }, 'rim');
    const placeholder = await rect(page, '.qr-placeholder');
    expectEq([placeholder.width, placeholder.height], [188, 188], 'placeholder fills the content box');
    expectEq(await css(page, '.qr-placeholder', ['background-color']), { 'background-color': 'rgb(26, 26, 37)' }, 'placeholder');
    const icon = await rect(page, '.qr-placeholder svg');
    expectEq([icon.width, icon.height], [48, 48], 'placeholder icon');
    expectEq(await page.textContent('.qr-hint'), 'Waiting for tunnel\u2026', 'hint');
    expectEq(await css(page, '.qr-hint', ['font-size', 'color']), { 'font-size': '13px', color: 'rgb(128, 128, 154)' }, 'hint style');
    expectEq(await css(page, '.header', ['padding-top', 'padding-left', 'padding-bottom']), { 'padding-top': '48px', 'padding-left': '24px', 'padding-bottom': '24px' }, 'header');
    const logo = await rect(page, '.logo svg');
    expectEq([logo.width, logo.height], [36, 36], 'logo icon');
    expectEq(await css(page, '.logo-text', ['font-size', 'font-weight', 'letter-spacing']), { 'font-size': '24px', 'font-weight': '600', 'letter-spacing': '-0.5px' }, 'logo word');
    expectEq(await css(page, '.glow', ['width', 'height', 'top', 'right', 'animation-name', 'animation-duration']), {
      width: '400px', height: '400px', top: '-100px', right: '-100px', 'animation-name': 'pulse', 'animation-duration': '8s',
    }, 'first glow');
    expectEq(await css(page, '.glow-2', ['bottom', 'left', 'animation-delay']), { bottom: '-150px', left: '-100px', 'animation-delay': '-4s' }, 'second glow');
    const drop = await css(page, '.drop-info', ['font-size', 'padding-top', 'padding-left', 'border-top-color']);
    expectEq(drop, { 'font-size': '11px', 'padding-top': '6px', 'padding-left': '12px', 'border-top-color': 'rgba(0, 255, 194, 0.1)' }, 'drop pill');
  });

  await check('drag strip: fixed 32px across the top, above the page, marked as drag region', async () => {
    const strip = await css(page, 'body', ['content', 'position', 'top', 'height', 'width', 'z-index', 'app-region', '-webkit-app-region'], '::before');
    expectEq([strip.position, strip.top, strip.height, strip['z-index']], ['fixed', '0px', '32px', '100'], 'strip box');
    expectEq(strip.width, `${VIEW.width}px`, 'strip width');
    expectTrue(strip['app-region'] === 'drag' || strip['-webkit-app-region'] === 'drag', `app region: ${JSON.stringify(strip)}`);
    // The header's top padding lies under the strip: a point there belongs to body's ::before.
    expectEq(await page.evaluate(() => document.elementFromPoint(210, 16).tagName), 'BODY', 'top of window');
    expectEq((await css(page, '#app', ['--drop-target']))['--drop-target'], 'drop', 'drop-target property');
  });

  await check('log strip: one line, cut with an ellipsis, never wider than the window', async () => {
    const before = await rect(page, '.log-strip');
    expectEq(await css(page, '.log-strip', ['font-size', 'color', 'background-color', 'margin-left', 'margin-bottom', 'min-height']), {
      'font-size': '11px', color: 'rgb(128, 128, 154)', 'background-color': 'rgba(0, 0, 0, 0.25)', 'margin-left': '16px', 'margin-bottom': '12px', 'min-height': '20px',
    }, 'strip style');
    expectNear(before.bottom, VIEW.height - 12, 'strip at the bottom');
    await send(page, 'app:log', LONG);
    const after = await rect(page, '.log-strip');
    expectEq([after.height, after.x, after.width], [before.height, before.x, before.width], 'strip box unchanged');
    const overflow = await page.$eval('.log-strip', (el) => ({
      cut: el.scrollWidth > el.clientWidth,
      style: [getComputedStyle(el).textOverflow, getComputedStyle(el).whiteSpace],
    }));
    expectEq(overflow, { cut: true, style: ['ellipsis', 'nowrap'] }, 'ellipsis');
    expectEq(await page.evaluate(() => document.documentElement.scrollWidth), VIEW.width, 'page width');
    await send(page, 'app:log', 'App starting...');
  });
  await shot(page, 'main');

  await check('warm-up spinner replaces the card content', async () => {
    await send(page, 'tunnel:status', { status: 'warming_up', url: 'https://x.example', data: '' });
    expectEq(await size(page, '.warmup-spinner'), [36, 36], 'spinner size');
    expectEq(await css(page, '.warmup-spinner', ['border-top-color', 'border-right-color', 'border-top-width', 'animation-name', 'animation-duration', 'animation-timing-function']), {
      'border-top-color': 'rgb(0, 255, 194)', 'border-right-color': 'rgba(255, 255, 255, 0.1)', 'border-top-width': '3px',
      'animation-name': 'warmup-spin', 'animation-duration': '0.8s', 'animation-timing-function': 'linear',
    }, 'spinner style');
    expectEq(await page.textContent('.qr-hint'), 'Warming up model\u2026', 'hint');
    const box = await rect(page, '.qr-warmup');
    expectEq([box.width, box.height], [188, 188], 'warm-up box');
  });
  await shot(page, 'warmup');

  await check('connected: the code fills the card', async () => {
    await send(page, 'llama:status', { status: 'running', message: '' });
    await send(page, 'tunnel:status', { status: 'connected', url: 'https://x.example', data: CODE });
    await page.waitForFunction(() => document.querySelector('img.qr-code')?.complete);
    expectTrue(await page.$eval('img.qr-code', (el) => el.naturalWidth > 0), 'the code image decodes');
    const img = await rect(page, 'img.qr-code');
    expectEq([img.width, img.height], [188, 188], 'code size');
    expectEq(await page.textContent('.qr-hint'), 'Scan to connect', 'hint');
  });
  await shot(page, 'connected');

  await check('link actions: "Copy link" asks the shell and says "Copied" for two seconds, "New link" shows the new code', async () => {
    const NEXT = patternPng(29, 7);
    const linked = await openPage(page.context(), base,
      idle({ GetStatus: 'connected', GetQRCode: CODE, GetLlamaStatus: RUNNING, CopyLink: true, NewLink: true, __nextCode: NEXT }));
    try {
      const labels = () => linked.$$eval('.link-action', (els) => els.map((el) => el.textContent));
      expectEq(await labels(), ['Copy link', 'New link'], 'actions under the code');
      const hint = await rect(linked, '.qr-hint');
      const actions = await rect(linked, '.link-actions');
      expectTrue(actions.y >= hint.bottom && actions.bottom <= (await rect(linked, '.drop-info')).y, 'between hint and drop note');
      expectEq(await css(linked, '.link-action', ['background-color', 'border-top-width', 'color']), {
        'background-color': 'rgba(0, 0, 0, 0)', 'border-top-width': '0px', 'color': 'rgb(136, 136, 160)',
      }, 'quiet text style');
      await linked.click('[data-action="copy-link"]');
      await linked.waitForFunction(() => document.querySelector('[data-action="copy-link"]').textContent === 'Copied');
      expectTrue((await linked.evaluate(() => window.__fake.asked)).includes('CopyLink'), 'the shell was asked to copy');
      await linked.waitForFunction(() => document.querySelector('[data-action="copy-link"]').textContent === 'Copy link',
        null, { timeout: 5000 });
      await linked.click('[data-action="new-link"]');
      await linked.waitForFunction((next) => document.querySelector('img.qr-code').getAttribute('src') === next, NEXT);
      expectEq((await linked.evaluate(() => window.__fake.asked)).slice(-3), ['NewLink', 'GetQRCode', 'GetChatPageQRCode'], 'asked in order');
    } finally {
      await linked.close();
    }
  });

  await check('download overlay: placement, text, bar and a long name on one line', async () => {
    await send(page, 'tunnel:status', { status: 'downloading', url: LONG_NAME, data: '' });
    await send(page, 'tunnel:download', 42.4);
    const overlay = await rect(page, '.download-overlay');
    expectEq([overlay.x, overlay.right, overlay.bottom], [16, VIEW.width - 16, VIEW.height - 16], 'overlay edges');
    expectEq(await css(page, '.download-overlay', ['background-color', 'z-index', 'border-top-left-radius', 'padding-top', 'padding-left']), {
      'background-color': 'rgba(18, 18, 26, 0.92)', 'z-index': '50', 'border-top-left-radius': '12px', 'padding-top': '12px', 'padding-left': '14px',
    }, 'overlay style');
    expectEq(await page.textContent('.download-percent'), '42%', 'percentage');
    const bar = await rect(page, '.download-bar');
    const fill = await rect(page, '.download-bar-fill');
    expectEq(bar.height, 6, 'bar height');
    expectNear(fill.width, bar.width * 0.424, 'fill width');
    const cut = await page.$eval('.download-subtitle', (el) => el.scrollWidth > el.clientWidth && getComputedStyle(el).textOverflow === 'ellipsis');
    expectTrue(cut, 'long name is cut with an ellipsis');
    const hint = await page.$eval('.qr-hint', (el) => ({ cut: el.scrollWidth > el.clientWidth, nowrap: getComputedStyle(el).whiteSpace }));
    expectEq(hint, { cut: true, nowrap: 'nowrap' }, 'long name in the hint stays on one line');
    const subBox = await rect(page, '.download-subtitle');
    expectTrue(subBox.height < 20, `subtitle stays on one line (${subBox.height}px)`);
    expectEq(await size(page, '.download-dot'), [8, 8], 'dot');
    expectEq((await css(page, '.download-dot', ['animation-name']))['animation-name'], 'pulse-dot', 'dot animation');
    // The overlay lies over the log strip.
    const strip = await rect(page, '.log-strip');
    const onTop = await page.evaluate(([x, y]) => !!document.elementFromPoint(x, y).closest('.download-overlay'), [strip.x + strip.width / 2, strip.y + strip.height / 2]);
    expectTrue(onTop, 'overlay covers the log strip');
    expectEq(await page.evaluate(() => document.documentElement.scrollWidth), VIEW.width, 'page width');
  });
  await shot(page, 'download');

  await check('download overlay: above 100 keeps the text, the bar stays full', async () => {
    await send(page, 'tunnel:download', 137.6);
    expectEq(await page.textContent('.download-percent'), '138%', 'percentage');
    const bar = await rect(page, '.download-bar');
    const fill = await rect(page, '.download-bar-fill');
    expectNear(fill.width, bar.width, 'full bar');
  });

  await check('drop overlay shows while the shell marks #app and lets clicks through', async () => {
    await send(page, 'tunnel:status', { status: 'error', url: '', data: 'x' });
    expectEq((await css(page, '#app', ['content'], '::after')).content, 'none', 'no overlay before a drag');
    await page.evaluate(() => {
      window.__clicks = 0;
      document.querySelector('.drop-info').addEventListener('click', () => (window.__clicks += 1));
      document.getElementById('app').classList.add('drop-target-active');
    });
    const overlay = await css(page, '#app', ['content', 'position', 'top', 'left', 'right', 'bottom', 'z-index', 'pointer-events', 'border-top-style', 'border-top-width', 'border-top-color', 'color', 'font-size', 'font-weight', 'background-color', 'border-top-left-radius'], '::after');
    expectEq(overlay, {
      content: '"Drop .gguf model here"', position: 'fixed', top: '6px', left: '6px', right: '6px', bottom: '6px', 'z-index': '200',
      'pointer-events': 'none', 'border-top-style': 'dashed', 'border-top-width': '2px', 'border-top-color': 'rgba(0, 255, 194, 0.4)',
      color: 'rgb(0, 255, 194)', 'font-size': '16px', 'font-weight': '600', 'background-color': 'rgba(0, 255, 194, 0.06)', 'border-top-left-radius': '16px',
    }, 'overlay style');
    const pill = await rect(page, '.drop-info');
    const [x, y] = [pill.x + pill.width / 2, pill.y + pill.height / 2];
    const hit = await page.evaluate(([px, py]) => !!document.elementFromPoint(px, py).closest('.drop-info'), [x, y]);
    expectTrue(hit, 'the element under the overlay is hit, not the overlay');
    await page.mouse.click(x, y);
    expectEq(await page.evaluate(() => window.__clicks), 1, 'click reached the page');
  });
  await shot(page, 'drop');

  await check('drop overlay goes away with the class', async () => {
    await page.evaluate(() => document.getElementById('app').classList.remove('drop-target-active'));
    expectEq((await css(page, '#app', ['content'], '::after')).content, 'none', 'overlay gone');
  });
  await page.close();

  const blocked = await openPage(context, base, idle({
    GetUpdateRequired: { needUpdate: true, message: 'A new version of the app is available. Please download the latest version to continue.' },
  }));
  await check('update screen: chosen at start, styled, and later events do not leave it', async () => {
    expectEq(await blocked.textContent('.update-required-title'), 'Update required', 'title');
    expectEq(await css(blocked, '.update-required-title', ['font-size', 'font-weight', 'color', 'margin-bottom']), { 'font-size': '18px', 'font-weight': '600', color: 'rgb(240, 240, 245)', 'margin-bottom': '12px' }, 'title style');
    expectEq(await css(blocked, '.update-required-message', ['font-size', 'color', 'line-height']), { 'font-size': '14px', color: 'rgb(136, 136, 160)', 'line-height': '21px' }, 'message style');
    const box = await rect(blocked, '.update-required');
    expectTrue(box.width <= 320, `update block at most 320px wide (${box.width})`);
    await blocked.evaluate(() => window.__send('tunnel:status', { status: 'connected', url: 'https://x', data: '' }));
    expectEq(await blocked.textContent('.update-required-title'), 'Update required', 'still the update screen');
    expectEq(await blocked.$('.qr-container'), null, 'no card');
  });
  await shot(blocked, 'update');
  await blocked.close();

  await drawing(context, base);
  await lowWindows(context, base);
  await statusPageTruth(context, base);
  await statusPageAccessibility(context, base);
}

// Where the screen is lower than 870 the window is as high as the screen lets it be: every element
// of the page must still show whole, down to 640. Whole means inside the window and inside every
// box that clips it; the download overlay may lie over the log strip (it always does) but never
// over the code and what belongs to it.
async function lowWindows(context, base) {
  const states = [
    ['waiting', []],
    ['warming up', [['tunnel:status', { status: 'warming_up', url: 'https://x.example', data: '' }]]],
    ['connected', [['llama:status', RUNNING], ['tunnel:status', { status: 'connected', url: 'https://x.example', data: CODE }]]],
    // The fullest column: the switch, the link's actions, where the model runs and a note.
    ['connected, both links', [
      ['tunnel:status', { status: 'connected', url: 'https://x.example', data: CODE, pageData: patternPng(29, 7) }],
      ['app:runtime', { gpu: 'AMD Radeon RX 6800 XT', gpuLayers: 36, totalLayers: 36, tokensPerSecond: 21.4, note: 'Using the CPU build: the Vulkan build failed here before' }],
    ]],
    ['failed', [['tunnel:status', { status: 'error', url: '', data: LONG_ERROR }]]],
    ['downloading', [['tunnel:status', { status: 'downloading', url: LONG_NAME, data: '' }], ['tunnel:download', 42]]],
  ];
  const page = await openPage(context, base, idle());
  for (const height of [870, 760, 720, 640]) {
    await page.setViewportSize({ width: VIEW.width, height });
    for (const [state, events] of states) {
      await check(`${height} high, ${state}: every element shows whole`, async () => {
        for (const [name, payload] of events) await send(page, name, payload);
        if (state.startsWith('connected')) await page.waitForFunction(() => document.querySelector('img.qr-code')?.complete);
        const problems = await page.evaluate(() => {
          const out = [];
          const name = (el) => el.tagName.toLowerCase() + (el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\s+/).join('.') : '');
          const inside = (r, box) => r.top >= box.top - 0.5 && r.left >= box.left - 0.5 && r.bottom <= box.bottom + 0.5 && r.right <= box.right + 0.5;
          const view = { top: 0, left: 0, bottom: innerHeight, right: innerWidth };
          for (const el of document.querySelectorAll('#app *')) {
            if (el.closest('.glow') || (el.closest('svg') && el.tagName.toLowerCase() !== 'svg')) continue;
            const r = el.getBoundingClientRect();
            if (!r.width || !r.height) continue;
            if (!inside(r, view)) out.push(`${name(el)} outside the window (${Math.round(r.top)}..${Math.round(r.bottom)})`);
            for (let a = el.parentElement; a && a.id !== 'app'; a = a.parentElement) {
              if (getComputedStyle(a).overflow === 'visible') continue;
              if (!inside(r, a.getBoundingClientRect())) out.push(`${name(el)} cut by ${name(a)}`);
            }
          }
          const overlay = document.querySelector('.download-overlay');
          if (overlay) {
            const o = overlay.getBoundingClientRect();
            for (const el of document.querySelectorAll('.qr-section, .qr-section *')) {
              const r = el.getBoundingClientRect();
              if (r.width && r.height && r.bottom > o.top && r.top < o.bottom) out.push(`the overlay covers ${name(el)}`);
            }
          } else {
            const strip = document.querySelector('.log-strip').getBoundingClientRect();
            const hit = document.elementFromPoint(strip.left + strip.width / 2, strip.top + strip.height / 2);
            if (!hit || !hit.closest('.log-strip')) out.push('the log strip is covered');
          }
          return out;
        });
        expectEq(problems, [], 'elements not shown whole');
        if (height === 640) await shot(page, `low-${state.replace(/\W+/g, '-')}`);
      });
    }
  }
  await page.close();
}

// The window costs nothing while nothing happens: animations move layers drawn once, and stop
// (the page draws no frame at all) when the shell says the window is not in front, or when the
// system asks for reduced motion.
async function drawing(context, base) {
  const page = await openPage(context, base, idle({ GetStatus: 'downloading', GetDownloadingWhat: 'm.gguf' }));
  const running = ['pulse-dot:running', 'pulse:running', 'pulse:running'];
  // Only the tab in front draws at all.
  await page.bringToFront();

  await check('animations in front: frames drawn without painting the page again', async () => {
    expectEq(await animations(page), running, 'animations');
    const idleFrames = await drawingOver(page, 1000);
    expectTrue(idleFrames.frames >= 20, `the compositor draws the animations (${idleFrames.frames} frames in 1 s)`);
    expectEq(idleFrames.paints, 0, 'paints while only the animations move');
    // The trace does see paints: a backend event redraws the page.
    const withEvent = await drawingOver(page, 300, () => send(page, 'tunnel:download', 50));
    expectTrue(withEvent.paints > 0, 'a redraw shows up as a paint');
  });

  for (const state of ['inactive', 'hidden']) {
    await check(`window ${state}: every animation holds and no frame is drawn`, async () => {
      await markWindow(page, state);
      expectEq(await animations(page), ['pulse-dot:paused', 'pulse:paused', 'pulse:paused'], 'animations');
      expectEq((await drawingOver(page, 1000)).frames, 0, 'frames');
      await markWindow(page, 'active');
      expectEq(await animations(page), running, 'animations once the window is active again');
      expectTrue((await drawingOver(page, 500)).frames > 0, 'frames once active again');
    });
  }

  await check('reduced motion: the spinner and the glows hold still, no frame is drawn', async () => {
    await send(page, 'tunnel:status', { status: 'warming_up', url: 'https://x.example', data: '' });
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await page.waitForTimeout(250);
    expectEq(await animations(page), ['pulse:paused', 'pulse:paused', 'warmup-spin:paused'], 'animations');
    expectEq((await drawingOver(page, 1000)).frames, 0, 'frames');
    await page.emulateMedia({ reducedMotion: 'no-preference' });
    expectEq(await animations(page), ['pulse:running', 'pulse:running', 'warmup-spin:running'], 'animations with motion allowed');
  });
  await page.close();
}

// ==== The status page tells the truth and can be used by everyone ===========================
// Both links, a failure with its text and "Try again", where the model runs; then axe-core over
// every state of the page. Kept apart from the checks above (the chat page adds its own).

const AXE_SCRIPT = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
const PAGE_CODE = patternPng(29, 7);
const serving = (overrides = {}) =>
  idle({ GetStatus: 'connected', GetQRCode: CODE, GetChatPageQRCode: PAGE_CODE, GetLlamaStatus: RUNNING, ...overrides });

async function statusPageTruth(context, base) {
  await check('both links: the switch under the code shows either code, and "Copy link" copies the one shown', async () => {
    const page = await openPage(context, base, serving({ CopyLink: true, CopyChatPageLink: true }));
    try {
      const card = await rect(page, '.qr-container');
      const toggle = await rect(page, '.link-switch');
      expectTrue(toggle.y >= card.bottom && toggle.bottom <= (await rect(page, '.qr-hint')).y, 'between the code and the hint');
      expectNear(toggle.x + toggle.width / 2, VIEW.width / 2, 'switch centred');
      const pressedStyle = await css(page, '[data-action="show-app"]', ['color']);
      expectEq(pressedStyle, { color: 'rgb(0, 255, 194)' }, 'the chosen side in the accent');
      await page.click('[data-action="show-page"]');
      await page.waitForFunction((code) => document.querySelector('img.qr-code').getAttribute('src') === code, PAGE_CODE);
      await page.waitForFunction(() => document.querySelector('img.qr-code').complete);
      expectTrue(await page.$eval('img.qr-code', (el) => el.naturalWidth > 0), 'the chat page code decodes');
      expectEq(await page.textContent('.qr-hint'), 'Scan to connect', 'hint');
      await page.click('[data-action="copy-link"]');
      await page.waitForFunction(() => document.querySelector('[data-action="copy-link"]').textContent === 'Copied');
      expectTrue((await page.evaluate(() => window.__fake.asked)).includes('CopyChatPageLink'), 'the page link was copied');
      await shot(page, 'any-phone');
    } finally {
      await page.close();
    }
  });

  await check('a failure shows its whole text (scrolling when long) and "Try again"', async () => {
    const page = await openPage(context, base, idle({ GetStatus: 'error', GetError: LONG_ERROR, TryAgain: true }));
    try {
      expectEq(await page.textContent('.problem-text'), LONG_ERROR, 'the whole text');
      const box = await page.$eval('.problem-text', (el) => ({
        wide: el.scrollWidth > el.clientWidth,
        overflowY: getComputedStyle(el).overflowY,
        textOverflow: getComputedStyle(el).textOverflow,
      }));
      expectEq(box, { wide: false, overflowY: 'auto', textOverflow: 'clip' }, 'wraps, never cut sideways, scrolls');
      // Its end comes into view by scrolling the box, inside the window.
      await page.$eval('.problem-text', (el) => el.scrollTo(0, el.scrollHeight));
      const end = await page.evaluate(() => {
        const el = document.querySelector('.problem-text');
        const range = document.createRange();
        const text = el.firstChild;
        range.setStart(text, text.length - 'END-OF-ERROR'.length);
        range.setEnd(text, text.length);
        const r = range.getBoundingClientRect();
        const b = el.getBoundingClientRect();
        return r.top >= b.top - 0.5 && r.bottom <= b.bottom + 0.5 && r.bottom <= innerHeight;
      });
      expectTrue(end, 'the end of the text shows once scrolled');
      const button = await rect(page, '.try-again');
      expectTrue(button.bottom <= (await rect(page, '.drop-info')).y, 'Try again above the drop note');
      await shot(page, 'error');
      await page.click('[data-action="try-again"]');
      await page.waitForFunction(() => document.querySelector('.try-again').disabled);
      expectTrue((await page.evaluate(() => window.__fake.asked)).includes('TryAgain'), 'the shell was asked');
    } finally {
      await page.close();
    }
  });

  await check('where the model runs: one quiet line under the code, inside the window', async () => {
    const page = await openPage(context, base, serving({
      GetRuntime: { gpu: 'Apple M2 Max (Metal) ' + 'with a long name '.repeat(6), gpuLayers: 36, totalLayers: 36, tokensPerSecond: 21.44, note: '' },
    }));
    try {
      const line = await page.textContent('.runtime-line');
      expectTrue(line.startsWith('GPU: Apple M2 Max (Metal)') && line.endsWith('\u00b7 36/36 layers \u00b7 21.4 tokens/s'), line);
      expectEq(await css(page, '.runtime-line', ['font-size', 'color', 'white-space', 'text-overflow']), {
        'font-size': '11px', color: 'rgb(128, 128, 154)', 'white-space': 'nowrap', 'text-overflow': 'ellipsis',
      }, 'quiet style');
      const r = await rect(page, '.runtime-line');
      expectTrue(r.x >= 0 && r.right <= VIEW.width, 'inside the window');
      expectTrue(r.y >= (await rect(page, '.link-actions')).bottom, 'under the code and its actions');
      expectEq(await page.evaluate(() => document.documentElement.scrollWidth), VIEW.width, 'page width');
    } finally {
      await page.close();
    }
  });
}

// For each text element (axe's selectors) the contrast of its colour (each stop of a gradient
// drawn through the glyphs) with the lightest and the darkest pixel painted behind it: the page
// is photographed with all text hidden and the glows held at their brightest. Text that another
// box covers is not judged. Returns the ones below the ratio axe expects for their size.
async function measuredContrasts(page, nodes) {
  if (!nodes.length) return [];
  const texts = [];
  for (const { target, expected } of nodes) {
    const selector = target.join(' ');
    const info = await page.$eval(selector, (el) => {
      const s = getComputedStyle(el);
      const throughGlyphs = s.webkitTextFillColor === 'rgba(0, 0, 0, 0)';
      const r = el.getBoundingClientRect();
      // Under another box (the log strip under the download overlay) no text shows to judge.
      const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
      return {
        covered: !!hit && !el.contains(hit) && !hit.contains(el),
        colours: throughGlyphs ? s.backgroundImage.match(/rgba?\([^)]*\)/g) || [] : [s.webkitTextFillColor || s.color],
        box: { x: r.x, y: r.y, width: r.width, height: r.height },
      };
    });
    if (!info.covered) texts.push({ selector, expected: Number(String(expected || '4.5').split(':')[0]), ...info });
  }
  await page.evaluate(() => {
    for (const a of document.getAnimations()) {
      if (a.animationName !== 'pulse') continue;
      const t = a.effect.getTiming();
      a.pause();
      a.currentTime = t.duration / 2 - t.delay; // the middle of the pulse: largest and brightest
    }
    for (const el of document.querySelectorAll('*')) {
      if (getComputedStyle(el).webkitBackgroundClip === 'text') el.style.backgroundImage = 'none';
    }
    const hide = document.createElement('style');
    hide.textContent = '*, *::before, *::after { color: transparent !important; -webkit-text-fill-color: transparent !important; text-shadow: none !important; }';
    document.head.appendChild(hide);
  });
  await page.waitForTimeout(100);
  const low = [];
  for (const t of texts) {
    // One pixel in from each side: a box's own border is not what the glyphs lie on.
    const x = Math.max(0, Math.ceil(t.box.x) + 1);
    const y = Math.max(0, Math.ceil(t.box.y) + 1);
    const clip = { x, y, width: Math.min(VIEW.width, Math.floor(t.box.x + t.box.width) - 1) - x, height: Math.floor(t.box.y + t.box.height) - 1 - y };
    if (clip.width < 1 || clip.height < 1) continue;
    const png = await page.screenshot({ clip });
    const [lightest, darkest] = await extremePixels(page, png);
    for (const colour of t.colours) {
      const rgb = colour.match(/[\d.]+/g).slice(0, 3).map(Number);
      const ratio = Math.min(contrast(rgb, lightest), contrast(rgb, darkest));
      if (ratio < t.expected) low.push(`${t.selector}: ${colour} on rgb(${lightest}) is ${ratio.toFixed(2)}:1, needs ${t.expected}:1`);
    }
  }
  return low;
}

// axe-core over each state: no serious or critical violation, every control named, text
// contrast at AA (color-contrast is a serious rule; it must also have run over the text).
async function statusPageAccessibility(context, base) {
  const states = [
    ['waiting', idle(), []],
    ['downloading', idle({ GetStatus: 'downloading', GetDownloadingWhat: LONG_NAME, GetDownloadProgress: 42 }), []],
    ['warming up', idle({ GetStatus: 'warming_up' }), []],
    ['connected, phone app', serving({ GetRuntime: { gpu: 'AMD Radeon RX 6800 XT', gpuLayers: 36, totalLayers: 36, tokensPerSecond: 21.4, note: 'A note' } }), []],
    ['connected, any phone', serving(), [['click', '[data-action="show-page"]']]],
    ['loading the model', serving({ GetLlamaStatus: { status: 'starting', message: '' } }), []],
    ['failed', idle({ GetStatus: 'error', GetError: LONG_ERROR }), []],
    ['trying again', idle({ GetStatus: 'error', GetError: 'boom', TryAgain: true }), [['click', '[data-action="try-again"]']]],
    ['model server failed', serving({ GetLlamaStatus: { status: 'error', message: 'Failed to prepare model: no space' } }), []],
    ['reconnecting', serving({ GetStatus: 'disconnected' }), []],
    ['update required', idle({ GetUpdateRequired: { needUpdate: true, message: 'Please download the latest version to continue.' } }), []],
  ];
  for (const [name, answers, steps] of states) {
    await check(`accessibility, ${name}: no serious or critical violation, controls named, contrast AA`, async () => {
      const page = await openPage(context, base, answers);
      try {
        for (const [, selector] of steps) await page.click(selector);
        await page.waitForTimeout(100);
        await page.addScriptTag({ path: AXE_SCRIPT });
        const results = await page.evaluate(() => window.axe.run(document));
        const bad = results.violations
          .filter((v) => v.impact === 'serious' || v.impact === 'critical' || v.id === 'color-contrast')
          .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
        expectEq(bad, [], 'violations');
        const ran = (id) => results.passes.some((r) => r.id === id);
        expectTrue(ran('color-contrast'), 'contrast was checked over some text');
        // Text over the glows, the rim or a gradient: axe cannot judge it, so it is measured here
        // against what is really painted behind it.
        const unsure = results.incomplete
          .filter((r) => r.id === 'color-contrast')
          .flatMap((r) => r.nodes.map((n) => ({ target: n.target, expected: n.any[0]?.data?.expectedContrastRatio })));
        const low = await measuredContrasts(page, unsure);
        expectEq(low, [], 'text below AA contrast against what is painted behind it');
        const controls = await page.$$eval('button, [role="button"], a[href], input, select, textarea', (els) =>
          els.filter((el) => !(el.getAttribute('aria-label') || el.textContent).trim()).map((el) => el.outerHTML));
        expectEq(controls, [], 'controls without a name');
        if (await page.$('button')) expectTrue(ran('button-name'), 'button names were checked');
      } finally {
        await page.close();
      }
    });
  }
}

try {
  await run();
} catch (err) {
  failed += 1;
  console.log(`  FAIL browser test could not run: ${err && err.stack ? err.stack : err}`);
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
