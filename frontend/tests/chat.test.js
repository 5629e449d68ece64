// The chat page's logic under jsdom: the stream reader, the Markdown of untrusted text, the
// saved conversations and the page's answers to what the host does. A real browser against the
// real gateway is scripts/chat-browser-test.mjs.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ChatError, FAILURES, SseParser, chatEndpoint, readChunk, streamChat } from '../src/chat/api.js';
import { ChatApp, formatSpeed } from '../src/chat/app.js';
import { renderMarkdown } from '../src/chat/markdown.js';
import { ChatStore, STORAGE_KEY, newConversation, requestMessages } from '../src/chat/store.js';

const encoder = new TextEncoder();
const event = (data) => `data: ${JSON.stringify(data)}\n\n`;
const piece = (content, extra = {}) => event({ choices: [{ index: 0, delta: { content }, finish_reason: null }], ...extra });
const last = (speed) =>
  event({ choices: [{ index: 0, delta: {}, finish_reason: 'stop' }], timings: { predicted_n: 9, predicted_per_second: speed } });

// A fetch that answers with `status` and a body given as text pieces; `hold` keeps the body open
// after them until the request is aborted.
function fakeFetch({ status = 200, pieces = [], hold = false, fail = null } = {}) {
  const calls = [];
  const fetchImpl = vi.fn(async (url, init) => {
    calls.push({ url, init, body: JSON.parse(init.body) });
    if (fail) throw fail;
    const signal = init.signal;
    const body = new ReadableStream({
      start(controller) {
        for (const p of pieces) controller.enqueue(typeof p === 'string' ? encoder.encode(p) : p);
        if (!hold) {
          controller.close();
          return;
        }
        signal.addEventListener('abort', () => controller.error(new DOMException('aborted', 'AbortError')));
      },
    });
    return { ok: status >= 200 && status < 300, status, body, text: async () => pieces.join('') };
  });
  return { fetchImpl, calls };
}

