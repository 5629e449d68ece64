// Inline vector icons; their display sizes come from the stylesheet.

export const logoIcon = `<svg viewBox="0 0 32 32" aria-hidden="true" focusable="false">
  <defs>
    <linearGradient id="tolvar-grad" x1="0%" y1="0%" x2="100%" y2="100%">
      <stop offset="0%" stop-color="#00FFC2"/>
      <stop offset="100%" stop-color="#00B4FF"/>
    </linearGradient>
  </defs>
  <polygon points="16,2 28,9 28,23 16,30 4,23 4,9" fill="none" stroke="url(#tolvar-grad)" stroke-width="2" stroke-linejoin="round"/>
  <polygon points="16,10 22,13 22,19 16,22 10,19 10,13" fill="url(#tolvar-grad)" fill-opacity="0.3"/>
  <circle cx="16" cy="16" r="3" fill="url(#tolvar-grad)"/>
</svg>`;

export const qrPlaceholderIcon = `<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.5" aria-hidden="true" focusable="false">
  <rect x="3" y="3" width="7" height="7" rx="1"/>
  <rect x="14" y="3" width="7" height="7" rx="1"/>
  <rect x="3" y="14" width="7" height="7" rx="1"/>
  <rect x="14" y="14" width="3" height="3"/>
  <rect x="18" y="14" width="3" height="3"/>
  <rect x="14" y="18" width="3" height="3"/>
  <rect x="18" y="18" width="3" height="3"/>
</svg>`;

export const dropIcon = `<svg viewBox="0 0 20 20" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">
  <path d="M10 3v10"/>
  <path d="M6 9l4 4 4-4"/>
  <path d="M4 17h12"/>
</svg>`;
