// The gateway's page: the cameras' states and figures, refreshed every second, and a live view
// of each. A view is WebRTC where the camera sends H.264 and the browser can, else fragmented
// MP4 over a WebSocket into Media Source Extensions, MJPEG into an <img> for JPEG cameras, and
// snapshots where the browser can play none of these. "?view=webrtc", "?view=mse" or
// "?view=snapshot" in the address holds every camera to one way.
"use strict";

const kRefreshMs = 1000;
// A view that shows no new frame for this long while its camera streams is started again.
const kStallMs = 6000;
// A WebRTC view that shows no frame this long after it began falls back to MSE.
const kWebRtcFirstFrameMs = 8000;
// How long a WebRTC view's offer waits for the browser's ICE candidates before it goes.
const kIceGatherMs = 2000;
// MSE: the view keeps within this much of the newest frame it holds, and this much behind it.
const kLiveEdgeMaxLagS = 0.5;
const kLiveEdgeTargetLagS = 0.1;
const kKeepBufferedS = 10;

const forcedView = new URLSearchParams(location.search).get("view");
const tiles = new Map(); // camera name -> Tile

function $(selector, root = document) {
  return root.querySelector(selector);
}

// Every request of the page says so: a 401 then comes without the browser's own login dialog.
async function api(path, options = {}) {
  const headers = Object.assign({ "X-Kavrel-Page": "1" }, options.headers || {});
  const response = await fetch(path, Object.assign({}, options, { headers, credentials: "same-origin" }));
  if (response.status === 401) {
    showLogin();
    throw new Error("login required");
  }
  return response;
}

function setStatus(text) {
  $("#status").textContent = text;
}

function formatBitRate(bitsPerSecond) {
  if (!bitsPerSecond) return "0";
  if (bitsPerSecond >= 1e6) return (bitsPerSecond / 1e6).toFixed(2) + " Mbit/s";
  return (bitsPerSecond / 1e3).toFixed(0) + " kbit/s";
}

function mseSupports(mime) {
  return typeof MediaSource !== "undefined" && MediaSource.isTypeSupported(mime);
}

// ---------------------------------------------------------------------------------------------
// Views. Each has start() and stop(); it reports frames shown through tile.frameShown().

// WHEP: the page offers to receive the camera's H.264, the gateway answers (with all of its ICE
// candidates: nothing is trickled either way), and the session's resource is deleted when the
// view ends.
class WebRtcView {
  constructor(tile) {
    this.tile = tile;
    this.mode = "webrtc";
  }

  async start() {
    const tile = this.tile;
    const pc = new RTCPeerConnection({ iceServers: [] });
    this.pc = pc;
    const transceiver = pc.addTransceiver("video", { direction: "recvonly" });
    // The gateway sends the camera's H.264 as it is: the offer asks for that alone.
    const h264 = (RTCRtpReceiver.getCapabilities?.("video")?.codecs || []).filter(
      (codec) => codec.mimeType.toLowerCase() === "video/h264");
    if (h264.length === 0) {
      throw Object.assign(new Error("this browser cannot receive H.264 over WebRTC"), { cannotPlay: true });
    }
    if (transceiver.setCodecPreferences) transceiver.setCodecPreferences(h264);
    pc.ontrack = (event) => {
      const stream = event.streams[0] || new MediaStream([event.track]);
      tile.video.srcObject = stream;
      tile.video.play().catch(() => {});
    };
    pc.onconnectionstatechange = () => {
      if (pc.connectionState === "failed") tile.viewFailed(this, "the WebRTC connection failed");
      // Closed by the gateway (the viewer ended there): a new one.
      if (pc.connectionState === "closed" && this.pc === pc) tile.viewFailed(this, "", { transient: true });
    };
    await pc.setLocalDescription(await pc.createOffer());
    // The offer goes with the candidates gathered by then: the gateway finds the others as
    // they check it (peer-reflexive).
    await this.iceGathered(pc, kIceGatherMs);
    const response = await api(`/api/cameras/${encodeURIComponent(tile.name)}/whep`, {
      method: "POST",
      headers: { "Content-Type": "application/sdp" },
      body: pc.localDescription.sdp,
    });
    if (!response.ok) {
      const why = (await response.json().catch(() => ({}))).error || response.statusText;
      // 503: not yet (no frame from the camera, too many viewers): the same way again later.
      // 415: the camera's codec, or this browser's offer, does not go over WebRTC.
      throw Object.assign(new Error(why), { transient: response.status === 503, cannotPlay: response.status === 415 });
    }
    const location = response.headers.get("Location");
    if (!location) throw new Error("the gateway's answer names no session");
    const resource = new URL(location, response.url).pathname;
    const answer = await response.text();
    if (this.pc !== pc) {
      // Stopped while the offer was out: the session it made goes at once.
      this.deleteSession(resource);
      return;
    }
    this.resource = resource;
    await pc.setRemoteDescription({ type: "answer", sdp: answer });
    this.firstFrameTimer = setTimeout(() => {
      if (!this.shown) tile.viewFailed(this, "no picture over WebRTC");
    }, kWebRtcFirstFrameMs);
  }

