// Added beside the launcher's own script in the window tests only: reports what the
// launcher's page shows, and navigates on request.
(() => {
  "use strict";
  const vesk = window.vesk;
  const report = (name, value) => vesk.invoke("report", { name, value });
  const text = (id) => {
    const element = document.getElementById(id);
    return element ? { text: element.textContent, hidden: element.hidden } : null;
  };
  const snapshot = () => ({
    path: location.pathname,
    title: document.title,
    error: text("error"),
    status: text("status"),
    label: text("label"),
  });

  const control = new vesk.Channel();
  control.onmessage = (message) => {
    if (message.action === "navigate") location.href = message.path;
    else if (message.action === "snapshot") report("snapshot", snapshot());
    else if (message.action === "quit") vesk.invoke("quit", { code: message.code });
  };
  vesk.invoke("control", { channel: control });

  addEventListener("DOMContentLoaded", () => {
    report("loaded", snapshot());
    const image = new Image();
    image.onload = () => report("image", { width: image.naturalWidth, height: image.naturalHeight });
    image.onerror = () => report("image", null);
    image.src = "/assets/expedition.webp";
    document.fonts.load("20px Anton").then((faces) => report("font", { faces: faces.length }),
      () => report("font", null));
    // The first answer of the launcher is on screen once the error line or the status
    // has left its markup text.
    const initial = text("status") && text("status").text;
    const timer = setInterval(() => {
      const error = text("error");
      const status = text("status");
      if ((error && !error.hidden && error.text) || (status && status.text !== initial)) {
        clearInterval(timer);
        report("rendered", snapshot());
      }
    }, 20);
  });
})();
