// The test page's side of the bridge: a command client, an event log and a
// few probes the window tests read through WebDriver.
const handler = window.webkit.messageHandlers.kelmor;

window.raw = (cmd, args) => handler.postMessage(args === undefined ? { cmd } : { cmd, args });

window.call = async (cmd, args = {}) => {
  const reply = JSON.parse(await window.raw(cmd, args));
  if (reply.ok) return reply.value;
  throw reply.error;
};

// Events: kept in order; waiters are resolved by the event itself.
window.events = [];
const waiters = [];
window.__kelmorEmit = (name, payload) => {
  window.events.push({ name, payload });
  for (let i = waiters.length - 1; i >= 0; i--) {
    if (waiters[i].name === name) {
      waiters[i].resolve(payload);
      waiters.splice(i, 1);
    }
  }
};
window.nextEvent = (name) => new Promise((resolve) => waiters.push({ name, resolve }));

// A script made at run time must not run under the page's policy.
const injected = document.createElement('script');
injected.textContent = 'window.injectedScriptRan = true;';
document.head.appendChild(injected);

window.call('ready').then(() => {
  const ready = document.createElement('p');
  ready.id = 'ready';
  ready.textContent = 'ready';
  document.getElementById('root').appendChild(ready);
});

// Asks for each permission a page can request; each result names what came back.
window.askPermissions = async () => {
  const media = (constraints) =>
    navigator.mediaDevices
      ? navigator.mediaDevices.getUserMedia(constraints).then(
          (stream) => {
            stream.getTracks().forEach((t) => t.stop());
            return 'granted';
          },
          (e) => e.name,
        )
      : 'unavailable';
  // First: only a user's action may ask for notifications, and that does not last.
  const notifications = window.Notification ? await Notification.requestPermission() : 'unavailable';
  const location = new Promise((resolve) =>
    navigator.geolocation.getCurrentPosition(
      () => resolve('granted'),
      (e) => resolve(e.code === e.PERMISSION_DENIED ? 'denied' : `failed: ${e.message}`),
    ),
  );
  return {
    camera: await media({ video: true }),
    microphone: await media({ audio: true }),
    location: await location,
    notifications,
  };
};

// Where the page saw presses, for the tests of the window's edges.
window.pressesSeen = [];
document.addEventListener('mousedown', (e) => window.pressesSeen.push([e.button, e.clientX, e.clientY]));
