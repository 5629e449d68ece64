// Drives Debian's Chromium as a phone (390x844, touch, device scale 3) against the chat page as
// the app serves it: the app's gateway in front of the stand-in inference server, started by
// chat_page_host from the dev build (tests/gateway/chat_page_host.cpp). The stand-in's canned
// replies ("/echo", "/slow", "/repeat", "/cut", see tests/fakes/llama_server/main.cpp) give the
// page hostile and broken replies. Every request the browser makes is watched. Screenshots go to
// test-results/chat-*.png. Run after `npm run build` and the dev build.
import { spawn } from 'node:child_process';
import { mkdtemp, mkdir, readFile, rm, stat } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { contrast, extremePixels } from './lib/contrast.mjs';
import { FAILURES } from '../src/chat/api.js';

const here = fileURLToPath(new URL('.', import.meta.url));
const RESULTS = resolve(here, '..', 'test-results');
const CHROMIUM = process.env.TOLVAR_CHROMIUM || '/usr/bin/chromium';
const HOST = process.env.TOLVAR_CHAT_HOST || resolve(here, '../../build/dev/tests/gateway/chat_page_host');
const AXE = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, isMobile: true, hasTouch: true };
const CSP =
  "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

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
    console.log(`  FAIL ${name}\n       ${String(err && err.stack ? err.stack : err).split('\n').slice(0, 4).join('\n       ')}`);
  }
}
function expectEq(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${what}: expected ${e}, got ${a}`);
}
function expectTrue(value, what) {
  if (!value) throw new Error(what);
}

// ---- the host: gateway and stand-in --------------------------------------------------------
async function startHost() {
  await stat(HOST).catch(() => {
    throw new Error(`no ${HOST}: build the dev preset first (cmake --build --preset dev)`);
  });
  const child = spawn(HOST, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  const ready = [];
  lines.on('line', (line) => {
    const value = JSON.parse(line);
    const waiter = waiting.shift();
    if (waiter) waiter(value);
    else ready.push(value);
  });
  const exited = new Promise((done) => child.on('exit', done));
  const next = () =>
    ready.length
      ? Promise.resolve(ready.shift())
      : Promise.race([
          new Promise((done) => waiting.push(done)),
          exited.then((code) => Promise.reject(new Error(`the host ended (${code})`))),
          new Promise((_, fail) => setTimeout(() => fail(new Error('the host did not answer')), 30_000)),
        ]);
  const first = await next();
  return {
    ...first,
    async command(line) {
      child.stdin.write(line + '\n');
      return next();
    },
    async stop() {
      child.stdin.end();
      await exited;
    },
  };
}

async function streamEnds(host) {
  const text = await readFile(host.streamLog, 'utf8').catch(() => '');
  return text.split('\n').filter(Boolean).map((line) => JSON.parse(line));
}

// ---- the page ----------------------------------------------------------------------------
// Before the page's script: a trap for script that should never run, and a record of what the
// page's policy refused.
function installWatch() {
  window.__pwned = 0;
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
}

const replies = (page) => page.$$eval('.msg-assistant', (els) => els.length);
const lastReply = (page) =>
  page.$eval('.msg-assistant:last-child', (el) => ({
    text: el.querySelector('.msg-body').textContent,
    meta: el.querySelector('.msg-meta')?.textContent ?? '',
    error: el.querySelector('.msg-error p')?.textContent ?? '',
    retry: !!el.querySelector('.retry'),
  }));

async function send(page, text) {
  const before = await replies(page);
  await page.fill('#prompt', text);
  await page.tap('.composer-send');
  await page.waitForFunction((n) => document.querySelectorAll('.msg-assistant').length === n + 1, before);
}
// Until the reply in progress has ended, however it ended.
async function settled(page, timeout = 60_000) {
  await page.waitForFunction(() => document.querySelector('.composer-send').textContent === 'Send', null, { timeout });
  return lastReply(page);
}
// Until the reply in progress shows some text while it is still in progress.
async function partway(page) {
  await page.waitForFunction(
    () =>
      document.querySelector('.composer-send').textContent === 'Stop' &&
      !document.querySelector('.msg-assistant:last-child .typing') &&
      document.querySelector('.msg-assistant:last-child .msg-body').textContent.trim().length > 0,
  );
  return lastReply(page);
}
const shot = (page, name) => page.screenshot({ path: join(RESULTS, `chat-${name}.png`) });

// Nothing in the conversation is markup of the model's own: only what Markdown makes, links
// only to the web or mail, each opening apart from the page.
async function onlyHarmlessMarkup(page) {
  const problems = await page.evaluate(() => {
    const out = [];
    const allowed = new Set(['LI', 'SPAN', 'DIV', 'P', 'BR', 'STRONG', 'EM', 'S', 'CODE', 'PRE', 'BLOCKQUOTE', 'UL', 'OL', 'A',
      'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'HR', 'TABLE', 'THEAD', 'TBODY', 'TR', 'TH', 'TD', 'BUTTON']);
    for (const node of document.querySelectorAll('.messages *')) {
      if (!allowed.has(node.nodeName)) out.push(`element ${node.nodeName}`);
      for (const { name } of node.attributes) if (/^on/i.test(name) || name === 'style' || name === 'src') out.push(`${node.nodeName} ${name}`);
    }
    for (const a of document.querySelectorAll('.messages a')) {
      const href = a.getAttribute('href');
      if (href === null) continue;
      if (!/^(https?:\/\/|mailto:)/.test(href)) out.push(`link to ${href}`);
      if (a.target !== '_blank' || a.rel !== 'noopener noreferrer') out.push(`link ${href} opens with the page`);
    }
    if (window.__pwned) out.push('a script of the reply ran');
    return out;
  });
  expectEq(problems, [], 'markup in the conversation');
}

// On a phone a page wider than the screen is zoomed out: the layout's width grows with it, so the
// screen's own width is the measure.
async function noOverflow(page) {
  const { width } = page.viewportSize();
  const { scroll, inner } = await page.evaluate(() => ({ scroll: document.documentElement.scrollWidth, inner: innerWidth }));
  expectTrue(scroll <= width && inner === width, `the page is wider than the screen (${scroll}, ${inner} > ${width})`);
}

// Text axe could not judge (mostly text the conversation has scrolled away): its colour against
// the lightest and the darkest pixel painted behind it, photographed, brought into view, with all
// text made transparent. Text of one colour and size over the same boxes (nothing but box colours
// is painted here) lies on the same pixels, so one of each kind is photographed: a long reply
// leaves thousands undecided. Returns what falls below the ratio axe expects for its size, and
// what could not be photographed, so that neither passes unseen.
async function measuredContrasts(page, nodes) {
  if (!nodes.length) return [];
  const kinds = await page.evaluate((nodes) => {
    const out = new Map();
    for (const { selector, expected } of nodes) {
      const el = document.querySelector(selector);
      const behind = [];
      for (let at = el; at; at = at.parentElement) {
        const s = getComputedStyle(at);
        if (s.backgroundColor !== 'rgba(0, 0, 0, 0)' || s.backgroundImage !== 'none') behind.push(`${s.backgroundColor} ${s.backgroundImage}`);
      }
      const colour = getComputedStyle(el).color;
      const key = [colour, expected, ...behind].join(' | ');
      if (!out.has(key)) out.set(key, { colour, expected, selectors: [] });
      out.get(key).selectors.push(selector);
    }
    return [...out.values()];
  }, nodes);
  // A constructed sheet: the page's policy refuses a style element, rightly.
  const scrolled = await page.evaluate(() => {
    const hide = new CSSStyleSheet();
    hide.replaceSync('*, *::before, *::after { color: transparent !important; -webkit-text-fill-color: transparent !important; text-shadow: none !important; caret-color: transparent !important; }');
    document.adoptedStyleSheets = [...document.adoptedStyleSheets, hide];
    return [...document.querySelectorAll('.conversation, .chat-list')].map((el) => el.scrollTop);
  });
  const low = [];
  try {
    for (const { colour, expected, selectors } of kinds) {
      let clip = null;
      for (const selector of selectors.slice(0, 5)) {
        // The part of the element in view: within the screen and every box that clips it.
        const box = await page.$eval(selector, (el) => {
          el.scrollIntoView({ block: 'nearest' });
          let [left, top, right, bottom] = [0, 0, innerWidth, innerHeight];
          for (let at = el; at; at = at.parentElement) {
            if (at !== el && getComputedStyle(at).overflow === 'visible') continue;
            const r = at.getBoundingClientRect();
            [left, top, right, bottom] = [Math.max(left, r.left), Math.max(top, r.top), Math.min(right, r.right), Math.min(bottom, r.bottom)];
          }
          const hit = right > left && bottom > top ? document.elementFromPoint((left + right) / 2, (top + bottom) / 2) : null;
          return { left, top, right, bottom, seen: !!hit && (el.contains(hit) || hit.contains(el)) };
        });
        // One pixel in from each side: a box's own border is not what the glyphs lie on.
        const x = Math.ceil(box.left) + 1;
        const y = Math.ceil(box.top) + 1;
        const width = Math.floor(box.right) - 1 - x;
        const height = Math.floor(box.bottom) - 1 - y;
        if (box.seen && width >= 1 && height >= 1) {
          clip = { x, y, width, height };
          break;
        }
      }
      if (!clip) {
        low.push(`${selectors[0]}: axe could not judge its contrast, nor could it be photographed`);
        continue;
      }
      const png = await page.screenshot({ clip });
      const [lightest, darkest] = await extremePixels(page, png);
      const rgb = colour.match(/[\d.]+/g).slice(0, 3).map(Number);
      const [ratio, behind] = [[contrast(rgb, lightest), lightest], [contrast(rgb, darkest), darkest]].sort((a, b) => a[0] - b[0])[0];
      const what = selectors.length > 1 ? `${selectors[0]} and ${selectors.length - 1} like it` : selectors[0];
      if (ratio < expected) low.push(`${what}: ${colour} on rgb(${behind}) is ${ratio.toFixed(2)}:1, needs ${expected}:1`);
    }
  } finally {
    await page.evaluate((tops) => {
      document.adoptedStyleSheets = document.adoptedStyleSheets.slice(0, -1);
      [...document.querySelectorAll('.conversation, .chat-list')].forEach((el, i) => { el.scrollTop = tops[i]; });
    }, scrolled);
  }
  return low;
}

let axeLoaded = null;
// What is wrong for a reader in the page as it stands: serious or critical axe violations (low
// contrast among them, whatever its impact), text axe left undecided and measured too low, and
// controls without a name.
async function accessibilityProblems(page) {
  axeLoaded ??= readFile(AXE, 'utf8');
  // Evaluated, not a script element: the page's policy allows no inline script, rightly.
  if (!(await page.evaluate(() => !!window.axe))) await page.evaluate(await axeLoaded);
  const results = await page.evaluate(async () => {
    const r = await window.axe.run(document, {
      runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa', 'best-practice'] },
    });
    const targets = (v) => v.nodes.map((n) => ({ selector: n.target.join(' '), expected: Number(String(n.any[0]?.data?.expectedContrastRatio || '4.5').split(':')[0]) }));
    return {
      violations: r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: targets(v).map((t) => t.selector) })),
      contrastRan: r.passes.some((v) => v.id === 'color-contrast'),
      undecided: r.incomplete.filter((v) => v.id === 'color-contrast').flatMap(targets),
    };
  });
  const problems = results.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical' || v.id === 'color-contrast')
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 4).join(', ')}`);
  if (!results.contrastRan) problems.push('contrast was checked over no text');
  problems.push(...(await measuredContrasts(page, results.undecided)));
  const unnamed = await page.$$eval('button, textarea, a[href]', (els) =>
    els.filter((el) => !(el.getAttribute('aria-label') || el.textContent.trim() || el.labels?.length)).map((el) => el.outerHTML.slice(0, 80)));
  problems.push(...unnamed.map((html) => `no name: ${html}`));
  return problems;
}

