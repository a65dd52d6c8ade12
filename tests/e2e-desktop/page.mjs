// The operator's hands and eyes on the program's page, through WebKitWebDriver: what is shown,
// clicks as a person makes them, typing, the File menu, and the tester's acknowledgements as the
// page saw them (recorded with recordEvents(session, ['device-event'])).
import { waitFor } from './webdriver.mjs';

const SHOWN = `const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';`;

export function operator(session) {
  /** The shown button, tab or menu item whose text is exactly `text`, or null. */
  function byText(text, selector = 'button, [role="tab"], [role="menuitem"]') {
    return session.execute(
      `${SHOWN}
       const [text, selector] = arguments;
       return [...document.querySelectorAll(selector)].find((el) => shown(el) && el.innerText.trim() === text) || null;`,
      [text, selector],
    );
  }

  function byTour(name) {
    return session.execute(`return document.querySelector('[data-tour="' + arguments[0] + '"]')`, [name]);
  }

  /** The input of the shown text field labelled `label`. */
  function field(label) {
    return session.execute(
      `${SHOWN}
       const l = [...document.querySelectorAll('label')].find((el) => shown(el) && el.innerText.trim() === arguments[0]);
       return l ? document.getElementById(l.htmlFor) : null;`,
      [label],
    );
  }

  /**
   * Clicks what `find` gives once it is there, enabled, fully shown and still (menus and dialogs
   * grow and fade in: a click during that lands beside its target) and on top at its centre;
   * retried while something covers it.
   */
  async function click(find, what = 'an element') {
    await waitFor(async () => {
      const el = await find();
      if (!el) return false;
      const ready = await session.executeAsync(
        `const [el, done] = arguments;
         const settled = () => {
           for (let n = el; n; n = n.parentElement) {
             if (getComputedStyle(n).opacity !== '1') return false;
             if (n.getAnimations().some((a) => a.playState !== 'finished')) return false;
           }
           return true;
         };
         const box = () => { const r = el.getBoundingClientRect(); return [r.x, r.y, r.width, r.height]; };
         const first = box().join();
         setTimeout(() => {
           const [x, y, w, h] = box();
           const top = document.elementFromPoint(x + w / 2, y + h / 2);
           done(!el.disabled && el.getAttribute('aria-disabled') !== 'true' && settled()
             && [x, y, w, h].join() === first && !!top && el.contains(top));
         }, 50);`,
        [el],
      );
      if (!ready) return false;
      await session.click(el);
      return true;
    }, `${what} to be clickable`);
  }

  async function fileMenu(item) {
    await click(() => byTour('file-menu'), 'the File menu');
    await click(() => byText(item, '[role="menuitem"]'), `File → ${item}`);
  }

  const pageText = () => session.execute('return document.body.innerText');

  function waitText(text, timeoutMs) {
    return waitFor(async () => (await pageText()).includes(text), `"${text}" on the page`, timeoutMs);
  }

  async function typeInto(label, text) {
    const input = await waitFor(() => field(label), `the field "${label}"`);
    await session.sendKeys(input, text);
  }

  /** The results table, newest first: one array of cell texts per row (a cut text by its tooltip). */
  function resultRows() {
    return session.execute(`${SHOWN}
      const table = [...document.querySelectorAll('table')]
        .find((t) => shown(t) && t.tHead && t.tHead.innerText.includes('Failures'));
      if (!table) return null;
      return [...table.tBodies[0].rows].map((r) => [...r.cells].map((c) => (c.title || c.innerText).trim()));`);
  }

  const acksTaken = new Map();

  /**
   * Waits for the next acknowledgement of `endpoint` since the last one taken: the simulator acts
   * on `insert`, `remove` and key presses only once the program has armed it.
   */
  async function nextAck(endpoint) {
    const want = (acksTaken.get(endpoint) ?? 0) + 1;
    await waitFor(
      async () =>
        (await session.execute(
          `return window.__seen.filter((e) => e.payload.kind === 'ack' && e.payload.payload.endpoint === arguments[0]).length`,
          [endpoint],
        )) >= want,
      `acknowledgement ${want} of ${endpoint}`,
    );
    acksTaken.set(endpoint, want);
  }

  return { byText, byTour, field, click, fileMenu, pageText, waitText, typeInto, resultRows, nextAck };
}
