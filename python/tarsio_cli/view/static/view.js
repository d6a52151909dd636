// The live view: samples arrive as server-sent events; each animation frame
// draws the latest one (never a backlog), so a slow device stays live.
"use strict";

const token = new URLSearchParams(location.search).get("token") || "";
const view = (window.tarsioView = { latest: null, shown: null, samples: 0, frames: 0 });
const PLOT_SECONDS = 10;

// ---- the board in 3D ----

const canvas = document.getElementById("board");
const renderer = new THREE.WebGLRenderer({ canvas, antialias: true, preserveDrawingBuffer: true });
renderer.setPixelRatio(window.devicePixelRatio || 1);
const scene = new THREE.Scene();
scene.background = new THREE.Color(0xe9edf3);
const camera = new THREE.PerspectiveCamera(40, canvas.width / canvas.height, 0.1, 100);
camera.up.set(0, 0, 1); // the room's Z points up
// Far enough that the labels, 1.5 from the middle, stay on the canvas however
// the board turns.
camera.position.set(2.8, -3.7, 2.35);
camera.lookAt(0, 0, 0);
scene.add(new THREE.AmbientLight(0xffffff, 0.55));
const sun = new THREE.DirectionalLight(0xffffff, 0.7);
sun.position.set(2, -3, 5);
scene.add(sun);
const floor = new THREE.GridHelper(6, 12, 0x9aa5b5, 0xc5ccd6);
floor.rotation.x = Math.PI / 2; // in the room's XY plane
floor.position.z = -1.2;
scene.add(floor);

function label(text, color) {
  const size = 64;
  const paint = document.createElement("canvas");
  paint.width = paint.height = size;
  const ctx = paint.getContext("2d");
  ctx.fillStyle = color;
  ctx.font = "bold 48px sans-serif";
  ctx.textAlign = "center";
  ctx.textBaseline = "middle";
  ctx.fillText(text, size / 2, size / 2);
  const sprite = new THREE.Sprite(new THREE.SpriteMaterial({ map: new THREE.CanvasTexture(paint), depthTest: false }));
  sprite.scale.set(0.35, 0.35, 1);
  return sprite;
}

const board = new THREE.Group();
const pcb = new THREE.Mesh(new THREE.BoxGeometry(2.0, 1.4, 0.08), new THREE.MeshLambertMaterial({ color: 0x2f6f3e }));
board.add(pcb);
const chip = new THREE.Mesh(new THREE.BoxGeometry(0.45, 0.45, 0.1), new THREE.MeshLambertMaterial({ color: 0x222222 }));
chip.position.set(0.2, 0.1, 0.09);
board.add(chip);
const dot = new THREE.Mesh(new THREE.CylinderGeometry(0.04, 0.04, 0.02, 16), new THREE.MeshLambertMaterial({ color: 0xeeeeee }));
dot.rotation.x = Math.PI / 2;
dot.position.set(0.04, 0.27, 0.15); // pin 1 mark
board.add(dot);
const AXES = [
  ["X", new THREE.Vector3(1, 0, 0), 0xd62728, "#d62728"],
  ["Y", new THREE.Vector3(0, 1, 0), 0x2ca02c, "#2ca02c"],
  ["Z", new THREE.Vector3(0, 0, 1), 0x1f77b4, "#1f77b4"],
];
const tags = [];
for (const [name, direction, color, css] of AXES) {
  board.add(new THREE.ArrowHelper(direction, new THREE.Vector3(0, 0, 0), 1.3, color, 0.2, 0.11));
  const tag = label(name, css);
  tag.position.copy(direction.clone().multiplyScalar(1.5));
  board.add(tag);
  tags.push(tag);
}
// For tests: where each label's middle is drawn, from -1 to 1 across the canvas.
view.labelsDrawn = () => tags.map((tag) => {
  const at = tag.getWorldPosition(new THREE.Vector3()).project(camera);
  return [at.x, at.y];
});
scene.add(board);

// The heading taken away by "Straighten heading", as a turn about the room's Z.
let straighten = new THREE.Quaternion();
function headingOf(q) {
  return Math.atan2(2 * (q.w * q.z + q.x * q.y), 1 - 2 * (q.y * q.y + q.z * q.z));
}
// The room is drawn east, north, up. The chip's quaternion turns its world
// (x magnetic north, y west, z up) into the board; the board's turn into
// east, north, up is a quarter turn about z after its conjugate, as
// tarsio.to_enu_orientation computes it.
function chipQuaternion(sample) {
  const { w, x, y, z } = sample.quat;
  const h = Math.SQRT1_2;
  return new THREE.Quaternion(h * (y - x), -h * (x + y), h * (w - z), h * (w + z));
}
document.getElementById("straighten").addEventListener("click", () => {
  if (!view.latest || !view.latest.orientation) return;
  straighten = new THREE.Quaternion().setFromAxisAngle(new THREE.Vector3(0, 0, 1), -headingOf(chipQuaternion(view.latest)));
});
document.getElementById("unstraighten").addEventListener("click", () => {
  straighten = new THREE.Quaternion();
});

