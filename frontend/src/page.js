// The status page controller: asks the backend once for its state, then follows its events and
// redraws the whole page after each one.
import { dropIcon, logoIcon, qrPlaceholderIcon } from './icons.js';

const DEFAULT_UPDATE_MESSAGE = 'Please download the latest version to continue.';
const COPIED_MS = 2000;

export function escapeHtml(text) {
  if (text === undefined || text === null || text === '') return '';
  return String(text)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

const text = (value) => (value === undefined || value === null ? '' : String(value));

// Makes `have` the same as `want` where it stands; false when it cannot (another kind of node).
function morphNode(have, want) {
  if (have.nodeType !== want.nodeType || have.nodeName !== want.nodeName) return false;
  if (have.nodeType === Node.TEXT_NODE || have.nodeType === Node.COMMENT_NODE) {
    if (have.nodeValue !== want.nodeValue) have.nodeValue = want.nodeValue;
    return true;
  }
  if (have.nodeType !== Node.ELEMENT_NODE) return false;
  // A new inline style (the bar's width) comes with a new element, as it always did: changing it
  // in place would start the width transition, a layout animation at every progress event.
  if (have.getAttribute('style') !== want.getAttribute('style')) return false;
  for (const { name } of [...have.attributes]) if (!want.hasAttribute(name)) have.removeAttribute(name);
  for (const { name, value } of [...want.attributes]) {
    if (have.getAttribute(name) !== value) have.setAttribute(name, value);
  }
  morphChildren(have, want);
  return true;
}

// Brings the children of `target` in line with those of `source`, keeping every node that is
// already right. The outcome is the markup of `source`, as if it had replaced the content; but
// the engine repaints only what changed (during a download, the percentage and the bar, not the
// whole window with its blurred shadows ten times a second), and animated elements keep their
// phase instead of restarting at every event.
function morphChildren(target, source) {
  const wanted = [...source.childNodes];
  wanted.forEach((want, i) => {
    const have = target.childNodes[i];
    if (!have) target.appendChild(want);
    else if (!morphNode(have, want)) target.replaceChild(want, have);
  });
  while (target.childNodes.length > wanted.length) target.lastChild.remove();
}

function header() {
  return `<div class="glow" aria-hidden="true"></div>
<div class="glow glow-2" aria-hidden="true"></div>
<header class="header"><div class="logo">${logoIcon}<span class="logo-text">Tolvar</span></div></header>`;
}

export class PageController {
  // root: the element to draw into; backend: { call(name), on(event, handler) }.
  constructor(root, backend, log = console) {
    this.root = root;
    this.backend = backend;
    this.log = log;
    this.qrCode = '';
    this.status = 'initializing';
    this.downloadProgress = 0;
    this.downloadingWhat = '';
    this.updateRequired = '';
    this.latestLog = '';
    this.copied = false;
    this.copiedTimer = null;
  }

  // Draws once and starts init without waiting for it; the returned promise is init's.
  start() {
    this.attachEventListeners();
    this.render();
    return this.init();
  }

  // Subscribes first: an event sent while the queries are under way would otherwise be lost for
  // good (the verdict of a version check that ends meanwhile, the last "connected"). The shell
  // delivers answers and events in the order it sends them, so an answer is never older than an
  // event that came before it.
  async init() {
    this.subscribe();
    try {
      const verdict = await this.backend.call('GetUpdateRequired');
      if (verdict && verdict.needUpdate === true && verdict.message) {
        this.updateRequired = text(verdict.message);
        this.render();
        return; // the update screen is final
      }
      this.status = text(await this.backend.call('GetStatus'));
      this.qrCode = text(await this.backend.call('GetQRCode'));
      this.downloadProgress = Number(await this.backend.call('GetDownloadProgress')) || 0;
      this.downloadingWhat = text(await this.backend.call('GetDownloadingWhat'));
      try {
        this.latestLog = text(await this.backend.call('GetLatestLog'));
      } catch {
        // the log strip simply stays as it is
      }
      this.render();
    } catch {
      this.log.log('Waiting for backend...');
    }
  }

  subscribe() {
    const handlers = {
      'app:log': (payload) => {
        this.latestLog = text(payload);
      },
      'app:updateRequired': (payload) => {
        this.updateRequired = text(payload) || DEFAULT_UPDATE_MESSAGE;
      },
      'tunnel:status': (payload) => {
        const p = payload || {};
        this.status = text(p.status);
        if (this.status === 'connected' && p.data) this.qrCode = text(p.data);
        if (this.status === 'downloading' && p.url) this.downloadingWhat = text(p.url);
      },
      'llama:status': () => {},
      'tunnel:download': (payload) => {
        const percent = Number(payload);
        if (Number.isFinite(percent)) this.downloadProgress = percent;
      },
      'app:modelLoading': (payload) => {
        this.latestLog = `Loading model: ${text(payload)}\u2026`;
      },
      'app:modelLoaded': (payload) => {
        this.latestLog = `Model loaded: ${text(payload)}`;
      },
    };
    for (const [name, apply] of Object.entries(handlers)) {
      this.backend.on(name, (payload) => {
        apply(payload);
        this.render();
      });
    }
  }

  // Draws the whole content afresh and puts it in place of the old (see morphChildren).
  render() {
    const drawing = document.createElement('template');
    drawing.innerHTML = this.updateRequired ? this.updateScreen() : this.mainScreen();
    const image = drawing.content.querySelector('img.qr-code');
    // Set through the DOM, never spliced into markup: the code is only ever an image source.
    if (image) image.setAttribute('src', this.qrCode);
    morphChildren(this.root, drawing.content);
  }

  updateScreen() {
    return `<div class="container">
${header()}
<main class="main">
  <div class="update-required">
    <h2 class="update-required-title">Update required</h2>
    <p class="update-required-message">${escapeHtml(this.updateRequired)}</p>
  </div>
</main>
</div>`;
  }

  qrBox() {
    if (this.status === 'warming_up') {
      return `<div class="qr-warmup"><div class="warmup-spinner"></div><span class="warmup-text">Warming up</span></div>`;
    }
    if (this.qrCode) return `<img class="qr-code" alt="QR Code">`;
    return `<div class="qr-placeholder">${qrPlaceholderIcon}</div>`;
  }

  // Shown with the code only: the link they copy or replace is the one the code holds.
  linkActions() {
    if (this.status === 'warming_up' || !this.qrCode) return '';
    return `<div class="link-actions">
  <button type="button" class="link-action" data-action="copy-link">${this.copied ? 'Copied' : 'Copy link'}</button>
  <button type="button" class="link-action" data-action="new-link">New link</button>
</div>`;
  }

  // The link holds the key, so the page never sees it: the shell writes the clipboard.
  async copyLink() {
    let done = false;
    try {
      done = (await this.backend.call('CopyLink')) === true;
    } catch {
      // nothing was copied; the button keeps its word
    }
    if (!done) return;
    this.copied = true;
    clearTimeout(this.copiedTimer);
    this.copiedTimer = setTimeout(() => {
      this.copied = false;
      this.render();
    }, COPIED_MS);
    this.render();
  }

  // The new code also arrives as a "connected" event; asking for it draws it even if the event
  // went by while this call was under way.
  async newLink() {
    try {
      await this.backend.call('NewLink');
      const code = text(await this.backend.call('GetQRCode'));
      if (code) this.qrCode = code;
      this.copied = false;
      this.render();
    } catch {
      // the old code stays; it still works
    }
  }

  hint() {
    if (this.status === 'downloading') return `Downloading: ${escapeHtml(this.downloadingWhat || 'model')}`;
    if (this.status === 'warming_up') return 'Warming up model\u2026';
    if (this.qrCode) return 'Scan to connect';
    return 'Waiting for tunnel\u2026';
  }

  downloadOverlay() {
    const progress = this.downloadProgress;
    const percent = Math.round(progress); // halves upward: 99.5 shows 100
    const width = Math.min(100, Math.max(0, progress));
    return `<div class="download-overlay" role="group" aria-label="Downloading model">
  <div class="download-overlay-row">
    <div class="download-dot"></div>
    <div class="download-text">
      <div class="download-title">Downloading model</div>
      <div class="download-subtitle">${escapeHtml(this.downloadingWhat) || 'Preparing...'}</div>
    </div>
    <div class="download-percent">${percent}%</div>
  </div>
  <div class="download-bar"><div class="download-bar-fill" style="width: ${width}%"></div></div>
</div>`;
  }

  mainScreen() {
    return `<div class="container">
${header()}
<main class="main">
  <div class="qr-section visible">
    <div class="qr-container">${this.qrBox()}</div>
    <p class="qr-hint">${this.hint()}</p>
    ${this.linkActions()}
  </div>
  <div class="drop-info">${dropIcon}<span>Drop .gguf file to load custom model</span></div>
</main>
${this.status === 'downloading' ? this.downloadOverlay() : ''}
<div class="log-strip" role="status" aria-live="polite">${escapeHtml(this.latestLog)}</div>
</div>`;
  }

  // The link's two actions are the page's only input: file drops reach the backend through the
  // shell. One listener on the root survives every redraw.
  attachEventListeners() {
    this.root.addEventListener('click', (event) => {
      const button = event.target.closest && event.target.closest('[data-action]');
      if (!button || !this.root.contains(button)) return;
      if (button.dataset.action === 'copy-link') this.copyLink();
      if (button.dataset.action === 'new-link') this.newLink();
    });
  }
}
