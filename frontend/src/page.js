// The status page controller: asks the backend once for its state, then follows its events and
// redraws the whole page after each one. It says what is true: a failure with its own text and a
// way to try again, a model server that is loading or has failed, a tunnel that reconnects; the
// code is offered for scanning only while chats can be served.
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
    this.pageCode = '';
    this.status = 'initializing';
    this.error = '';
    this.llamaStatus = 'stopped';
    this.llamaMessage = '';
    this.runtime = null;
    this.downloadProgress = 0;
    this.downloadingWhat = '';
    this.updateRequired = '';
    this.latestLog = '';
    this.view = 'app'; // which code shows: the companion app's ("app") or the chat page's ("page")
    this.copied = false;
    this.copiedTimer = null;
    this.retrying = false; // "Try again" was asked; until the next status, it is not offered again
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
      this.pageCode = text(await this.backend.call('GetChatPageQRCode'));
      this.error = text(await this.backend.call('GetError'));
      this.setLlama(await this.backend.call('GetLlamaStatus'));
      this.setRuntime(await this.backend.call('GetRuntime'));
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

  setLlama(report) {
    const r = report || {};
    this.llamaStatus = text(r.status) || 'stopped';
    this.llamaMessage = text(r.message);
  }

  setRuntime(info) {
    if (!info || typeof info !== 'object') return;
    const count = (v) => (Number.isFinite(Number(v)) ? Number(v) : 0);
    this.runtime = {
      gpu: text(info.gpu),
      gpuLayers: count(info.gpuLayers),
      totalLayers: count(info.totalLayers),
      tokensPerSecond: count(info.tokensPerSecond),
      note: text(info.note),
    };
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
        this.error = this.status === 'error' ? text(p.data) : '';
        if (this.status === 'connected' && p.data) this.qrCode = text(p.data);
        if (this.status === 'connected' && p.pageData) this.pageCode = text(p.pageData);
        if (this.status === 'downloading' && p.url) this.downloadingWhat = text(p.url);
        this.retrying = false;
      },
      'llama:status': (payload) => {
        this.setLlama(payload);
        this.retrying = false;
      },
      'app:runtime': (payload) => {
        this.setRuntime(payload);
      },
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
    // Set through the DOM, never spliced into markup: a code is only ever an image source.
    if (image) image.setAttribute('src', this.shownCode());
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

  // Chats reach the model only through a connected tunnel to a running server.
  serving() {
    return this.status === 'connected' && this.llamaStatus === 'running';
  }

  // The code to scan: the chat page's while that one is chosen and known, else the app's.
  shownCode() {
    return this.view === 'page' && this.pageCode ? this.pageCode : this.qrCode;
  }

  // What stopped the way to a chat, when something failed: its title and its own text. A failed
  // stage comes first; a model server that failed is the next thing that stops every chat.
  problem() {
    if (this.status === 'error') return { title: 'Something went wrong', detail: this.error };
    if (this.status === 'warming_up' || this.status === 'downloading') return null;
    if (this.llamaStatus === 'error') return { title: 'The model server has a problem', detail: this.llamaMessage };
    return null;
  }

  // The card: what it holds, and the hint below it.
  card() {
    const spinner = (label, hint) => ({ box: 'spinner', label, hint });
    if (this.status === 'warming_up') return spinner('Warming up', 'Warming up model\u2026');
    if (this.status === 'downloading') {
      return {
        box: this.qrCode ? 'image' : 'placeholder',
        hint: `Downloading: ${escapeHtml(this.downloadingWhat || 'model')}`,
      };
    }
    if (this.status === 'disconnected') return spinner('Reconnecting', 'Tunnel lost: reconnecting\u2026');
    if (this.status === 'connected') {
      if (this.llamaStatus === 'starting') return spinner('Loading model', 'Loading the model\u2026');
      if (this.llamaStatus === 'stopped') return spinner('Restarting', 'The model server is restarting\u2026');
      if (this.llamaStatus === 'no_model') {
        return { box: 'placeholder', hint: 'No model yet: drop a .gguf file on this window' };
      }
      if (this.serving() && this.qrCode) return { box: 'image', hint: 'Scan to connect' };
    }
    return { box: 'placeholder', hint: 'Waiting for tunnel\u2026' };
  }

  qrBox(card) {
    if (card.box === 'spinner') {
      return `<div class="qr-warmup"><div class="warmup-spinner"></div><span class="warmup-text">${card.label}</span></div>`;
    }
    if (card.box === 'image') {
      const alt = this.view === 'page' && this.pageCode ? 'QR Code of the chat page' : 'QR Code';
      return `<img class="qr-code" alt="${alt}">`;
    }
    return `<div class="qr-placeholder">${qrPlaceholderIcon}</div>`;
  }

  // Which code shows: only while a scan would lead to a chat, and both codes are there.
  linkSwitch() {
    if (!this.serving() || !this.qrCode || !this.pageCode) return '';
    const option = (view, label) =>
      `<button type="button" class="link-switch-option" data-action="show-${view}" aria-pressed="${this.view === view}">${label}</button>`;
    return `<div class="link-switch" role="group" aria-label="Code for">
  ${option('app', 'Phone app')}${option('page', 'Any phone')}
</div>`;
  }

  // Shown with a code to scan only: the link they copy or replace is the one the code holds.
  linkActions() {
    if (!this.serving() || !this.qrCode) return '';
    return `<div class="link-actions">
  <button type="button" class="link-action" data-action="copy-link">${this.copied ? 'Copied' : 'Copy link'}</button>
  <button type="button" class="link-action" data-action="new-link">New link</button>
</div>`;
  }

  // The failure's own text, whole (it scrolls when it is long), and a way to run the stage again.
  problemPanel(problem) {
    const button = this.retrying
      ? `<button type="button" class="try-again" data-action="try-again" disabled>Trying again\u2026</button>`
      : `<button type="button" class="try-again" data-action="try-again">Try again</button>`;
    return `<div class="problem" role="alert">
    <h2 class="problem-title">${problem.title}</h2>
    <div class="problem-text" tabindex="0" role="region" aria-label="What went wrong">${escapeHtml(problem.detail) || 'No details were given.'}</div>
    ${button}
  </div>`;
  }

  // Where the model runs and how fast it answered last; only while it runs.
  runtimeLine() {
    const r = this.runtime;
    if (!r || this.llamaStatus !== 'running') return '';
    let place = 'CPU';
    if (r.gpu) {
      place = `GPU: ${escapeHtml(r.gpu)}`;
      if (r.totalLayers > 0) place += ` \u00b7 ${r.gpuLayers}/${r.totalLayers} layers`;
      else if (r.gpuLayers > 0) place += ` \u00b7 ${r.gpuLayers} layers`;
    }
    const speed = r.tokensPerSecond > 0 ? ` \u00b7 ${r.tokensPerSecond.toFixed(1)} tokens/s` : '';
    const note = r.note ? `<p class="runtime-note">${escapeHtml(r.note)}</p>` : '';
    // What the model server's supervisor said while it runs: a drop refused, or given up for the
    // model before it. It stands until the server's next status.
    const said = this.llamaMessage ? `<p class="runtime-note llama-note">${escapeHtml(this.llamaMessage)}</p>` : '';
    return `<div class="runtime"><p class="runtime-line">${place}${speed}</p>${note}${said}</div>`;
  }

  // The link holds the key, so the page never sees it: the shell writes the clipboard.
  async copyLink() {
    let done = false;
    try {
      const action = this.view === 'page' && this.pageCode ? 'CopyChatPageLink' : 'CopyLink';
      done = (await this.backend.call(action)) === true;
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

  // The new codes also arrive as a "connected" event; asking for them draws them even if the
  // event went by while this call was under way.
  async newLink() {
    try {
      await this.backend.call('NewLink');
      const code = text(await this.backend.call('GetQRCode'));
      const pageCode = text(await this.backend.call('GetChatPageQRCode'));
      if (code) this.qrCode = code;
      if (pageCode) this.pageCode = pageCode;
      this.copied = false;
      this.render();
    } catch {
      // the old code stays; it still works
    }
  }

  async tryAgain() {
    if (this.retrying) return;
    this.retrying = true;
    this.render();
    try {
      await this.backend.call('TryAgain');
    } catch {
      this.retrying = false; // not asked: offer it again
      this.render();
    }
  }

  showCode(view) {
    if (this.view === view) return;
    this.view = view;
    this.copied = false;
    this.render();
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

  codeSection() {
    const problem = this.problem();
    if (problem) return `<div class="qr-section visible">${this.problemPanel(problem)}</div>`;
    const card = this.card();
    return `<div class="qr-section visible">
    <div class="qr-container">${this.qrBox(card)}</div>
    ${this.linkSwitch()}
    <p class="qr-hint">${card.hint}</p>
    ${this.linkActions()}
  </div>`;
  }

  mainScreen() {
    return `<div class="container">
${header()}
<main class="main">
  ${this.codeSection()}
  ${this.runtimeLine()}
  <div class="drop-info">${dropIcon}<span>Drop .gguf file to load custom model</span></div>
</main>
${this.status === 'downloading' ? this.downloadOverlay() : ''}
<div class="log-strip" role="status" aria-live="polite">${escapeHtml(this.latestLog)}</div>
</div>`;
  }

  // The page's only input: the link's switch and actions and "Try again"; file drops reach the
  // backend through the shell. One listener on the root survives every redraw.
  attachEventListeners() {
    this.root.addEventListener('click', (event) => {
      const button = event.target.closest && event.target.closest('[data-action]');
      if (!button || !this.root.contains(button)) return;
      const actions = {
        'copy-link': () => this.copyLink(),
        'new-link': () => this.newLink(),
        'try-again': () => this.tryAgain(),
        'show-app': () => this.showCode('app'),
        'show-page': () => this.showCode('page'),
      };
      const act = actions[button.dataset.action];
      if (act) act();
    });
  }
}
