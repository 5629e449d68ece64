// The model's text as Markdown. The text is untrusted: whatever it holds must come out as text or
// as the few harmless elements Markdown makes, never as markup of its own, script, a request to
// another origin or a link that runs something. Three layers: markdown-it with raw HTML off (it
// escapes every "<"), images off (they would load from anywhere; their text stays), and DOMPurify
// over the result with a short list of elements and attributes; links keep only http, https and
// mailto addresses and open in a new tab that learns nothing of this page.
import MarkdownIt from 'markdown-it';
import DOMPurify from 'dompurify';

const md = new MarkdownIt({ html: false, linkify: true, breaks: true, typographer: false });
md.disable(['image']);

const ALLOWED_TAGS = [
  'p', 'br', 'strong', 'em', 's', 'del', 'code', 'pre', 'blockquote', 'ul', 'ol', 'li', 'a',
  'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'hr', 'table', 'thead', 'tbody', 'tr', 'th', 'td',
];
// No "style": table alignment comes as inline style, which the page's policy refuses anyway.
const ALLOWED_ATTR = ['href', 'title', 'class', 'start'];
const SAFE_LINK = /^(?:https?:\/\/|mailto:)/i;

let purifier = null;

function purify() {
  if (purifier) return purifier;
  purifier = DOMPurify(window);
  purifier.addHook('afterSanitizeAttributes', (node) => {
    if (node.nodeName === 'A') {
      const href = node.getAttribute('href') || '';
      if (!SAFE_LINK.test(href.trim())) {
        node.removeAttribute('href');
        node.removeAttribute('title');
        return;
      }
      node.setAttribute('target', '_blank');
      node.setAttribute('rel', 'noopener noreferrer');
    }
    // Only markdown-it's own "language-..." on code; nothing can borrow the page's classes.
    if (node.hasAttribute && node.hasAttribute('class')) {
      const lang = (node.getAttribute('class') || '').split(/\s+/).find((c) => /^language-[\w+#.-]{1,40}$/.test(c));
      if (node.nodeName === 'CODE' && lang) node.setAttribute('class', lang);
      else node.removeAttribute('class');
    }
  });
  return purifier;
}

// The sanitized HTML of `text` as a fragment, with its code blocks given a copy button.
export function renderMarkdown(text) {
  const html = md.render(String(text ?? ''));
  const fragment = purify().sanitize(html, {
    ALLOWED_TAGS,
    ALLOWED_ATTR,
    ALLOW_DATA_ATTR: false,
    ALLOW_ARIA_ATTR: false,
    RETURN_DOM_FRAGMENT: true,
  });
  for (const pre of [...fragment.querySelectorAll('pre')]) wrapCodeBlock(pre);
  return fragment;
}

// <div class="code-block"><div class="code-bar"><span>lang</span><button>Copy</button></div><pre>...</pre></div>
function wrapCodeBlock(pre) {
  const doc = pre.ownerDocument;
  const block = doc.createElement('div');
  block.className = 'code-block';
  const bar = doc.createElement('div');
  bar.className = 'code-bar';
  const label = doc.createElement('span');
  label.className = 'code-lang';
  const lang = /language-([\w+#.-]+)/.exec(pre.querySelector('code')?.getAttribute('class') || '');
  label.textContent = lang ? lang[1] : 'code';
  const copy = doc.createElement('button');
  copy.type = 'button';
  copy.className = 'copy-code';
  copy.dataset.action = 'copy-code';
  copy.textContent = 'Copy';
  copy.setAttribute('aria-label', `Copy ${label.textContent} code`);
  bar.append(label, copy);
  pre.replaceWith(block);
  block.append(bar, pre);
  // A wide block scrolls on its own; the keyboard reaches it too.
  pre.tabIndex = 0;
}
