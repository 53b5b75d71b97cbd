// The demo page: the sample terrain (a Terrain-RGB PNG) decoded through a
// canvas, meshed in WebAssembly at the slider's tolerance, drawn with
// three.js, its figures beside it. window.demo tells a test what the page
// did (ready, the last mesh's figures, an error).
import * as THREE from 'three';
import { OrbitControls } from 'three/examples/jsm/controls/OrbitControls.js';

import { createMesher, decodeImage } from '../index.js';
import sampleUrl from './sample-terrain-rgb.png';

const state = { ready: false, meshes: 0, triangles: 0, points: 0, error: '' };
window.demo = state;
const $ = (id) => document.getElementById(id);

// The slider's 0..100 as tolerances from 0.5 m to 200 m, evenly in log.
const toleranceOf = (v) => Math.round(0.5 * Math.pow(400, v / 100) * 10) / 10;

function loadImage(url) {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = () => resolve(image);
    image.onerror = () => reject(new Error('the sample terrain did not load'));
    image.src = url;
  });
}

async function main() {
  const [mesher, image] = await Promise.all([createMesher(), loadImage(sampleUrl)]);
  const { heights, width, height } = decodeImage(image, 'terrain-rgb');
  $('grid').textContent = `${width} × ${height}`;

  const renderer = new THREE.WebGLRenderer({ antialias: true, preserveDrawingBuffer: true });
  renderer.setPixelRatio(window.devicePixelRatio);
  $('view').appendChild(renderer.domElement);
  const scene = new THREE.Scene();
  scene.background = new THREE.Color(0x1b1f24);
  const camera = new THREE.PerspectiveCamera(45, 1, 1, 10000);
  camera.position.set(0, 260, 300);
  const controls = new OrbitControls(camera, renderer.domElement);
  controls.target.set(0, 0, 0);
  scene.add(new THREE.HemisphereLight(0xdde6f0, 0x404040, 1.2));
  const sun = new THREE.DirectionalLight(0xffffff, 1.8);
  sun.position.set(-200, 300, 120);
  scene.add(sun);

  let lo = Infinity, hi = -Infinity;
  for (const h of heights) if (h === h) lo = Math.min(lo, h), hi = Math.max(hi, h);
  // Grid points to the scene: x east, y up, z south, centred, heights
  // exaggerated a little for the sample's 30 m cells shown as 1 unit.
  const zScale = 80 / Math.max(hi - lo, 1);
  const surface = new THREE.Mesh(new THREE.BufferGeometry(),
    new THREE.MeshStandardMaterial({ color: 0x9fb58a, flatShading: true, roughness: 0.9 }));
  const edges = new THREE.LineSegments(new THREE.BufferGeometry(),
    new THREE.LineBasicMaterial({ color: 0x20262c, transparent: true, opacity: 0.35 }));
  scene.add(surface, edges);

  function remesh() {
    const tolerance = toleranceOf(Number($('tolerance').value));
    $('tolerance-value').textContent = String(tolerance);
    try {
      const start = performance.now();
      const mesh = mesher.mesh(heights, width, height, { tolerance });
      const ms = performance.now() - start;
      const n = mesh.points, positions = new Float32Array(3 * n);
      for (let i = 0; i < n; ++i) {
        positions[3 * i] = mesh.vertices[3 * i] - (width - 1) / 2;
        positions[3 * i + 1] = (mesh.vertices[3 * i + 2] - lo) * zScale;
        positions[3 * i + 2] = mesh.vertices[3 * i + 1] - (height - 1) / 2;
      }
      // Seen from above in three.js's y-up frame (x east, z south) a
      // triangle counter-clockwise in (column, row) runs clockwise: turned
      // over, so that its front faces up.
      const index = mesh.triangles.slice();
      for (let t = 0; t < index.length; t += 3) [index[t + 1], index[t + 2]] = [index[t + 2], index[t + 1]];
      const geometry = new THREE.BufferGeometry();
      geometry.setAttribute('position', new THREE.BufferAttribute(positions, 3));
      geometry.setIndex(new THREE.BufferAttribute(index, 1));
      geometry.computeVertexNormals();
      surface.geometry.dispose();
      surface.geometry = geometry;
      edges.geometry.dispose();
      edges.geometry = new THREE.WireframeGeometry(geometry);
      $('points').textContent = n.toLocaleString('en');
      $('triangles').textContent = (mesh.triangles.length / 3).toLocaleString('en');
      $('largest-error').textContent = `${mesh.largestError.toFixed(2)} m`;
      $('time').textContent = `${ms.toFixed(1)} ms`;
      Object.assign(state, { meshes: state.meshes + 1, triangles: mesh.triangles.length / 3, points: n,
        largestError: mesh.largestError, tolerance });
    } catch (e) {
      state.error = $('error').textContent = e.message;
    }
  }

  function resize() {
    const w = window.innerWidth, h = window.innerHeight;
    renderer.setSize(w, h);
    camera.aspect = w / h;
    camera.updateProjectionMatrix();
  }
  window.addEventListener('resize', resize);
  $('tolerance').addEventListener('input', remesh);
  resize();
  remesh();
  renderer.setAnimationLoop(() => {
    controls.update();
    renderer.render(scene, camera);
  });
  state.ready = true;
}

main().catch((e) => {
  state.error = $('error').textContent = e.message;
});