  iceGathered(pc, withinMs) {
    if (pc.iceGatheringState === "complete") return Promise.resolve();
    return new Promise((resolve) => {
      const done = () => {
        clearTimeout(timer);
        resolve();
      };
      const timer = setTimeout(done, withinMs);
      pc.addEventListener("icegatheringstatechange", () => {
        if (pc.iceGatheringState === "complete") done();
      });
    });
  }

  // keepalive: the request goes out even as the page is being closed.
  deleteSession(resource) {
    api(resource, { method: "DELETE", keepalive: true }).catch(() => {});
  }

  stop() {
    clearTimeout(this.firstFrameTimer);
    if (this.pc) this.pc.close();
    this.pc = null;
    this.tile.video.srcObject = null;
    if (this.resource) {
      this.deleteSession(this.resource);
      this.resource = null;
    }
  }
}

class MseView {
  constructor(tile) {
    this.tile = tile;
    this.mode = "mse";
    this.queue = [];
  }

  start() {
    const tile = this.tile;
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    const ws = new WebSocket(`${scheme}//${location.host}/api/cameras/${encodeURIComponent(tile.name)}/mse`);
    ws.binaryType = "arraybuffer";
    this.ws = ws;
    ws.onmessage = (event) => {
      if (typeof event.data === "string") {
        this.describe(JSON.parse(event.data));
      } else {
        this.queue.push(event.data);
        this.append();
      }
    };
    ws.onclose = (event) => {
      if (this.ws !== ws) return; // stopped
      // 4000: the stream changed (a new size after a reconnect): a new view starts at once.
      // Any other end (the camera stalled, the gateway restarts) is tried again shortly.
      if (event.code === 4000) tile.viewFailed(this, "", { again: true });
      else tile.viewFailed(this, "the stream closed", { transient: true });
    };
    return Promise.resolve();
  }

  describe(info) {
    const tile = this.tile;
    if (!mseSupports(info.mime)) {
      tile.viewFailed(this, `this browser cannot play ${info.codec || info.mime}`, { cannotPlay: true });
      return;
    }
    const source = new MediaSource();
    this.source = source;
    tile.video.src = URL.createObjectURL(source);
    source.addEventListener("sourceopen", () => {
      URL.revokeObjectURL(tile.video.src);
      this.buffer = source.addSourceBuffer(info.mime);
      this.buffer.mode = "segments";
      this.buffer.addEventListener("updateend", () => {
        this.keepLive();
        this.append();
      });
      this.append();
    });
    tile.video.play().catch(() => {});
  }

  append() {
    const buffer = this.buffer;
    if (!buffer || buffer.updating || this.queue.length === 0) return;
    try {
      buffer.appendBuffer(this.queue.shift());
    } catch (error) {
      this.tile.viewFailed(this, "the browser refused the stream: " + error.message, { transient: true });
    }
  }

