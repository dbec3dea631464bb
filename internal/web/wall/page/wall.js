// The wall: renders the schedule that the page was served with, then follows /events, which
// sends the schedule whenever the file changes and the import's status whenever it changes.
'use strict';
(() => {
  const ru = (navigator.languages || [navigator.language || ''])
      .some((l) => String(l).toLowerCase().startsWith('ru'));
  const lang = ru ? 'ru' : 'en';
  const T = {
    ru: {
      title: 'Расписание', today: 'Сегодня', tomorrow: 'Завтра', gathering: 'Сбор',
      start: 'Начало', place: 'Место', numbers: 'Номера', costumes: 'Костюмы',
      past: 'Прошедшие дни', undated: 'Без даты', nothing: 'Впереди выступлений нет',
      updated: (a) => `обновлено ${a} назад`, s: 'с', min: 'мин', h: 'ч', d: 'дн',
      failing: (t) => `Расписание не обновляется: последнее успешное обновление ${t}`,
      offline: 'Нет связи с сервером — показано последнее полученное расписание',
      missing: 'Расписание пока недоступно',
    },
    en: {
      title: 'Schedule', today: 'Today', tomorrow: 'Tomorrow', gathering: 'Gathering',
      start: 'Start', place: 'Place', numbers: 'Numbers', costumes: 'Costumes',
      past: 'Past days', undated: 'No date', nothing: 'No performances ahead',
      updated: (a) => `updated ${a} ago`, s: 's', min: 'min', h: 'h', d: 'd',
      failing: (t) => `The schedule is not being updated: last good import ${t}`,
      offline: 'No connection to the server; showing the last schedule received',
      missing: 'The schedule is not available yet',
    },
  }[lang];

  const $ = (id) => document.getElementById(id);
  const STORE = 'stage_wall.wall';
  let state = {schedule: null, status: null, etag: null};
  let skew = 0;          // server clock minus this clock, in ms
  let offsetMin = null;  // the service's UTC offset, from its clock
  let offline = false;

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // "2025-03-08T14:05:09+03:00" -> offset in minutes east of UTC.
  function offsetOf(rfc3339) {
    const m = /([+-])(\d\d):(\d\d)$/.exec(rfc3339 || '');
    if (!m) return /Z$/.test(rfc3339 || '') ? 0 : null;
    return (m[1] === '-' ? -1 : 1) * (Number(m[2]) * 60 + Number(m[3]));
  }

  function serverNow() { return Date.now() + skew; }

  // YYYY-MM-DD of `ms` in the service's zone (this browser's zone until the service told).
  function dayKey(ms) {
    const off = offsetMin !== null ? offsetMin : -new Date(ms).getTimezoneOffset();
    return new Date(ms + off * 60000).toISOString().slice(0, 10);
  }

  function addDays(key, n) {
    const d = new Date(key + 'T00:00:00Z');
    d.setUTCDate(d.getUTCDate() + n);
    return d.toISOString().slice(0, 10);
  }

  function dayTitle(key, today) {
    const d = new Date(key + 'T00:00:00Z');
    const opts = {weekday: 'long', day: 'numeric', month: 'long', timeZone: 'UTC'};
    if (key.slice(0, 4) !== today.slice(0, 4)) opts.year = 'numeric';
    return new Intl.DateTimeFormat(lang, opts).format(d);
  }

  function clockText(ms, withDate) {
    const off = offsetMin !== null ? offsetMin : -new Date(ms).getTimezoneOffset();
    const opts = {hour: '2-digit', minute: '2-digit', timeZone: 'UTC', hour12: false};
    if (withDate) Object.assign(opts, {day: 'numeric', month: 'long'});
    return new Intl.DateTimeFormat(lang, opts).format(new Date(ms + off * 60000));
  }

  function ago(ms) {
    const s = Math.max(0, Math.round((serverNow() - ms) / 1000));
    if (s < 60) return `${s} ${T.s}`;
    if (s < 3600) return `${Math.floor(s / 60)} ${T.min}`;
    if (s < 86400) return `${Math.floor(s / 3600)} ${T.h}`;
    return `${Math.floor(s / 86400)} ${T.d}`;
  }

  function performance(p) {
    const card = el('article', 'perf');
    card.append(el('h3', 'multiline', p.name || '—'));
    const times = el('div', 'times');
    for (const [label, value] of [[T.gathering, p.timeCollection], [T.start, p.timeStart]]) {
      if (!value) continue;
      const t = el('span', 'time');
      t.append(el('span', 'label', label), el('b', 'multiline', value));
      times.append(t);
    }
    if (times.childElementCount) card.append(times);
    if (p.place) {
      const place = el('div', 'place');
      place.append(el('span', 'label', T.place), el('span', 'multiline', p.place));
      card.append(place);
    }
    const numbers = (p.numbers || []).filter((n) => n && n.name);
    if (numbers.length) {
      const list = el('ol', 'numbers');
      list.setAttribute('aria-label', T.numbers);
      for (const n of numbers) list.append(el('li', 'multiline', n.name));
      card.append(list);
    }
    if (p.costumes) {
      const c = el('div', 'costumes');
      c.append(el('span', 'label', T.costumes), el('span', 'multiline', p.costumes));
      card.append(c);
    }
    return card;
  }

  function daySection(key, performances, today) {
    const s = el('section', 'day');
    s.dataset.date = key;
    const h = el('h2');
    if (key === today) {
      s.classList.add('today');
      h.append(el('span', 'badge', T.today));
    } else if (key === addDays(today, 1)) {
      h.append(el('span', 'badge', T.tomorrow));
    }
    h.append(el('span', '', key ? dayTitle(key, today) : T.undated));
    s.append(h);
    const grid = el('div', 'grid');
    for (const p of performances) grid.append(performance(p));
    s.append(grid);
    return s;
  }

  function renderDays() {
    const main = $('days');
    const today = dayKey(serverNow());
    main.dataset.today = today;
    const days = state.schedule && Array.isArray(state.schedule.days) ? state.schedule.days : null;
    if (!days) {
      main.replaceChildren(el('p', 'empty', T.missing));
      return;
    }
    // Days with the same date are shown as one; days without a date ("0001-01-01") apart.
    const byDate = new Map();
    for (const d of days) {
      const key = typeof d.date === 'string' && !d.date.startsWith('0001-01-01') ?
          d.date.slice(0, 10) : '';
      if (!byDate.has(key)) byDate.set(key, []);
      byDate.get(key).push(...(d.performances || []).filter(Boolean));
    }
    const keys = [...byDate.keys()].filter((k) => k && byDate.get(k).length).sort();
    const upcoming = keys.filter((k) => k >= today);
    const past = keys.filter((k) => k < today).reverse();
    const out = [];
    for (const k of upcoming) out.push(daySection(k, byDate.get(k), today));
    if (!upcoming.length) out.push(el('p', 'empty', T.nothing));
    const undated = byDate.get('') || [];
    if (undated.length) out.push(daySection('', undated, today));
    if (past.length) {
      const fold = el('details', 'past');
      // Someone who opened the past days keeps them open across updates.
      const shown = main.querySelector('details.past');
      fold.open = Boolean(shown && shown.open);
      fold.append(el('summary', '', `${T.past} (${past.length})`));
      for (const k of past) fold.append(daySection(k, byDate.get(k), today));
      out.push(fold);
    }
    main.replaceChildren(...out);
  }

  function lastGood() {
    const st = state.status || {};
    const t = Date.parse(st.imported || st.modified || '');
    return Number.isNaN(t) ? null : t;
  }

  function renderStatus() {
    $('clock').textContent = clockText(serverNow(), false);
    const good = lastGood();
    $('freshness').textContent = good === null ? '' : T.updated(ago(good));
    const notice = $('notice');
    let text = '';
    if (state.status && state.status.failing) {
      text = T.failing(good === null ? '—' : clockText(good, true));
    }
    if (offline) text = text ? `${T.offline}. ${text}` : T.offline;
    notice.textContent = text;
    notice.hidden = !text;
  }

  function setStatus(status) {
    state.status = status;
    const now = Date.parse(status.now || '');
    if (!Number.isNaN(now)) skew = now - Date.now();
    const off = offsetOf(status.now);
    if (off !== null) offsetMin = off;
  }

  function save() {
    try {
      localStorage.setItem(STORE, JSON.stringify(state));
    } catch (e) { /* storage full or disabled: the page still works */ }
  }

  function load() {
    let data = null;
    try {
      data = JSON.parse($('wall-data').textContent);
    } catch (e) { /* served without data */ }
    if (data && data.status) setStatus(data.status);
    if (data && data.schedule) {
      state.schedule = data.schedule;
      state.etag = data.etag || null;
    } else {
      // The service could not read its schedule: show what this browser saw last.
      try {
        const saved = JSON.parse(localStorage.getItem(STORE) || 'null');
        if (saved && saved.schedule) {
          state.schedule = saved.schedule;
          state.etag = saved.etag;
        }
      } catch (e) { /* nothing saved */ }
    }
    if (state.schedule) save();
  }

  let source = null;
  function connect() {
    source = new EventSource('events');
    source.addEventListener('open', () => {
      offline = false;
      renderStatus();
    });
    source.addEventListener('schedule', (e) => {
      try {
        state.schedule = JSON.parse(e.data);
        state.etag = e.lastEventId || null;
      } catch (err) {
        return;
      }
      save();
      renderDays();
    });
    source.addEventListener('status', (e) => {
      try {
        setStatus(JSON.parse(e.data));
      } catch (err) {
        return;
      }
      renderStatus();
    });
    source.addEventListener('error', () => {
      offline = true;
      renderStatus();
      // The browser retries by itself unless the reply was not a stream (a 503 when the
      // service is full, a proxy's error page): then try again a little later.
      if (source.readyState === EventSource.CLOSED) {
        source = null;
        setTimeout(connect, 10000 + Math.random() * 20000);
      }
    });
  }

  document.title = T.title;
  $('title').textContent = T.title;
  document.documentElement.lang = lang;
  load();
  renderDays();
  renderStatus();
  let shownDay = dayKey(serverNow());
  setInterval(() => {
    renderStatus();
    const day = dayKey(serverNow());
    if (day !== shownDay) {
      shownDay = day;
      renderDays();
    }
  }, 1000);
  if (window.EventSource) connect();
})();
