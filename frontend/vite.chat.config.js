import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

// The phone's chat page: a build of its own, beside the status page's (dist/), which the gateway
// embeds and serves at "/<key>/". Its addresses are relative ("./assets/..."), so they keep the
// key's prefix of the page's own address. Nothing is fetched from anywhere else: no web fonts.
const here = (path) => fileURLToPath(new URL(path, import.meta.url));

export default defineConfig({
  root: here('./chat'),
  base: './',
  publicDir: false,
  build: {
    outDir: here('./dist-chat'),
    // Phones' browsers of the last few years.
    target: ['chrome100', 'safari15', 'firefox100'],
    cssTarget: ['chrome100', 'safari15', 'firefox100'],
    emptyOutDir: true,
    assetsDir: 'assets',
    // One script module and one stylesheet, nothing inline: the page's policy allows no inline
    // script or style.
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/chat-[hash].js',
        assetFileNames: 'assets/chat-[hash][extname]',
      },
    },
  },
});
