// The page's first backend call, as the UI makes it once loaded. In the shell it goes through
// window.__SHELL__; in the bare window straight to the script message handler.
if (window.__SHELL__) {
  window.__SHELL__.invoke('get_connection');
} else {
  window.webkit.messageHandlers.bench.postMessage('get_connection');
}
