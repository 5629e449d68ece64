import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PageController, escapeHtml } from '../src/page.js';
import { shellBackend } from '../src/backend.js';
import { fakeBackend, idleAnswers } from './fake-backend.js';

const CODE = 'data:image/png;base64,iVBORw0KGgo=';
const EVENTS = [
  'app:log',
  'app:updateRequired',
  'tunnel:status',
  'llama:status',
  'tunnel:download',
  'app:modelLoading',
  'app:modelLoaded',
];

let root;
let log;
beforeEach(() => {
  document.body.innerHTML = '<div id="app"></div>';
  root = document.getElementById('app');
  log = { log: vi.fn() };
});

async function startPage(answers, options) {
  const backend = fakeBackend(answers, options);
  const page = new PageController(root, backend, log);
  await page.start();
  return { page, backend };
}

const $ = (selector) => root.querySelector(selector);
const qrBox = () => {
  const box = $('.qr-container');
  expect(box.children).toHaveLength(1);
  const [child] = box.children;
  if (child.matches('.qr-warmup')) return 'spinner';
  if (child.matches('img.qr-code')) return 'image';
  if (child.matches('.qr-placeholder')) return 'placeholder';
  return child.className;
};

describe('link actions', () => {
  const NEW_CODE = 'data:image/png;base64,bmV3';
  const actions = () => [...root.querySelectorAll('.link-action')].map((b) => b.textContent);
  const click = (action) => $(`[data-action="${action}"]`).click();
  const settle = () => new Promise((done) => setTimeout(done, 0));

  it.each([
    ['connected', CODE, ['Copy link', 'New link']],
    ['disconnected', CODE, ['Copy link', 'New link']],
    ['warming_up', CODE, []],
    ['initializing', '', []],
  ])('status %s with code "%s" shows %j', async (status, code, shown) => {
    await startPage(idleAnswers({ GetStatus: status, GetQRCode: code }));
    expect(actions()).toEqual(shown);
  });

  it('asks the shell to copy and says "Copied" for two seconds', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      const { backend } = await startPage(idleAnswers({ GetStatus: 'connected', GetQRCode: CODE, CopyLink: true }));
      click('copy-link');
      await vi.advanceTimersByTimeAsync(0);
      expect(backend.asked).toContain('CopyLink');
      expect(actions()).toEqual(['Copied', 'New link']);
      await vi.advanceTimersByTimeAsync(1999);
      expect(actions()[0]).toBe('Copied');
      await vi.advanceTimersByTimeAsync(1);
      expect(actions()[0]).toBe('Copy link');
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    ['the shell has no link yet', { CopyLink: false }, {}],
    ['the call fails', {}, { failing: ['CopyLink'] }],
  ])('does not say "Copied" when %s', async (_, answers, options) => {
    await startPage(idleAnswers({ GetStatus: 'connected', GetQRCode: CODE, ...answers }), options);
    click('copy-link');
    await settle();
    expect(actions()[0]).toBe('Copy link');
  });

  it('asks for a new link and shows the new code', async () => {
    const answers = idleAnswers({ GetStatus: 'connected', GetQRCode: CODE, NewLink: true });
    const { backend } = await startPage(answers);
    answers.GetQRCode = NEW_CODE;
    click('new-link');
    await settle();
    expect(backend.asked.slice(-2)).toEqual(['NewLink', 'GetQRCode']);
    expect($('img.qr-code').getAttribute('src')).toBe(NEW_CODE);
  });
});

describe('first drawing', () => {
  it('shows the placeholder, the waiting hint and an empty log before any answer arrives', () => {
    const backend = fakeBackend(idleAnswers());
    backend.call = () => new Promise(() => {}); // the backend never answers
    new PageController(root, backend, log).start();
    expect(qrBox()).toBe('placeholder');
    expect($('.qr-hint').textContent).toBe('Waiting for tunnel\u2026');
    expect($('.log-strip').textContent).toBe('');
    expect($('.qr-section').classList.contains('visible')).toBe(true);
    expect($('.drop-info').textContent.trim()).toBe('Drop .gguf file to load custom model');
    expect($('.logo').textContent.trim()).toBe('Tolvar');
    expect($('.logo svg linearGradient#tolvar-grad')).not.toBeNull();
    expect(root.querySelectorAll('.container > .glow')).toHaveLength(2);
    expect($('.glow.glow-2')).not.toBeNull();
  });
});