describe('the key path and the stream', () => {
  it.each([
    ['/AbCdEfGhIjKlMnOpQrStUv/', '/AbCdEfGhIjKlMnOpQrStUv/v1/chat/completions'],
    ['/AbCdEfGhIjKlMnOpQrStUv/anything/else', '/AbCdEfGhIjKlMnOpQrStUv/v1/chat/completions'],
    ['/', '/v1/chat/completions'],
    ['', '/v1/chat/completions'],
    ['/no-slash', '/v1/chat/completions'],
  ])('%s talks to %s', (path, endpoint) => {
    expect(chatEndpoint(path)).toBe(endpoint);
  });

  it('reads the same events however the bytes are split', () => {
    const stream =
      ': a comment\r\n' +
      'data: {"a":1}\r\n\r\n' +
      'event: ping\ndata: one\ndata: two\n\n' +
      'data:no-space\r\rdata: [DONE]\n\n' +
      'error: {"message":"boom"}\n';
    const whole = new SseParser();
    const expected = [...whole.push(stream), ...whole.finish()];
    expect(expected).toEqual([
      { event: 'message', data: '{"a":1}' },
      { event: 'ping', data: 'one\ntwo' },
      { event: 'message', data: 'no-space' },
      { event: 'message', data: '[DONE]' },
      { event: 'error', data: '{"message":"boom"}' },
    ]);
    for (let cut = 1; cut < stream.length; cut += 1) {
      const parser = new SseParser();
      const got = [...parser.push(stream.slice(0, cut)), ...parser.push(stream.slice(cut)), ...parser.finish()];
      expect(got, `split at ${cut}`).toEqual(expected);
    }
  });

  it.each([
    ['a piece', { data: JSON.stringify({ choices: [{ delta: { content: 'hi' } }] }) }, { text: 'hi' }],
    ['the end with its speed', { data: JSON.stringify({ choices: [{ delta: {}, finish_reason: 'stop' }], timings: { predicted_per_second: 12.5 } }) }, { finished: true, speed: 12.5 }],
    ['a speed that is no number', { data: JSON.stringify({ timings: { predicted_per_second: 'fast' } }) }, {}],
    ['done', { data: '[DONE]' }, { done: true }],
    ['an error in the data', { data: JSON.stringify({ error: { message: 'context full' } }) }, { error: 'context full' }],
    ['an error event', { event: 'error', data: JSON.stringify({ message: 'boom' }) }, { error: 'boom' }],
    ['not JSON', { data: '{oops' }, {}],
    ['a JSON string', { data: '"text"' }, {}],
  ])('reads %s', (_, e, expected) => {
    expect(readChunk({ event: 'message', ...e })).toEqual(expected);
  });

  it('streams the pieces in order and resolves with the speed', async () => {
    const bytes = encoder.encode(piece('Grüße ') + piece('aus') + last(23.4) + 'data: [DONE]\n\n');
    // A multi-byte character split between reads.
    const at = bytes.indexOf(0xc3) + 1;
    const { fetchImpl, calls } = fakeFetch({ pieces: [bytes.slice(0, at), bytes.slice(at)] });
    const got = [];
    const result = await streamChat({ endpoint: '/k/v1/chat/completions', messages: [{ role: 'user', content: 'hi' }], onText: (t) => got.push(t), fetchImpl });
    expect(got.join('')).toBe('Grüße aus');
    expect(result.speed).toBe(23.4);
    expect(calls[0].url).toBe('/k/v1/chat/completions');
    expect(calls[0].body).toMatchObject({ stream: true, messages: [{ role: 'user', content: 'hi' }] });
  });

  it.each([
    ['a stream that ends without its end', { pieces: [piece('half')] }, 'cutOff', FAILURES.cutOff],
    ['a renewed link', { status: 404, pieces: ['{"error":{"code":404}}'] }, 'renewed', FAILURES.renewed],
    ['a host without a model', { status: 502 }, 'notReady', FAILURES.notReady],
    ['a loading model', { status: 503 }, 'notReady', FAILURES.notReady],
    ['an unreachable host', { fail: new TypeError('Failed to fetch') }, 'unreachable', FAILURES.unreachable],
    ['a tunnel whose host is gone', { status: 530, pieces: ['<html>error 1033</html>'] }, 'unreachable', FAILURES.unreachable],
    ['a refused request', { status: 400, pieces: ['{"error":{"message":"<b>bad</b> request"}}'] }, 'http', 'The host answered with an error (400): <b>bad</b> request'],
    ['an error mid-stream', { pieces: [piece('a'), 'error: {"message":"slot gone"}\n\n'] }, 'model', 'The model stopped with an error: slot gone'],
  ])('%s is a ChatError of its kind', async (_, options, kind, message) => {
    const { fetchImpl } = fakeFetch(options);
    const error = await streamChat({ endpoint: '/k/', messages: [], onText: () => {}, fetchImpl }).catch((e) => e);
    expect(error).toBeInstanceOf(ChatError);
    expect(error.kind).toBe(kind);
    expect(error.message).toBe(message);
  });

  it('a stopped request is an AbortError', async () => {
    const { fetchImpl } = fakeFetch({ pieces: [piece('so far')], hold: true });
    const controller = new AbortController();
    const got = [];
    const done = streamChat({ endpoint: '/k/', messages: [], signal: controller.signal, onText: (t) => { got.push(t); controller.abort(); }, fetchImpl });
    const error = await done.catch((e) => e);
    expect(error.name).toBe('AbortError');
    expect(got).toEqual(['so far']);
  });
});

