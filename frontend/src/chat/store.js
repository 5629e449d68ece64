// Conversations kept on the phone, in the page's localStorage (one origin: one tunnel address).
// A reply that was still arriving when the page went away (a reload, a closed tab) keeps what
// had arrived and is marked cut off when the page comes back.
//
// A message: { role: 'user' | 'assistant', content, status?, error?, retry?, speed? }; an
// assistant message's status is 'streaming', 'done', 'stopped', 'cutOff' or 'error', and
// `retry` false when trying again cannot help (the link was renewed).

export const STORAGE_KEY = 'tolvar-chat';
const MAX_CONVERSATIONS = 50;
const TITLE_LENGTH = 60;
const STATUSES = new Set(['streaming', 'done', 'stopped', 'cutOff', 'error']);

let counter = 0;
export function newConversation(now = Date.now()) {
  counter += 1;
  return { id: `c${now.toString(36)}${counter.toString(36)}${Math.random().toString(36).slice(2, 8)}`, updated: now, messages: [] };
}

export function titleOf(conversation) {
  const first = conversation.messages.find((m) => m.role === 'user' && m.content.trim());
  if (!first) return 'New chat';
  const line = first.content.trim().split('\n')[0].replace(/\s+/g, ' ');
  return line.length > TITLE_LENGTH ? line.slice(0, TITLE_LENGTH - 1) + '\u2026' : line;
}

// What the model is sent: the turns that hold text, in order.
export function requestMessages(conversation) {
  return conversation.messages
    .filter((m) => m.content && (m.role === 'user' || m.status !== 'error'))
    .map((m) => ({ role: m.role, content: m.content }));
}

function cleanMessage(raw) {
  if (!raw || typeof raw !== 'object') return null;
  if (raw.role !== 'user' && raw.role !== 'assistant') return null;
  const message = { role: raw.role, content: typeof raw.content === 'string' ? raw.content : '' };
  if (raw.role === 'assistant') {
    message.status = STATUSES.has(raw.status) ? raw.status : 'done';
    // The page that was receiving it is gone: what arrived is all there is.
    if (message.status === 'streaming') message.status = 'cutOff';
    if (typeof raw.error === 'string' && raw.error) message.error = raw.error;
    if (raw.retry === false) message.retry = false;
    if (typeof raw.speed === 'number' && Number.isFinite(raw.speed) && raw.speed > 0) message.speed = raw.speed;
  }
  return message;
}

function cleanConversation(raw) {
  if (!raw || typeof raw !== 'object' || typeof raw.id !== 'string' || !Array.isArray(raw.messages)) return null;
  const messages = raw.messages.map(cleanMessage).filter(Boolean);
  const updated = typeof raw.updated === 'number' && Number.isFinite(raw.updated) ? raw.updated : 0;
  return { id: raw.id, updated, messages };
}

// A browser that refuses storage (some private modes) throws on the mere access: the page then
// works without keeping anything.
function pageStorage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export class ChatStore {
  constructor(storage = pageStorage()) {
    this.storage = storage;
  }

  // { conversations (newest first), currentId }; an empty one when nothing usable is stored.
  load() {
    let raw = null;
    try {
      raw = JSON.parse(this.storage?.getItem(STORAGE_KEY) ?? 'null');
    } catch {
      raw = null;
    }
    const conversations = (Array.isArray(raw?.conversations) ? raw.conversations : [])
      .map(cleanConversation)
      .filter(Boolean)
      .sort((a, b) => b.updated - a.updated);
    const currentId = conversations.some((c) => c.id === raw?.currentId) ? raw.currentId : null;
    return { conversations, currentId };
  }

  // Writes the state (conversations newest first); when the storage is full, the oldest conversations other than the current
  // one give way. False when even the current one alone does not fit (or there is no storage).
  save({ conversations, currentId }) {
    if (!this.storage) return false;
    let kept = conversations.filter((c) => c.messages.length || c.id === currentId).slice(0, MAX_CONVERSATIONS);
    for (;;) {
      try {
        this.storage.setItem(STORAGE_KEY, JSON.stringify({ version: 1, currentId, conversations: kept }));
        return true;
      } catch {
        let oldest = kept.length - 1;
        while (oldest >= 0 && kept[oldest].id === currentId) oldest -= 1;
        if (oldest < 0) return false;
        kept = kept.filter((_, i) => i !== oldest);
      }
    }
  }
}
