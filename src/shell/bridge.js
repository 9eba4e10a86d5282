// Injected at document start, before any page script: window.vesk for the page. The names in
// at-signs are the ones the launcher shares with it, filled in by the build.
(() => {
  "use strict";
  // The shell's message port: WebKit's script message handler, or the web view runtime's
  // own on Windows.
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = (handlers && handlers["@VESK_BRIDGE_HANDLER@"]) || (window.chrome && window.chrome.webview);
  if (!handler || window.vesk) return;
  const post = handler.postMessage.bind(handler);
  const parse = JSON.parse;
  const stringify = JSON.stringify;

  // Answers meant for an earlier document of this view are told apart by this token.
  const doc = Array.from(crypto.getRandomValues(new Uint32Array(4)), (n) => n.toString(36)).join("");

  const calls = new Map();     // call id -> { resolve, reject, channels }
  const channels = new Map();  // channel id -> { channel, uses }
  const channelIds = new WeakMap();
  let lastCall = 0;
  let lastChannel = 0;

  class Channel {
    constructor() {
      this.onmessage = null;
    }
  }

  const text = (message) => ({ en: message, ru: message });

  function release(ids) {
    for (const id of ids) {
      const entry = channels.get(id);
      if (entry && --entry.uses === 0) channels.delete(id);
    }
  }

  function invoke(command, args) {
    return new Promise((resolve, reject) => {
      const id = ++lastCall;
      const used = [];
      let message;
      try {
        message = stringify({ doc, id, command, args: args === undefined ? {} : args },
          (key, value) => {
            if (!(value instanceof Channel)) return value;
            let channelId = channelIds.get(value);
            if (channelId === undefined) {
              channelId = ++lastChannel;
              channelIds.set(value, channelId);
            }
            const entry = channels.get(channelId);
            if (entry) entry.uses++;
            else channels.set(channelId, { channel: value, uses: 1 });
            used.push(channelId);
            return "@VESK_BRIDGE_CHANNEL_TOKEN@" + doc + ":" + channelId;
          });
      } catch (error) {
        release(used);
        reject(text("invalid args for command " + String(command) + ": " + error.message));
        return;
      }
      calls.set(id, { resolve, reject, used });
      post(message);
    });
  }

  // [document, kind, id, JSON text]: kind 0 answers a call, 1 rejects it, 2 is a message
  // on a channel. Items come in the order the launcher sent them.
  function deliver(items) {
    for (const [itemDoc, kind, id, json] of items) {
      if (itemDoc !== doc) continue;
      let value;
      try {
        value = parse(json);
      } catch (error) {
        continue;
      }
      if (kind === 2) {
        const entry = channels.get(id);
        if (entry && typeof entry.channel.onmessage === "function") {
          try {
            entry.channel.onmessage(value);
          } catch (error) {
            queueMicrotask(() => { throw error; });
          }
        }
        continue;
      }
      const call = calls.get(id);
      if (!call) continue;
      calls.delete(id);
      release(call.used);
      if (kind === 0) call.resolve(value);
      else call.reject(value);
    }
  }

  if (handlers && handlers["@VESK_BRIDGE_HANDLER@"]) {
    Object.defineProperty(window, "@VESK_BRIDGE_DELIVER@", { value: deliver });
  } else {
    // The runtime posts the same items as one JSON text.
    handler.addEventListener("message", (event) => {
      if (typeof event.data !== "string") return;
      let items;
      try {
        items = parse(event.data);
      } catch (error) {
        return;
      }
      if (Array.isArray(items)) deliver(items);
    });
  }
  Object.defineProperty(window, "vesk", {
    value: Object.freeze({ invoke, Channel }),
    enumerable: true,
  });
})();
