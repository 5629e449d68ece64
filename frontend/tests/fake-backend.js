// A stand-in for the shell's page-side API: answers queries from a table, records
// subscriptions and lets a test send events.
export function fakeBackend(answers = {}, { failing = [] } = {}) {
  const handlers = new Map();
  const asked = [];
  return {
    asked,
    handlers,
    call(name) {
      asked.push(name);
      if (failing.includes(name)) return Promise.reject(new Error(`${name} failed`));
      if (!(name in answers)) return Promise.reject(new Error(`no answer for ${name}`));
      return Promise.resolve(answers[name]);
    },
    on(name, handler) {
      handlers.set(name, handler);
    },
    send(name, payload) {
      const handler = handlers.get(name);
      if (!handler) throw new Error(`nothing subscribed to ${name}`);
      handler(payload);
    },
  };
}

export const idleAnswers = (overrides = {}) => ({
  GetUpdateRequired: { needUpdate: false, message: '' },
  GetStatus: 'initializing',
  GetQRCode: '',
  GetDownloadProgress: 0,
  GetDownloadingWhat: '',
  GetLatestLog: '',
  GetChatPageQRCode: '',
  GetError: '',
  GetLlamaStatus: { status: 'stopped', message: '' },
  GetRuntime: { gpu: '', gpuLayers: 0, totalLayers: 0, tokensPerSecond: 0, note: '' },
  ...overrides,
});
