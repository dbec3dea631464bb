// The wall: renders the schedule that the page was served with, then follows /events, which
// sends the schedule whenever the file changes and the import's status whenever it changes.
// Where the service keeps a journal of changes, a performance changed within the last day shows
// its old values struck through, and an added one is marked as new, until a day has passed.
// On a landscape screen of a TV's size the coming days stand in columns and, when they do not
// fit, are shown a page at a time (paging.js), each page for PAGE_MS; elsewhere they scroll.
'use strict';
(() => {
  const params = new URLSearchParams(location.search);
  // The schedule is Russian, and so are its labels, whatever the browser asks for.
  const lang = params.get('lang') === 'en' ? 'en' : 'ru';
  const plural = (n, forms) => forms[new Intl.PluralRules(lang).select(n)] || forms.other;
  const T = {
    ru: {
      title: 'Расписание', today: 'Сегодня', tomorrow: 'Завтра', gathering: 'Сбор',
      start: 'Начало', place: 'Место', numbers: 'Номера', costumes: 'Костюмы',
      past: 'Прошедшие дни', undated: 'Без даты', nothing: 'Впереди выступлений нет',
      chosenNothing: 'С выбранными номерами выступлений нет',
      updated: (a) => `обновлено ${a} назад`, s: 'с', min: 'мин', h: 'ч', d: 'дн',
      failing: (t) => `Расписание не обновляется с ${t}`,
      stale: 'Расписание не обновляется', missing: 'Расписание пока недоступно',
      next: 'Следующее', soon: 'начинается', todayRel: 'сегодня', tomorrowRel: 'завтра',
      inTime: (h, m) => `через ${h ? `${h} ч ` : ''}${m} мин`,
      inDays: (n) => `через ${n} ${plural(n, {one: 'день', few: 'дня', many: 'дней'})}`,
      all: 'все', pick: 'Мои номера', showAll: 'Показать все',
      subscribe: 'Добавить в календарь', subscribeHttp: 'ссылка на календарь',
      qr: 'Расписание на телефоне', qrAlt: 'QR-код адреса этой страницы',
      added: 'новое', movedFrom: 'перенесено с',
    },
    en: {
      title: 'Schedule', today: 'Today', tomorrow: 'Tomorrow', gathering: 'Gathering',
      start: 'Start', place: 'Place', numbers: 'Numbers', costumes: 'Costumes',
      past: 'Past days', undated: 'No date', nothing: 'No performances ahead',
      chosenNothing: 'No performances with the chosen numbers',
      updated: (a) => `updated ${a} ago`, s: 's', min: 'min', h: 'h', d: 'd',
      failing: (t) => `The schedule has not been updated since ${t}`,
      stale: 'The schedule is not being updated', missing: 'The schedule is not available yet',
      next: 'Next', soon: 'starting', todayRel: 'today', tomorrowRel: 'tomorrow',
      inTime: (h, m) => `in ${h ? `${h} h ` : ''}${m} min`,
      inDays: (n) => `in ${n} ${plural(n, {one: 'day', other: 'days'})}`,
      all: 'all', pick: 'My numbers', showAll: 'Show all',
      subscribe: 'Add to calendar', subscribeHttp: 'calendar link',
      qr: 'This schedule on a phone', qrAlt: 'QR code of this page’s address',
      added: 'new', movedFrom: 'moved from',
    },
  }[lang];

  const $ = (id) => document.getElementById(id);
  const STORE = 'stage_wall.wall';
  const CHOICE = 'stage_wall.numbers';
  const PAGE_MS = 15000;
  const MARK_MS = 24 * 3600000;  // how long a change stays marked
  const tvQuery = matchMedia('(min-width: 1200px) and (min-aspect-ratio: 4/3)');
  let state = {schedule: null, status: null, etag: null};
  let skew = 0;          // server clock minus this clock, in ms
  let offsetMin = null;  // the service's UTC offset, from its clock
  let offline = false;
  let offlineSince = null;
  let changeSets = [];      // the journal's sets of the last day, as the service sent them
  let changesSeen = '';      // their version and ids, to tell a repeat
  let marksExpire = Infinity;

  // This page's clock; tests move it ahead with window.wallClockOffset (ms).
  const clock = () => Date.now() + (Number(window.wallClockOffset) || 0);
  const serverNow = () => clock() + skew;

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // The sheet's outer blanks are kept in the data, not shown.
  const clean = (s) => String(s ?? '').replace(/^\p{White_Space}+|\p{White_Space}+$/gu, '');

  // Simple case folding (as ICU's u_foldCase does it) for Latin and Cyrillic: the one-to-one
  // lower-case mapping, plus the letters whose fold differs from their lower case.
  const FOLD = {
    'ſ': 's', 'ẛ': 'ṡ', 'ς': 'σ', 'ϐ': 'β', 'ϑ': 'θ', 'ϕ': 'φ', 'ϖ': 'π', 'ϰ': 'κ', 'ϱ': 'ρ',
    'ϵ': 'ε', 'ι': 'ι', '\u0345': 'ι', 'ᲀ': 'в', 'ᲁ': 'д', 'ᲂ': 'о', 'ᲃ': 'с', 'ᲄ': 'т',
    'ᲅ': 'т', 'ᲆ': 'ъ', 'ᲇ': 'ѣ', 'ᲈ': 'ꙋ',
  };
  function fold(s) {
    let out = '';
    for (const c of clean(String(s ?? '').normalize('NFC'))) {
      const lower = c.toLowerCase();
      out += FOLD[c] || (lower.length === c.length ? lower : c);
    }
    return out;
  }

  // The chosen numbers: the address's, else the ones chosen on this device before.
  let chosen = params.getAll('number').map(clean).filter(Boolean);
  if (!params.has('number')) {
    try {
      const saved = JSON.parse(localStorage.getItem(CHOICE) || '[]');
      if (Array.isArray(saved)) chosen = saved.map(clean).filter(Boolean);
    } catch (e) { /* nothing saved */ }
  }
  const chosenKeys = () => new Set(chosen.map(fold));
  // The address says the choice, so that the calendar link and the QR code carry it.
  if (!params.has('number') && chosen.length) {
    const q = new URLSearchParams(location.search);
    for (const n of chosen) q.append('number', n);
    history.replaceState(null, '', `${location.pathname}?${q}${location.hash}`);
  }

  function numberQuery() {
    const q = new URLSearchParams();
    for (const n of chosen) q.append('number', n);
    const s = q.toString();
    return s ? `?${s}` : '';
  }

  function choose(names) {
    chosen = names;
    try {
      localStorage.setItem(CHOICE, JSON.stringify(chosen));
    } catch (e) { /* storage full or disabled */ }
    const q = new URLSearchParams(location.search);
    q.delete('number');
    for (const n of chosen) q.append('number', n);
    const s = q.toString();
    history.replaceState(null, '', location.pathname + (s ? `?${s}` : '') + location.hash);
    renderLinks();
    renderDays();
  }

  // "2025-03-08T14:05:09+03:00" -> offset in minutes east of UTC.
  function offsetOf(rfc3339) {
    const m = /([+-])(\d\d):(\d\d)$/.exec(rfc3339 || '');
    if (!m) return /Z$/.test(rfc3339 || '') ? 0 : null;
    return (m[1] === '-' ? -1 : 1) * (Number(m[2]) * 60 + Number(m[3]));
  }
  const zoneOffset = (ms) =>
    offsetMin !== null ? offsetMin : -new Date(ms).getTimezoneOffset();

  // YYYY-MM-DD of `ms` in the service's zone (this browser's zone until the service told).
  const dayKey = (ms) => new Date(ms + zoneOffset(ms) * 60000).toISOString().slice(0, 10);

  function addDays(key, n) {
    const d = new Date(key + 'T00:00:00Z');
    d.setUTCDate(d.getUTCDate() + n);
    return d.toISOString().slice(0, 10);
  }
  const daysBetween = (a, b) => Math.round((Date.parse(b) - Date.parse(a)) / 86400000);

  function dayTitle(key, today) {
    const opts = {weekday: 'long', day: 'numeric', month: 'long', timeZone: 'UTC'};
    if (key.slice(0, 4) !== today.slice(0, 4)) opts.year = 'numeric';
    return new Intl.DateTimeFormat(lang, opts).format(new Date(key + 'T00:00:00Z'));
  }

  function clockText(ms, withDate) {
    const opts = {hour: '2-digit', minute: '2-digit', timeZone: 'UTC', hour12: false};
    if (withDate) Object.assign(opts, {day: 'numeric', month: 'long'});
    return new Intl.DateTimeFormat(lang, opts).format(new Date(ms + zoneOffset(ms) * 60000));
  }

  function ago(ms) {
    const s = Math.max(0, Math.round((serverNow() - ms) / 1000));
    if (s < 60) return `${s} ${T.s}`;
    if (s < 3600) return `${Math.floor(s / 60)} ${T.min}`;
    if (s < 86400) return `${Math.floor(s / 3600)} ${T.h}`;
    return `${Math.floor(s / 86400)} ${T.d}`;
  }

  // Minutes after midnight of a start time as the sheet writes it, read as the calendar feed
  // reads it: the first "18:00" (also "в 18:00"), else the first "12.30", "16-00", "18ч" or
  // "18 ч 30" that is no date ("08.03.2025"); null when there is none.
  const COLON = /(?<![\d.:-])(\d{1,2})(?!\d):(\d\d)(?!\d)/g;
  const OTHER = /(?<![\d.:-])(\d{1,2})(?!\d)(?:[.-](\d\d)(?!\d|[.-]\d)|[ \t]*[чЧ](?:[ \t]*(\d\d)(?!\d))?)/g;
  function startMinutes(text) {
    const s = clean(text);
    for (const re of [COLON, OTHER]) {
      for (const m of s.matchAll(re)) {
        const h = Number(m[1]);
        const min = m[2] !== undefined ? Number(m[2]) : Number(m[3] || 0) < 60 ? Number(m[3] || 0) : 0;
        if (h < 24 && (m[2] === undefined || min < 60)) return h * 60 + min;
      }
    }
    return null;
  }

  // The schedule as shown: days by date (days with the same date as one), the chosen numbers'
  // performances only, each performance with its start as a moment where the sheet gives one.
  function model() {
    const days = state.schedule && Array.isArray(state.schedule.days) ? state.schedule.days : null;
    if (!days) return null;
    const keys = chosenKeys();
    const byDate = new Map();
    for (const d of days) {
      const key = typeof d.date === 'string' && !d.date.startsWith('0001-01-01') ?
          d.date.slice(0, 10) : '';
      if (!byDate.has(key)) byDate.set(key, []);
      for (const p of d.performances || []) {
        if (!p) continue;
        if (keys.size && !(p.numbers || []).some((n) => n && keys.has(fold(n.name)))) continue;
        byDate.get(key).push(p);
      }
    }
    const today = dayKey(serverNow());
    const entry = (key) => ({
      key,
      perfs: byDate.get(key).map((p, i) => {
        const m = key ? startMinutes(p.timeStart) : null;
        const midnight = Date.parse(key + 'T00:00:00Z');
        const start = m === null ? null : midnight + (m - zoneOffset(midnight)) * 60000;
        return {p, id: `${key}#${i}`, start};
      }),
    });
    const dated = [...byDate.keys()].filter((k) => k && byDate.get(k).length).sort();
    return {
      today,
      upcoming: dated.filter((k) => k >= today).map(entry),
      past: dated.filter((k) => k < today).reverse().map(entry),
      undated: byDate.has('') && byDate.get('').length ? entry('') : null,
    };
  }

  // The next performance: the first one ahead that has not begun (one without a start time
  // counts until its day is over).
  function nextOf(m) {
    const now = serverNow();
    for (const d of m ? m.upcoming : []) {
      for (const x of d.perfs) {
        if (x.start === null ? d.key >= m.today : x.start > now) return {...x, key: d.key};
      }
    }
    return null;
  }

  function untilText(next) {
    const now = serverNow();
    if (next.start !== null && next.start - now < 12 * 3600000) {
      const mins = Math.ceil((next.start - now) / 60000);
      return mins <= 1 ? T.soon : T.inTime(Math.floor(mins / 60), mins % 60);
    }
    const days = daysBetween(dayKey(now), next.key);
    return days <= 0 ? T.todayRel : days === 1 ? T.tomorrowRel : T.inDays(days);
  }

  // A performance as the journal knows it: its date, name and place as stored.
  const refKey = (r) => JSON.stringify([r.date || '', r.name || '', r.place || '']);

  // What changed within the last day, by performance as it is now: whether it is new, the day it
  // was moved from and each field's value before the first of those changes. Sets are taken
  // oldest first; a performance moved or given another place carries its marks along.
  function marks() {
    const now = serverNow();
    const out = new Map();
    marksExpire = Infinity;
    const live = changeSets.filter((s) => now - Date.parse(s.time) < MARK_MS)
        .sort((a, b) => a.id - b.id);
    for (const set of live) {
      marksExpire = Math.min(marksExpire, Date.parse(set.time) + MARK_MS);
      for (const c of set.changes || []) {
        if (!c || !c.performance) continue;
        const key = refKey(c.performance);
        const from = c.was ? refKey(c.was) : key;
        const m = out.get(from) || {added: false, movedFrom: null, before: {}};
        out.delete(from);
        if (c.kind === 'removed') continue;
        if (c.kind === 'added') m.added = true;
        if (c.kind === 'moved' && c.was && m.movedFrom === null) m.movedFrom = c.was.date || '';
        for (const f of c.fields || []) {
          if (f && !(f.field in m.before)) m.before[f.field] = String(f.before ?? '');
        }
        out.set(key, m);
      }
    }
    return out;
  }
  let shownMarks = new Map();

  // The numbers as the journal writes them.
  const numbersText = (p) => (p.numbers || []).filter((n) => n && clean(n.name))
      .map((n) => clean(n.name)).join(', ');

  // The old value of `field` when it changed, else null.
  function before(mark, field, value) {
    const was = mark && field in mark.before ? clean(mark.before[field]) : null;
    return was === null || was === clean(value) ? null : was;
  }

  // The element of `value` as ever, after its old value struck through when that changed.
  function marked(mark, field, value, tag) {
    const now = el(tag, 'multiline', clean(value));
    const was = before(mark, field, value);
    if (was === null) return [now];
    now.classList.add('changed');
    return was ? [el('del', 'was', was), ' ', now] : [now];
  }

  function card(x, key, today, next) {
    const p = x.p;
    const c = el('article', 'perf');
    c.dataset.date = key;
    if (key && key === today) c.classList.add('today');
    if (next && next.id === x.id) {
      c.classList.add('next');
      const flag = el('div', 'next-flag');
      flag.append(el('span', 'next-label', T.next), el('span', 'until', untilText(next)));
      c.append(flag);
    }
    const mark = shownMarks.get(refKey({date: key, name: p.name, place: p.place}));
    if (mark && mark.added) {
      c.classList.add('added');
      c.append(el('span', 'new-flag', T.added));
    } else if (mark && mark.movedFrom !== null && mark.movedFrom !== key) {
      const moved = el('div', 'moved');
      moved.append(`${T.movedFrom} `,
          el('del', 'was', mark.movedFrom ? dayTitle(mark.movedFrom, today) : T.undated));
      c.append(moved);
    }
    c.append(el('h3', 'multiline', clean(p.name) || '—'));
    const times = el('div', 'times');
    const shows = (field, value) => clean(value) || before(mark, field, value);
    for (const [label, field, value] of [[T.gathering, 'timeCollection', p.timeCollection],
      [T.start, 'timeStart', p.timeStart]]) {
      if (!shows(field, value)) continue;
      const t = el('span', 'time');
      t.append(el('span', 'label', label), ...marked(mark, field, value, 'b'));
      times.append(t);
    }
    if (times.childElementCount) c.append(times);
    if (shows('place', p.place)) {
      const place = el('div', 'place');
      place.append(el('span', 'label', T.place), ...marked(mark, 'place', p.place, 'span'));
      c.append(place);
    }
    const numbers = (p.numbers || []).filter((n) => n && clean(n.name));
    const numbersWere = before(mark, 'numbers', numbersText(p));
    if (numbersWere) {
      const was = el('div', 'numbers-was');
      was.append(el('span', 'label', T.numbers), el('del', 'was multiline', numbersWere));
      c.append(was);
    }
    if (numbers.length) {
      const list = el('ol', 'numbers');
      list.setAttribute('aria-label', T.numbers);
      for (const n of numbers) list.append(el('li', 'multiline', clean(n.name)));
      c.append(list);
    }
    if (shows('costumes', p.costumes)) {
      const cs = el('div', 'costumes');
      cs.append(el('span', 'label', T.costumes), ...marked(mark, 'costumes', p.costumes, 'span'));
      c.append(cs);
    }
    return c;
  }

  function heading(key, today, continued) {
    const h = el('h2', 'day-head');
    h.dataset.date = key;
    if (key && key === today) {
      h.classList.add('today');
      h.append(el('span', 'badge', T.today));
    } else if (key && key === addDays(today, 1)) {
      h.append(el('span', 'badge', T.tomorrow));
    }
    h.append(el('span', '', key ? dayTitle(key, today) : T.undated));
    if (continued) h.classList.add('continued');
    return h;
  }

  function daySection(d, today, next) {
    const s = el('section', 'day');
    s.dataset.date = d.key;
    if (d.key && d.key === today) s.classList.add('today');
    const grid = el('div', 'grid');
    for (const x of d.perfs) grid.append(card(x, d.key, today, next));
    s.append(heading(d.key, today, false), grid);
    return s;
  }

  function emptyText() {
    return el('p', 'empty', chosen.length ? T.chosenNothing : T.nothing);
  }

  // --- Rendering ----------------------------------------------------------------------------

  let shownNext = null;
  let shownDay = null;
  const pager = wallPaging.pager($('days'), $('pager'), PAGE_MS, clock);

  // `again`: the same days laid out anew (the room for them changed), going on with the cycle.
  function renderDays(again) {
    const main = $('days');
    const tv = tvQuery.matches;
    document.body.classList.toggle('tv', tv);
    const m = model();
    const next = nextOf(m);
    shownMarks = marks();
    shownNext = next ? next.id : null;
    shownDay = dayKey(serverNow());
    main.dataset.today = shownDay;
    if (!tv || !m || !m.upcoming.length && !m.undated) pager.clear();
    if (!m) {
      main.replaceChildren(el('p', 'empty', T.missing));
      return;
    }
    const shown = m.undated ? [...m.upcoming, m.undated] : m.upcoming;
    if (tv) {
      if (!shown.length) {
        main.replaceChildren(emptyText());
        return;
      }
      const days = shown.map((d) => ({key: d.key, cards: d.perfs.map((x) =>
        card(x, d.key, m.today, next))}));
      pager.set(wallPaging.paginate(main, days, (key, started) =>
        heading(key, m.today, started)), again);
      return;
    }
    const out = shown.map((d) => daySection(d, m.today, next));
    if (!m.upcoming.length) out.unshift(emptyText());
    if (m.past.length) {
      const fold = el('details', 'past');
      // Someone who opened the past days keeps them open across updates.
      const open = main.querySelector('details.past');
      fold.open = Boolean(open && open.open);
      fold.append(el('summary', '', `${T.past} (${m.past.length})`));
      for (const d of m.past) fold.append(daySection(d, m.today, null));
      out.push(fold);
    }
    main.replaceChildren(...out);
  }

  // Every number of the schedule to choose from, and the links that carry the choice.
  function renderPicker() {
    const names = new Map();
    for (const d of (state.schedule && state.schedule.days) || []) {
      for (const p of (d && d.performances) || []) {
        for (const n of (p && p.numbers) || []) {
          const name = clean(n && n.name);
          if (name && !names.has(fold(name))) names.set(fold(name), name);
        }
      }
    }
    for (const n of chosen) if (!names.has(fold(n))) names.set(fold(n), n);
    const keys = chosenKeys();
    const list = $('choices');
    list.replaceChildren(...[...names.values()].sort((a, b) => a.localeCompare(b, lang))
        .map((name) => {
          const label = el('label', 'choice');
          const box = el('input');
          box.type = 'checkbox';
          box.value = name;
          box.checked = keys.has(fold(name));
          box.addEventListener('change', () => {
            const picked = [...list.querySelectorAll('input:checked')].map((b) => b.value);
            choose(picked);
          });
          label.append(box, el('span', '', name));
          return label;
        }));
    $('picker-summary').textContent = `${T.pick}: ${chosen.length ? chosen.join(', ') : T.all}`;
    $('picker-reset').hidden = !chosen.length;
  }

  function renderLinks() {
    const feed = new URL(`schedule.ics${numberQuery()}`, location.href).href;
    const http = $('subscribe-http');
    http.href = feed;
    http.textContent = T.subscribeHttp;
    const webcal = $('subscribe');
    webcal.href = feed.replace(/^https?:/, 'webcal:');
    webcal.textContent = T.subscribe;
    const qr = $('qr-img');
    const src = `qr.svg${numberQuery()}`;
    if (tvQuery.matches && qr.getAttribute('src') !== src) qr.src = src;
    $('filter-note').textContent = chosen.length ? `${T.numbers}: ${chosen.join(', ')}` : '';
    renderPicker();
  }

  // The schedule is called stale, as readiness calls it, once the last good import is more
  // than four import periods old; before any import succeeded in this run, only once one has
  // failed, counted from the file's time (what the last good import of an earlier run wrote).
  // Out of touch with the service, the page ages what it knew on its own clock.
  function lastGood() {
    const st = state.status || {};
    const t = Date.parse(st.imported || (st.failing ? st.modified : '') || '');
    return Number.isNaN(t) ? null : t;
  }

  function renderStatus() {
    $('clock').textContent = clockText(serverNow(), false);
    const st = state.status || {};
    const shown = Date.parse(st.imported || st.modified || '');
    $('freshness').textContent = Number.isNaN(shown) ? '' : T.updated(ago(shown));
    const limit = 4 * (Number(st.period_seconds) > 0 ? Number(st.period_seconds) : 15) * 1000;
    const good = lastGood();
    let text = '';
    if (good !== null && serverNow() - good > limit) {
      const sameDay = dayKey(good) === dayKey(serverNow());
      text = T.failing(clockText(good, !sameDay));
    } else if (good === null && offline && clock() - offlineSince > limit) {
      text = T.stale;
    }
    const notice = $('notice');
    if (notice.textContent !== text) notice.textContent = text;
    if (notice.hidden !== !text) notice.hidden = !text;
  }

  function setStatus(status) {
    state.status = status;
    const now = Date.parse(status.now || '');
    if (!Number.isNaN(now)) skew = now - Date.now();
    const off = offsetOf(status.now);
    if (off !== null) offsetMin = off;
  }

  // Whether `changes` tells something else than what the page has.
  function setChanges(changes) {
    const sets = changes && Array.isArray(changes.sets) ? changes.sets : [];
    const seen = `${changes && changes.version}:${sets.map((s) => s && s.id).join()}`;
    if (seen === changesSeen) return false;
    changesSeen = seen;
    changeSets = sets;
    return true;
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
    if (data && data.changes) setChanges(data.changes);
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
      // The stream's first event repeats what the page was served with.
      if (e.lastEventId && e.lastEventId === state.etag) return;
      try {
        state.schedule = JSON.parse(e.data);
        state.etag = e.lastEventId || null;
      } catch (err) {
        return;
      }
      save();
      renderPicker();
      renderDays();
    });
    source.addEventListener('changes', (e) => {
      // The stream's first one repeats what the page knows, unless it missed some while away.
      try {
        if (!setChanges(JSON.parse(e.data))) return;
      } catch (err) {
        return;
      }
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
      if (!offline) offlineSince = clock();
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

  // The title the service was given (its head says it); the default one follows the language.
  const meta = document.querySelector('meta[name="stage-wall-title"]');
  let title = clean(meta ? meta.content : document.title) || T.title;
  if (title === 'Расписание') title = T.title;
  document.title = title;
  $('title').textContent = title;
  document.documentElement.lang = lang;
  $('qr-img').alt = T.qrAlt;
  // A service that draws no QR code shows none.
  $('qr-img').addEventListener('error', () => $('qr-img').parentElement.classList.add('none'));
  $('qr-caption').textContent = T.qr;
  $('picker-reset').textContent = T.showAll;
  $('picker-reset').addEventListener('click', () => choose([]));
  load();
  renderLinks();
  renderDays();
  renderStatus();

  // Laid out again whenever the room for the days changes (a window resized, a TV turned, the
  // notice shown or gone).
  let size = '';
  let relayout = 0;
  new ResizeObserver(() => {
    const main = $('days');
    // A scrolling page grows with its days: only its width matters.
    const now = tvQuery.matches ? `tv ${main.clientWidth}x${main.clientHeight}` : `${main.clientWidth}`;
    if (now === size) return;
    const first = !size;
    size = now;
    if (first) return;
    cancelAnimationFrame(relayout);
    relayout = requestAnimationFrame(() => {
      renderLinks();
      renderDays(true);
    });
  }).observe($('days'));
  // Laid out with a font's fallback until it loaded: again with its own measures.
  document.fonts.ready.then(() => renderDays(true));

  setInterval(() => {
    renderStatus();
    const m = model();
    const next = nextOf(m);
    if (dayKey(serverNow()) !== shownDay || (next ? next.id : null) !== shownNext ||
        serverNow() >= marksExpire) {
      renderDays();
      return;
    }
    pager.tick();
    for (const u of document.querySelectorAll('.perf.next .until')) u.textContent = untilText(next);
  }, 1000);
  if (window.EventSource) connect();
})();
