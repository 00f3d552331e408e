// Start-up marks: a performance mark and a console line `tessaly-mark <name> <epoch ms>`, which
// the window writes to its standard output when started with TESSALY_STARTUP_MARKS=1 (the
// first-paint benchmark, scripts/bench-first-paint.sh, reads them).
const epoch = (sinceOrigin) => Math.round(performance.timeOrigin + sinceOrigin);

export function mark(name) {
  markAt(name, performance.now());
}

// Marks `name` at `time`, an earlier performance.now().
export function markAt(name, time) {
  performance.mark(name, { startTime: time });
  console.info(`tessaly-mark ${name} ${epoch(time)}`);
}

// Marks `name` once the frame that shows the page as it is now has been painted.
export function markAfterPaint(name) {
  requestAnimationFrame(() => setTimeout(() => mark(name), 0));
}

// The document's own times: navigation start and the end of parsing.
export function markDocument() {
  const [navigation] = performance.getEntriesByType('navigation');
  console.info(`tessaly-mark navigation-start ${epoch(0)}`);
  if (navigation) console.info(`tessaly-mark document-parsed ${epoch(navigation.domInteractive)}`);
}