// ---- plots ----

function plot(id, unit) {
  const colours = ["#d62728", "#2ca02c", "#1f77b4"];
  return new Chart(document.getElementById(id), {
    type: "line",
    data: { datasets: ["x", "y", "z"].map((axis, i) => ({ label: axis, data: [], borderColor: colours[i], borderWidth: 1.5, pointRadius: 0 })) },
    options: {
      animation: false,
      responsive: true,
      maintainAspectRatio: false,
      parsing: false,
      normalized: true,
      scales: {
        x: { type: "linear", min: -PLOT_SECONDS, max: 0, title: { display: true, text: "s" } },
        y: { title: { display: true, text: unit } },
      },
      plugins: { legend: { position: "bottom" } },
    },
  });
}
const plots = { accel_ms2: plot("plot-accel", "m/s²"), gyro_dps: plot("plot-gyro", "°/s"), mag_ut: plot("plot-mag", "µT") };
const history = []; // [time, sample] of the last PLOT_SECONDS

function redrawPlots() {
  if (history.length === 0) return;
  const now = history[history.length - 1][0];
  for (const [field, chart] of Object.entries(plots)) {
    chart.data.datasets.forEach((set) => {
      set.data = history.map(([t, s]) => ({ x: t - now, y: s[field][set.label] }));
    });
    chart.update("none");
  }
}

// ---- readouts ----

const text = (id, value) => { document.getElementById(id).textContent = value; };
const fixed = (value, digits) => (value === null || value === undefined ? "–" : value.toFixed(digits));

// The header names the mode and the source; outside the fusion modes the
// chip gives no orientation, and the board is not drawn as if it did.
function showIdentity(state) {
  text("source", `${state.mode} · ${state.source}`);
  const none = document.getElementById("no-orientation");
  none.hidden = state.orientation;
  if (!state.orientation) none.textContent = `${state.mode} gives no orientation: the chip fuses its sensors only in IMUPlus, Compass, M4G, NDOF_FMC_Off and NDOF.`;
}

function showStatus(state) {
  if (state.calibration) {
    for (const sensor of ["sys", "gyro", "accel", "mag"]) {
      document.getElementById(`cal-${sensor}`).value = state.calibration[sensor];
      text(`cal-${sensor}-value`, state.calibration[sensor]);
    }
  }
  if (state.diagnostics) {
    text("read-failures", state.diagnostics.read_failures);
    text("write-failures", state.diagnostics.write_failures);
    text("reconnects", state.diagnostics.reconnects);
    text("refused-samples", state.diagnostics.refused_samples);
  }
  text("rate", `${fixed(state.rate_hz, 1)} samples/s` + (state.replay_ended ? " · replay ended" : ""));
  showIdentity(state);
  if (state.coach) showCoach(state.coach);
}

// The calibration coach: faces held turn green, the one held now is outlined.
const FACE_HOLD = 1.5;  // seconds a face is held still before it counts

// The sphere of field directions as a map: 8 bands (+z at the top) of 10
// sectors, a cell green once the field was seen in it.
const BANDS = 8, SECTORS = 10;
const cellMap = document.getElementById("coach-cells");
const cells = [];
for (let row = 0; row < BANDS; ++row) {
  for (let sector = 0; sector < SECTORS; ++sector) {
    const cell = document.createElement("span");
    cell.dataset.cell = (BANDS - 1 - row) * SECTORS + sector;
    cellMap.append(cell);
    cells.push(cell);
  }
}
function showCells(covered) {
  for (const cell of cells) cell.classList.toggle("seen", covered.has(Number(cell.dataset.cell)));
}

function showCoach(coach) {
  text("coach-advice", coach.advice);
  document.getElementById("coach-disturbed").hidden = !coach.disturbed;
  for (const [face, held] of Object.entries(coach.faces)) {
    const chip = document.getElementById(`face-${face}`);
    chip.classList.toggle("held", held);
    chip.classList.toggle("current", coach.current_face === face);
  }
  document.getElementById("coach-coverage").value = coach.mag_coverage;
  showCells(new Set(coach.mag_cells));
  text("coach-coverage-value", `${Math.round(100 * coach.mag_coverage)} %`);
  const left = Math.max(0, FACE_HOLD - coach.still_seconds);
  text("coach-still", !coach.still ? "moving"
    : coach.current_face && !coach.faces[coach.current_face] ? `still: ${left.toFixed(1)} s more on this face`
    : `still for ${coach.still_seconds.toFixed(1)} s`);
}

