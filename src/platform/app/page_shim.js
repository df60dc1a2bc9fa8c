// The page's side of the bridge, placed in the top frame only, before any script of the page: it defines
// window.__VELK__. Sub-frames see the same message handler but not this script, so they never learn the key.
// A same-origin sub-frame can still reach this frame's objects, and through them anything this script can do;
// from the moment one appears, the shim stops sending the key. The program fills in each
// __NAME__ with a value when it places the script, so that the file as it stands is a script a checker reads.
// Strict, so that a built-in the page replaces with a function of its own never learns through `.caller`
// which of these functions called it.
'use strict';
(() => {
  if (window.__VELK__) return;
  const key = __KEY__;
  const handler = window.webkit.messageHandlers.velk;
  // Taken before any page script runs, so that a built-in replaced later never sees a message with the key.
  // Whatever carries the key is made when it is sent, from these and from objects with no prototype: a
  // getter a frame puts on a built-in prototype is never asked for any part of it.
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const request = window.fetch.bind(window);
  const bodyText = Function.prototype.call.bind(Response.prototype.text);
  const isOk = Function.prototype.call.bind(Object.getOwnPropertyDescriptor(Response.prototype, 'ok').get);
  const posted = new Set(__POSTED__);
  const closing = new Set(__CLOSING__);
  const beforeClose = new Set(__BEFORE_CLOSE__);
  // The posted commands under way that a close must not overtake: those that bring something to keep.
  const crossing = new Set();
  const frames = window;
  let shut = false;
  const reachableFrame = () => {
    for (let i = 0; i < frames.length; i++) {
      try { if (frames[i].document) return true; } catch (e) { /* another origin: it cannot reach us */ }
    }
    return false;
  };
  // From the moment a frame can reach this one, nothing leaves with the key.
  const keyNow = () => {
    if (!shut && reachableFrame()) shut = true;
    return shut ? '' : key;
  };
  const text = (e) => (e instanceof Error ? e.message : String(e));
  const read = (reply) => (reply[0] === 'v' ? parse(reply.slice(1)) : Promise.reject(parse(reply.slice(1))));
  const settled = (p) => p.then(() => {}, () => {});
  const sending = new Set();
  const send = (body) => {
    const answered = post(keyNow() + body).then(read, (error) => Promise.reject(text(error)));
    sending.add(answered);
    const done = () => sending.delete(answered);
    answered.then(done, done);
    return answered;
  };
  // Only the text `invoke` built goes out with the key: a body holding blobs is one the program cannot read.
  const toScheme = (body) => {
    if (typeof body !== 'string') throw new TypeError('not a command message');
    return request('ipc://localhost/', {
      __proto__: null, method: 'POST', body,
      headers: { __proto__: null, 'Content-Type': __TYPE__, [__KEY_HEADER__]: keyNow() },
    });
  };
  // Large documents cross as a request body: a script message stalls the window while it crosses. Should the
  // scheme not answer (or refuse), the message goes the other way and meets the same checks there. A body of
  // megabytes holds the page's connection while it crosses, so it sets out once the messages sent before it,
  // up to the end of the script that sent it, have been answered: a command sent right after a large save
  // does not wait for the save's body.
  const postToScheme = (body, kept) => {
    const answered = Promise.resolve()
      .then(() => Promise.all([...sending].map(settled)))
      .then(() => toScheme(body))
      .then((response) => (isOk(response) ? bodyText(response) : Promise.reject()))
      .then(read, () => send(body));
    if (!kept) return answered;
    crossing.add(answered);
    const done = () => crossing.delete(answered);
    answered.then(done, done);
    return answered;
  };
  const invoke = (cmd, args = {}) => {
    const body = stringify(cmd) + '\n' + (stringify(args) ?? '{}');
    if (posted.has(cmd)) return postToScheme(body, beforeClose.has(cmd));
    // The request and the script message travel different ways; a close must not overtake a save.
    if (closing.has(cmd) && crossing.size) {
      const before = [...crossing].map(settled);
      return Promise.all(before).then(() => send(body));
    }
    return send(body);
  };
  const listeners = new Map();
  // `target`: a window label, to hear only the events sent to every window or to that one.
  const listen = async (event, callback, target) => {
    const id = await invoke('plugin:event|listen', { event });
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, { callback, target });
    return () => {
      const set = listeners.get(event);
      if (set && set.delete(id)) invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {});
    };
  };
  const emit = (event, payload) => invoke('plugin:event|emit', { event, payload }).then(() => undefined);
  const emitTo = (target, event, payload) =>
    invoke('plugin:event|emit_to', { target, event, payload }).then(() => undefined);
  const __dispatch = (event, payload, target) => {
    const set = listeners.get(event);
    if (!set) return;
    for (const { callback, target: wanted } of [...set.values()]) {
      if (wanted !== undefined && target !== null && target !== wanted) continue;
      try { callback({ event, payload }); } catch (e) { console.error(e); }
    }
  };
  const __subframe = () => { shut = true; };
  Object.defineProperty(window, '__VELK__', {
    value: Object.freeze({ invoke, listen, emit, emitTo, __dispatch, __subframe }),
    writable: false, configurable: false, enumerable: false,
  });
})();