describe('Markdown of untrusted text', () => {
  const render = (text) => {
    const box = document.createElement('div');
    box.append(renderMarkdown(text));
    return box;
  };
  const ALLOWED = new Set(['P', 'BR', 'STRONG', 'EM', 'S', 'CODE', 'PRE', 'BLOCKQUOTE', 'UL', 'OL', 'LI', 'A', 'H1', 'H2', 'H3',
    'H4', 'H5', 'H6', 'HR', 'TABLE', 'THEAD', 'TBODY', 'TR', 'TH', 'TD', 'DIV', 'SPAN', 'BUTTON']);

  it.each([
    ['a script', '<script>alert(1)</script>', '<script>alert(1)</script>'],
    ['an image with onerror', '<img src=x onerror="alert(1)">', '<img src=x onerror="alert(1)">'],
    // No image, so nothing loads from elsewhere: a link to it at most.
    ['a Markdown image', '![pic](https://elsewhere.example/p.png)', '!pic'],
    ['a javascript: link', '[click](javascript:alert(1))', '[click](javascript:alert(1))'],
    ['a javascript: link in other case', '[click](JaVaScRiPt:alert(1))', '[click](JaVaScRiPt:alert(1))'],
    ['an entity-encoded javascript: link', '[click](&#106;avascript:alert(1))', '[click](javascript:alert(1))'],
    ['a javascript: autolink', '<javascript:alert(1)>', '<javascript:alert(1)>'],
    ['a data: link', '[d](data:text/html;base64,PHNjcmlwdD4=)', '[d](data:text/html;base64,PHNjcmlwdD4=)'],
    ['a vbscript: link', '[v](vbscript:msgbox)', '[v](vbscript:msgbox)'],
    ['a relative link', '[here](/elsewhere)', 'here'],
    ['an iframe', '<iframe src="https://x.example"></iframe>', '<iframe src="https://x.example"></iframe>'],
    ['an event attribute in a heading', '# Hi <b onclick=alert(1)>x</b>', 'Hi <b onclick=alert(1)>x</b>'],
    ['a style element', '<style>body{display:none}</style>', '<style>body{display:none}</style>'],
    ['an unclosed fence', '```js\nconst a = "<script>";', 'jsCopyconst a = "<script>";'],
    ['broken emphasis and links', '**bold *nested [link](http://x', '**bold *nested [link](http://x'],
    ['a table with alignment', '| a | b |\n|--:|:-:|\n| 1 | 2 |', 'a b 1 2'],
  ])('%s stays text', (_, input, text) => {
    const box = render(input);
    expect(box.textContent.replace(/\s+/g, ' ').trim()).toBe(text);
    for (const node of box.querySelectorAll('*')) {
      expect(ALLOWED.has(node.nodeName), node.nodeName).toBe(true);
      for (const { name } of node.attributes) {
        expect(['href', 'title', 'class', 'start', 'target', 'rel', 'type', 'data-action', 'aria-label', 'tabindex']).toContain(name);
      }
      if (node.hasAttribute('class')) expect(node.getAttribute('class')).toMatch(/^(language-[\w+#.-]+|code-block|code-bar|code-lang|copy-code)$/);
    }
    for (const a of box.querySelectorAll('a[href]')) expect(a.getAttribute('href')).toMatch(/^(https?:\/\/|mailto:)/);
  });

  it('links open in a new tab that learns nothing of the page', () => {
    const box = render('See [docs](https://example.org/a?b=1) or http://www.example.com or <mailto:x@example.org>.');
    const links = [...box.querySelectorAll('a')];
    expect(links.map((a) => a.getAttribute('href'))).toEqual(['https://example.org/a?b=1', 'http://www.example.com', 'mailto:x@example.org']);
    for (const a of links) {
      expect(a.getAttribute('target')).toBe('_blank');
      expect(a.getAttribute('rel')).toBe('noopener noreferrer');
    }
  });

  it('a code block gets its language and a copy button, its text untouched', () => {
    const box = render('Before\n\n```python\nprint("<b>&amp;</b>")\n```\n');
    const block = box.querySelector('.code-block');
    expect(block.querySelector('.code-lang').textContent).toBe('python');
    const button = block.querySelector('button.copy-code');
    expect(button.getAttribute('type')).toBe('button');
    expect(button.getAttribute('aria-label')).toBe('Copy python code');
    expect(block.querySelector('pre').textContent).toBe('print("<b>&amp;</b>")\n');
  });

});

describe('saved conversations', () => {
  const memoryStorage = (limit = Infinity) => {
    const data = new Map();
    return {
      data,
      getItem: (k) => (data.has(k) ? data.get(k) : null),
      setItem: (k, v) => {
        if (v.length > limit) throw new DOMException('full', 'QuotaExceededError');
        data.set(k, v);
      },
    };
  };

  it('come back as they were, and a reply cut short by the page going away is marked cut off', () => {
    const storage = memoryStorage();
    const store = new ChatStore(storage);
    const c = newConversation(1000);
    c.messages.push({ role: 'user', content: 'hi' }, { role: 'assistant', content: 'half a rep', status: 'streaming' });
    const old = newConversation(500);
    old.messages.push({ role: 'user', content: 'old' }, { role: 'assistant', content: 'yes', status: 'done', speed: 31.5 });
    expect(store.save({ conversations: [c, old], currentId: c.id })).toBe(true);

    const back = new ChatStore(storage).load();
    expect(back.currentId).toBe(c.id);
    expect(back.conversations.map((x) => x.id)).toEqual([c.id, old.id]);
    expect(back.conversations[0].messages[1]).toEqual({ role: 'assistant', content: 'half a rep', status: 'cutOff' });
    expect(back.conversations[1].messages[1]).toEqual({ role: 'assistant', content: 'yes', status: 'done', speed: 31.5 });
  });

  it.each([
    ['nothing', null],
    ['not JSON', '{'],
    ['a wrong shape', JSON.stringify({ conversations: [{ id: 3 }, { id: 'x', messages: [{ role: 'system', content: 'x' }, 7] }] })],
  ])('%s stored gives an empty start', (_, stored) => {
    const storage = memoryStorage();
    if (stored !== null) storage.setItem(STORAGE_KEY, stored);
    const { conversations, currentId } = new ChatStore(storage).load();
    expect(currentId).toBe(null);
    expect(conversations.flatMap((c) => c.messages)).toEqual([]);
  });

  it('a full storage gives up the oldest conversations first, never the current one', () => {
    const storage = memoryStorage(3000);
    const store = new ChatStore(storage);
    const all = [];
    for (let i = 0; i < 6; i += 1) {
      const c = newConversation(10_000 - i);
      c.messages.push({ role: 'user', content: `${i} ` + 'x'.repeat(600) });
      all.push(c);
    }
    const current = all[5];
    expect(store.save({ conversations: all, currentId: current.id })).toBe(true);
    const kept = store.load().conversations.map((c) => c.id);
    expect(kept).toContain(current.id);
    expect(kept[0]).toBe(all[0].id);
    expect(kept.length).toBeLessThan(6);
    const huge = newConversation(1);
    huge.messages.push({ role: 'user', content: 'y'.repeat(5000) });
    expect(store.save({ conversations: [huge], currentId: huge.id })).toBe(false);
  });

  it('the request carries the turns that hold text, not failed replies', () => {
    const c = newConversation(1);
    c.messages.push(
      { role: 'user', content: 'a' },
      { role: 'assistant', content: '', status: 'error', error: 'x' },
      { role: 'user', content: 'b' },
      { role: 'assistant', content: 'partial', status: 'cutOff' },
      { role: 'user', content: 'c' },
    );
    expect(requestMessages(c)).toEqual([
      { role: 'user', content: 'a' },
      { role: 'user', content: 'b' },
      { role: 'assistant', content: 'partial' },
      { role: 'user', content: 'c' },
    ]);
  });
});

describe('the page', () => {
  let root;
  let storage;
  beforeEach(() => {
    document.body.innerHTML = '<div id="chat"></div>';
    root = document.getElementById('chat');
    localStorage.clear();
    storage = localStorage;
  });
  afterEach(() => vi.useRealTimers());

  const open = (fetchImpl) => {
    const app = new ChatApp(root, { endpoint: '/key/v1/chat/completions', store: new ChatStore(storage), fetchImpl });
    app.start();
    return app;
  };
  const type = (app, text) => {
    app.input.value = text;
    app.form.requestSubmit();
  };
  const replies = () => [...root.querySelectorAll('.msg-assistant')];
  const settle = () => new Promise((r) => setTimeout(r, 0));

  it('sends, shows the reply with its speed, and keeps it across a reload', async () => {
    const { fetchImpl, calls } = fakeFetch({ pieces: [piece('**Hi**'), piece(' there'), last(41.2), 'data: [DONE]\n\n'] });
    const app = open(fetchImpl);
    type(app, 'hello <b>you</b>');
    expect(app.sendButton.textContent).toBe('Stop');
    await vi.waitFor(() => expect(root.querySelector('.msg-meta')?.textContent).toBe('41 tokens/s'));
    expect(replies()[0].querySelector('strong').textContent).toBe('Hi');
    expect(root.querySelector('.msg-user .msg-body').textContent).toBe('hello <b>you</b>');
    expect(root.querySelector('.msg-user b')).toBe(null);
    expect(app.sendButton.textContent).toBe('Send');
    expect(calls[0].body.messages).toEqual([{ role: 'user', content: 'hello <b>you</b>' }]);

    document.body.innerHTML = '<div id="chat"></div>';
    root = document.getElementById('chat');
    open(fetchImpl);
    expect(root.querySelector('.msg-user .msg-body').textContent).toBe('hello <b>you</b>');
    expect(replies()[0].querySelector('.msg-body').textContent.trim()).toBe('Hi there');
    expect(root.querySelector('.msg-meta').textContent).toBe('41 tokens/s');
  });

  it('Stop ends the request, keeps what arrived, and the next message goes out', async () => {
    const { fetchImpl, calls } = fakeFetch({ pieces: [piece('so far')], hold: true });
    const app = open(fetchImpl);
    type(app, 'go');
    await vi.waitFor(() => expect(replies()[0].textContent).toContain('so far'));
    app.form.requestSubmit(); // the button is Stop now
    expect(calls[0].init.signal.aborted).toBe(true);
    await vi.waitFor(() => expect(root.querySelector('.msg-meta')?.textContent).toBe('Stopped'));
    expect(replies()[0].querySelector('.msg-body').textContent.trim()).toBe('so far');
    expect(root.querySelector('.retry')).toBe(null);
    type(app, 'again');
    expect(calls).toHaveLength(2);
  });

  it.each([
    ['a renewed link', { status: 404 }, FAILURES.renewed, false],
    ['an unreachable host', { fail: new TypeError('Failed to fetch') }, FAILURES.unreachable, true],
    ['a host without a model', { status: 502 }, FAILURES.notReady, true],
    ['a cut stream', { pieces: [piece('half')] }, FAILURES.cutOff, true],
  ])('%s says so, with Try again where it can help', async (_, options, message, retry) => {
    const first = fakeFetch(options);
    const app = open(first.fetchImpl);
    type(app, 'q');
    await vi.waitFor(() => expect(root.querySelector('.msg-error')?.textContent).toContain(message));
    expect(!!root.querySelector('.retry')).toBe(retry);
    if (!retry) return;
    const second = fakeFetch({ pieces: [piece('fine'), last(9), 'data: [DONE]\n\n'] });
    app.fetchImpl = second.fetchImpl;
    root.querySelector('.retry').click();
    await vi.waitFor(() => expect(root.querySelector('.msg-meta')?.textContent).toBe('9.0 tokens/s'));
    expect(replies()).toHaveLength(1);
    expect(root.querySelector('.msg-error')).toBe(null);
    expect(second.calls[0].body.messages.at(-1)).toEqual({ role: 'user', content: 'q' });
  });

  it('New chat starts an empty conversation; the old one is in the list and opens again', async () => {
    const { fetchImpl } = fakeFetch({ pieces: [piece('one'), last(5), 'data: [DONE]\n\n'] });
    const app = open(fetchImpl);
    type(app, 'first question');
    await vi.waitFor(() => expect(root.querySelector('.msg-meta')).not.toBe(null));
    root.querySelector('[data-action="new-chat"]').click();
    expect(root.querySelectorAll('.msg')).toHaveLength(0);
    root.querySelector('[data-action="toggle-chats"]').click();
    expect(root.querySelector('[data-action="toggle-chats"]').getAttribute('aria-expanded')).toBe('true');
    const titles = [...root.querySelectorAll('.chat-open')].map((b) => b.textContent);
    expect(titles).toEqual(['New chat', 'first question']);
    root.querySelectorAll('.chat-open')[1].click();
    expect(root.querySelector('.msg-user').textContent).toContain('first question');
    expect(root.querySelector('#chat-list').hidden).toBe(true);
  });

  it('formats speeds', () => {
    expect([formatSpeed(0), formatSpeed(NaN), formatSpeed(4.44), formatSpeed(38.6)]).toEqual(['', '', '4.4 tokens/s', '39 tokens/s']);
  });
});
