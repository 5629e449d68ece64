import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PageController, escapeHtml } from '../src/page.js';
import { shellBackend } from '../src/backend.js';
import { fakeBackend, idleAnswers } from './fake-backend.js';

const CODE = 'data:image/png;base64,iVBORw0KGgo=';
const PAGE_CODE = 'data:image/png;base64,cGFnZQ==';
const EVENTS = [
  'app:log',
  'app:updateRequired',
  'tunnel:status',
  'llama:status',
  'app:runtime',
  'tunnel:download',
  'app:modelLoading',
  'app:modelLoaded',
];
const llama = (status, message = '') => ({ status, message });
// Chats can be served: the tunnel is connected and the model server runs.
const SERVING = { GetStatus: 'connected', GetQRCode: CODE, GetLlamaStatus: llama('running') };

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
  if ($('.problem')) {
    expect($('.qr-container')).toBeNull();
    return 'problem';
  }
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

  // Offered only with a code to scan: a dead link is neither copied nor replaced.
  it.each([
    ['connected', CODE, 'running', ['Copy link', 'New link']],
    ['connected', CODE, 'starting', []],
    ['disconnected', CODE, 'running', []],
    ['warming_up', CODE, 'running', []],
    ['initializing', '', 'stopped', []],
  ])('status %s with code "%s" and a server %s shows %j', async (status, code, server, shown) => {
    await startPage(idleAnswers({ GetStatus: status, GetQRCode: code, GetLlamaStatus: llama(server) }));
    expect(actions()).toEqual(shown);
  });

  it('asks the shell to copy and says "Copied" for two seconds', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      const { backend } = await startPage(idleAnswers({ ...SERVING, CopyLink: true }));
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
    await startPage(idleAnswers({ ...SERVING, ...answers }), options);
    click('copy-link');
    await settle();
    expect(actions()[0]).toBe('Copy link');
  });

  it('asks for a new link and shows the new codes, both of them', async () => {
    const answers = idleAnswers({ ...SERVING, GetChatPageQRCode: PAGE_CODE, NewLink: true });
    const { backend } = await startPage(answers);
    answers.GetQRCode = NEW_CODE;
    answers.GetChatPageQRCode = 'data:image/png;base64,bmV3cGFnZQ==';
    click('new-link');
    await settle();
    expect(backend.asked.slice(-3)).toEqual(['NewLink', 'GetQRCode', 'GetChatPageQRCode']);
    expect($('img.qr-code').getAttribute('src')).toBe(NEW_CODE);
    click('show-page');
    expect($('img.qr-code').getAttribute('src')).toBe('data:image/png;base64,bmV3cGFnZQ==');
  });
});

describe('both links', () => {
  const click = (action) => $(`[data-action="${action}"]`).click();
  const settle = () => new Promise((done) => setTimeout(done, 0));
  const pressed = () =>
    [...root.querySelectorAll('.link-switch-option')].map((b) => [b.textContent, b.getAttribute('aria-pressed')]);

  it('shows the app\'s code by default and the chat page\'s on "Any phone"; copies what is shown', async () => {
    const { backend } = await startPage(
      idleAnswers({ ...SERVING, GetChatPageQRCode: PAGE_CODE, CopyLink: true, CopyChatPageLink: true }),
    );
    expect($('.link-switch').getAttribute('aria-label')).toBe('Code for');
    expect(pressed()).toEqual([['Phone app', 'true'], ['Any phone', 'false']]);
    expect($('img.qr-code').getAttribute('src')).toBe(CODE);
    // Right under the code, above the hint.
    expect($('.qr-container').nextElementSibling).toBe($('.link-switch'));
    expect($('.link-switch').nextElementSibling).toBe($('.qr-hint'));

    click('show-page');
    expect(pressed()).toEqual([['Phone app', 'false'], ['Any phone', 'true']]);
    expect($('img.qr-code').getAttribute('src')).toBe(PAGE_CODE);
    expect($('.qr-hint').textContent).toBe('Scan to connect');
    click('copy-link');
    await settle();
    click('show-app');
    click('copy-link');
    await settle();
    expect(backend.asked.filter((n) => n.startsWith('Copy'))).toEqual(['CopyChatPageLink', 'CopyLink']);
    expect($('img.qr-code').getAttribute('src')).toBe(CODE);
  });

  it('follows both codes in "connected" and keeps the chosen view through other statuses', async () => {
    const { backend } = await startPage(idleAnswers({ ...SERVING, GetChatPageQRCode: PAGE_CODE }));
    click('show-page');
    backend.send('tunnel:status', { status: 'warming_up', url: 'https://b.example', data: '' });
    expect($('.link-switch')).toBeNull();
    backend.send('tunnel:status', { status: 'connected', url: 'https://b.example', data: 'data:app2', pageData: 'data:page2' });
    expect($('img.qr-code').getAttribute('src')).toBe('data:page2');
    click('show-app');
    expect($('img.qr-code').getAttribute('src')).toBe('data:app2');
    // An empty code keeps the one there was, as for the app's.
    backend.send('tunnel:status', { status: 'connected', url: 'https://b.example', data: '', pageData: '' });
    click('show-page');
    expect($('img.qr-code').getAttribute('src')).toBe('data:page2');
  });

  it('offers no switch while the chat page\'s code is unknown', async () => {
    await startPage(idleAnswers(SERVING));
    expect($('.link-switch')).toBeNull();
    expect($('img.qr-code').getAttribute('src')).toBe(CODE);
  });
});