describe('QR box and hint', () => {
  // status, qrCode, downloadingWhat -> what the card holds, the hint, whether the overlay shows
  const cases = [
    ['initializing', '', '', 'placeholder', 'Waiting for tunnel\u2026', false],
    ['starting', '', '', 'placeholder', 'Waiting for tunnel\u2026', false],
    ['connected', CODE, '', 'image', 'Scan to connect', false],
    ['error', CODE, '', 'image', 'Scan to connect', false],
    ['error', '', '', 'placeholder', 'Waiting for tunnel\u2026', false],
    ['disconnected', CODE, '', 'image', 'Scan to connect', false],
    ['warming_up', '', '', 'spinner', 'Warming up model\u2026', false],
    ['warming_up', CODE, '', 'spinner', 'Warming up model\u2026', false],
    ['downloading', '', '', 'placeholder', 'Downloading: model', true],
    ['downloading', '', 'llama.cpp', 'placeholder', 'Downloading: llama.cpp', true],
    ['downloading', CODE, 'cloudflared', 'image', 'Downloading: cloudflared', true],
  ];
  it.each(cases)('status %s, code "%s", downloading "%s"', async (status, code, what, box, hint, overlay) => {
    await startPage(
      idleAnswers({ GetStatus: status, GetQRCode: code, GetDownloadingWhat: what }),
    );
    expect(qrBox()).toBe(box);
    expect($('.qr-hint').textContent).toBe(hint);
    expect($('.download-overlay') !== null).toBe(overlay);
    if (box === 'image') {
      expect($('img.qr-code').getAttribute('src')).toBe(code);
      expect($('img.qr-code').alt).toBe('QR Code');
    }
    if (box === 'spinner') expect($('.qr-warmup .warmup-text').textContent).toBe('Warming up');
  });
});

describe('download overlay', () => {
  // progress -> percentage text, bar width
  const cases = [
    [0, '0%', '0%'],
    [42.4, '42%', '42.4%'],
    [0.5, '1%', '0.5%'],
    [99.5, '100%', '99.5%'],
    [100, '100%', '100%'],
    [137.6, '138%', '100%'],
    [-3, '-3%', '0%'],
  ];
  it.each(cases)('progress %s shows %s with a bar of %s', async (progress, text, width) => {
    await startPage(
      idleAnswers({ GetStatus: 'downloading', GetDownloadProgress: progress, GetDownloadingWhat: 'm.gguf' }),
    );
    expect($('.download-percent').textContent).toBe(text);
    expect($('.download-bar-fill').style.width).toBe(width);
  });

  it('labels itself and names the download, or says it is preparing', async () => {
    const { backend } = await startPage(idleAnswers({ GetStatus: 'downloading' }));
    const overlay = $('.download-overlay');
    expect(overlay.getAttribute('aria-label')).toBe('Downloading model');
    expect($('.download-title').textContent).toBe('Downloading model');
    expect($('.download-subtitle').textContent).toBe('Preparing...');
    expect(overlay.querySelector('.download-overlay-row > .download-dot')).not.toBeNull();

    backend.send('tunnel:status', { status: 'downloading', url: 'gemma-3n-E4B-it-Q4_K_M.gguf', data: '' });
    expect($('.download-subtitle').textContent).toBe('gemma-3n-E4B-it-Q4_K_M.gguf');
    // A new download keeps the previous percentage until its own first progress event.
    backend.send('tunnel:download', 63.2);
    backend.send('tunnel:status', { status: 'downloading', url: 'cloudflared', data: '' });
    expect($('.download-percent').textContent).toBe('63%');
    backend.send('tunnel:download', 7);
    expect($('.download-percent').textContent).toBe('7%');
    backend.send('tunnel:status', { status: 'starting', url: '', data: '' });
    expect($('.download-overlay')).toBeNull();
  });
});

