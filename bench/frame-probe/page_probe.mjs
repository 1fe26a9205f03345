#!/usr/bin/env node
// The gateway's page in headless Chromium as a frame probe: opens URL, waits until the tile of
// CAMERA plays, then for SECONDS reads the frame number the test pattern draws (yellow 3 x 5
// digits at the bottom left) from each picture the <video> presents (requestVideoFrameCallback)
// and prints one JSON line a picture:
//   {"frame": N, "us": T}   T: when the picture was to be on screen (the callback's
//                           expectedDisplayTime), in microseconds of the monotonic clock, the
//                           clock of nss-server's "sent_us"
// then {"event": "end", "pictures": P, "unreadable": U, "view": "webrtc" | "mse" | ...}.
// The page's times are the browser's wall clock; this process reads the wall clock and the
// monotonic clock together and turns one into the other.
//
// Usage: page_probe.mjs URL CAMERA SECONDS   (Chromium: KAVREL_CHROMIUM or /usr/bin/chromium;
// puppeteer-core: tests/browser/node_modules, from npm ci there)
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const require = createRequire(join(root, "tests", "browser", "package.json"));
const puppeteer = require("puppeteer-core");
const { readPatternNumber } = await import(join(root, "tests", "browser", "frame_number.mjs"));

const [url, camera, secondsText] = process.argv.slice(2);
const seconds = Number(secondsText);
if (!url || !camera || !(seconds > 0)) {
  console.error("usage: page_probe.mjs URL CAMERA SECONDS");
  process.exit(2);
}

// Wall-clock microseconds minus monotonic ones, from this process (the smallest of a few reads).
function wallMinusMonotonicUs() {
  let best = null;
  for (let i = 0; i < 20; i++) {
    const before = process.hrtime.bigint();
    const wall = (performance.timeOrigin + performance.now()) * 1000;
    const after = process.hrtime.bigint();
    const mono = Number((before + after) / 2n) / 1000;
    const spread = Number(after - before);
    if (best === null || spread < best.spread) best = { spread, offset: wall - mono };
  }
  return best.offset;
}

const browser = await puppeteer.launch({
  executablePath: process.env.KAVREL_CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--autoplay-policy=no-user-gesture-required",
    "--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns",
    "--no-first-run", "--disable-background-networking"],
});
let status = 0;
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 800 });
  const pictures = [];
  let unreadable = 0;
  await page.exposeFunction("kavrelProbeFrame", (n, wallMs) => {
    if (n === null) unreadable++;
    else pictures.push([n, wallMs]);
  });
  await page.goto(url);
  await page.waitForFunction(
    (c) => {
      const tile = document.querySelector(`[data-camera="${c}"]`);
      const video = tile && tile.querySelector("video");
      return video && video.readyState >= 2 && video.videoWidth > 0;
    },
    { timeout: 30000 }, camera);
  // frame_number.mjs's reader, as its text (a function is no argument the page can take).
  await page.evaluate(`window.readPatternNumber = ${readPatternNumber}`);
  const view = await page.evaluate((c) => {
    const tile = document.querySelector(`[data-camera="${c}"]`);
    const video = tile.querySelector("video");
    const canvas = document.createElement("canvas");
    const context = canvas.getContext("2d", { willReadFrequently: true });
    // Only the digits' rows of the picture are copied.
    const read = () => {
      const width = video.videoWidth;
      const height = video.videoHeight;
      const scale = Math.max(1, Math.floor(height / 60));
      const stripWidth = Math.min(width, scale + 40 * scale);
      canvas.width = stripWidth;
      canvas.height = 6 * scale;
      context.drawImage(video, 0, height - 6 * scale, stripWidth, 6 * scale, 0, 0, stripWidth,
        6 * scale);
      const pixels = context.getImageData(0, 0, stripWidth, 6 * scale).data;
      return readPatternNumber(pixels, stripWidth, height, 0);
    };
    const onFrame = (now, metadata) => {
      window.kavrelProbeFrame(read(), performance.timeOrigin + metadata.expectedDisplayTime);
      video.requestVideoFrameCallback(onFrame);
    };
    video.requestVideoFrameCallback(onFrame);
    return tile.dataset.view;
  }, camera);
  const offsetBefore = wallMinusMonotonicUs();
  await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
  const offset = (offsetBefore + wallMinusMonotonicUs()) / 2;
  for (const [n, wallMs] of pictures) {
    console.log(JSON.stringify({ frame: n, us: Math.round(wallMs * 1000 - offset) }));
  }
  console.log(JSON.stringify({ event: "end", pictures: pictures.length, unreadable, view }));
} catch (error) {
  console.log(JSON.stringify({ event: "end", pictures: 0, error: String(error.message || error) }));
  status = 1;
} finally {
  await browser.close();
}
process.exit(status);