describe('failures', () => {
  const click = (action) => $(`[data-action="${action}"]`).click();
  const settle = () => new Promise((done) => setTimeout(done, 0));
  const button = () => $('[data-action="try-again"]');
  // Longer than any box it could be cut to, with markup in it.
  const LONG_ERROR = `Failed to download llama.cpp: <b>${'archive failed verification: sha256 0123456789abcdef '.repeat(60)}</b> end`;

  it('shows a failed stage\'s own text in full, escaped, with "Try again", also to a page that loads later', async () => {
    const { backend } = await startPage(idleAnswers({ GetStatus: 'error', GetError: LONG_ERROR }));
    expect(qrBox()).toBe('problem');
    expect($('.problem').getAttribute('role')).toBe('alert');
    expect($('.problem-title').textContent).toBe('Something went wrong');
    expect($('.problem-text').textContent).toBe(LONG_ERROR);
    expect($('.problem-text').children).toHaveLength(0);
    expect(button().textContent).toBe('Try again');
    expect(root.textContent).not.toContain('Scan to connect');
    expect(root.textContent).not.toContain('Waiting for tunnel');
    // A later failure replaces it; the next status ends it.
    backend.send('tunnel:status', { status: 'error', url: '', data: 'Failed to download cloudflared: 404' });
    expect($('.problem-text').textContent).toBe('Failed to download cloudflared: 404');
    backend.send('tunnel:status', { status: 'downloading', url: 'cloudflared', data: '' });
    expect($('.problem')).toBeNull();
  });

  it('"Try again" asks the backend once and is not offered again until the next status', async () => {
    const { backend } = await startPage(idleAnswers({ GetStatus: 'error', GetError: 'boom', TryAgain: true }));
    click('try-again');
    click('try-again');
    await settle();
    expect(backend.asked.filter((n) => n === 'TryAgain')).toHaveLength(1);
    expect(button().disabled).toBe(true);
    expect(button().textContent).toBe('Trying again\u2026');
    // The same failure again: offered again.
    backend.send('tunnel:status', { status: 'error', url: '', data: 'boom' });
    expect(button().disabled).toBe(false);
    expect(button().textContent).toBe('Try again');
  });

  it('offers "Try again" again when the call fails', async () => {
    await startPage(idleAnswers({ GetStatus: 'error', GetError: 'boom' }), { failing: ['TryAgain'] });
    click('try-again');
    await settle();
    expect(button().disabled).toBe(false);
  });

  it('shows a model server that failed, with its message and "Try again", in place of the code', async () => {
    const { backend } = await startPage(idleAnswers(SERVING));
    expect(qrBox()).toBe('image');
    backend.send('llama:status', { status: 'error', message: 'Failed to prepare model: <no space>' });
    expect(qrBox()).toBe('problem');
    expect($('.problem-title').textContent).toBe('The model server has a problem');
    expect($('.problem-text').textContent).toBe('Failed to prepare model: <no space>');
    expect(button().textContent).toBe('Try again');
    expect(root.textContent).not.toContain('Scan to connect');
    backend.send('llama:status', { status: 'starting', message: '' });
    expect(qrBox()).toBe('spinner');
    expect($('.warmup-text').textContent).toBe('Loading model');
    backend.send('llama:status', { status: 'running', message: '' });
    expect(qrBox()).toBe('image');
    expect($('.qr-hint').textContent).toBe('Scan to connect');
  });
});