describe('events', () => {
  it('follows the tunnel: warm-up over a code, empty data keeps the code, errors keep it', async () => {
    const { backend } = await startPage(idleAnswers({ GetStatus: 'starting' }));
    backend.send('tunnel:status', { status: 'warming_up', url: 'https://a.example', data: '' });
    expect(qrBox()).toBe('spinner');
    backend.send('tunnel:status', { status: 'connected', url: 'https://a.example', data: CODE });
    expect(qrBox()).toBe('image');
    backend.send('tunnel:status', { status: 'warming_up', url: '', data: '' });
    expect(qrBox()).toBe('spinner');
    backend.send('tunnel:status', { status: 'connected', url: 'https://a.example', data: '' });
    expect($('img.qr-code').getAttribute('src')).toBe(CODE);
    backend.send('tunnel:status', { status: 'error', url: '', data: 'Failed to start tunnel: boom' });
    expect($('img.qr-code').getAttribute('src')).toBe(CODE);
    expect($('.qr-hint').textContent).toBe('Scan to connect');
    expect(root.textContent).not.toContain('boom'); // the failure text shows only through the log
    // "data" on a status other than connected is not a code
    backend.send('tunnel:status', { status: 'disconnected', url: '', data: 'data:image/png;base64,other' });
    expect($('img.qr-code').getAttribute('src')).toBe(CODE);
  });

  it('writes the log strip from log and model events', async () => {
    const { backend } = await startPage(idleAnswers({ GetLatestLog: 'App starting...' }));
    expect($('.log-strip').textContent).toBe('App starting...');
    const steps = [
      ['app:log', 'Starting services...', 'Starting services...'],
      ['app:modelLoading', 'mine.gguf', 'Loading model: mine.gguf\u2026'],
      ['app:modelLoaded', 'mine.gguf', 'Model loaded: mine.gguf'],
      ['app:log', '', ''],
      ['app:log', null, ''],
    ];
    for (const [event, payload, shown] of steps) {
      backend.send(event, payload);
      expect($('.log-strip').textContent).toBe(shown);
    }
    expect($('.log-strip').getAttribute('aria-live')).toBe('polite');
  });

  it('redraws on llama:status without using its payload', async () => {
    const { page, backend } = await startPage(idleAnswers());
    page.latestLog = 'changed behind the page';
    backend.send('llama:status', { status: 'error', message: 'Failed to start: x' });
    expect($('.log-strip').textContent).toBe('changed behind the page');
    expect(root.textContent).not.toContain('Failed to start');
  });

  it('keeps the animated elements through redraws, so their animations carry on', async () => {
    const { backend } = await startPage(idleAnswers({ GetStatus: 'downloading', GetDownloadingWhat: 'm.gguf' }));
    const before = [...root.querySelectorAll('.glow, .download-dot')];
    expect(before).toHaveLength(3);
    for (const percent of [10, 20, 30]) backend.send('tunnel:download', percent);
    expect([...root.querySelectorAll('.glow, .download-dot')]).toEqual(before);
    // Still in their places, with the content redrawn around them.
    expect($('.container > .glow:not(.glow-2)')).toBe(before[0]);
    expect($('.container > .glow.glow-2')).toBe(before[1]);
    expect($('.download-overlay-row > .download-dot')).toBe(before[2]);
    expect($('.download-percent').textContent).toBe('30%');
    // The bar jumps to its new width: a new element, so no width transition runs.
    const fill = $('.download-bar-fill');
    backend.send('tunnel:download', 40);
    expect($('.download-bar-fill')).not.toBe(fill);
    expect($('.download-bar-fill').style.width).toBe('40%');

    backend.send('tunnel:status', { status: 'warming_up', url: 'https://a.example', data: '' });
    expect($('.download-dot')).toBeNull();
    const spinner = $('.warmup-spinner');
    backend.send('app:log', 'Warming up model before showing QR...');
    expect($('.warmup-spinner')).toBe(spinner);
    expect($('.glow.glow-2')).toBe(before[1]);
  });

  it('touches only what changed: the rest of the page stays as it was', async () => {
    const { backend } = await startPage(idleAnswers({ GetStatus: 'connected', GetQRCode: CODE, GetLatestLog: 'one' }));
    const image = $('img.qr-code');
    const hint = $('.qr-hint');
    const hintText = hint.firstChild;
    const strip = $('.log-strip');
    backend.send('app:log', 'two');
    expect($('img.qr-code')).toBe(image);
    expect(image.getAttribute('src')).toBe(CODE);
    expect($('.qr-hint')).toBe(hint);
    expect(hint.firstChild).toBe(hintText);
    expect($('.log-strip')).toBe(strip);
    expect(strip.textContent).toBe('two');
    // What the new drawing lacks goes, as with fresh markup.
    backend.send('tunnel:status', { status: 'warming_up', url: '', data: '' });
    expect($('img.qr-code')).toBeNull();
    expect(root.querySelectorAll('.qr-container > *')).toHaveLength(1);
    root.querySelector('.log-strip').setAttribute('data-extra', 'x');
    backend.send('app:log', 'three');
    expect($('.log-strip').hasAttribute('data-extra')).toBe(false);
  });

  it('switches to the update screen for good when the gate blocks later', async () => {
    const { backend } = await startPage(idleAnswers());
    backend.send('app:updateRequired', '');
    expect($('.update-required-message').textContent).toBe(
      'Please download the latest version to continue.',
    );
    backend.send('tunnel:status', { status: 'connected', url: 'u', data: CODE });
    backend.send('app:updateRequired', 'Get version 2.');
    expect($('.qr-container')).toBeNull();
    expect($('.update-required-title').textContent).toBe('Update required');
    expect($('.update-required-message').textContent).toBe('Get version 2.');
  });
});