  // Keeps to the newest frames: jumps ahead when the view lags, and lets go of old ones.
  keepLive() {
    const video = this.tile.video;
    const buffer = this.buffer;
    if (!buffer || buffer.buffered.length === 0) return;
    const end = buffer.buffered.end(buffer.buffered.length - 1);
    if (end - video.currentTime > kLiveEdgeMaxLagS) video.currentTime = end - kLiveEdgeTargetLagS;
    const start = buffer.buffered.start(0);
    if (!buffer.updating && video.currentTime - start > 2 * kKeepBufferedS) {
      buffer.remove(start, video.currentTime - kKeepBufferedS);
    }
    if (video.paused) video.play().catch(() => {});
  }

  stop() {
    const ws = this.ws;
    this.ws = null;
    if (ws) ws.close();
    this.buffer = null;
    this.queue = [];
    if (this.source && this.source.readyState === "open") {
      try {
        this.source.endOfStream();
      } catch (error) {
        // already ended
      }
    }
    this.source = null;
    this.tile.video.removeAttribute("src");
    this.tile.video.load();
  }
}

class MjpegView {
  constructor(tile) {
    this.tile = tile;
    this.mode = "mjpeg";
  }

  start() {
    const img = this.tile.img;
    img.onload = () => this.tile.frameShown();
    img.onerror = () => this.tile.viewFailed(this, "the MJPEG stream ended");
    img.src = `/api/cameras/${encodeURIComponent(this.tile.name)}/mjpeg`;
    return Promise.resolve();
  }

  stop() {
    this.tile.img.onerror = null;
    this.tile.img.removeAttribute("src");
  }
}

// The latest key frame as a picture, once a second: where the browser can play nothing else.
class SnapshotView {
  constructor(tile) {
    this.tile = tile;
    this.mode = "snapshot";
  }

  start() {
    const img = this.tile.img;
    img.onload = () => {
      this.tile.frameShown();
      if (this.url) URL.revokeObjectURL(this.url);
    };
    const load = async () => {
      try {
        const response = await api(`/api/cameras/${encodeURIComponent(this.tile.name)}/snapshot.jpg`);
        if (response.ok && this.timer !== null) {
          this.url = URL.createObjectURL(await response.blob());
          img.src = this.url;
        }
      } catch (error) {
        // tried again at the next tick
      }
    };
    this.timer = setInterval(load, kRefreshMs);
    load();
    return Promise.resolve();
  }

  stop() {
    clearInterval(this.timer);
    this.timer = null;
    this.tile.img.removeAttribute("src");
  }
}

// ---------------------------------------------------------------------------------------------

class Tile {
  constructor(camera) {
    this.name = camera.name;
    this.element = document.importNode($("#camera-tile").content, true).firstElementChild;
    this.element.dataset.camera = camera.name;
    this.view = $(".view", this.element);
    this.video = $("video", this.element);
    this.img = $("img", this.element);
    this.note = $(".note", this.element);
    this.record = $(".record input", this.element);
    $(".name", this.element).textContent = camera.name;
    $(".snapshot", this.element).onclick = () =>
      window.open(`/api/cameras/${encodeURIComponent(this.name)}/snapshot.jpg`, "_blank");
    $(".full-size", this.element).onclick = () => showFull(this);
    this.record.onchange = () => this.setRecording(this.record.checked);
    this.current = null;
    this.framesShown = 0;
    this.lastFrameAt = 0;
    this.unplayable = new Set(); // ways this browser cannot play this camera
    this.watchFrames();
  }

  // Counts the frames the <video> presents (requestVideoFrameCallback where the browser has it).
  watchFrames() {
    if (!("requestVideoFrameCallback" in HTMLVideoElement.prototype)) {
      this.video.addEventListener("timeupdate", () => this.frameShown());
      return;
    }
    const onFrame = () => {
      this.frameShown();
      this.video.requestVideoFrameCallback(onFrame);
    };
    this.video.requestVideoFrameCallback(onFrame);
  }

