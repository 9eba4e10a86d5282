// The test page's own script: reports what the shell lets a page do, on request.
(() => {
  "use strict";
  const vesk = window.vesk;
  const token = Math.random().toString(36).slice(2);
  const report = (name, value) => vesk.invoke("report", { name, value: { token, ...value } });
  const later = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const outcome = (promise) => promise.then((value) => ({ resolved: value }),
    (error) => ({ rejected: error instanceof Error ? String(error) : error }));
  const violations = [];
  const keys = [];
  const drags = [];
  for (const type of ["dragenter", "dragover", "drop"])
    addEventListener(type, (event) => drags.push(event.type));
  addEventListener("keydown", (event) => keys.push((event.ctrlKey ? "ctrl+" : "") + event.key));
  addEventListener("wheel", (event) => keys.push((event.ctrlKey ? "ctrl+" : "") +
    (event.deltaX !== 0 && event.deltaY === 0 ? "sideways-wheel" : "wheel")),
    { passive: true });
  document.addEventListener("securitypolicyviolation",
    (event) => violations.push(event.effectiveDirective));

  async function csp(message) {
    const result = {};
    try {
      eval("window.evalRan = true");
    } catch (error) {
      result.evalError = error.name;
    }
    try {
      new Function("window.functionRan = true")();
    } catch (error) {
      result.functionError = error.name;
    }
    const inserted = document.createElement("script");
    inserted.textContent = "window.insertedRan = true";
    document.head.appendChild(inserted);
    document.getElementById("handler").click();
    const other = "http://127.0.0.1:" + message.port;
    result.fetchOther = await fetch(other + "/fetch").then(() => "allowed", () => "blocked");
    result.fetchOwn = await fetch("/style.css").then(() => "allowed", () => "blocked");
    result.image = await new Promise((resolve) => {
      const image = new Image();
      image.onload = () => resolve("allowed");
      image.onerror = () => resolve("blocked");
      image.src = other + "/image.png";
    });
    try {
      const socket = new WebSocket("ws://127.0.0.1:" + message.port + "/socket");
      result.socket = await new Promise((resolve) => {
        socket.onopen = () => resolve("allowed");
        socket.onerror = () => resolve("blocked");
      });
    } catch (error) {
      result.socket = "blocked";
    }
    await later(50);
    result.evalRan = window.evalRan === true;
    result.functionRan = window.functionRan === true;
    result.insertedRan = window.insertedRan === true;
    result.attributeRan = window.attributeRan === true;
    result.violations = violations.slice().sort();
    report("csp", result);
  }

  async function bridge() {
    const result = {};
    const channel = new vesk.Channel();
    const received = [];
    channel.onmessage = (message) => received.push(message.n);
    const streamed = vesk.invoke("stream", { channel, count: 300 });
    result.isPromise = streamed instanceof Promise;
    result.stream = await streamed;
    result.receivedAtAnswer = received.slice();
    result.refuse = await outcome(vesk.invoke("refuse", {}));
    result.fail = await outcome(vesk.invoke("fail", {}));
    result.unknown = await outcome(vesk.invoke("no_such_command", {}));
    result.notAName = await outcome(vesk.invoke(42, {}));
    result.unserialisable = await outcome(vesk.invoke("echo", { big: 1n }));
    const sample = { text: "Привет \u2028 \"q\" \\ </script>", n: 12345678901234, list: [1, null, true] };
    result.echo = await outcome(vesk.invoke("echo", sample));
    result.echoNoArgs = await outcome(vesk.invoke("echo"));
    result.sample = sample;
    try {
      vesk.invoke = null;
    } catch (error) {
      // frozen
    }
    result.stillFrozen = typeof window.vesk.invoke === "function";
    report("bridge", result);
  }

  async function navigate(message) {
    const other = "http://127.0.0.1:" + message.port;
    if (message.how === "location") location.href = other + "/navigate";
    else if (message.how === "file") location.href = "file:///etc/hostname";
    else if (message.how === "open") window.open(other + "/window");
    else if (message.how === "link") document.getElementById("blank-link").click();
    else if (message.how === "own") location.href = message.path;
    // A navigation that was let through would replace this document before it reports.
    await later(1000);
    report("still-here", { how: message.how });
  }

  const actions = {
    csp,
    bridge,
    navigate,
    "storage-set": (message) => {
      localStorage.setItem("language", message.value);
      report("storage", { value: localStorage.getItem("language") });
    },
    "storage-get": () => report("storage", { value: localStorage.getItem("language") }),
    measure: () => report("measure", {
      width: window.innerWidth, height: window.innerHeight, ratio: window.devicePixelRatio,
      keys: keys.splice(0),
      drags: [...new Set(drags.splice(0))],
    }),
    pick: async (message) => report("picked", await outcome(vesk.invoke("pick", { title: message.title }))),
    quit: (message) => vesk.invoke("quit", { code: message.code }),
  };

  const control = new vesk.Channel();
  control.onmessage = (message) => actions[message.action](message);
  vesk.invoke("control", { channel: control });

  const loaded = () => report("loaded", {
    path: location.pathname,
    origin: location.origin,
    title: document.title,
    marker: document.getElementById("marker").textContent,
    markerColor: getComputedStyle(document.getElementById("marker")).color,
    styledColor: document.getElementById("styled") &&
      getComputedStyle(document.getElementById("styled")).color,
    inlineRan: window.inlineRan === true,
    unhashedRan: window.unhashedRan === true,
    secure: window.isSecureContext,
    bridgeKeys: Object.keys(window.vesk).sort(),
  });
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", loaded);
  else loaded();
})();
