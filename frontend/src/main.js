import './style.css';
import { shellBackend } from './backend.js';
import { PageController } from './page.js';

function boot() {
  const root = document.getElementById('app');
  window.tolvarPage = new PageController(root, shellBackend);
  window.tolvarPage.start();
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', boot, { once: true });
} else {
  boot();
}