describe('backend text is shown literally', () => {
  const nasty = `<img src=x onerror="alert(1)"> & 'quoted' <b>bold</b>`;

  it.each([
    ['the log strip', { GetLatestLog: nasty }, '.log-strip'],
    ['the download name', { GetStatus: 'downloading', GetDownloadingWhat: nasty }, '.download-subtitle'],
  ])('in %s', async (_, answers, selector) => {
    await startPage(idleAnswers(answers));
    expect($(selector).textContent).toBe(nasty);
    expect($(selector).children).toHaveLength(0);
    expect(root.querySelector('b, img:not(.qr-code)')).toBeNull();
  });

  it('in the download hint and the update message', async () => {
    const { backend } = await startPage(idleAnswers({ GetStatus: 'downloading', GetDownloadingWhat: nasty }));
    expect($('.qr-hint').textContent).toBe(`Downloading: ${nasty}`);
    backend.send('app:updateRequired', nasty);
    expect($('.update-required-message').textContent).toBe(nasty);
    expect(root.querySelector('b, img')).toBeNull();
  });

  it('and a code that is not a plain data URL stays an image source', async () => {
    const odd = 'data:image/png;base64,AA" onerror="alert(1)';
    await startPage(idleAnswers({ GetStatus: 'connected', GetQRCode: odd }));
    const img = $('img.qr-code');
    expect(img.getAttribute('src')).toBe(odd);
    expect(img.hasAttribute('onerror')).toBe(false);
  });
});

describe('escapeHtml', () => {
  it.each([
    ['', ''],
    [undefined, ''],
    [null, ''],
    ['plain', 'plain'],
    ['a & b', 'a &amp; b'],
    ['&lt;', '&amp;lt;'],
    ['<p class="x">it\'s</p>', '&lt;p class=&quot;x&quot;&gt;it&#39;s&lt;/p&gt;'],
  ])('%j -> %j', (input, output) => {
    expect(escapeHtml(input)).toBe(output);
  });
});

