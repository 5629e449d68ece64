import './style.css';
import { chatEndpoint } from './api.js';
import { ChatApp } from './app.js';

function boot() {
  const root = document.getElementById('chat');
  window.tolvarChat = new ChatApp(root, { endpoint: chatEndpoint(location.pathname) });
  window.tolvarChat.start();
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', boot, { once: true });
} else {
  boot();
}
