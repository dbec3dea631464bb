// Pages on a TV: lays the coming days out a screen at a time in columns of whole cards, and
// turns the pages one after another on the wall's clock. wall.js, which runs after this script,
// renders the cards and drives both.
'use strict';
const wallPaging = (() => {
  function el(tag, cls) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    return e;
  }

  // Lays `days` ({key, cards}) out in `main` in as many columns as fit its width, one column
  // after another, each card whole: a card that does not fit under the last one goes to the top
  // of the next column (its day's heading repeated), after the last column to the next page.
  // A card taller than a column gets a page of its own, as wide as the screen and scaled down if
  // it is still taller. `heading(key, continued)` makes a day's heading. Returns the pages,
  // detached, the first one starting with the first day.
  function paginate(main, days, heading) {
    const width = main.clientWidth;
    const height = main.getBoundingClientRect().height;
    const rem = parseFloat(getComputedStyle(document.documentElement).fontSize);
    const gap = parseFloat(getComputedStyle(main).columnGap) || rem;
    const columns = Math.max(1, Math.floor((width + gap) / (19 * rem + gap)));
    const colWidth = (width - gap * (columns - 1)) / columns;
    const out = [];
    let page = null;
    let col = null;
    let colDay = null;
    const newPage = (cls) => {
      page = el('div', cls ? `page ${cls}` : 'page');
      page.style.visibility = 'hidden';
      main.replaceChildren(page);
      out.push(page);
      col = null;
    };
    const newColumn = () => {
      if (!page || page.classList.contains('solo') || page.childElementCount >= columns) {
        newPage();
      }
      col = el('div', 'col');
      col.style.width = `${colWidth}px`;
      page.append(col);
      colDay = null;
    };
    const fits = (c) => {
      const bottom = c.lastElementChild.getBoundingClientRect().bottom;
      return bottom <= c.getBoundingClientRect().top + height + 0.01;
    };
    const put = (c, key, node, started) => {
      const added = [];
      if (colDay !== key) added.push(heading(key, started));
      added.push(node);
      c.append(...added);
      if (fits(c)) {
        colDay = key;
        return true;
      }
      for (const a of added) a.remove();
      return false;
    };
    for (const d of days) {
      d.cards.forEach((node, i) => {
        if (!col) newColumn();
        if (put(col, d.key, node, i > 0)) return;
        if (col.childElementCount) {
          newColumn();
          if (put(col, d.key, node, i > 0)) return;
        }
        // Taller than a column: a page of its own.
        if (col.childElementCount === 0) col.remove();
        if (!page.childElementCount) out.pop();
        newPage('solo');
        const solo = el('div', 'col solo');
        node.classList.add('wide');
        solo.append(heading(d.key, i > 0), node);
        page.append(solo);
        const tall = solo.scrollHeight;
        if (tall > height) {
          const k = height / tall;
          solo.style.transform = `scale(${k})`;
          solo.style.width = `${width / k}px`;
        }
        col = null;
      });
    }
    for (const p of out) p.style.visibility = '';
    return out.filter((p) => p.childElementCount);
  }

  // Shows `pages` in `main` in turn, each for `ms` of `clock` (checked by tick()), with "2 / 5"
  // in `label`. A page turns once its time is up, by one page at a time, so moving the clock
  // ahead by `ms` turns exactly one page.
  function pager(main, label, ms, clock) {
    let pages = [];
    let shown = -1;
    let since = 0;  // when the shown page came, on `clock`
    const show = (i) => {
      shown = i;
      since = clock();
      main.replaceChildren(pages[i]);
      label.hidden = pages.length < 2;
      label.textContent = `${i + 1} / ${pages.length}`;
    };
    return {
      // New pages from the first one; `again`: the same days laid out anew, keeping the page
      // shown (or the last one, if there are fewer now) and its time.
      set(list, again) {
        pages = list;
        label.hidden = true;
        if (!pages.length) {
          shown = -1;
          return;
        }
        const keep = again && shown >= 0;
        const kept = since;
        show(keep ? Math.min(shown, pages.length - 1) : 0);
        if (keep) since = kept;
      },
      clear() {
        pages = [];
        shown = -1;
        label.hidden = true;
      },
      tick() {
        if (pages.length > 1 && clock() - since >= ms) show((shown + 1) % pages.length);
      },
    };
  }

  return {paginate, pager};
})();
