// The gateway's page in a real browser: Debian's Chromium, headless, driven by puppeteer-core.
//
// Two cameras (nss-server's test pattern, H.264) behind a gateway with a user. The page's login
// refuses a wrong password and takes the right one; each camera then plays live, over WebRTC
// (WHEP) and over MSE, and the frame numbers the pattern draws, read back from the <video>'s
// pixels, advance; a page that closes ends its WebRTC viewers; a camera whose server restarts
// comes back without a reload; cameras added to the configuration and announced with SIGHUP
// appear, an MJPEG one as a multipart stream and an H.265 one over MSE or, where Chromium
// cannot decode it, as snapshots that say why.
// Screenshots go to KAVREL_BROWSER_ARTIFACTS.
//
// run.sh starts this inside a network namespace that has only the loopback interface, so that
// nothing the browser does can leave the machine.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { createInterface } from "node:readline";

import puppeteer from "puppeteer-core";

import { readPatternNumber } from "./frame_number.mjs";

const GATEWAY = process.env.KAVREL_GATEWAY;
const NSS_SERVER = process.env.KAVREL_NSS_SERVER;
const CHROMIUM = process.env.KAVREL_CHROMIUM || "/usr/bin/chromium";
const ARTIFACTS = process.env.KAVREL_BROWSER_ARTIFACTS || join(tmpdir(), "kavrel-browser-artifacts");
// Every wait is bounded by this: far more than anything needs on a loaded 2-core machine.
const WAIT_MS = 45000;

const USER = "viewer";
const PASSWORD = "page-secret";
// openssl passwd -6 -salt browserTestSalt page-secret
const PASSWORD_HASH =
  "$6$browserTestSalt$5Z7KAaANr2nSuX.lt/Q/.8cWre2LX0kShl0ebV5V6GXgegtqFY.kdmLuzvy82FwpDKYw4U.IGKraeBuKdGaEY.";

// A child process whose stdout lines are kept; the first JSON line with "port" tells its port.
class Program {
  constructor(command, args) {
    this.lines = [];
    this.waiters = [];
    this.process = spawn(command, args, { stdio: ["ignore", "pipe", "pipe"] });
    this.stderr = [];
    this.process.stderr.on("data", (chunk) => this.stderr.push(chunk.toString()));
    createInterface({ input: this.process.stdout }).on("line", (line) => {
      this.lines.push(line);
      for (const waiter of this.waiters.splice(0)) waiter();
    });
    this.exited = new Promise((resolve) => this.process.on("exit", resolve));
  }

  async waitForLine(pattern) {
    const deadline = Date.now() + WAIT_MS;
    for (;;) {
      const line = this.lines.find((l) => pattern.test(l));
      if (line) return line;
      if (Date.now() > deadline || this.process.exitCode !== null) {
        throw new Error(`no line matching ${pattern}; stderr:\n${this.stderr.join("").slice(-2000)}`);
      }
      await new Promise((resolve) => {
        this.waiters.push(resolve);
        setTimeout(resolve, 200);
      });
    }
  }

  async stop() {
    if (this.process.exitCode === null && this.process.signalCode === null) {
      this.process.kill("SIGTERM");
      const killer = setTimeout(() => this.process.kill("SIGKILL"), 10000);
      await this.exited;
      clearTimeout(killer);
    }
  }
}

async function startNssServer(port = 0, video = "h264") {
  const server = new Program(NSS_SERVER, [
    "--video", video, "--video-size", "640x360", "--fps", "25", "--gop", "25",
    "--frames", "1000000", "--transport", "udp", "--port", String(port), "--linger-ms", "-1",
  ]);
  server.port = JSON.parse(await server.waitForLine(/"event":"listening"/)).port;
  return server;
}

function configText(cameras) {
  let text = `listen: 127.0.0.1
rtsp_port: 0
http_port: 0
users:
  - name: ${USER}
    password_hash: '${PASSWORD_HASH}'
cameras:
`;
  for (const [name, port] of cameras) {
    // Each its own request text: one host's two UDP clients of one server stay apart.
    text += `  - name: ${name}
    server: 127.0.0.1
    port: ${port}
    transport: udp
    request: live-${name}
    timeout_ms: 2000
`;
  }
  return text;
}

