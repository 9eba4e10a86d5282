// Once painted, the marker tells the test that the page's frame is on screen.
requestAnimationFrame(() => requestAnimationFrame(() => {
  window.vesk.invoke("report", { name: "painted", value: null });
}));