// ---- the checks ----------------------------------------------------------------------------
async function run(host, context, requests, dialogs) {
  const page = await context.newPage();
  page.on('dialog', (dialog) => {
    dialogs.push(dialog.message());
    dialog.dismiss().catch(() => {});
  });
  const wrong = (host.key[0] === 'A' ? 'B' : 'A') + host.key.slice(1);

  await check('404 without the key or with a wrong one', async () => {
    for (const target of ['/', `/${wrong}/`, `/${host.key}`]) {
      const response = await page.goto(host.origin + target);
      expectEq(response.status(), 404, target);
    }
  });

  await check('the page and its files come with their headers, and nothing from elsewhere', async () => {
    const files = [];
    const onResponse = (r) => files.push(r);
    page.on('response', onResponse);
    const response = await page.goto(host.url, { waitUntil: 'load' });
    await page.waitForSelector('.composer-send');
    page.off('response', onResponse);
    expectEq(response.status(), 200, 'status');
    const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
    const served = files.filter((r) => r.url().startsWith(host.url));
    expectEq(served.length, 3, `the page, one script, one stylesheet (${served.map((r) => r.url()).join(', ')})`);
    for (const r of served) {
      const headers = await r.allHeaders();
      const path = new URL(r.url()).pathname;
      const ext = path.endsWith('/') ? '.html' : path.slice(path.lastIndexOf('.'));
      expectEq(headers['content-type'], `${types[ext]}; charset=utf-8`, `type of ${path}`);
      expectEq(
        [headers['content-security-policy'], headers['referrer-policy'], headers['cache-control'], headers['x-content-type-options']],
        [CSP, 'no-referrer', 'no-store', 'nosniff'],
        `headers of ${path}`,
      );
    }
  });
  await page.addInitScript(installWatch);
  await page.reload();
  await page.waitForSelector('.composer-send');
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: host.origin });

  await check('send: the reply appears as it is produced, as Markdown, with its speed', async () => {
    await send(page, '/slow 150 Hello **world**, this reply arrives in pieces.');
    const early = await partway(page);
    const done = await settled(page);
    expectTrue(early.text.length < done.text.length, `a part showed before the whole (${early.text.length} of ${done.text.length})`);
    expectEq(done.text.trim(), 'Hello world, this reply arrives in pieces.', 'text');
    expectEq(await page.textContent('.msg-assistant:last-child strong'), 'world', 'bold');
    expectEq(done.meta, '40 tokens/s', 'speed');
  });
  await shot(page, 'reply');

  await check('Stop ends the request at once and the stand-in sees its connection closed', async () => {
    const before = (await streamEnds(host)).length;
    await send(page, '/slow 250 ' + 'This goes on for a while. '.repeat(30));
    const early = await partway(page);
    await page.tap('.composer-send');
    const stopped = await settled(page, 5000);
    expectEq(stopped.meta, 'Stopped', 'note');
    expectTrue(stopped.text.startsWith(early.text.trim().slice(0, 10)) && stopped.text.length < 700, 'what arrived stays');
    let ends = [];
    for (let i = 0; i < 100 && ends.length <= before; i += 1) {
      await page.waitForTimeout(100);
      ends = await streamEnds(host);
    }
    expectEq(ends[before]?.end, 'client closed', 'how the stand-in saw the stream end');
    expectTrue(ends[before].sent < ends[before].pieces, 'it stopped before the end');
  });

  await check('a reload keeps the conversation', async () => {
    const before = await page.$eval('.messages', (el) => el.innerText);
    await page.reload();
    await page.waitForSelector('.msg-assistant');
    expectEq(await page.$eval('.messages', (el) => el.innerText), before, 'the conversation');
  });

  await check('a reload in the middle of a reply keeps what arrived, marked cut off', async () => {
    await send(page, '/slow 200 ' + 'Half of this will be lost on reload. '.repeat(20));
    await partway(page);
    await page.waitForTimeout(600); // a few pieces, and a save
    const shown = (await lastReply(page)).text.trim();
    await page.reload();
    await page.waitForSelector('.msg-assistant');
    const after = await lastReply(page);
    expectEq([after.meta, after.error, after.retry], ['Cut off', FAILURES.cutOff, true], 'the mark');
    expectTrue(after.text.trim().startsWith(shown.slice(0, 20)) && after.text.trim().length >= shown.length - 16, `what arrived stayed (${after.text.length} of ${shown.length})`);
    expectEq(await page.$eval('.composer-send', (b) => b.textContent), 'Send', 'ready for the next message');
  });
  await shot(page, 'cut-by-reload');

  const hostile = [
    '<script>window.__pwned = 1; alert("script")</script>',
    '<img src=x onerror="window.__pwned = 1; alert(\'img\')">',
    '[tap me](javascript:window.__pwned=1)',
    '[TAP](JaVaScRiPt:alert(1)) and <javascript:alert(2)> and [enc](&#106;avascript:alert(3))',
    '<a href="javascript:alert(4)">raw link</a>',
    '![pixel](https://elsewhere.example/track.png)',
    '<iframe src="https://elsewhere.example/"></iframe><style>body{display:none}</style>',
    '<svg onload="alert(5)"></svg><math><mi xlink:href="javascript:alert(6)">x</mi></math>',
  ];
  await check('hostile replies are shown as text: no dialog, no script, no request elsewhere', async () => {
    await page.tap('[data-action="new-chat"]');
    for (const payload of hostile) {
      await send(page, '/echo ' + payload);
      const reply = await settled(page);
      expectTrue(reply.meta === '40 tokens/s', `complete (${reply.meta}) for ${payload}`);
      if (payload.startsWith('<')) expectEq(reply.text.trim(), payload, 'shown literally');
      expectEq(await page.$eval('.msg-user:nth-last-child(2) .msg-body', (el) => el.textContent), '/echo ' + payload, 'the question, literally');
    }
    await onlyHarmlessMarkup(page);
    expectEq(await page.$$eval('.messages img, .messages script, .messages iframe, .messages svg', (els) => els.length), 0, 'foreign elements');
    expectEq(await page.evaluate(() => window.__violations), [], 'what the policy had to refuse');
  });
  await shot(page, 'hostile');

  await check('broken Markdown stays readable, and a code block copies its text', async () => {
    const broken = '```js\nconst a = "<b>";\n**not bold\n```\n**unclosed [link](http://x\n| a | b\n|--\n> quote\n- item\n  - ***';
    await send(page, '/echo ' + broken);
    const reply = await settled(page);
    expectTrue(reply.text.includes('const a = "<b>";') && reply.text.includes('unclosed'), `text kept: ${reply.text}`);
    await onlyHarmlessMarkup(page);
    const copy = page.locator('.msg-assistant:last-child .copy-code').first();
    await copy.tap();
    await page.waitForFunction(() => document.querySelector('.msg-assistant:last-child .copy-code').textContent === 'Copied');
    expectEq(await page.evaluate(() => navigator.clipboard.readText()), 'const a = "<b>";\n**not bold\n', 'the clipboard');
  });
  await shot(page, 'code');

  await check('200 KB of text arrives whole and the page stays within the screen', async () => {
    const unit = '<b>bold?</b> **yes** [x](javascript:alert(1)) word ';
    await send(page, `/repeat 200000 ${unit}`);
    const reply = await settled(page, 180_000);
    expectEq(reply.meta, '40 tokens/s', 'complete');
    const words = (reply.text.match(/word/g) || []).length;
    expectTrue(words >= Math.floor(200000 / unit.length) - 1, `every piece arrived (${words} of ${Math.floor(200000 / unit.length)})`);
    await onlyHarmlessMarkup(page);
    await noOverflow(page);
  });

  await check('a stream cut in the middle keeps what arrived and says so', async () => {
    await page.tap('[data-action="new-chat"]');
    await send(page, '/cut The first half of this arrives. The second half never does.');
    const reply = await settled(page);
    expectTrue(reply.text.startsWith('The first half') && !reply.text.includes('never'), `partial text: ${reply.text}`);
    expectEq([reply.meta, reply.error, reply.retry], ['Cut off', FAILURES.cutOff, true], 'the mark');
  });

  await check('a host without its model (502) says so, and Try again works once it is back', async () => {
    expectEq(await host.command('upstream down'), { ok: true }, 'stand-in stopped');
    const before = await replies(page);
    await send(page, 'Are you there?');
    const reply = await settled(page);
    expectEq([reply.error, reply.retry], [FAILURES.notReady, true], 'the message');
    await shot(page, 'not-ready');
    expectEq(await host.command('upstream up'), { ok: true }, 'stand-in back');
    await page.tap('.retry');
    const again = await settled(page);
    expectEq([again.text.trim(), again.error], ['token0 token1 token2', ''], 'the answer');
    expectEq(await replies(page), before + 1, 'the failed reply made way');
  });

  let renewed = host;
  await check('a renewed link (404) says so, without a Try again that cannot help', async () => {
    renewed = await host.command('rotate');
    await send(page, 'Still there?');
    const reply = await settled(page);
    expectEq([reply.error, reply.retry], [FAILURES.renewed, false], 'the message');
    await shot(page, 'renewed');
    // The new link opens the same conversations: one origin, one storage.
    await page.goto(renewed.url);
    await page.waitForSelector('.msg-assistant');
    expectEq((await lastReply(page)).error, FAILURES.renewed, 'the conversation at the new link');
    await send(page, '/echo Back again.');
    expectEq((await settled(page)).text.trim(), 'Back again.', 'chatting at the new link');
  });

  await check('the saved chats: listed, opened, and New chat starts afresh', async () => {
    await page.tap('[data-action="toggle-chats"]');
    const titles = await page.$$eval('.chat-open', (els) => els.map((el) => el.textContent));
    expectTrue(titles.length >= 3 && titles[0] === '/cut The first half of this arrives. The second half never does.'.slice(0, 59) + '\u2026', `titles: ${titles}`);
    expectEq(await page.$eval('[data-action="toggle-chats"]', (b) => b.getAttribute('aria-expanded')), 'true', 'expanded');
    await shot(page, 'chats');
    await page.locator('.chat-open').nth(1).tap();
    expectTrue((await page.$$eval('.msg-user', (els) => els.map((el) => el.textContent))).some((t) => t.includes('/echo <script>')), 'the older chat opened');
  });

  // Every state a reader meets, staged as the checks above stage it; each says what must show, is
  // audited in light and dark, and is then left for the next.
  await check('accessibility in every state, light and dark: no serious or critical axe violation, controls named, contrast AA', async () => {
    const toggleChats = () => page.tap('[data-action="toggle-chats"]');
    const stopReply = async () => {
      await page.tap('.composer-send');
      await settled(page, 5000);
    };
    const replying = { button: 'Stop', error: '', retry: false };
    const states = [
      { name: 'a conversation', shows: { button: 'Send' } },
      { name: 'the chats open', stage: toggleChats, shows: { button: 'Send', chats: true }, leave: toggleChats },
      {
        name: 'waiting for the first piece',
        stage: async () => {
          await page.tap('[data-action="new-chat"]');
          await send(page, '/slow 60000 Too late.');
          await page.waitForSelector('.msg-assistant:last-child .typing');
        },
        shows: replying,
        leave: stopReply,
      },
      {
        name: 'a reply streaming, with Stop',
        stage: async () => {
          await send(page, '/slow 2500 ' + 'Word by **word**, with `code` and a [link](https://example.org/). '.repeat(8));
          await partway(page);
        },
        shows: replying,
        leave: stopReply,
      },
      {
        name: 'a reply cut off, with Try again',
        stage: async () => {
          await send(page, '/cut The first half of this arrives. The second half never does.');
          await settled(page);
        },
        shows: { button: 'Send', meta: 'Cut off', error: FAILURES.cutOff, retry: true },
      },
      {
        name: 'the model not ready (502), with Try again',
        stage: async () => {
          expectEq(await host.command('upstream down'), { ok: true }, 'stand-in stopped');
          await send(page, 'Are you there?');
          await settled(page);
        },
        shows: { button: 'Send', error: FAILURES.notReady, retry: true },
        leave: async () => expectEq(await host.command('upstream up'), { ok: true }, 'stand-in back'),
      },
      {
        name: 'a renewed link (404), without Try again',
        stage: async () => {
          renewed = await host.command('rotate');
          await send(page, 'Still there?');
          await settled(page);
        },
        shows: { button: 'Send', error: FAILURES.renewed, retry: false },
        leave: async () => {
          await page.goto(renewed.url);
          await page.waitForSelector('.msg-assistant');
        },
      },
    ];
    const shown = async (want) => {
      const reply = await lastReply(page);
      const now = {
        button: await page.$eval('.composer-send', (b) => b.textContent),
        chats: await page.$eval('#chat-list', (el) => !el.hidden),
        meta: reply.meta,
        error: reply.error,
        retry: reply.retry,
      };
      return Object.fromEntries(Object.keys(want).map((k) => [k, now[k]]));
    };
    const earlier = await page.$eval('.chat-open[aria-current="true"]', (b) => b.dataset.id);
    const problems = [];
    for (const { name, stage, shows, leave } of states) {
      await stage?.();
      expectEq(await shown(shows), shows, `staged: ${name}`);
      for (const colorScheme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme });
        problems.push(...(await accessibilityProblems(page)).map((p) => `${name}, ${colorScheme}: ${p}`));
      }
      // A reply still arriving must still be arriving: the audit saw the state it names.
      expectEq(await shown(shows), shows, `still shown after the audit: ${name}`);
      await leave?.();
    }
    await page.emulateMedia({ colorScheme: 'light' });
    // Back to the long conversation, which the layout check below measures.
    await toggleChats();
    await page.tap(`.chat-open[data-id="${earlier}"]`);
    expectEq(problems, [], 'accessibility problems');
  });

  await check('360 px wide, light and dark, large text: nothing wider than the screen, the composer at the bottom', async () => {
    const backgrounds = new Set();
    for (const [width, scale] of [[390, 1], [360, 1], [360, 2]]) {
      for (const colorScheme of ['light', 'dark']) {
        await page.setViewportSize({ width, height: 780 });
        await page.emulateMedia({ colorScheme });
        await page.evaluate((s) => { document.documentElement.style.fontSize = `${s * 100}%`; }, scale);
        await noOverflow(page);
        await shot(page, `${width}-${colorScheme}-x${scale}`);
        const layout = await page.evaluate(() => {
          const box = (s) => document.querySelector(s).getBoundingClientRect();
          const composer = box('.composer');
          const send = box('.composer-send');
          const input = box('#prompt');
          return { bottom: composer.bottom, height: innerHeight, send: [send.right <= innerWidth, send.height], input: input.width,
            bg: getComputedStyle(document.body).backgroundColor, fontSize: parseFloat(getComputedStyle(document.querySelector('.msg-body')).fontSize) };
        });
        expectEq(layout.bottom, layout.height, `composer at the bottom (${width}, ${colorScheme}, x${scale})`);
        expectTrue(layout.send[0] && layout.send[1] >= 44, `send button whole and a thumb high: ${layout.send}`);
        expectTrue(layout.input >= 150, `room to type: ${layout.input}`);
        expectEq(layout.fontSize, 16 * scale, 'text follows the reader\'s size');
        backgrounds.add(layout.bg);
      }
    }
    expectEq(backgrounds.size, 2, 'light and dark differ');
    await page.evaluate(() => { document.documentElement.style.fontSize = ''; });
  });

  await check('no dialog opened and no request went to another origin', async () => {
    expectEq(dialogs, [], 'dialogs');
    const elsewhere = requests.filter((url) => !url.startsWith(host.origin + '/') && !url.startsWith('about:'));
    expectEq(elsewhere, [], 'requests elsewhere');
    expectTrue(requests.length > 10, `requests were watched (${requests.length})`);
  });
  await page.close();
}

async function main() {
  await mkdir(RESULTS, { recursive: true });
  const host = await startHost();
  const profile = await mkdtemp(join(tmpdir(), 'tolvar-chat-chromium-'));
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      ...PHONE,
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
    context.setDefaultTimeout(30_000);
    const requests = [];
    context.on('request', (request) => requests.push(request.url()));
    await run(host, context, requests, []);
  } finally {
    await context?.close().catch(() => {});
    await host.stop();
    await rm(profile, { recursive: true, force: true });
  }
}

try {
  await main();
} catch (err) {
  failed += 1;
  console.log(`  FAIL chat browser test could not run: ${err && err.stack ? err.stack : err}`);
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
