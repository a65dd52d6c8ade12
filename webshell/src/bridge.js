// Injected at document start into the top frame of our own pages only. Defines the frozen
// window.__SHELL__ and talks to the shell through one script message handler. The shell fills
// in the session token (carried by every message, so no other script context can post as us),
// the name of the binding that holds the receiver of its deliveries, and the key it hands over
// with each delivery. The binding is the script's own, not a property of window: page scripts
// cannot list it, and a call without the key, which only the shell's scripts hold, does nothing.
const @RECEIVER@ = (function () {
  'use strict';
  const TOKEN = '@TOKEN@';
  const HANDLER = '@HANDLER@';
  const DELIVERY_KEY = '@DELIVERY_KEY@';

  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, '__SHELL__')) {
    return undefined;
  }
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers[HANDLER];
  if (!channel) return undefined;

  // Every function the bridge calls later is taken now, before any page script runs, and what
  // it sends is copied into objects without prototypes: nothing a page script changes later
  // (JSON.stringify, a toJSON or getter on Object.prototype, Array or String methods,
  // Promise.prototype.then, ...) is ever called by the bridge, so the token never reaches it.
  const post = channel.postMessage.bind(channel);
  const uncurry = Function.prototype.bind.bind(Function.prototype.call);
  const hasOwn = uncurry(Object.prototype.hasOwnProperty);
  const stringify = JSON.stringify;
  const freeze = Object.freeze;
  const defineProperty = Object.defineProperty;
  const getPrototypeOf = Object.getPrototypeOf;
  const setPrototypeOf = Object.setPrototypeOf;
  const getOwnPropertyDescriptor = Object.getOwnPropertyDescriptor;
  const objectKeys = Object.keys;
  const create = Object.create;
  const isArray = Array.isArray;
  const PromiseCtor = Promise;
  const StringCtor = String;
  const later = window.setTimeout.bind(window);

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

  function table() {
    return create(null);
  }

  function rejected(reason) {
    return new PromiseCtor(function (resolve, reject) { reject(reason); });
  }

  // The text of something thrown, read without calling anything of the page's.
  function describe(err) {
    if (typeof err === 'string') return err;
    if (err === null || (typeof err !== 'object' && typeof err !== 'function')) return StringCtor(err);
    const message = getOwnPropertyDescriptor(err, 'message');
    return message && hasOwn(message, 'value') && typeof message.value === 'string'
      ? message.value
      : 'unknown error';
  }

  // `value` as JSON data of its own: plain objects and arrays (own data properties only),
  // text, numbers, true, false and null, copied into objects and arrays without prototypes,
  // which JSON.stringify serialises without looking anything up. Anything else is refused.
  function plainCopy(value, ancestors, depth) {
    if (value === null || typeof value === 'string' || typeof value === 'number' ||
        typeof value === 'boolean') {
      return value;
    }
    if (typeof value !== 'object') throw 'a ' + typeof value + ' is not JSON data';
    for (let i = 0; i < depth; i++) {
      if (ancestors[i] === value) throw 'it contains itself';
    }
    ancestors[depth] = value;
    let copy;
    if (isArray(value)) {
      const length = dataOf(getOwnPropertyDescriptor(value, 'length'));
      copy = [];
      setPrototypeOf(copy, null);
      for (let i = 0; i < length; i++) {
        const property = getOwnPropertyDescriptor(value, i);
        const item = property ? dataOf(property) : undefined; // a hole is null, as in JSON
        copy[i] = item === undefined || typeof item === 'function' || typeof item === 'symbol'
          ? null
          : plainCopy(item, ancestors, depth + 1);
      }
    } else {
      // A plain object's prototype is Object.prototype (of this or another frame), whose own
      // is null; dates, maps and instances of classes have a longer chain.
      const prototype = getPrototypeOf(value);
      if (prototype !== null && getPrototypeOf(prototype) !== null) {
        throw 'only plain objects can be sent';
      }
      copy = table();
      const keys = objectKeys(value);
      for (let i = 0; i < keys.length; i++) {
        const key = keys[i];
        const property = getOwnPropertyDescriptor(value, key);
        if (!property) continue;
        const item = dataOf(property);
        if (item === undefined || typeof item === 'function' || typeof item === 'symbol') continue;
        copy[key] = plainCopy(item, ancestors, depth + 1);
      }
    }
    ancestors[depth] = undefined;
    return copy;
  }

  function dataOf(property) {
    if (!property || !hasOwn(property, 'value')) throw 'a property with a getter is not JSON data';
    return property.value;
  }

  let nextId = 1;
  const pending = table(); // id → {ok, fail}

  // Posts one request; `ok` and `fail` get its answer when the shell sends one (`ok` is null
  // for a request without an answer). Returns a failure text when the request was not sent.
  function request(kind, name, args, ok, fail) {
    let copy;
    try {
      copy = plainCopy(args, table(), 0);
    } catch (err) {
      return 'the arguments of `' + name + '` cannot be sent: ' + describe(err);
    }
    // Made only once the page's arguments are copied, of data that holds nothing of the page's.
    const id = nextId++;
    const envelope = table();
    envelope.token = TOKEN;
    envelope.page = PAGE;
    envelope.id = id;
    envelope.kind = kind;
    envelope.name = name;
    envelope.args = copy;
    const text = stringify(envelope);
    if (ok) {
      const waiter = table();
      waiter.ok = ok;
      waiter.fail = fail;
      pending[id] = waiter;
    }
    try {
      post(text);
    } catch (err) {
      delete pending[id];
      return describe(err);
    }
    return null;
  }

  function send(kind, name, args) {
    return new PromiseCtor(function (resolve, reject) {
      const refused = request(kind, name, args, resolve, reject);
      if (refused !== null) reject(refused);
    });
  }

  function isArgsObject(value) {
    return value !== null && typeof value === 'object' && !isArray(value);
  }

  // Deliveries: answers and events in the order the shell produced them. After an answer the
  // rest waits for a new task, so everything chained on that answer's promise runs before the
  // next delivery, as it would if each had come on its own.
  const inbox = table();
  let inboxHead = 0;
  let inboxTail = 0;
  let draining = false;
  const resume = new MessageChannel();
  resume.port1.onmessage = drain;
  const wake = resume.port2.postMessage.bind(resume.port2);

  function drain() {
    draining = true;
    while (inboxHead < inboxTail) {
      const message = inbox[inboxHead];
      delete inbox[inboxHead++];
      if (message && message.t === 'r') {
        if (message.p !== PAGE) continue;
        const waiter = pending[message.i];
        if (!waiter) continue;
        delete pending[message.i];
        if (message.ok) waiter.ok(message.v);
        else waiter.fail(message.v);
        if (inboxHead < inboxTail) {
          wake(null);
          return;
        }
      } else if (message && message.t === 'e') {
        dispatch(message.e, message.p);
      }
    }
    inboxHead = 0;
    inboxTail = 0;
    draining = false;
  }

  let nextListenerId = 1;
  const listeners = table(); // event → {count, entries: id → {id, handler}}

  function dispatch(event, payload) {
    const forEvent = listeners[event];
    if (!forEvent) return;
    // The handlers as they are now: one that a handler adds or removes does not change this run.
    const now = table();
    let count = 0;
    for (const id in forEvent.entries) now[count++] = forEvent.entries[id];
    for (let i = 0; i < count; i++) {
      try {
        now[i].handler({ event: event, id: now[i].id, payload: payload });
      } catch (err) {
        // One failing handler must not stop the others or the deliveries after it.
        later(function () { throw err; }, 0);
      }
    }
  }

  function invoke(command, args) {
    if (typeof command !== 'string' || command === '') {
      return rejected('the command name must be a non-empty string');
    }
    if (args === undefined || args === null) args = {};
    if (!isArgsObject(args)) {
      return rejected('the arguments of `' + command + '` must be an object');
    }
    return send('invoke', command, args);
  }

  // Adds `handler` for `event` and tells the shell; `ok` gets the function that removes it
  // again once the shell has counted it, `fail` the reason when it has not.
  function subscribe(event, handler, ok, fail) {
    const id = nextListenerId++;
    let forEvent = listeners[event];
    if (!forEvent) {
      forEvent = table();
      forEvent.count = 0;
      forEvent.entries = table();
      listeners[event] = forEvent;
    }
    const entry = table();
    entry.id = id;
    entry.handler = handler;
    forEvent.entries[id] = entry;
    forEvent.count++;
    let active = true;
    function remove() {
      active = false;
      delete forEvent.entries[id];
      if (--forEvent.count === 0 && listeners[event] === forEvent) delete listeners[event];
    }
    function unlisten() {
      if (!active) return;
      remove();
      request('unlisten', event, {}, null, null);
    }
    // The shell counts listeners per event: it sends only events somebody listens to, and
    // hands a window-manager close request to the page only while the page listens for it.
    const refused = request('listen', event, {},
      function () { ok(unlisten); },
      function (err) { remove(); fail(err); });
    if (refused !== null) {
      remove();
      fail(refused);
    }
  }

  function listen(event, handler) {
    if (typeof event !== 'string' || event === '') {
      return rejected('the event name must be a non-empty string');
    }
    if (typeof handler !== 'function') {
      return rejected('the event handler must be a function');
    }
    return new PromiseCtor(function (resolve, reject) {
      subscribe(event, handler, resolve, reject);
    });
  }

  function platform(operation, args) {
    return send('platform', operation, args);
  }

  // The download reports progress as events keyed by the offer's handle; they travel in the
  // same queue as the answer, so every one of them arrives before the call settles.
  const UPDATE_EVENT = 'shell://update-download';
  function downloadAndInstall(rid, onEvent) {
    const report = typeof onEvent === 'function' ? onEvent : function () {};
    function onProgress(e) {
      const p = e.payload;
      if (!p || p.rid !== rid) return;
      report(hasOwn(p, 'data') ? { event: p.event, data: p.data } : { event: p.event });
    }
    return new PromiseCtor(function (resolve, reject) {
      subscribe(UPDATE_EVENT, onProgress, function (unlisten) {
        const refused = request('platform', 'updater.downloadAndInstall', { rid: rid },
          function (value) { unlisten(); resolve(value); },
          function (err) { unlisten(); reject(err); });
        if (refused !== null) {
          unlisten();
          reject(refused);
        }
      }, reject);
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

  // The receiver of the shell's deliveries, kept in the binding this script declares.
  return function (key, batch) {
    if (key !== DELIVERY_KEY) return;
    for (let i = 0; i < batch.length; i++) inbox[inboxTail++] = batch[i];
    if (!draining) drain();
  };
})();