// The frame number the pattern draws, read from the picture a tile shows (its <video>, or its
// <img> for MJPEG and snapshots; in the full-size view the tile's view is moved into
// #full-frame); null while unreadable. Runs in the page, given frame_number.mjs's reader.
function readFrameNumber(cameraName, read) {
  const tile = document.querySelector(`[data-camera="${cameraName}"]`);
  if (!tile) return null;
  const showsVideo = tile.dataset.view === "webrtc" || tile.dataset.view === "mse";
  const full = document.querySelector("#full");
  const root = !full.hidden && full.dataset.camera === cameraName ? full : tile;
  const video = root.querySelector(showsVideo ? "video" : "img");
  const width = showsVideo ? video.videoWidth : video.naturalWidth;
  const height = showsVideo ? video.videoHeight : video.naturalHeight;
  if (!width || (showsVideo && video.readyState < 2) || (!showsVideo && !video.complete)) return null;
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext("2d", { willReadFrequently: true });
  context.drawImage(video, 0, 0, width, height);
  const pixels = context.getImageData(0, 0, width, height).data;
  return read(pixels, width, height, height - 6 * Math.max(1, Math.floor(height / 60)));
}

// Both functions go to the page as their text (a function is no argument the page can take).
const frameNumberIn = (page, camera) =>
  page.evaluate(`(${readFrameNumber})(${JSON.stringify(camera)}, ${readPatternNumber})`);

async function waitFor(what, check) {
  const deadline = Date.now() + WAIT_MS;
  let last;
  for (;;) {
    last = await check();
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
}

// Waits until the camera's tile plays the given way and the frame number it shows has
// advanced by a few frames; returns the two numbers read.
async function expectLive(page, camera, mode) {
  await waitFor(`${camera} to play over ${mode}`, () =>
    page.evaluate((c) => document.querySelector(`[data-camera="${c}"]`)?.dataset.view, camera)
      .then((view) => view === mode));
  const first = await waitFor(`a frame number from ${camera}`, () =>
    frameNumberIn(page, camera));
  const later = await waitFor(`${camera}'s frame number to advance past ${first}`, async () => {
    const n = await frameNumberIn(page, camera);
    return n !== null && n >= first + 5 ? n : null;
  });
  return [first, later];
}

async function openPage(browser, baseUrl, view) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 800 });
  await page.goto(`${baseUrl}/?view=${view}`);
  return page;
}

async function logIn(page, password) {
  await page.waitForSelector("#login:not([hidden])", { timeout: WAIT_MS });
  await page.$eval("#login input[name=user]", (input) => { input.value = ""; });
  await page.type("#login input[name=user]", USER);
  await page.type("#login input[name=password]", password);
  await page.click("#login button[type=submit]");
}

