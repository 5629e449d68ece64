import { defineConfig, loadEnv } from 'vite';

// The web-font service is a build-time choice: VITE_FONT_CSS_ORIGIN serves the font stylesheet,
// VITE_FONT_FILE_ORIGIN the font files it points at.
const FONT_DEFAULTS = {
  VITE_FONT_CSS_ORIGIN: 'https://fonts.googleapis.com',
  VITE_FONT_FILE_ORIGIN: 'https://fonts.gstatic.com',
};

function fontOrigins(mode) {
  const env = loadEnv(mode, process.cwd(), 'VITE_FONT_');
  const pick = (name) => (env[name] || FONT_DEFAULTS[name]).replace(/\/+$/, '');
  return { css: pick('VITE_FONT_CSS_ORIGIN'), files: pick('VITE_FONT_FILE_ORIGIN') };
}

function attr(value) {
  return value.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;');
}

export default defineConfig(({ mode }) => {
  const fonts = fontOrigins(mode);
  const families =
    'family=JetBrains+Mono:wght@400;500;600&family=Outfit:wght@300;400;500;600;700&display=swap';
  return {
    base: '/',
    plugins: [
      {
        name: 'tolvar-font-origins',
        transformIndexHtml(html) {
          return html
            .replaceAll('__FONT_CSS_ORIGIN__', attr(fonts.css))
            .replaceAll('__FONT_FILE_ORIGIN__', attr(fonts.files))
            .replaceAll('__FONT_FAMILIES__', attr(families));
        },
      },
    ],
    build: {
      outDir: 'dist',
      // Debian 12's Qt WebEngine is a Chromium 102; macOS builds bring newer ones.
      target: 'chrome100',
      cssTarget: 'chrome100',
      emptyOutDir: true,
      assetsDir: 'assets',
      // One script module and one stylesheet: nothing split off, nothing inlined as data.
      cssCodeSplit: false,
      modulePreload: { polyfill: false },
      assetsInlineLimit: 0,
    },
    test: {
      environment: 'jsdom',
      include: ['tests/**/*.test.js'],
    },
  };
});