function showSample(sample) {
  view.shown = sample;  // the sample the readouts show, a frame behind the latest
  const euler = sample.euler_deg;
  text("heading", fixed(euler.heading, 1));
  text("roll", fixed(euler.roll, 1));
  text("pitch", fixed(euler.pitch, 1));
  text("temp", sample.temp_c);
  showStatus(sample);
}

// ---- the chip's answers ----

let lastArrival = 0;
let answering = true;
function silenceLimit() {
  const rate = view.latest ? view.latest.rate_hz : 0;
  return Math.max(1000, rate > 0 ? 3000 / rate : 0);
}
function setBanner() {
  const stale = lastArrival === 0 ? false : performance.now() - lastArrival > silenceLimit();
  document.getElementById("banner").hidden = answering && !stale;
}

const events = new EventSource(`/events?token=${encodeURIComponent(token)}`);
events.onmessage = (message) => {
  const sample = JSON.parse(message.data);
  view.latest = sample;
  view.samples += 1;
  lastArrival = performance.now();
  answering = true;
  history.push([sample.time, sample]);
  while (history.length && sample.time - history[0][0] > PLOT_SECONDS) history.shift();
};
events.addEventListener("status", (message) => {
  const state = JSON.parse(message.data);
  answering = state.answering;
  showStatus(state);
});

// ---- actions ----

async function post(path, body) {
  const response = await fetch(`${path}`, {
    method: "POST",
    headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
    body: JSON.stringify(body || {}),
  });
  const answer = await response.json();
  if (!response.ok) throw new Error(answer.error || response.statusText);
  return answer;
}

// A profile that is not complete replaces a saved one only when the user says so.
async function calibrationAction(path) {
  let answer = await post(path);
  if (answer.kept && window.confirm(`${answer.message}.\n\nReplace the saved profile with this incomplete one?`)) {
    answer = await post(path, { force: true });
  }
  return answer;
}

for (const [button, path, doing] of [["save", "/calibration/save", "saving…"], ["load", "/calibration/load", "loading…"]]) {
  document.getElementById(button).addEventListener("click", async () => {
    const result = document.getElementById("calibration-result");
    result.textContent = doing;
    try {
      const answer = await calibrationAction(path);
      result.textContent = answer.ok ? `Calibration ${answer.message}` : answer.message;
      if (answer.warning) result.textContent += `; warning: ${answer.warning}`;
    } catch (error) {
      result.textContent = `Failed: ${error.message}`;
    }
  });
}

function showPlacementCode(name) {
  text("placement-code", [
    `C++:    imu.setPlacement(${name.slice(1)});`,
    `Python: imu.set_placement(${name.slice(1)})`,
    `C:      bno055_set_placement(imu, ${name.slice(1)});`,
  ].join("\n"));
}
const placement = document.getElementById("placement");
placement.addEventListener("change", async () => {
  const result = document.getElementById("placement-result");
  try {
    const answer = await post("/placement", { placement: placement.value });
    result.textContent = answer.ok ? `The chip uses ${answer.placement}` : answer.message;
    showPlacementCode(answer.placement);
  } catch (error) {
    result.textContent = `Failed: ${error.message}`;
  }
});
showPlacementCode(placement.value);

// ---- drawing ----

let lastReadout = 0;
let lastPlot = 0;
let placementShown = false;
function frame(now) {
  const sample = view.latest;
  if (sample) {
    board.visible = sample.orientation;
    if (sample.orientation) {
      board.quaternion.copy(straighten.clone().multiply(chipQuaternion(sample)));
      view.drawn = { quat: sample.quat, board: board.quaternion.toArray() }; // for tests: what was drawn, from what
    }
    if (!placementShown) {
      placement.value = sample.placement;
      showPlacementCode(sample.placement);
      placementShown = true;
    }
    if (now - lastReadout > 100) {
      showSample(sample);
      lastReadout = now;
    }
    if (now - lastPlot > 250) {
      redrawPlots();
      lastPlot = now;
    }
  }
  setBanner();
  renderer.render(scene, camera);
  view.frames += 1;
  requestAnimationFrame(frame);
}
requestAnimationFrame(frame);
