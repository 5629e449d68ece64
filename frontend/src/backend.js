// The page's only door to the backend. The desktop shell installs `window.tolvar` before this
// script runs:
//   call(name)            -> Promise of a query's answer (QUERIES) or of an action's: CopyLink,
//                            CopyChatPageLink, NewLink, TryAgain
//   on(eventName, handler) subscribes one handler per event name; it gets the single payload
// While the shell's side is not there yet, queries reject and subscriptions are dropped.

export const QUERIES = Object.freeze([
  'GetUpdateRequired',
  'GetStatus',
  'GetQRCode',
  'GetDownloadProgress',
  'GetDownloadingWhat',
  'GetLatestLog',
  'GetError',
  'GetLlamaStatus',
  'GetChatPageQRCode',
  'GetRuntime',
]);

function bridge() {
  const api = typeof window !== 'undefined' ? window.tolvar : undefined;
  return api && typeof api.call === 'function' && typeof api.on === 'function' ? api : null;
}

export const shellBackend = {
  call(name) {
    const api = bridge();
    if (!api) return Promise.reject(new Error('backend not ready'));
    try {
      return Promise.resolve(api.call(name));
    } catch (err) {
      return Promise.reject(err);
    }
  },
  on(eventName, handler) {
    const api = bridge();
    if (!api) return false;
    api.on(eventName, handler);
    return true;
  },
};
