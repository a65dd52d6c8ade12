// Injected at document start into the top frame of our own pages only. Defines the frozen
// window.__SHELL__ and talks to the shell through one script message handler. The shell fills
// in the session token (carried by every message, so no other script context can post as us)
// and the hidden name of the receiver that takes the shell's deliveries.
(function () {
  'use strict';
  const TOKEN = '@TOKEN@';
  const HANDLER = '@HANDLER@';
  const RECEIVER = '@RECEIVER@';

  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, '__SHELL__')) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers[HANDLER];
  if (!channel) return;

  // Captured now, before any page script runs, so the page cannot intercept the token.
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const freeze = Object.freeze;
  const defineProperty = Object.defineProperty;
  const PromiseCtor = Promise;
  const MapCtor = Map;

  // A fresh id per document: an answer that was meant for a page since reloaded is dropped.
  const PAGE = (function () {
    const bytes = new Uint8Array(12);
    if (window.crypto && window.crypto.getRandomValues) {
      window.crypto.getRandomValues(bytes);
    } else {
      for (let i = 0; i < bytes.length; i++) bytes[i] = Math.floor(Math.random() * 256);
    }
    let text = '';
    for (let i = 0; i < bytes.length; i++) text += (bytes[i] + 256).toString(16).slice(1);
    return text;
  })();

  let nextId = 1;
  const pending = new MapCtor(); // id → {resolve, reject}
  let nextListenerId = 1;
  const listeners = new MapCtor(); // event → Map(listener id → handler)

  function send(kind, name, args, answered) {
    return new PromiseCtor(function (resolve, reject) {
      const id = nextId++;
      let text;
      try {
        text = stringify({ token: TOKEN, page: PAGE, id: id, kind: kind, name: name, args: args });
      } catch (err) {
        reject('the arguments of `' + name + '` cannot be sent: ' + String(err && err.message || err));
        return;
      }
      if (answered) pending.set(id, { resolve: resolve, reject: reject });
      try {
        post(text);
      } catch (err) {
        pending.delete(id);
        reject(String(err && err.message || err));
        return;
      }
      if (!answered) resolve(undefined);
    });
  }

  function isArgsObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  // Deliveries: answers and events in the order the shell produced them. After an answer the
  // rest waits for a new task, so everything chained on that answer's promise runs before the
  // next delivery, as it would if each had come on its own.
  const inbox = [];
  let inboxHead = 0;
  let draining = false;
  const resume = new MessageChannel();
  resume.port1.onmessage = drain;

  function drain() {
    draining = true;
    while (inboxHead < inbox.length) {
      const message = inbox[inboxHead];
      inbox[inboxHead++] = undefined;
      if (message && message.t === 'r') {
        if (message.p !== PAGE) continue;
        const waiter = pending.get(message.i);
        if (!waiter) continue;
        pending.delete(message.i);
        if (message.ok) waiter.resolve(message.v);
        else waiter.reject(message.v);
        if (inboxHead < inbox.length) {
          resume.port2.postMessage(null);
          return;
        }
      } else if (message && message.t === 'e') {
        dispatch(message.e, message.p);
      }
    }
    inbox.length = 0;
    inboxHead = 0;
    draining = false;
  }

  function dispatch(event, payload) {
    const forEvent = listeners.get(event);
    if (!forEvent) return;
    for (const [id, handler] of Array.from(forEvent)) {
      try {
        handler({ event: event, id: id, payload: payload });
      } catch (err) {
        // One failing handler must not stop the others or the deliveries after it.
        setTimeout(function () { throw err; }, 0);
      }
    }
  }

  defineProperty(window, RECEIVER, {
    value: function (batch) {
      for (let i = 0; i < batch.length; i++) inbox.push(batch[i]);
      if (!draining) drain();
    },
    writable: false,
    enumerable: false,
    configurable: false,
  });

  function invoke(command, args) {
    if (typeof command !== 'string' || command === '') {
      return PromiseCtor.reject('the command name must be a non-empty string');
    }
    if (args === undefined || args === null) args = {};
    if (!isArgsObject(args)) {
      return PromiseCtor.reject('the arguments of `' + command + '` must be an object');
    }
    return send('invoke', command, args, true);
  }

  function listen(event, handler) {
    if (typeof event !== 'string' || event === '') {
      return PromiseCtor.reject('the event name must be a non-empty string');
    }
    if (typeof handler !== 'function') {
      return PromiseCtor.reject('the event handler must be a function');
    }
    const id = nextListenerId++;
    let forEvent = listeners.get(event);
    if (!forEvent) {
      forEvent = new MapCtor();
      listeners.set(event, forEvent);
    }
    forEvent.set(id, handler);
    let active = true;
    function remove() {
      active = false;
      forEvent.delete(id);
      if (forEvent.size === 0 && listeners.get(event) === forEvent) listeners.delete(event);
    }
    function unlisten() {
      if (!active) return;
      remove();
      send('unlisten', event, {}, false).catch(function () {});
    }
    // The shell counts listeners per event: it sends only events somebody listens to, and
    // hands a window-manager close request to the page only while the page listens for it.
    return send('listen', event, {}, true).then(
      function () { return unlisten; },
      function (err) {
        remove();
        throw err;
      });
  }

  function platform(operation, args) {
    return send('platform', operation, args, true);
  }

  // The download reports progress as events keyed by the offer's handle; they travel in the
  // same queue as the answer, so every one of them arrives before the call settles.
  const UPDATE_EVENT = 'shell://update-download';
  function downloadAndInstall(rid, onEvent) {
    const report = typeof onEvent === 'function' ? onEvent : function () {};
    return listen(UPDATE_EVENT, function (e) {
      const p = e.payload;
      if (!p || p.rid !== rid) return;
      report(p.data === undefined ? { event: p.event } : { event: p.event, data: p.data });
    }).then(function (unlisten) {
      return platform('updater.downloadAndInstall', { rid: rid }).then(
        function (value) { unlisten(); return value; },
        function (err) { unlisten(); throw err; });
    });
  }

  function optionsObject(options) {
    if (options === undefined || options === null) return {};
    return options;
  }

  const shell = freeze({
    invoke: invoke,
    listen: listen,
    dialog: freeze({
      open: function (options) { return platform('dialog.open', optionsObject(options)); },
      save: function (options) { return platform('dialog.save', optionsObject(options)); },
      message: function (text, options) {
        return platform('dialog.message', { text: text, options: optionsObject(options) });
      },
      ask: function (text, options) {
        return platform('dialog.ask', { text: text, options: optionsObject(options) });
      },
    }),
    opener: freeze({
      openUrl: function (url) { return platform('opener.openUrl', { url: url }); },
    }),
    window: freeze({
      close: function () { return platform('window.close', {}); },
    }),
    log: freeze({
      write: function (level, message) {
        return platform('log.write', { level: level, message: message });
      },
    }),
    process: freeze({
      exit: function (code) {
        return platform('process.exit', { code: code === undefined ? 0 : code });
      },
      relaunch: function () { return platform('process.relaunch', {}); },
    }),
    updater: freeze({
      check: function () { return platform('updater.check', {}); },
      downloadAndInstall: downloadAndInstall,
      close: function (rid) { return platform('updater.close', { rid: rid }); },
    }),
  });

  defineProperty(window, '__SHELL__', {
    value: shell,
    writable: false,
    enumerable: true,
    configurable: false,
  });
})();
