// The command tests' page: it calls nothing by itself, keeps the events it
// receives, and shows a ready mark once its script runs.
window.events = [];
window.__kelmorEmit = (name, payload) => window.events.push({ name, payload });
// The raw answer envelopes of calls sent all at once.
window.send = (calls) =>
  Promise.all(calls.map(([cmd, args]) => window.webkit.messageHandlers.kelmor.postMessage({ cmd, args })));
const ready = document.createElement('p');
ready.id = 'ready';
ready.textContent = 'ready';
document.getElementById('root').appendChild(ready);