describe('where the model runs', () => {
  const runtime = (gpu, gpuLayers, totalLayers, tokensPerSecond = 0, note = '') => ({
    gpu, gpuLayers, totalLayers, tokensPerSecond, note,
  });
  it.each([
    [runtime('Apple M2 Max (Metal)', 36, 36, 21.44), 'GPU: Apple M2 Max (Metal) \u00b7 36/36 layers \u00b7 21.4 tokens/s'],
    [runtime('AMD Radeon RX 6800 XT', 20, 36), 'GPU: AMD Radeon RX 6800 XT \u00b7 20/36 layers'],
    [runtime('AMD Radeon RX 6800 XT', 999, 0), 'GPU: AMD Radeon RX 6800 XT \u00b7 999 layers'],
    [runtime('', 0, 36, 7.25), 'CPU \u00b7 7.3 tokens/s'],
    [runtime('', 0, 0), 'CPU'],
  ])('%j reads "%s"', async (info, line) => {
    await startPage(idleAnswers({ ...SERVING, GetRuntime: info }));
    expect($('.runtime-line').textContent).toBe(line);
    expect($('.runtime-note')).toBeNull();
  });

  it('follows "app:runtime", says the note, and shows only while the server runs', async () => {
    const { backend } = await startPage(idleAnswers({ ...SERVING, GetLlamaStatus: llama('starting') }));
    expect($('.runtime')).toBeNull();
    backend.send('llama:status', { status: 'running', message: '' });
    expect($('.runtime-line').textContent).toBe('CPU');
    backend.send('app:runtime', runtime('Apple M1', 30, 36, 12, 'Using the CPU build: the Vulkan build failed here before'));
    expect($('.runtime-line').textContent).toBe('GPU: Apple M1 \u00b7 30/36 layers \u00b7 12.0 tokens/s');
    expect($('.runtime-note').textContent).toBe('Using the CPU build: the Vulkan build failed here before');
    backend.send('llama:status', { status: 'error', message: 'x' });
    expect($('.runtime')).toBeNull();
  });

  it('says why a drop did not take until the server\'s next status', async () => {
    const { backend } = await startPage(idleAnswers(SERVING));
    expect($('.llama-note')).toBeNull();
    const failed = 'Dropped model failed to load: mmproj.gguf: unknown model architecture: \'clip\'; back to first.gguf';
    backend.send('llama:status', { status: 'running', message: failed });
    expect($('.llama-note').textContent).toBe(failed);
    expect($('.runtime-line').textContent).toBe('CPU');
    backend.send('llama:status', { status: 'starting', message: '' });
    backend.send('llama:status', { status: 'running', message: '' });
    expect($('.llama-note')).toBeNull();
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
  // status, code, model server -> what the card holds, the hint, whether the download overlay
  // shows. "Scan to connect" only while chats can be served.
  const cases = [
    ['initializing', '', 'stopped', 'placeholder', 'Waiting for tunnel\u2026', false],
    ['starting', '', 'starting', 'placeholder', 'Waiting for tunnel\u2026', false],
    ['starting', CODE, 'running', 'placeholder', 'Waiting for tunnel\u2026', false],
    ['connected', CODE, 'running', 'image', 'Scan to connect', false],
    ['connected', '', 'running', 'placeholder', 'Waiting for tunnel\u2026', false],
    ['connected', CODE, 'starting', 'spinner', 'Loading the model\u2026', false],
    ['connected', CODE, 'stopped', 'spinner', 'The model server is restarting\u2026', false],
    ['connected', CODE, 'no_model', 'placeholder', 'No model yet: drop a .gguf file on this window', false],
    ['connected', CODE, 'error', 'problem', null, false],
    ['error', CODE, 'running', 'problem', null, false],
    ['error', '', 'stopped', 'problem', null, false],
    ['disconnected', CODE, 'running', 'spinner', 'Tunnel lost: reconnecting\u2026', false],
    ['warming_up', '', 'starting', 'spinner', 'Warming up model\u2026', false],
    ['warming_up', CODE, 'running', 'spinner', 'Warming up model\u2026', false],
    ['warming_up', CODE, 'error', 'spinner', 'Warming up model\u2026', false],
    ['downloading', '', 'stopped', 'placeholder', 'Downloading: model', true],
    ['downloading', '', 'error', 'placeholder', 'Downloading: model', true],
    ['downloading', CODE, 'running', 'image', 'Downloading: cloudflared', true],
  ];
  it.each(cases)('status %s, code "%s", server %s', async (status, code, server, box, hint, overlay) => {
    const what = hint === 'Downloading: cloudflared' ? 'cloudflared' : '';
    await startPage(
      idleAnswers({ GetStatus: status, GetQRCode: code, GetDownloadingWhat: what, GetLlamaStatus: llama(server) }),
    );
    expect(qrBox()).toBe(box);
    expect($('.qr-hint')?.textContent ?? null).toBe(hint);
    expect($('.download-overlay') !== null).toBe(overlay);
    if (box === 'image') {
      expect($('img.qr-code').getAttribute('src')).toBe(code);
      expect($('img.qr-code').alt).toBe('QR Code');
    }
    if (box === 'spinner' && status === 'warming_up') expect($('.qr-warmup .warmup-text').textContent).toBe('Warming up');
    if (status === 'disconnected') expect($('.warmup-text').textContent).toBe('Reconnecting');
  });

  it('shows the llama.cpp download by name', async () => {
    await startPage(idleAnswers({ GetStatus: 'downloading', GetDownloadingWhat: 'llama.cpp' }));
    expect($('.qr-hint').textContent).toBe('Downloading: llama.cpp');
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
  it('follows the tunnel: warm-up over a code, empty data keeps the code, an error shows its text', async () => {
    const { backend } = await startPage(idleAnswers({ GetStatus: 'starting', GetLlamaStatus: llama('running') }));
    backend.send('tunnel:status', { status: 'warming_up', url: 'https://a.example', data: '' });
    expect(qrBox()).toBe('spinner');
    backend.send('tunnel:status', { status: 'connected', url: 'https://a.example', data: CODE });
    expect(qrBox()).toBe('image');
    backend.send('tunnel:status', { status: 'warming_up', url: '', data: '' });
    expect(qrBox()).toBe('spinner');
    backend.send('tunnel:status', { status: 'connected', url: 'https://a.example', data: '' });
    expect($('img.qr-code').getAttribute('src')).toBe(CODE);
    backend.send('tunnel:status', { status: 'error', url: '', data: 'Failed to start tunnel: boom' });
    expect(qrBox()).toBe('problem');
    expect($('.problem-text').textContent).toBe('Failed to start tunnel: boom');
    // "data" on a status other than connected is not a code, and the code stays for later
    backend.send('tunnel:status', { status: 'disconnected', url: '', data: 'data:image/png;base64,other' });
    expect(qrBox()).toBe('spinner');
    backend.send('tunnel:status', { status: 'connected', url: 'https://a.example', data: '' });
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
    const { backend } = await startPage(idleAnswers({ ...SERVING, GetLatestLog: 'one' }));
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

  const running = llama('running');
  it.each([
    ['the log strip', { GetLatestLog: nasty }, '.log-strip', nasty],
    ['the download name', { GetStatus: 'downloading', GetDownloadingWhat: nasty }, '.download-subtitle', nasty],
    ['an error', { GetStatus: 'error', GetError: nasty }, '.problem-text', nasty],
    ['the model server\'s message', { GetLlamaStatus: llama('error', nasty) }, '.problem-text', nasty],
    ['the GPU\'s name', { GetLlamaStatus: running, GetRuntime: { gpu: nasty } }, '.runtime-line', `GPU: ${nasty}`],
    ['the runtime note', { GetLlamaStatus: running, GetRuntime: { note: nasty } }, '.runtime-note', nasty],
    ['a word about a drop', { GetLlamaStatus: llama('running', nasty), GetRuntime: {} }, '.llama-note', nasty],
  ])('in %s', async (_, answers, selector, shown) => {
    await startPage(idleAnswers(answers));
    expect($(selector).textContent).toBe(shown);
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
    await startPage(idleAnswers({ ...SERVING, GetQRCode: odd }));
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
  it('subscribes to every event, then asks in order', async () => {
    const { backend } = await startPage(idleAnswers());
    expect(backend.asked).toEqual([
      'GetUpdateRequired',
      'GetStatus',
      'GetQRCode',
      'GetDownloadProgress',
      'GetDownloadingWhat',
      'GetChatPageQRCode',
      'GetError',
      'GetLlamaStatus',
      'GetRuntime',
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
    await startPage(idleAnswers(SERVING), { failing: ['GetLatestLog'] });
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
    const fake = fakeBackend(idleAnswers(SERVING));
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