describe("the gateway's page in Chromium", () => {
  let folder;
  let configPath;
  let servers = {};
  let gateway;
  let baseUrl;
  let browser;

  before(async () => {
    folder = mkdtempSync(join(tmpdir(), "kavrel-browser-"));
    mkdirSync(ARTIFACTS, { recursive: true });
    servers.alpha = await startNssServer();
    servers.beta = await startNssServer();
    configPath = join(folder, "gateway.yaml");
    writeFileSync(configPath, configText([["alpha", servers.alpha.port], ["beta", servers.beta.port]]));
    gateway = new Program(GATEWAY, [configPath]);
    const started = JSON.parse(await gateway.waitForLine(/"event":"started"/));
    baseUrl = `http://127.0.0.1:${started.http_port}`;
    browser = await puppeteer.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: [
        "--no-sandbox",
        "--autoplay-policy=no-user-gesture-required",
        // Loopback is all this namespace has: WebRTC may use it, with plain addresses.
        "--allow-loopback-in-peer-connection",
        "--disable-features=WebRtcHideLocalIpsWithMdns",
        "--no-first-run",
        "--disable-background-networking",
      ],
    });
  });

  after(async () => {
    if (browser) await browser.close();
    if (gateway) await gateway.stop();
    for (const server of Object.values(servers)) await server.stop();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  test("the login refuses a wrong password, then takes the right one", async () => {
    const page = await openPage(browser, baseUrl, "webrtc");
    await logIn(page, "not-the-password");
    await page.waitForFunction(
      () => document.querySelector("#login-error").textContent.includes("Wrong"),
      { timeout: WAIT_MS });
    assert.equal(await page.$$eval(".camera", (tiles) => tiles.length), 0);
    await logIn(page, PASSWORD);
    await page.waitForSelector('[data-camera="alpha"]', { timeout: WAIT_MS });
    await page.waitForSelector('[data-camera="beta"]', { timeout: WAIT_MS });
    // The form is out of sight once logged in (not only marked hidden).
    assert.equal(await page.$eval("#login", (form) => getComputedStyle(form).display), "none");
    await page.close();
  });

  for (const view of ["webrtc", "mse"]) {
    test(`both cameras play live over ${view}`, async () => {
      const logMark = gateway.stderr.join("").length;
      // The login's cookie is the browser's: a new page needs no second login.
      const page = await openPage(browser, baseUrl, view);
      for (const camera of ["alpha", "beta"]) {
        const [first, later] = await expectLive(page, camera, view);
        assert.ok(later > first);
      }
      // The tiles show the camera's figures.
      const fps = await page.$eval('[data-camera="alpha"] .fps', (e) => Number(e.textContent));
      assert.ok(fps > 0, `fps shown: ${fps}`);
      await page.screenshot({ path: join(ARTIFACTS, `page-${view}.png`) });
      // The full-size view plays the same stream on, and gives it back to its tile.
      await page.click('[data-camera="beta"] .full-size');
      await page.waitForSelector("#full:not([hidden])", { timeout: WAIT_MS });
      const [, inFull] = await expectLive(page, "beta", view);
      await page.screenshot({ path: join(ARTIFACTS, `page-${view}-full.png`) });
      await page.click("#full-close");
      await page.waitForSelector("#full[hidden]", { timeout: WAIT_MS });
      await waitFor("beta's tile to play on", async () =>
        ((await frameNumberIn(page, "beta")) ?? 0) > inFull);
      await page.close();
      if (view === "webrtc") {
        // The page that went deleted its WHEP sessions: each viewer ended at its word.
        await waitFor("the page's WebRTC viewers to end", () => {
          const log = gateway.stderr.join("").slice(logMark);
          const started = log.match(/WebRTC viewer [0-9a-f]{8} starts/g) || [];
          const ended = log.match(/WebRTC viewer [0-9a-f]{8} ended \(ended by its viewer\)/g) || [];
          return started.length >= 2 && ended.length === started.length;
        });
      }
    });
  }

  test("a camera whose server restarts comes back without a reload", async () => {
    const page = await openPage(browser, baseUrl, "webrtc");
    await expectLive(page, "alpha", "webrtc");
    const port = servers.alpha.port;
    await servers.alpha.stop();
    await waitFor("the page to tell that alpha retries", () =>
      page.$eval('[data-camera="alpha"] .state', (e) => !e.textContent.startsWith("streaming")));
    servers.alpha = await startNssServer(port);
    // The new server counts from 0 again: the numbers seen now are the new session's.
    await waitFor("alpha to stream again", () =>
      page.$eval('[data-camera="alpha"] .state', (e) => e.textContent.startsWith("streaming")));
    const [first, later] = await expectLive(page, "alpha", "webrtc");
    assert.ok(later > first);
    await page.screenshot({ path: join(ARTIFACTS, "page-after-restart.png") });
    await page.close();
  });

  test("cameras added by SIGHUP appear, each shown the way its codec allows", async () => {
    // No view asked for: the page picks per camera.
    const page = await browser.newPage();
    await page.setViewport({ width: 1280, height: 800 });
    await page.goto(`${baseUrl}/`);
    await page.waitForSelector('[data-camera="alpha"]', { timeout: WAIT_MS });
    servers.gamma = await startNssServer(0, "mjpeg");
    servers.delta = await startNssServer(0, "h265");
    writeFileSync(configPath, configText([
      ["alpha", servers.alpha.port], ["beta", servers.beta.port], ["gamma", servers.gamma.port],
      ["delta", servers.delta.port],
    ]));
    gateway.process.kill("SIGHUP");
    await page.waitForSelector('[data-camera="gamma"]', { timeout: WAIT_MS });
    await page.waitForSelector('[data-camera="delta"]', { timeout: WAIT_MS });
    await expectLive(page, "alpha", "webrtc");
    await expectLive(page, "gamma", "mjpeg");
    // H.265 goes over MSE where this Chromium decodes it, else as snapshots, which say why.
    const deltaView = await waitFor("delta's view", () =>
      page.$eval('[data-camera="delta"]', (tile) =>
        ["mse", "snapshot"].includes(tile.dataset.view) ? tile.dataset.view : null));
    await expectLive(page, "delta", deltaView);
    if (deltaView === "snapshot") {
      assert.match(await page.$eval('[data-camera="delta"] .note', (e) => e.textContent),
        /cannot play/);
    }
    await page.screenshot({ path: join(ARTIFACTS, "page-every-codec.png") });
    await page.close();
  });
});
