"use strict";

// The page holds no installation logic: it asks the launcher through window.vesk and draws
// the answers. Every visible word lives in TEXTS.
(() => {
  const TEXTS = {
    en: {
      languageGroup: "Language",
      brand: "Launcher",
      refresh: "Check for updates",
      alpha: "Free alpha",
      genre: "Co-op shooter",
      players: "1–4 players",
      change: "Change",
      countText: "Report successful installation (platform only)",
      countTooltip:
        "Optional. Send a one-time count via Cloudflare without a player ID. This does not enable game analytics.",
      megabytes: "MB",
      build: "Build",
      launcherRestarting: "Restarting launcher…",
      launcherUpdating: "Updating launcher…",
      of: "of",
      installingButton: "Installing…",
      preparing: "Preparing the game",
      updating: "Updating the game",
      unpacking: "Unpacking the game…",
      downloaded: "Downloaded",
      playingButton: "In game",
      playing: "Game running",
      choosingButton: "Choosing folder…",
      choosing: "Choose a folder",
      checkingButton: "Checking…",
      checking: "Checking for updates…",
      play: "Play",
      installedWithProblem: "Installed version available",
      installed: "Ready to play",
      resume: "Resume",
      install: "Install",
      source: "Download",
      disk: "Disk space",
      retry: "Retry",
      unknown: "Could not check the game version",
    },
    ru: {
      languageGroup: "Язык",
      brand: "Лаунчер",
      refresh: "Проверить обновления",
      alpha: "Бесплатная альфа",
      genre: "Кооперативный шутер",
      players: "1–4 игрока",
      change: "Изменить",
      countText: "Сообщить об установке (только платформа)",
      countTooltip: "По желанию. Один запрос через Cloudflare без ID игрока. Не включает игровую аналитику.",
      megabytes: "МБ",
      build: "Сборка",
      launcherRestarting: "Перезапуск лаунчера…",
      launcherUpdating: "Обновление лаунчера…",
      of: "из",
      installingButton: "Установка…",
      preparing: "Подготовка игры",
      updating: "Обновление игры",
      unpacking: "Распаковываем игру…",
      downloaded: "Загружено",
      playingButton: "В игре",
      playing: "Игра запущена",
      choosingButton: "Выбор папки…",
      choosing: "Выберите папку",
      checkingButton: "Проверка…",
      checking: "Проверяем обновления…",
      play: "Играть",
      installedWithProblem: "Доступна установленная версия",
      installed: "Игра готова к запуску",
      resume: "Продолжить",
      install: "Установить",
      source: "Загрузка",
      disk: "На диске",
      retry: "Повторить",
      unknown: "Не удалось проверить версию",
    },
  };

  const LOCALES = { en: "en-US", ru: "ru-RU" };
  const STORAGE_KEY = "language";

  const $ = (id) => document.getElementById(id);
  const el = {
    brand: $("brand"),
    refresh: $("refresh"),
    refreshLabel: $("refreshLabel"),
    languages: $("languages"),
    alpha: $("alpha"),
    genre: $("genre"),
    players: $("players"),
    error: $("error"),
    progress: $("progress"),
    action: $("action"),
    install: $("install"),
    play: $("play"),
    label: $("label"),
    status: $("status"),
    detail: $("detail"),
    choose: $("choose"),
    countChoice: $("countChoice"),
    countInstall: $("countInstall"),
    countLabel: $("countLabel"),
    version: $("version"),
  };
  const languageButtons = Array.from(el.languages.querySelectorAll("button[lang]"));

  let language = readStoredLanguage();
  let state = null;
  let progress = null;
  // A command may reject with any value, even undefined, so "a failure is held" is its own flag.
  let failure = null;
  let failed = false;
  let mode = "checking";

  function readStoredLanguage() {
    try {
      return window.localStorage.getItem(STORAGE_KEY) === "ru" ? "ru" : "en";
    } catch {
      return "en";
    }
  }

  function storeLanguage(value) {
    try {
      window.localStorage.setItem(STORAGE_KEY, value);
    } catch {
      // The choice still applies to this page; it is just not remembered.
    }
  }

  const text = () => TEXTS[language];

  const hasInstalled = () => state != null && state.installed != null;
  const hasAvailable = () => state != null && state.available != null;

  function formatSize(bytes) {
    const megabytes = Math.ceil(Number(bytes) / 1_000_000);
    const number = new Intl.NumberFormat(LOCALES[language], {
      useGrouping: true,
      maximumFractionDigits: 0,
    }).format(megabytes);
    return `${number} ${text().megabytes}`;
  }

  // An empty phase has nothing left to do, so it counts as complete rather than as 0/0.
  function fraction(done, total) {
    return total > 0 ? done / total : 1;
  }

  function formatPercent(done, total) {
    // done * 100 stays an exact integer for every size the launcher sends, so the floor is exact.
    const percent = total > 0 ? Math.floor((done * 100) / total) : 100;
    return `${percent}%`;
  }

  function failureText(value, lang) {
    if (value !== null && typeof value === "object" && Object.prototype.hasOwnProperty.call(value, lang)) {
      return plainText(value[lang]);
    }
    return plainText(value);
  }

  function plainText(value) {
    try {
      return String(value);
    } catch {
      // Objects without a prototype have no string form of their own.
      try {
        return JSON.stringify(value);
      } catch {
        return Object.prototype.toString.call(value);
      }
    }
  }

  function setHidden(node, hidden) {
    // SVG elements have no hidden property, so the attribute is set for every kind of element.
    node.toggleAttribute("hidden", hidden);
  }

  function setButton(label, icon = null, disabled = false) {
    el.label.textContent = label;
    el.action.disabled = disabled;
    el.refresh.disabled = disabled;
    setHidden(el.play, icon !== "play");
    setHidden(el.install, icon !== "install");
    const chooseHidden = disabled || !hasAvailable() || hasInstalled();
    el.choose.hidden = chooseHidden;
    el.countChoice.hidden = chooseHidden;
  }

  function setInformation(title, detail = "") {
    el.status.textContent = title;
    el.detail.textContent = detail;
    el.detail.title = detail;
  }

  const statePath = () => (state != null && state.path != null ? String(state.path) : "");

  function renderVersion() {
    const build = hasInstalled() ? state.installed : hasAvailable() ? state.available : null;
    el.version.textContent = build != null ? `${text().build}\n${build}` : "";
    el.version.title = state != null && state.launcher != null ? String(state.launcher) : "";
  }

  function renderError() {
    const stateError = state != null && state.error != null;
    const shown = mode === "ready" && (failed || stateError);
    el.error.hidden = !shown;
    el.error.textContent = shown ? failureText(failed ? failure : state.error, language) : "";
  }

  function renderProgress(update) {
    const t = text();
    const done = Number(update.done);
    const total = Number(update.total);
    el.progress.value = fraction(done, total);
    const figures = `${formatSize(done)} ${t.of} ${formatSize(total)}`;
    if (update.phase === "launcher") {
      setButton(formatPercent(done, total), null, true);
      setInformation(done === total ? t.launcherRestarting : t.launcherUpdating, figures);
      return;
    }
    const extracting = update.phase === "extract";
    setButton(extracting ? t.installingButton : formatPercent(done, total), null, true);
    const title = extracting ? t.unpacking : mode === "install" ? t.preparing : t.updating;
    const detail = extracting ? figures : `${figures} · ${t.downloaded}: ${formatSize(update.downloaded)}`;
    setInformation(title, detail);
  }

  function render() {
    const t = text();
    renderVersion();
    renderError();
    el.progress.hidden = progress == null;

    if (progress != null) {
      renderProgress(progress);
      return;
    }
    if (mode === "playing") {
      setButton(t.playingButton, null, true);
      setInformation(t.playing, statePath());
      return;
    }
    if (mode === "choosing") {
      setButton(t.choosingButton, null, true);
      setInformation(t.choosing, statePath());
      return;
    }
    if (mode !== "ready") {
      setButton(t.checkingButton, null, true);
      setInformation(t.checking);
      return;
    }
    if (hasInstalled()) {
      setButton(t.play, "play");
      setInformation(state.error != null ? t.installedWithProblem : t.installed, statePath());
    } else if (hasAvailable()) {
      setButton(state.error != null ? t.resume : t.install, "install");
      const size = Number(state.size);
      const unpacked = Number(state.unpacked);
      setInformation(
        `${t.source}: ${formatSize(size)} · ${t.disk}: ${formatSize(size + unpacked)}`,
        statePath(),
      );
    } else {
      setButton(t.retry);
      setInformation(t.unknown, statePath());
    }
  }

  function relocalise() {
    const t = text();
    document.documentElement.lang = language;
    el.languages.setAttribute("aria-label", t.languageGroup);
    for (const button of languageButtons) {
      button.setAttribute("aria-pressed", String(button.lang === language));
    }
    el.brand.textContent = t.brand;
    el.refreshLabel.textContent = t.refresh;
    el.alpha.textContent = t.alpha;
    el.genre.textContent = t.genre;
    el.players.textContent = t.players;
    el.choose.textContent = t.change;
    el.countLabel.textContent = t.countText;
    el.countChoice.title = t.countTooltip;
    render();
  }

  function becomeReady(...given) {
    mode = "ready";
    progress = null;
    failed = given.length > 0;
    failure = failed ? given[0] : null;
    render();
  }

  async function synchronize(requested, manual = false) {
    mode = requested ? "install" : "checking";
    render();
    let active = true;
    let answer;
    let rejected = false;
    let reason;
    try {
      const channel = new window.vesk.Channel();
      channel.onmessage = (message) => {
        if (!active) return;
        progress = message;
        render();
      };
      const countInstall = requested && el.countInstall.checked;
      answer = await window.vesk.invoke("synchronize", { requested, manual, countInstall, channel });
    } catch (error) {
      rejected = true;
      reason = error;
    }
    active = false;
    if (rejected) {
      state = null;
      becomeReady(reason);
    } else {
      state = answer;
      becomeReady();
    }
  }

  async function play() {
    mode = "playing";
    render();
    try {
      await window.vesk.invoke("play", {});
      becomeReady();
    } catch (error) {
      becomeReady(error);
    }
  }

  async function chooseFolder() {
    mode = "choosing";
    render();
    try {
      await window.vesk.invoke("choose_folder", { lang: language });
    } catch (error) {
      becomeReady(error);
      return;
    }
    await synchronize(false);
  }

  // The buttons are disabled outside "ready"; the mode check also covers a click that was
  // queued before the button turned disabled.
  el.action.addEventListener("click", () => {
    if (mode !== "ready") return;
    if (hasInstalled()) {
      play();
    } else {
      synchronize(hasAvailable());
    }
  });

  el.refresh.addEventListener("click", () => {
    if (mode !== "ready") return;
    synchronize(false, true);
  });

  el.choose.addEventListener("click", () => {
    if (mode !== "ready") return;
    chooseFolder();
  });

  for (const button of languageButtons) {
    button.addEventListener("click", () => {
      language = button.lang === "ru" ? "ru" : "en";
      storeLanguage(language);
      relocalise();
    });
  }

  relocalise();
  synchronize(false);
})();