  frameShown() {
    this.framesShown++;
    if (this.current) this.current.shown = true;
    this.lastFrameAt = performance.now();
    if (this.note.dataset.kind === "waiting") this.setNote("");
  }

  setNote(text, kind = "") {
    this.note.textContent = text;
    this.note.dataset.kind = kind;
  }

  // The way to show this camera, given its codec and what this browser can do.
  chooseView(camera) {
    const can = (mode) => !this.unplayable.has(mode) && (!forcedView || forcedView === mode);
    if (camera.codec === "mjpeg") return can("mjpeg") ? MjpegView : SnapshotView;
    if (camera.codec === "h264" && can("webrtc") && typeof RTCPeerConnection !== "undefined") return WebRtcView;
    if ((camera.codec === "h264" || camera.codec === "h265") && can("mse") && typeof MediaSource !== "undefined") {
      return MseView;
    }
    return SnapshotView;
  }

  update(camera) {
    this.camera = camera;
    const state = $(".state", this.element);
    state.textContent = camera.state + (camera.reason ? ` (${camera.reason})` : "");
    state.className = "state " + camera.state;
    $(".fps", this.element).textContent = camera.fps.toFixed(1);
    $(".bitrate", this.element).textContent = formatBitRate(camera.bitrate);
    $(".loss", this.element).textContent = String(camera.loss);
    $(".viewers", this.element).textContent = String(camera.viewers);
    if (document.activeElement !== this.record) this.record.checked = camera.recording;

    const streaming = camera.state === "streaming" && camera.codec;
    if (!streaming) {
      if (!this.current) this.setNote(camera.state === "streaming" ? "waiting for the first frame" : `camera ${camera.state}`, "waiting");
      return;
    }
    // An MJPEG <img> tells only its first picture; the others tell each frame.
    const watched = this.current && this.current.mode !== "mjpeg";
    const stalled = watched && this.current.started && this.lastFrameAt &&
      performance.now() - Math.max(this.lastFrameAt, this.current.started) > kStallMs;
    const neverShown = watched && this.current.started && !this.lastFrameAt &&
      performance.now() - this.current.started > kStallMs * 2;
    if (!this.current || stalled || neverShown) this.startView(camera);
  }

  async startView(camera) {
    this.stopView();
    const View = this.chooseView(camera);
    const view = new View(this);
    this.current = view;
    view.started = performance.now();
    this.lastFrameAt = 0;
    this.element.dataset.view = view.mode;
    $(".mode", this.element).textContent = view.mode;
    const showsImage = view.mode === "mjpeg" || view.mode === "snapshot";
    this.video.hidden = showsImage;
    this.img.hidden = !showsImage;
    if (this.lastingNote && view.mode === "snapshot") this.setNote(this.lastingNote);
    else this.setNote("connecting", "waiting");
    try {
      await view.start();
    } catch (error) {
      if (error.message !== "login required") this.viewFailed(view, error.message, error);
    }
  }

  stopView() {
    if (this.current) this.current.stop();
    this.current = null;
  }

  // A view that cannot go on. again: the stream changed, the same way at once; transient: the
  // same way after a pause; cannotPlay: this browser or camera cannot go this way, the next way
  // is tried. Otherwise a WebRTC view that never showed a picture counts as cannotPlay (the
  // browser falls back to MSE), and any other view is tried again after a pause.
  viewFailed(view, why, { again = false, transient = false, cannotPlay = false } = {}) {
    if (view !== this.current) return;
    const wayFails = cannotPlay || (!again && !transient && view.mode === "webrtc" && !view.shown);
    if (wayFails && !forcedView) this.unplayable.add(view.mode);
    this.stopView();
    if (cannotPlay && !forcedView && this.chooseView(this.camera || {}) === SnapshotView) {
      // Said for as long as the tile shows snapshots.
      this.lastingNote = why + "; showing snapshots";
    } else if (why) {
      this.setNote(why);
    }
    // Held to one way that cannot play: the note says why, and nothing more is tried.
    if (!this.camera || (cannotPlay && forcedView)) return;
    const pause = again ? 0 : wayFails && !forcedView ? 0 : 1500;
    setTimeout(() => {
      if (this.camera && !this.current) this.startView(this.camera);
    }, pause);
  }

