// The page's one door to the host: streamed chat completions at "<key path>v1/chat/completions"
// on the page's own origin. The key is the first segment of the page's own address, so a renewed
// link (a new key) shows here as 404.

// "/<key>/..." -> "/<key>/v1/chat/completions"; without a first segment, the bare route.
export function chatEndpoint(pathname) {
  const match = /^\/[^/?#]+\//.exec(pathname || '');
  return (match ? match[0] : '/') + 'v1/chat/completions';
}

// Server-sent events, fed as text arrives in pieces of any size. `push` returns the events that
// are complete so far: { event, data } with the data lines joined by "\n".
export class SseParser {
  constructor() {
    this.buffer = '';
    this.data = [];
    this.event = '';
  }

  push(text) {
    this.buffer += text;
    const events = [];
    for (;;) {
      const end = this.buffer.search(/\r\n|\r|\n/);
      if (end < 0) break;
      // A lone "\r" at the end may be the first half of "\r\n": wait for the next piece.
      if (this.buffer[end] === '\r' && end + 1 === this.buffer.length) break;
      const line = this.buffer.slice(0, end);
      this.buffer = this.buffer.slice(end + (this.buffer.startsWith('\r\n', end) ? 2 : 1));
      this.line(line, events);
    }
    return events;
  }

  // What a stream that ends without a last blank line still held.
  finish() {
    const events = [];
    if (this.buffer) this.line(this.buffer, events);
    this.buffer = '';
    this.line('', events);
    return events;
  }

  line(line, events) {
    if (line === '') {
      if (this.data.length) events.push({ event: this.event || 'message', data: this.data.join('\n') });
      this.data = [];
      this.event = '';
      return;
    }
    if (line.startsWith(':')) return;
    const colon = line.indexOf(':');
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? '' : line.slice(colon + 1);
    if (value.startsWith(' ')) value = value.slice(1);
    if (field === 'data') this.data.push(value);
    else if (field === 'event') this.event = value;
    // llama-server has written an error in the stream as "error: {...}".
    else if (field === 'error') events.push({ event: 'error', data: value });
  }
}

// What one event of the reply says: text to add, the timings, the end, or an error.
export function readChunk(event) {
  if (event.data === '[DONE]') return { done: true };
  let chunk;
  try {
    chunk = JSON.parse(event.data);
  } catch {
    return event.event === 'error' ? { error: event.data } : {};
  }
  if (!chunk || typeof chunk !== 'object') return {};
  if (event.event === 'error' || chunk.error) return { error: errorText(chunk.error ?? chunk) };
  const out = {};
  const choice = Array.isArray(chunk.choices) ? chunk.choices[0] : undefined;
  const content = choice?.delta?.content;
  if (typeof content === 'string') out.text = content;
  if (choice && choice.finish_reason) out.finished = true;
  const speed = chunk.timings?.predicted_per_second;
  if (typeof speed === 'number' && Number.isFinite(speed) && speed > 0) out.speed = speed;
  return out;
}

function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return 'unknown error';
}

// Why a request failed, in words for the person holding the phone.
export const FAILURES = Object.freeze({
  unreachable: "Can't reach the host. Check that Tolvar is running on the computer and that it is online, then try again.",
  renewed: 'This link no longer works: a new link was made on the computer. Scan the new code to go on chatting.',
  notReady: 'The model is not ready on the host yet (it may be loading or restarting). Try again in a moment.',
  cutOff: 'The reply was cut off before it was complete.',
});

export class ChatError extends Error {
  constructor(kind, message, status = 0) {
    super(message);
    this.kind = kind;
    this.status = status;
  }
}

// The error for a reply that is not a stream: its status and, when the body says why, that text.
export function failureFor(status, bodyText) {
  if (status === 404) return new ChatError('renewed', FAILURES.renewed, status);
  // The tunnel's edge answers for a host it cannot reach (Cloudflare's 52x and 530).
  if (status >= 520 && status <= 530) return new ChatError('unreachable', FAILURES.unreachable, status);
  if (status === 502 || status === 503 || status === 504) return new ChatError('notReady', FAILURES.notReady, status);
  let detail = '';
  try {
    detail = errorText(JSON.parse(bodyText).error);
  } catch {
    detail = '';
  }
  if (detail === 'unknown error') detail = '';
  const message = `The host answered with an error (${status})` + (detail ? `: ${detail.slice(0, 500)}` : '.');
  return new ChatError('http', message, status);
}

// Sends the conversation and calls `onText(piece)` for each piece of the reply as it comes.
// Resolves to { speed } when the reply is complete; rejects with a ChatError (kind "unreachable",
// "renewed", "notReady", "http", "cutOff", "model") or, when `signal` ends it, an AbortError.
export async function streamChat({ endpoint, messages, signal, onText, fetchImpl = fetch }) {
  let response;
  try {
    response = await fetchImpl(endpoint, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Accept: 'text/event-stream' },
      body: JSON.stringify({ model: 'gemma', messages, stream: true }),
      signal,
      cache: 'no-store',
      credentials: 'omit',
      referrerPolicy: 'no-referrer',
    });
  } catch (err) {
    if (signal?.aborted) throw abortError();
    throw new ChatError('unreachable', FAILURES.unreachable);
  }
  if (!response.ok) {
    const body = await response.text().catch(() => '');
    throw failureFor(response.status, body);
  }
  if (!response.body) throw new ChatError('cutOff', FAILURES.cutOff);

  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  const parser = new SseParser();
  let speed = 0;
  let finished = false;
  const take = (events) => {
    for (const event of events) {
      const chunk = readChunk(event);
      if (chunk.error) throw new ChatError('model', `The model stopped with an error: ${chunk.error.slice(0, 500)}`);
      if (chunk.text) onText(chunk.text);
      if (chunk.speed) speed = chunk.speed;
      if (chunk.finished || chunk.done) finished = true;
    }
  };
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      take(parser.push(decoder.decode(value, { stream: true })));
    }
    take(parser.push(decoder.decode()));
    take(parser.finish());
  } catch (err) {
    if (err instanceof ChatError) throw err;
    if (signal?.aborted) throw abortError();
    throw new ChatError('cutOff', FAILURES.cutOff);
  }
  if (!finished) throw new ChatError('cutOff', FAILURES.cutOff);
  return { speed };
}

function abortError() {
  return new DOMException('The request was stopped', 'AbortError');
}
