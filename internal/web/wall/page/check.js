// The keeper's page: the server renders what the last import found; /events sends it again as a
// "check" event whenever it changes, and this puts it in place.
'use strict';
(() => {
  const main = document.getElementById('check');
  const offline = document.getElementById('offline');
  let shown = null;  // the content last put in place
  function connect() {
    const source = new EventSource('events');
    source.addEventListener('open', () => {
      offline.hidden = true;
    });
    source.addEventListener('check', (e) => {
      let data;
      try {
        data = JSON.parse(e.data);
      } catch (err) {
        return;
      }
      if (!data || typeof data.html !== 'string' || data.html === shown) return;
      shown = data.html;
      main.innerHTML = data.html;  // made by the service, every sheet text escaped
      main.dataset.result = String(data.result || '');
    });
    source.addEventListener('error', () => {
      offline.hidden = false;
      // The browser retries by itself unless the reply was no stream (a full service's 503).
      if (source.readyState === EventSource.CLOSED)
        setTimeout(connect, 10000 + Math.random() * 20000);
    });
  }
  if (window.EventSource) connect();
})();