describe('init', () => {
  it('subscribes to all seven events, then asks in order', async () => {
    const { backend } = await startPage(idleAnswers());
    expect(backend.asked).toEqual([
      'GetUpdateRequired',
      'GetStatus',
      'GetQRCode',
      'GetDownloadProgress',
      'GetDownloadingWhat',
      'GetLatestLog',
    ]);
    expect([...backend.handlers.keys()].sort()).toEqual([...EVENTS].sort());
    expect(log.log).not.toHaveBeenCalled();
  });

  it('shows the update screen chosen at start and never leaves it', async () => {
    const { backend } = await startPage(
      idleAnswers({ GetUpdateRequired: { needUpdate: true, message: 'A new <version>.' } }),
    );
    expect(backend.asked).toEqual(['GetUpdateRequired']);
    backend.send('tunnel:status', { status: 'connected', url: 'https://x', data: CODE });
    expect($('.container > main.main > .update-required')).not.toBeNull();
    expect($('.update-required-message').textContent).toBe('A new <version>.');
    expect($('.qr-container')).toBeNull();
    expect($('.log-strip')).toBeNull();
    expect($('.header .logo')).not.toBeNull();
  });

  it('hears what happens while its queries are under way', async () => {
    // The version check ends after the page asked for its verdict, before it asked the rest.
    const backend = fakeBackend(idleAnswers());
    const ask = backend.call;
    backend.call = (name) => {
      if (name === 'GetStatus') backend.send('app:updateRequired', 'Get version 2.');
      return ask(name);
    };
    await new PageController(root, backend, log).start();
    expect($('.update-required-message').textContent).toBe('Get version 2.');
  });

  it('stays on the main screen when the verdict has no message', async () => {
    const { backend } = await startPage(
      idleAnswers({ GetUpdateRequired: { needUpdate: true, message: '' } }),
    );
    expect($('.update-required')).toBeNull();
    expect(backend.handlers.size).toBe(EVENTS.length);
  });

  it('keeps earlier answers, skips the redraw, says so and still subscribes when a query fails', async () => {
    const { page, backend } = await startPage(
      idleAnswers({ GetStatus: 'downloading', GetQRCode: CODE }),
      { failing: ['GetDownloadProgress'] },
    );
    expect(log.log).toHaveBeenCalledWith('Waiting for backend...');
    expect(backend.asked).not.toContain('GetDownloadingWhat');
    expect(page.status).toBe('downloading');
    expect(page.qrCode).toBe(CODE);
    expect($('.download-overlay')).toBeNull(); // still the first drawing
    expect(backend.handlers.size).toBe(EVENTS.length);
    backend.send('llama:status', { status: 'running', message: '' });
    expect($('.download-overlay')).not.toBeNull();
    expect($('img.qr-code').getAttribute('src')).toBe(CODE);
  });

  it('ignores a failing GetLatestLog alone', async () => {
    await startPage(idleAnswers({ GetStatus: 'connected', GetQRCode: CODE }), { failing: ['GetLatestLog'] });
    expect(log.log).not.toHaveBeenCalled();
    expect(qrBox()).toBe('image');
    expect($('.log-strip').textContent).toBe('');
  });
});

describe('shell backend', () => {
  afterEach(() => {
    delete window.tolvar;
  });

  it('rejects queries and drops subscriptions while the shell is not there', async () => {
    await expect(shellBackend.call('GetStatus')).rejects.toThrow();
    expect(shellBackend.on('app:log', () => {})).toBe(false);
    const page = new PageController(root, shellBackend, log);
    await page.start();
    expect(log.log).toHaveBeenCalledWith('Waiting for backend...');
    expect($('.qr-hint').textContent).toBe('Waiting for tunnel\u2026');
  });

  it('forwards queries and subscriptions to window.tolvar', async () => {
    const fake = fakeBackend(idleAnswers({ GetStatus: 'connected', GetQRCode: CODE }));
    window.tolvar = { call: fake.call, on: fake.on };
    const page = new PageController(root, shellBackend, log);
    await page.start();
    expect(qrBox()).toBe('image');
    fake.send('tunnel:status', { status: 'warming_up', url: '', data: '' });
    expect(qrBox()).toBe('spinner');
  });

  it('turns a query that throws at once into a rejection', async () => {
    window.tolvar = {
      call() {
        throw new Error('bridge broken');
      },
      on() {},
    };
    await expect(shellBackend.call('GetStatus')).rejects.toThrow('bridge broken');
  });
});
