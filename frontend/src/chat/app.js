// The chat page: one conversation on screen, the composer at the bottom, the saved chats behind a
// button. Replies stream in as they are produced and are drawn as Markdown (markdown.js) at most
// a few times a second, however fast the pieces come; the conversation is saved as it grows.
import { FAILURES, streamChat } from './api.js';
import { renderMarkdown } from './markdown.js';
import { ChatStore, newConversation, requestMessages, titleOf } from './store.js';

const COPIED_MS = 2000;
const SAVE_EVERY_MS = 400;
const NEAR_BOTTOM_PX = 96;

const NOTES = {
  stopped: 'Stopped',
  cutOff: 'Cut off',
};

export function formatSpeed(speed) {
  if (!(typeof speed === 'number' && speed > 0 && Number.isFinite(speed))) return '';
  return `${speed >= 10 ? Math.round(speed) : speed.toFixed(1)} tokens/s`;
}

function el(doc, tag, props = {}, children = []) {
  const node = doc.createElement(tag);
  for (const [name, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (name === 'text') node.textContent = value;
    else if (name === 'className') node.className = value;
    else node.setAttribute(name, value === true ? '' : String(value));
  }
  node.append(...children);
  return node;
}

export class ChatApp {
  // root: the element to draw into; endpoint: the chat API's address.
  constructor(root, { endpoint, store = new ChatStore(), fetchImpl, now = () => Date.now() } = {}) {
    this.root = root;
    this.doc = root.ownerDocument;
    this.endpoint = endpoint;
    this.store = store;
    this.fetchImpl = fetchImpl;
    this.now = now;
    const saved = store.load();
    this.conversations = saved.conversations;
    this.current = this.conversations.find((c) => c.id === saved.currentId) ?? null;
    if (!this.current) {
      this.current = newConversation(now());
      this.conversations.unshift(this.current);
    }
    this.request = null; // the reply arriving: { controller, message, node, conversation }
    this.drawTimer = null;
    this.drawCost = 0;
    this.saveTimer = null;
    this.listOpen = false;
  }

  start() {
    this.build();
    this.showConversation();
    this.root.addEventListener('click', (event) => this.onClick(event));
    this.form.addEventListener('submit', (event) => {
      event.preventDefault();
      if (this.request) this.stop();
      else this.send();
    });
    this.input.addEventListener('keydown', (event) => this.onKey(event));
    this.input.addEventListener('input', () => this.fitInput());
    // A reload or a closed tab: what has arrived is kept.
    const keep = () => this.saveNow();
    this.doc.defaultView?.addEventListener('pagehide', keep);
    this.doc.addEventListener('visibilitychange', () => {
      if (this.doc.visibilityState === 'hidden') keep();
    });
    this.saveNow();
  }

  // ---- the frame --------------------------------------------------------------------------
  build() {
    const d = this.doc;
    this.toggle = el(d, 'button', {
      type: 'button', className: 'bar-button', 'data-action': 'toggle-chats',
      'aria-expanded': 'false', 'aria-controls': 'chat-list', text: 'Chats',
    });
    const fresh = el(d, 'button', { type: 'button', className: 'bar-button', 'data-action': 'new-chat', text: 'New chat' });
    const header = el(d, 'header', { className: 'bar' }, [this.toggle, el(d, 'h1', { className: 'bar-title', text: 'Tolvar' }), fresh]);
    this.listNode = el(d, 'ul', { className: 'chat-list-items' });
    this.listPanel = el(d, 'nav', { id: 'chat-list', className: 'chat-list', 'aria-label': 'Saved chats', hidden: true }, [this.listNode]);
    this.messagesNode = el(d, 'ol', { className: 'messages' });
    this.emptyNode = el(d, 'p', { className: 'empty', text: 'Ask anything. The model on your computer answers here.' });
    // Focusable: a conversation of plain text has nothing else to focus, and a keyboard could not
    // scroll it.
    this.scroller = el(d, 'main', { className: 'conversation', 'aria-label': 'Conversation', tabindex: '0' }, [this.emptyNode, this.messagesNode]);
    this.announcer = el(d, 'div', { className: 'sr-only', role: 'status', 'aria-live': 'polite' });
    this.input = el(d, 'textarea', {
      id: 'prompt', className: 'composer-input', rows: '1', placeholder: 'Message',
      autocomplete: 'off', spellcheck: 'true',
    });
    this.sendButton = el(d, 'button', { type: 'submit', className: 'composer-send', 'data-action': 'send', text: 'Send' });
    this.form = el(d, 'form', { className: 'composer', 'aria-label': 'Write a message' }, [
      el(d, 'label', { for: 'prompt', className: 'sr-only', text: 'Message' }),
      this.input,
      this.sendButton,
    ]);
    this.root.replaceChildren(header, this.listPanel, this.scroller, this.announcer, this.form);
  }

  announce(text) {
    this.announcer.textContent = text;
  }

  // ---- the conversation on screen -----------------------------------------------------------
  showConversation() {
    this.messagesNode.replaceChildren(...this.current.messages.map((m, i) => this.messageNode(m, i)));
    this.emptyNode.hidden = this.current.messages.length > 0;
    this.drawList();
    this.scrollToEnd(true);
  }

  messageNode(message, index) {
    const d = this.doc;
    const mine = message.role === 'user';
    const node = el(d, 'li', { className: `msg ${mine ? 'msg-user' : 'msg-assistant'}`, 'data-index': index });
    node.append(el(d, 'span', { className: 'sr-only', text: mine ? 'You:' : 'Tolvar:' }));
    const body = el(d, 'div', { className: mine ? 'msg-body msg-text' : 'msg-body md' });
    node.append(body);
    this.fillMessage(node, message, index);
    return node;
  }

  // Draws a message's body, notes and actions from the message.
  fillMessage(node, message, index) {
    const d = this.doc;
    const body = node.querySelector('.msg-body');
    if (message.role === 'user') {
      body.textContent = message.content;
      return;
    }
    const started = performance.now();
    if (message.content) body.replaceChildren(renderMarkdown(message.content));
    else if (message.status === 'streaming') body.replaceChildren(this.typingNode());
    else body.replaceChildren();
    this.drawCost = performance.now() - started;

    for (const old of node.querySelectorAll('.msg-meta, .msg-error')) old.remove();
    const meta = [NOTES[message.status], formatSpeed(message.speed)].filter(Boolean);
    if (meta.length) node.append(el(d, 'p', { className: `msg-meta${message.status === 'cutOff' ? ' msg-meta-warn' : ''}`, text: meta.join(' \u00b7 ') }));
    if (message.status === 'error' || message.status === 'cutOff') {
      const box = el(d, 'div', { className: 'msg-error' }, [el(d, 'p', { text: message.error || FAILURES.cutOff })]);
      const last = index === this.current.messages.length - 1;
      if (last && message.retry !== false) {
        box.append(el(d, 'button', { type: 'button', className: 'retry', 'data-action': 'retry', text: 'Try again' }));
      }
      node.append(box);
    }
  }

  typingNode() {
    const d = this.doc;
    const dots = el(d, 'span', { className: 'typing-dots', 'aria-hidden': 'true' }, [el(d, 'span'), el(d, 'span'), el(d, 'span')]);
    return el(d, 'span', { className: 'typing' }, [el(d, 'span', { className: 'sr-only', text: 'Waiting for the reply' }), dots]);
  }

  nearBottom() {
    const s = this.scroller;
    return s.scrollHeight - s.scrollTop - s.clientHeight <= NEAR_BOTTOM_PX;
  }

  scrollToEnd(force = false) {
    if (force || this.followReply) this.scroller.scrollTop = this.scroller.scrollHeight;
  }

  // ---- the saved chats -----------------------------------------------------------------------
  drawList() {
    const d = this.doc;
    const items = this.conversations
      .filter((c) => c.messages.length || c === this.current)
      .map((c) => {
        const title = titleOf(c);
        const open = el(d, 'button', {
          type: 'button', className: 'chat-open', 'data-action': 'open-chat', 'data-id': c.id,
          'aria-current': c === this.current ? 'true' : undefined, text: title,
        });
        const remove = el(d, 'button', {
          type: 'button', className: 'chat-delete', 'data-action': 'delete-chat', 'data-id': c.id,
          'aria-label': `Delete chat: ${title}`, text: 'Delete',
        });
        return el(d, 'li', { className: 'chat-item' }, [open, remove]);
      });
    this.listNode.replaceChildren(...items);
  }

  setListOpen(open) {
    this.listOpen = open;
    this.listPanel.hidden = !open;
    this.toggle.setAttribute('aria-expanded', String(open));
  }

  openChat(id) {
    const found = this.conversations.find((c) => c.id === id);
    if (!found) return;
    this.stop();
    this.current = found;
    this.setListOpen(false);
    this.showConversation();
    this.saveNow();
  }

  deleteChat(id) {
    const found = this.conversations.find((c) => c.id === id);
    if (!found) return;
    if (found === this.current) this.stop();
    this.conversations = this.conversations.filter((c) => c !== found);
    if (found === this.current) this.newChat(false);
    this.drawList();
    this.saveNow();
  }

  newChat(focus = true) {
    this.stop();
    if (this.current.messages.length || !this.conversations.includes(this.current)) {
      this.current = newConversation(this.now());
      this.conversations.unshift(this.current);
    }
    this.setListOpen(false);
    this.showConversation();
    this.saveNow();
    if (focus) this.input.focus();
  }

  // ---- sending and receiving -----------------------------------------------------------------
  onKey(event) {
    // On a phone Enter makes a new line and the button sends; with a keyboard Enter sends.
    if (event.key !== 'Enter' || event.shiftKey || event.isComposing) return;
    const fine = this.doc.defaultView?.matchMedia?.('(pointer: fine)')?.matches;
    if (!fine) return;
    event.preventDefault();
    if (!this.request) this.send();
  }

  fitInput() {
    this.input.style.height = 'auto';
    this.input.style.height = `${this.input.scrollHeight}px`;
  }

  send() {
    const text = this.input.value.trim();
    if (!text || this.request) return;
    this.input.value = '';
    this.fitInput();
    this.current.messages.push({ role: 'user', content: text });
    this.ask();
  }

  retry() {
    if (this.request) return;
    const messages = this.current.messages;
    if (messages.length && messages[messages.length - 1].role === 'assistant') messages.pop();
    if (!messages.length || messages[messages.length - 1].role !== 'user') return;
    this.ask();
  }

  // Asks for a reply to the conversation as it stands.
  async ask() {
    const conversation = this.current;
    const history = requestMessages(conversation);
    const message = { role: 'assistant', content: '', status: 'streaming' };
    conversation.messages.push(message);
    conversation.updated = this.now();
    // The list order follows the last change.
    this.conversations = [conversation, ...this.conversations.filter((c) => c !== conversation)];
    this.showConversation();
    const node = this.messagesNode.lastElementChild;
    const controller = new AbortController();
    this.request = { controller, message, node, conversation };
    this.followReply = true;
    this.setBusy(true);
    this.announce('Tolvar is replying');
    this.saveNow();

    try {
      const { speed } = await streamChat({
        endpoint: this.endpoint,
        messages: history,
        signal: controller.signal,
        fetchImpl: this.fetchImpl,
        onText: (piece) => {
          message.content += piece;
          this.scheduleDraw();
          this.scheduleSave();
        },
      });
      message.status = 'done';
      if (speed) message.speed = speed;
      this.announce('Reply finished');
    } catch (err) {
      if (err?.name === 'AbortError') {
        message.status = 'stopped';
        this.announce('Stopped');
      } else {
        message.status = err?.kind === 'cutOff' ? 'cutOff' : 'error';
        message.error = err?.message || FAILURES.unreachable;
        if (err?.kind === 'renewed') message.retry = false;
        this.announce(message.error);
      }
    }
    if (this.request?.message === message) this.request = null;
    this.finishDraw(node, message, conversation);
    if (!this.request) this.setBusy(false);
    this.saveNow();
  }

  // Ends the reply that is arriving; what arrived stays. The page is ready for the next message
  // at once.
  stop() {
    const request = this.request;
    if (!request) return;
    this.request = null;
    request.controller.abort();
    this.setBusy(false);
  }

  setBusy(busy) {
    this.sendButton.textContent = busy ? 'Stop' : 'Send';
    this.sendButton.dataset.action = busy ? 'stop' : 'send';
    this.sendButton.classList.toggle('composer-stop', busy);
    this.form.setAttribute('aria-busy', String(busy));
  }

  // Redraws the reply that is arriving, no more often than drawing it costs allows: a long reply
  // is parsed whole at every draw, so its pieces are gathered in between.
  scheduleDraw() {
    if (this.drawTimer) return;
    const wait = Math.min(1000, Math.max(50, this.drawCost * 4));
    this.drawTimer = setTimeout(() => {
      this.drawTimer = null;
      const request = this.request;
      if (!request || request.conversation !== this.current) return;
      this.followReply = this.nearBottom();
      this.fillMessage(request.node, request.message, this.current.messages.indexOf(request.message));
      this.scrollToEnd();
    }, wait);
  }

  finishDraw(node, message, conversation) {
    clearTimeout(this.drawTimer);
    this.drawTimer = null;
    if (conversation !== this.current || !node.isConnected) return;
    this.followReply = this.nearBottom();
    this.fillMessage(node, message, this.current.messages.indexOf(message));
    this.scrollToEnd();
  }

  // ---- keeping it ----------------------------------------------------------------------------
  scheduleSave() {
    if (this.saveTimer) return;
    this.saveTimer = setTimeout(() => {
      this.saveTimer = null;
      this.saveNow();
    }, SAVE_EVERY_MS);
  }

  saveNow() {
    clearTimeout(this.saveTimer);
    this.saveTimer = null;
    this.store.save({ conversations: this.conversations, currentId: this.current.id });
  }

  // ---- actions ---------------------------------------------------------------------------------
  onClick(event) {
    const target = event.target instanceof Element ? event.target.closest('[data-action]') : null;
    if (!target || !this.root.contains(target)) return;
    const action = target.dataset.action;
    if (action === 'toggle-chats') this.setListOpen(!this.listOpen);
    else if (action === 'new-chat') this.newChat();
    else if (action === 'open-chat') this.openChat(target.dataset.id);
    else if (action === 'delete-chat') this.deleteChat(target.dataset.id);
    else if (action === 'retry') this.retry();
    else if (action === 'copy-code') this.copyCode(target);
  }

  async copyCode(button) {
    const code = button.closest('.code-block')?.querySelector('pre')?.textContent ?? '';
    let copied = false;
    try {
      await this.doc.defaultView.navigator.clipboard.writeText(code);
      copied = true;
    } catch {
      copied = this.copyBySelection(code);
    }
    button.textContent = copied ? 'Copied' : 'Copy failed';
    this.announce(copied ? 'Code copied' : 'Could not copy the code');
    setTimeout(() => {
      button.textContent = 'Copy';
    }, COPIED_MS);
  }

  // Where the clipboard API is refused (an older browser, no permission): the old way.
  copyBySelection(text) {
    const d = this.doc;
    const area = el(d, 'textarea', { className: 'sr-only', readonly: true, 'aria-hidden': 'true', tabindex: '-1' });
    area.value = text;
    d.body.append(area);
    area.select();
    let ok = false;
    try {
      ok = d.execCommand('copy');
    } catch {
      ok = false;
    }
    area.remove();
    return ok;
  }
}