  async setRecording(on) {
    try {
      const response = await api(`/api/cameras/${encodeURIComponent(this.name)}/recording`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ on }),
      });
      const body = await response.json();
      if (!response.ok) {
        this.setNote(body.error || "recording could not be switched");
        this.record.checked = !on;
      } else {
        this.update(body);
      }
    } catch (error) {
      this.record.checked = !on;
    }
  }

  remove() {
    this.stopView();
    this.element.remove();
  }
}

function showFull(tile) {
  const full = $("#full");
  full.hidden = false;
  full.dataset.camera = tile.name;
  tile.placeholder = document.createElement("div");
  tile.placeholder.className = "view";
  tile.view.replaceWith(tile.placeholder);
  $("#full-frame").append(tile.view);
  $("#full-close").onclick = () => {
    tile.placeholder.replaceWith(tile.view);
    full.hidden = true;
    delete full.dataset.camera;
    tile.video.play().catch(() => {});
  };
}

async function refresh() {
  let cameras;
  try {
    const response = await api("/api/cameras");
    cameras = await response.json();
  } catch (error) {
    if (error.message !== "login required") setStatus("the gateway does not answer");
    return;
  }
  const seen = new Set();
  const list = $("#cameras");
  for (const camera of cameras) {
    seen.add(camera.name);
    let tile = tiles.get(camera.name);
    if (!tile) {
      tile = new Tile(camera);
      tiles.set(camera.name, tile);
      list.append(tile.element);
    }
    tile.update(camera);
  }
  for (const [name, tile] of tiles) {
    if (!seen.has(name)) {
      tile.remove();
      tiles.delete(name);
    }
  }
  $("#empty").hidden = cameras.length > 0;
  const streaming = cameras.filter((c) => c.state === "streaming").length;
  setStatus(`${cameras.length} cameras, ${streaming} streaming`);
}

let refreshTimer = null;

function startRefreshing() {
  $("#login").hidden = true;
  if (refreshTimer === null) {
    refresh();
    refreshTimer = setInterval(refresh, kRefreshMs);
  }
}

function showLogin() {
  if (refreshTimer !== null) clearInterval(refreshTimer);
  refreshTimer = null;
  for (const tile of tiles.values()) tile.remove();
  tiles.clear();
  $("#login").hidden = false;
  $("#logout").hidden = true;
  setStatus("");
}

$("#login").addEventListener("submit", async (event) => {
  event.preventDefault();
  const form = event.target;
  const response = await fetch("/api/login", {
    method: "POST",
    credentials: "same-origin",
    headers: { "Content-Type": "application/json", "X-Kavrel-Page": "1" },
    body: JSON.stringify({ user: form.user.value, password: form.password.value }),
  });
  form.password.value = "";
  if (!response.ok) {
    $("#login-error").textContent = response.status === 401 ? "Wrong user name or password." : "The gateway refused the login.";
    return;
  }
  $("#login-error").textContent = "";
  $("#logout").hidden = false;
  startRefreshing();
});

// A page that goes ends its views, so that the gateway lets go of their viewers at once.
window.addEventListener("pagehide", () => {
  for (const tile of tiles.values()) tile.stopView();
});

$("#logout").addEventListener("click", async () => {
  // The views end while the cookie still lets them say so to the gateway.
  for (const tile of tiles.values()) tile.stopView();
  await fetch("/api/logout", { method: "POST", credentials: "same-origin", headers: { "X-Kavrel-Page": "1" } });
  showLogin();
});

(async () => {
  const response = await fetch("/api/session", { credentials: "same-origin", headers: { "X-Kavrel-Page": "1" } });
  const session = await response.json();
  if (session.login_required && !session.user) {
    showLogin();
  } else {
    $("#logout").hidden = !session.login_required;
    startRefreshing();
  }
})();
