// Benchmark (not a test): from a page event to the patched DOM, in Chromium.
//
// The page fixture renders a grid of 300 product tiles (about 6 elements each).
// Each repetition clicks a button inside the page and waits for the render that the
// click causes to be patched in; the time runs from the click to the end of the
// patch, so it holds the event's way to C++, the render, its way back and the patch.
//
// Printed beside a reference measured in the same run: the same round trip on the
// page without the grid.
//
//   PAGE_FIXTURE=build/release/page_fixture node bench/page_patch.bench.mjs [repetitions]
import { launchBrowser, newPage, openPage, startFixture } from '../tests/e2e/support/harness.mjs';

const REPETITIONS = Math.max(200, Number(process.argv[2] ?? 300));
const TILES = 300;
const TARGET_P95_MS = 16;

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

function summary(times) {
  const sorted = [...times].sort((a, b) => a - b);
  return { p50: percentile(sorted, 50), p95: percentile(sorted, 95) };
}

// Clicks `id` `reps` times from inside the page and times each event-to-patch.
async function measure(page, id, reps) {
  return page.evaluate(async ([buttonId, n]) => {
    const times = [];
    const patches = [];
    const answers = [];  // from the click until the render message arrived
    for (let i = 0; i < n; i += 1) {
      const patched = new Promise((resolve) => document.addEventListener('tolvan:rendered', resolve, { once: true }));
      const start = performance.now();
      document.getElementById(buttonId).click();
      await patched;
      times.push(performance.now() - start);
      patches.push(window.__tolvanPatchMs);
      answers.push(window.__tolvanReceivedAt - start);
    }
    return { times, patches, answers };
  }, [id, reps]);
}

const fixture = await startFixture();
const browser = await launchBrowser();
try {
  const { page } = await newPage(browser);
  await openPage(page, fixture.url);

  await measure(page, 'ping', 20);  // warm-up
  const reference = await measure(page, 'ping', REPETITIONS);

  await page.evaluate((n) => { document.getElementById('grid-on').value = String(n); }, TILES);
  await measure(page, 'grid-on', 1);
  const elements = await page.evaluate(() => document.querySelectorAll('#grid *').length);
  await measure(page, 'grid-bump', 20);  // warm-up
  const unchanged = await measure(page, 'ping', REPETITIONS);
  const changed = await measure(page, 'grid-bump', REPETITIONS);

  const fmt = (s) => `p50 ${s.p50.toFixed(2)} ms  p95 ${s.p95.toFixed(2)} ms`;
  const line = (label, m) => {
    const all = summary(m.times);
    const patch = summary(m.patches);
    const answer = summary(m.answers);
    const ref = summary(reference.times);
    console.log(`  ${label} ${fmt(all)}  (${(all.p95 / ref.p95).toFixed(1)}x reference p95)`);
    console.log(`      until the render arrived ${fmt(answer)}; the patch alone ${fmt(patch)}`);
    return all;
  };
  console.log(`page patch: ${TILES} tiles (${elements} elements in the grid), ${REPETITIONS} repetitions each, event to patched DOM`);
  line('reference, no grid:             ', reference);
  line('grid, nothing in it changed:    ', unchanged);
  const result = line("grid, every tile's text changed:", changed);
  console.log(`  target p95 <= ${TARGET_P95_MS} ms: ${result.p95 <= TARGET_P95_MS ? 'met' : 'NOT met'}`);
} finally {
  await browser.close();
  await fixture.stop();
}
